#include "sfdp.h"

#include <algorithm>
#include <array>
#include <bit>

namespace quorbel::emu {

namespace {

// JESD216, section 6.2: where the basic flash parameter table lives, past the
// headers.
constexpr std::uint32_t kBasicTableAddress = 0x30;
constexpr std::uint8_t kBasicTableDwords = 9;
constexpr std::uint32_t kErase4k = 4 * 1024;

void putDword(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> sfdpTable(const flash::FlashChip& chip) {
    // Every erase command but the chip erases, smallest first (JESD216
    // DWORDs 8 and 9 hold up to four "erase types").
    std::vector<flash::BlockErase> erases(chip.otherErases.begin(), chip.otherErases.end());
    erases.push_back({.opcode = 0xD8, .bytes = chip.sectorBytes, .typicalNs = 0, .maximumNs = 0});
    std::ranges::stable_sort(erases, {}, &flash::BlockErase::bytes);
    erases.resize(std::min<std::size_t>(erases.size(), 4));
    const auto fourK = std::ranges::find(erases, kErase4k, &flash::BlockErase::bytes);

    std::vector<std::uint8_t> out{'S',
                                  'F',
                                  'D',
                                  'P',
                                  0x00,
                                  0x01,  // revision 1.0
                                  0x00,  // one parameter header
                                  0xFF,
                                  0x00,  // JEDEC basic flash parameter table
                                  0x00,
                                  0x01,  // its revision 1.0
                                  kBasicTableDwords,
                                  static_cast<std::uint8_t>(kBasicTableAddress),
                                  0x00,
                                  0x00,
                                  0xFF};
    out.resize(kBasicTableAddress, 0xFF);
    // DWORD 1: bits 1:0 01 = uniform 4 KiB erase (11 = none); bit 2 = writes
    // of 64 bytes or more at once; bits 3 and 4 = 0, the status register is
    // non-volatile; bits 15:8 the 4 KiB erase opcode; bits 16..22 = 0: no
    // dual or quad fast read, 3-byte addresses only, no double transfer rate.
    const bool has4k = fourK != erases.end();
    putDword(out, 0xFF800000U | (has4k ? std::uint32_t{fourK->opcode} << 8 : 0xFF00U) | 0xE4U | (has4k ? 0x1U : 0x3U));
    // DWORD 2: the density in bits, less one.
    putDword(out, chip.sizeBytes * 8U - 1U);
    // DWORDs 3 to 7: the multi-I/O reads, none supported.
    putDword(out, 0x00000000);
    putDword(out, 0x00000000);
    putDword(out, 0xFFFFFFEE);
    putDword(out, 0x0000FFFF);
    putDword(out, 0x0000FFFF);
    // DWORDs 8 and 9: erase types 1 to 4, each a size exponent and an opcode;
    // 00 00 where there is none.
    std::array<std::uint8_t, 8> types{};
    for (std::size_t i = 0; i < erases.size(); ++i) {
        types[2 * i] = static_cast<std::uint8_t>(std::countr_zero(erases[i].bytes));
        types[2 * i + 1] = erases[i].opcode;
    }
    out.insert(out.end(), types.begin(), types.end());
    return out;
}

}  // namespace quorbel::emu
