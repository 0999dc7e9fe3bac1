#include "flashchips.h"

#include <algorithm>

namespace quorbel::flash {

namespace {

constexpr std::uint64_t kUs = 1'000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;

// Timings are the datasheets' typical and maximum values; the emulated board
// keeps a chip busy for the typical time, hosts size their waits by the maxima.
constexpr std::array kChips{
    // Micron (formerly ST/Numonyx) M25P16: the part fitted on the board.
    FlashChip{
        .key = "m25p16",
        .name = "M25P16",
        .jedecId = {0x20, 0x20, 0x15},
        .sizeBytes = 2 * 1024 * 1024,
        .sectorBytes = 64 * 1024,
        .pageBytes = 256,
        .typical = {.pageProgramNs = 640 * kUs, .sectorEraseNs = 600 * kMs,
                    .bulkEraseNs = 13 * kS, .statusWriteNs = 1300 * kUs},
        .maximum = {.pageProgramNs = 5 * kMs, .sectorEraseNs = 3 * kS,
                    .bulkEraseNs = 40 * kS, .statusWriteNs = 15 * kMs},
        .hasChipErase60 = false,
        .statusWritableBits = 0x9C,  // SRWD, BP2..BP0
        .hasTopBottomBit = false,
    },
    // Winbond W25Q16JV: a common replacement; 0xD8 is its 64 KiB block erase.
    FlashChip{
        .key = "w25q16",
        .name = "W25Q16JV",
        .jedecId = {0xEF, 0x40, 0x15},
        .sizeBytes = 2 * 1024 * 1024,
        .sectorBytes = 64 * 1024,
        .pageBytes = 256,
        .typical = {.pageProgramNs = 400 * kUs, .sectorEraseNs = 150 * kMs,
                    .bulkEraseNs = 5 * kS, .statusWriteNs = 10 * kMs},
        .maximum = {.pageProgramNs = 3 * kMs, .sectorEraseNs = 2000 * kMs,
                    .bulkEraseNs = 25 * kS, .statusWriteNs = 15 * kMs},
        .hasChipErase60 = true,
        .statusWritableBits = 0xFC,  // SRP, SEC, TB, BP2..BP0
        .hasTopBottomBit = true,
    },
};

// A host's waits outlast every chip's datasheet maximum at least twice over:
// parts age, and the maxima are given for the worst temperature and voltage
// but not for a part at the end of its rated cycles.
constexpr std::uint64_t kLimitMargin = 2;
static_assert(std::ranges::all_of(kChips, [](const FlashChip& chip) {
                  return chip.maximum.pageProgramNs * kLimitMargin <= kBusyWaitLimits.pageProgramNs &&
                         chip.maximum.sectorEraseNs * kLimitMargin <= kBusyWaitLimits.sectorEraseNs &&
                         chip.maximum.bulkEraseNs * kLimitMargin <= kBusyWaitLimits.bulkEraseNs;
              }),
              "a busy-wait limit does not cover a chip's maximum time with its margin");

}  // namespace

std::span<const FlashChip> flashChips() { return kChips; }

const FlashChip* findFlashChip(std::string_view key) {
    const auto it = std::ranges::find(kChips, key, &FlashChip::key);
    return it == kChips.end() ? nullptr : &*it;
}

const FlashChip* findFlashChipById(std::span<const std::uint8_t, 3> jedecId) {
    const auto it = std::ranges::find_if(
        kChips, [&](const FlashChip& chip) { return std::ranges::equal(chip.jedecId, jedecId); });
    return it == kChips.end() ? nullptr : &*it;
}

}  // namespace quorbel::flash
