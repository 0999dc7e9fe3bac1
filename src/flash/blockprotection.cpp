#include "blockprotection.h"

#include <algorithm>

namespace quorbel::flash {

namespace {

// Where most serial flashes keep BP2..BP0 (bits 4..2).
constexpr std::uint8_t kCommonBlockProtectBits = 0x1C;
constexpr std::uint32_t kThreeByteAddressSpace = 1U << 24;
// With SEC set, BP counts 4 KiB sectors and protects at most 32 KiB (W25Q..JV
// and S25FL1-K "Status Register Memory Protection" / "Block Protection"
// tables, SEC = 1 rows).
constexpr std::uint32_t kSectorUnit = 4 * 1024;
constexpr std::uint32_t kSectorProtectLimit = 32 * 1024;

// The BP bits as one number, BP0 its lowest bit. They need not be adjacent
// (BP3 sits above TB on the N25Q).
unsigned blockProtectLevel(std::uint8_t bits, std::uint8_t status) {
    unsigned level = 0;
    unsigned weight = 1;
    for (unsigned bit = 0; bit < 8; ++bit) {
        const auto mask = static_cast<std::uint8_t>(1U << bit);
        if ((bits & mask) == 0) continue;
        if ((status & mask) != 0) level += weight;
        weight <<= 1;
    }
    return level;
}

}  // namespace

std::uint8_t blockProtectMask(const FlashChip* chip) {
    return chip != nullptr ? chip->blockProtectBits : kCommonBlockProtectBits;
}

AddressRange protectedRange(const FlashChip* chip, std::uint8_t status) {
    if (chip == nullptr) {
        if ((status & kCommonBlockProtectBits) == 0) return {};
        return {0, kThreeByteAddressSpace};
    }
    const unsigned level = blockProtectLevel(chip->blockProtectBits, status);
    if (level == 0) return {};
    // Every table here: BP = n protects 2^(n-1) units, at most the whole
    // array (all BP bits set reach it on every part). A level that protects
    // the whole array in blocks does so whatever SEC says: the tables' rows
    // "X X 1 1 1" (and "X X 1 1 X" on the 16 Mbit parts).
    const std::uint64_t blocks =
        std::min<std::uint64_t>(chip->sizeBytes, std::uint64_t{chip->protectUnitBytes} << (level - 1));
    std::uint64_t bytes = blocks;
    if ((status & chip->sectorProtectBit) != 0 && blocks < chip->sizeBytes) {
        bytes = std::min<std::uint64_t>(kSectorProtectLimit, std::uint64_t{kSectorUnit} << (level - 1));
    }
    const auto length = static_cast<std::uint32_t>(bytes);
    // From the top of the array, or from the bottom with the top/bottom bit.
    if ((status & chip->topBottomBit) != 0) return {0, length};
    return {chip->sizeBytes - length, chip->sizeBytes};
}

}  // namespace quorbel::flash
