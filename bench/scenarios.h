// The benchmark's scenarios: what each one runs (board, flash, image, what the
// flash holds before it) and what it is held to, and what the flash has to do
// for a run, from which the limit each run is measured against is computed.
#pragma once

#include "boardoptions.h"
#include "flashchips.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorbel::bench {

using quorbel::emu::ChipType;

constexpr std::uint32_t kWholeFlash = 0;  // Scenario::imageBytes for the flash's own size

// The run's SPI clock, the engine's 6 MHz; the wire time of the limit is
// counted at this rate.
constexpr double kSckHz = 6'000'000.0;

// The images a run writes and the other design it writes over.
constexpr std::uint32_t kImageSeed = 0x51A7'0009;
constexpr std::uint32_t kOtherImageSeed = 0x0BAD'F1A5;

enum class FlashBefore {
    Erased,      // as it leaves the factory, or after an erase
    OtherImage,  // another design in every sector
    SameImage,   // what a run with this image left: the same image a second time
};

enum class Outcome {
    Programmed,         // "Programming completed..." and the flash holds the image
    ProgrammingFailed,  // "Programming failed..." and a non-zero status
};

struct Scenario {
    std::string_view name;
    std::string_view description;
    ChipType chip;
    std::string_view flash;    // the emulated flash, a key of the chip table
    std::uint32_t imageBytes;  // kWholeFlash: the flash's size
    FlashBefore before;
    // The front ends skip what the flash already holds unless told
    // otherwise (quorbel-flash program --no-skip); off is the full run.
    bool skip;
    std::string_view boardOptions;  // more emulated board options, as --emulate takes them
    Outcome expected;
    double targetRatio;         // total / its own limit, at most; 0: none
    double fullRunTarget;       // total / the limit of the full run of this image, at most; 0: none
    std::string_view baseline;  // another scenario: total / its total at most baselineTarget
    double baselineTarget;
};

// Every scenario, in the order they run by default.
[[nodiscard]] std::span<const Scenario> allScenarios();
// The scenario of that name, or null.
[[nodiscard]] const Scenario* findScenario(std::string_view name);

// An image of that size from that seed, the same on every machine.
[[nodiscard]] std::vector<std::uint8_t> randomImage(std::uint32_t bytes, std::uint32_t seed);

// What the flash had to do for the run, from its contents before it: the
// sectors to erase and the pages to program. The limit is computed from it.
struct Needed {
    std::uint32_t sectors = 0;  // to erase
    std::uint32_t pages = 0;    // to program
    std::uint64_t programBytes = 0;
};

// The wire time of the bytes programmed and of the image read back.
[[nodiscard]] std::uint64_t wireNsOf(const Needed& needed, std::uint32_t imageBytes);

// The flash's own time for what it had to do, at its typical times, plus the wire.
[[nodiscard]] std::uint64_t limitOf(const Needed& needed, std::uint32_t imageBytes,
                                    const quorbel::flash::FlashChip& chip);

// What the run had to do, sector by sector, from the flash before it: a
// sector that holds what the run leaves there needs nothing, an erased one
// its pages programmed, any other an erase as well. Without skipping every
// sector the image covers is erased and programmed.
[[nodiscard]] Needed neededFor(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image,
                               const quorbel::flash::FlashChip& chip, bool skip);

}  // namespace quorbel::bench
