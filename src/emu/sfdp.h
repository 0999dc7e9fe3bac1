// What a flash answers to 0x5A (Read SFDP): the serial flash discoverable
// parameters of JEDEC JESD216 (revision 1.0): the SFDP header, one parameter
// header, and the nine-DWORD basic flash parameter table it points to.
#pragma once

#include "flashchips.h"

#include <cstdint>
#include <vector>

namespace quorbel::emu {

// Byte k of the result is SFDP address k. The table gives the chip's density
// and erase commands from its row; the multi-I/O fast reads, which the board
// cannot use (only MOSI and MISO are wired) and the model does not decode,
// are declared absent.
[[nodiscard]] std::vector<std::uint8_t> sfdpTable(const flash::FlashChip& chip);

}  // namespace quorbel::emu
