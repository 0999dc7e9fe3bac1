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

}  // namespace

std::vector<std::uint8_t> sfdpTable(const flash::FlashChip& chip) {
    // Every erase command but the chip erases, smallest first (JESD216
    // DWORDs 8 and 9 hold up to four "erase types").
    std::vector<flash::BlockErase> erases(chip.otherErases.begin(), chip.otherErases.end());
    erases.push_back({.opcode = 0xD8, .bytes = chip.sectorBytes, .typicalNs = 0, .maximumNs = 0});
    std::ranges::stable_sort(erases, {}, &flash::BlockErase::bytes);
    erases.resize(std::min<std::size_t>(erases.size(), 4));
    const auto fourK = std::ranges::find(erases, kErase4k, &flash::BlockErase::bytes);

    // The header, then 0xFF up to the table. The table is made whole and its
    // dwords written in place: GCC 12 at -O3 reports growing a vector that was
    // built from a list as out of bounds (a false -Warray-bounds in the
    // inlined library).
    // clang-format off
    constexpr std::array<std::uint8_t, 16> kHeader{
        'S', 'F', 'D', 'P',
        0x00, 0x01,  // revision 1.0
        0x00,        // one parameter header
        0xFF,
        0x00,        // JEDEC basic flash parameter table
        0x00, 0x01,  // its revision 1.0
        kBasicTableDwords, static_cast<std::uint8_t>(kBasicTableAddress), 0x00, 0x00,
        0xFF};
    // clang-format on
    std::vector<std::uint8_t> out(kBasicTableAddress + 4U * kBasicTableDwords, 0xFF);
    std::ranges::copy(kHeader, out.begin());
    std::size_t at = kBasicTableAddress;
    const auto putDword = [&out, &at](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // DWORD 1: bits 1:0 01 = uniform 4 KiB erase (11 = none); bit 2 = writes
    // of 64 bytes or more at once; bits 3 and 4 = 0, the status register is
    // non-volatile; bits 15:8 the 4 KiB erase opcode; bits 16..22 = 0: no
    // dual or quad fast read, 3-byte addresses only, no double transfer rate.
    const bool has4k = fourK != erases.end();
    putDword(0xFF800000U | (has4k ? std::uint32_t{fourK->opcode} << 8 : 0xFF00U) | 0xE4U | (has4k ? 0x1U : 0x3U));
    // DWORD 2: the density in bits, less one.
    putDword(chip.sizeBytes * 8U - 1U);
    // DWORDs 3 to 7: the multi-I/O reads, none supported.
    putDword(0x00000000);
    putDword(0x00000000);
    putDword(0xFFFFFFEE);
    putDword(0x0000FFFF);
    putDword(0x0000FFFF);
    // DWORDs 8 and 9: erase types 1 to 4, each a size exponent and an opcode;
    // 00 00 where there is none.
    std::array<std::uint8_t, 8> types{};
    for (std::size_t i = 0; i < erases.size(); ++i) {
        types[2 * i] = static_cast<std::uint8_t>(std::countr_zero(erases[i].bytes));
        types[2 * i + 1] = erases[i].opcode;
    }
    std::ranges::copy(types, out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

}  // namespace quorbel::emu
