// What the three bytes of a JEDEC identification (command 0x9F) say about the
// flash that sent them.
#pragma once

#include "flashchips.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorbel::flash {

enum class IdKind {
    NoFlash,  // 00 00 00 or FF FF FF: nothing drove MISO
    Known,    // a chip of the table
    Unknown,  // something answered that the table does not list
};

struct FlashIdentity {
    IdKind kind = IdKind::NoFlash;
    std::array<std::uint8_t, 3> jedecId{};
    const FlashChip* chip = nullptr;  // set for Known only
    // Known: the chip's size. Unknown: the size the capacity byte gives when
    // it is plausible, else 0.
    std::uint32_t sizeBytes = 0;

    [[nodiscard]] std::string idText() const;  // "EF 40 18"
};

[[nodiscard]] FlashIdentity identifyJedecId(std::span<const std::uint8_t, 3> jedecId);

}  // namespace quorbel::flash
