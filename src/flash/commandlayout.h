// How the bytes of one SPI NOR command are laid out on the wire: the opcode,
// the address it carries, the dummy bytes before the data. Whoever reads a
// chip-select cycle (the emulated flash deciding what a command means, a
// trace naming what went out to a real one) reads it by this.
#pragma once

#include "flashchips.h"

#include <cstddef>
#include <cstdint>

namespace quorbel::flash {

struct CommandLayout {
    bool hasAddress = false;      // three address bytes follow the opcode
    std::size_t headerBytes = 1;  // bytes before the data: opcode, address, dummy bytes
};

// The layout of `opcode` on `chip`. Without a chip (not yet identified, or one
// the table does not list) only the commands every part here shares carry an
// address; the rest count as the opcode alone.
[[nodiscard]] CommandLayout commandLayout(std::uint8_t opcode, const FlashChip* chip);

}  // namespace quorbel::flash
