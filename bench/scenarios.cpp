#include "scenarios.h"

#include <algorithm>
#include <array>
#include <random>

namespace quorbel::bench {

namespace {

// Sizes of the images the board is used with: the configuration bitstreams of
// the two Spartan-6 parts it is built with (Xilinx UG380, bitstream length:
// 2,742,528 bits for the XC6SLX9, 11,939,296 for the XC6SLX45).
constexpr std::uint32_t kLx9ImageBytes = 342'816;
constexpr std::uint32_t kLx45ImageBytes = 1'492'412;

constexpr std::array kScenarios{
    Scenario{"lx9-ft2232h", "LX9 image, full run into an erased flash, FT2232H", ChipType::Ft2232h, "m25p16",
             kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-ft2232d", "LX9 image, full run into an erased flash, FT2232D", ChipType::Ft2232d, "m25p16",
             kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.15, 0, "", 0},
    // Page and erase times drawn up to 5 % either side of the typical time:
    // the pipeline's hold follows what each page really took.
    Scenario{"lx9-jitter-ft2232h", "LX9 image, full run, page and erase times jittered by 5 %, FT2232H",
             ChipType::Ft2232h, "m25p16", kLx9ImageBytes, FlashBefore::Erased, false, "jitter=5,seed=7",
             Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-jitter-ft2232d", "LX9 image, full run, page and erase times jittered by 5 %, FT2232D",
             ChipType::Ft2232d, "m25p16", kLx9ImageBytes, FlashBefore::Erased, false, "jitter=5,seed=7",
             Outcome::Programmed, 1.15, 0, "", 0},
    Scenario{"lx45-ft2232h", "LX45 image, full run into an erased flash, FT2232H", ChipType::Ft2232h, "m25p16",
             kLx45ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"full-ft2232h", "the whole flash, full run into an erased flash, FT2232H", ChipType::Ft2232h, "m25p16",
             kWholeFlash, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-again-ft2232h", "LX9 image a second time: the flash holds it already, FT2232H", ChipType::Ft2232h,
             "m25p16", kLx9ImageBytes, FlashBefore::SameImage, true, "", Outcome::Programmed, 0, 0.20, "", 0},
    Scenario{"lx9-erased-ft2232h", "LX9 image into an erased flash, erasing skipped, FT2232H", ChipType::Ft2232h,
             "m25p16", kLx9ImageBytes, FlashBefore::Erased, true, "", Outcome::Programmed, 0, 0.55, "", 0},
    Scenario{"lx9-other-noskip-ft2232h", "LX9 image over another design, full run (--no-skip), FT2232H",
             ChipType::Ft2232h, "m25p16", kLx9ImageBytes, FlashBefore::OtherImage, false, "", Outcome::Programmed, 1.03,
             0, "", 0},
    Scenario{"lx9-other-ft2232h", "LX9 image over another design, every sector compared first, FT2232H",
             ChipType::Ft2232h, "m25p16", kLx9ImageBytes, FlashBefore::OtherImage, true, "", Outcome::Programmed, 1.03,
             0, "lx9-other-noskip-ft2232h", 1.005},
    Scenario{"lx9-stuck-ft2232h", "LX9 image, a flash byte that does not program, FT2232H", ChipType::Ft2232h, "m25p16",
             kLx9ImageBytes, FlashBefore::Erased, false, "stuck=0x12345", Outcome::ProgrammingFailed, 0, 0, "", 0},
    // The full run on other families' parts, whose own page program and
    // erase times set the limit.
    Scenario{"lx9-w25q32-ft2232h", "LX9 image, full run into an erased W25Q32JV, FT2232H", ChipType::Ft2232h, "w25q32",
             kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-is25lp064-ft2232h", "LX9 image, full run into an erased IS25LP064A, FT2232H", ChipType::Ft2232h,
             "is25lp064", kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-mx25l128-ft2232h", "LX9 image, full run into an erased MX25L12835F, FT2232H", ChipType::Ft2232h,
             "mx25l128", kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
};

}  // namespace

std::span<const Scenario> allScenarios() { return kScenarios; }

const Scenario* findScenario(std::string_view name) {
    const auto found = std::ranges::find(kScenarios, name, &Scenario::name);
    return found == kScenarios.end() ? nullptr : &*found;
}

std::vector<std::uint8_t> randomImage(std::uint32_t bytes, std::uint32_t seed) {
    // mt19937's sequence is fixed by the language standard, so the image is
    // the same with every compiler and library.
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> image(bytes);
    std::size_t i = 0;
    while (i < image.size()) {
        auto word = static_cast<std::uint32_t>(generator());  // mt19937 yields 32-bit values
        for (int b = 0; b < 4 && i < image.size(); ++b, ++i) {
            image[i] = static_cast<std::uint8_t>(word);
            word >>= 8;
        }
    }
    return image;
}

std::uint64_t wireNsOf(const Needed& needed, std::uint32_t imageBytes) {
    return static_cast<std::uint64_t>(static_cast<double>(needed.programBytes + imageBytes) * 8.0 / kSckHz * 1e9);
}

std::uint64_t limitOf(const Needed& needed, std::uint32_t imageBytes, const quorbel::flash::FlashChip& chip) {
    return needed.sectors * chip.typical.sectorEraseNs + needed.pages * chip.typical.pageProgramNs +
           wireNsOf(needed, imageBytes);
}

Needed neededFor(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image,
                 const quorbel::flash::FlashChip& chip, bool skip) {
    Needed needed;
    for (std::uint32_t sector = 0; sector < image.size(); sector += chip.sectorBytes) {
        bool holds = true;
        bool erased = true;
        for (std::uint32_t i = sector; i < sector + chip.sectorBytes; ++i) {
            const std::uint8_t wanted = i < image.size() ? image[i] : 0xFF;
            holds = holds && flash[i] == wanted;
            erased = erased && flash[i] == 0xFF;
        }
        if (skip && holds) continue;
        if (!skip || !erased) ++needed.sectors;
        const std::uint32_t end =
            std::min<std::uint32_t>(sector + chip.sectorBytes, static_cast<std::uint32_t>(image.size()));
        needed.pages += (end - sector + chip.pageBytes - 1) / chip.pageBytes;
        needed.programBytes += end - sector;
    }
    return needed;
}

}  // namespace quorbel::bench
