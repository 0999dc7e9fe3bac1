// The read limits of the chip table: their consistency, the read a host
// picks for a clock, and what a design booting from the flash is told.
#include "flashreads.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::flash {
namespace {

constexpr std::uint32_t kMhz = 1'000'000;

TEST(FlashReads, EveryChipsLimitsHangTogether) {
    for (const FlashChip& chip : flashChips()) {
        SCOPED_TRACE(std::string(chip.key));
        const ReadLimits& r = chip.readLimits;
        EXPECT_GT(r.readHz, 0u);
        EXPECT_LE(r.readHz, r.fastReadHz) << "FAST_READ's dummy byte buys clock, never costs it";
        for (const std::uint32_t hz : {r.dualOutputHz, r.quadOutputHz, r.dualIoHz, r.quadIoHz}) {
            EXPECT_LE(hz, r.fastReadHz);
        }
        // A quad read exactly where the table says where its enable bit is.
        const QuadEnable& qe = chip.quadEnable;
        const bool hasQuad = r.quadOutputHz != 0 || r.quadIoHz != 0;
        EXPECT_EQ(hasQuad, qe.where != QuadEnableRegister::NoQuadRead);
        const bool hasBit = qe.where == QuadEnableRegister::Status || qe.where == QuadEnableRegister::Status2;
        EXPECT_EQ(std::popcount(qe.bit), hasBit ? 1 : 0);
        EXPECT_EQ(qe.name.empty(), !hasBit);
        EXPECT_TRUE(!qe.writeStatus2Alone || qe.where == QuadEnableRegister::Status2);
        EXPECT_EQ(readLimitHz(chip, 0x0B), r.fastReadHz);
        EXPECT_EQ(readLimitHz(chip, 0x6B), r.quadOutputHz);
        EXPECT_EQ(readLimitHz(chip, 0x02), 0u) << "a program is no read";
    }
}

// READ while the clock allows it, FAST_READ above, nothing above that: on
// every chip, at the edges of its own figures.
TEST(FlashReads, ReadCommandForAClock) {
    for (const FlashChip& chip : flashChips()) {
        SCOPED_TRACE(std::string(chip.key));
        const ReadLimits& r = chip.readLimits;
        const ReadCommand read{.opcode = 0x03, .dummyBytes = 0, .limitHz = r.readHz};
        const ReadCommand fast{.opcode = 0x0B, .dummyBytes = 1, .limitHz = r.fastReadHz};
        EXPECT_EQ(readCommandFor(chip, 6 * kMhz), read);
        EXPECT_EQ(readCommandFor(chip, r.readHz), read);
        EXPECT_EQ(readCommandFor(chip, r.readHz + 1), fast);
        EXPECT_EQ(readCommandFor(chip, r.fastReadHz), fast);
        EXPECT_EQ(readCommandFor(chip, r.fastReadHz + 1), std::nullopt);
        EXPECT_EQ(fastestRead(chip), fast);
        // The FT2232H's fastest SCK is within reach of every part here.
        EXPECT_TRUE(readCommandFor(chip, 30 * kMhz).has_value());
    }
}

struct WarningCase {
    const char* name;
    const char* chip;
    BootRead boot;
    std::optional<bool> quadEnableSet;
    std::vector<std::string> lines;
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class BootReadTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(BootReadTest, WarnsInPlainWords) {
    const WarningCase& c = GetParam();
    const FlashChip* chip = findFlashChip(c.chip);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(bootReadWarnings(*chip, c.boot, c.quadEnableSet), c.lines);
}

// A design's request: width, command, nominal and fastest clock (ConfigRate
// 2 and 26 at +50 %).
constexpr BootRead kX1{.busWidth = 1, .command = 0x0B, .clockHz = 2 * kMhz, .fastestHz = 3 * kMhz};
constexpr BootRead kX2{.busWidth = 2, .command = 0x3B, .clockHz = 2 * kMhz, .fastestHz = 3 * kMhz};
constexpr BootRead kX4{.busWidth = 4, .command = 0x6B, .clockHz = 26'666'666, .fastestHz = 39'999'999};
constexpr BootRead kX1Read{.busWidth = 1, .command = 0x03, .clockHz = 26'666'666, .fastestHz = 39'999'999};

const std::string kNoBoot = ": the FPGA will not configure from it";

INSTANTIATE_TEST_SUITE_P(
    Designs, BootReadTest,
    ::testing::Values(
        WarningCase{"X1OnTheBoardsFlash", "m25p16", kX1, std::nullopt, {}},
        WarningCase{"QuadOnAPartWithoutQuad",
                    "m25p16",
                    kX4,
                    std::nullopt,
                    {"this design reads the flash four bits wide; the M25P16 has no quad read" + kNoBoot}},
        WarningCase{"DualOnAPartWithoutDual",
                    "m25p16",
                    kX2,
                    std::nullopt,
                    {"this design reads the flash two bits wide; the M25P16 has no dual read" + kNoBoot}},
        WarningCase{"DualOnAPartWithDualOnly", "mx25l16", kX2, std::nullopt, {}},
        WarningCase{"QuadOnAPartWithDualOnly",
                    "mx25l16",
                    kX4,
                    false,
                    {"this design reads the flash four bits wide; the MX25L1606E has no quad read" + kNoBoot}},
        WarningCase{
            "DualIoThePartLacks",
            "mx25l16",
            BootRead{.busWidth = 2, .command = 0xBB, .clockHz = 2 * kMhz, .fastestHz = 3 * kMhz},
            std::nullopt,
            {"this design reads the flash two bits wide with command 0xBB; the MX25L1606E has no such read" + kNoBoot}},
        WarningCase{"QuadWithStatus2QeClear",
                    "w25q32",
                    kX4,
                    false,
                    {"this design reads the flash four bits wide; the W25Q32JV's quad-enable bit (QE, bit 1 of "
                     "status register 2) is clear" +
                     kNoBoot + " until the bit is set"}},
        WarningCase{"QuadWithStatus2QeSet", "w25q32", kX4, true, {}},
        WarningCase{"QuadWithStatus2QeNotRead",
                    "s25fl164",
                    kX4,
                    std::nullopt,
                    {"this design reads the flash four bits wide; the S25FL164K serves that only with its "
                     "quad-enable bit (QE, bit 1 of status register 2) set"}},
        WarningCase{"QuadWithStatusQeClear",
                    "is25lp064",
                    kX4,
                    false,
                    {"this design reads the flash four bits wide; the IS25LP064A's quad-enable bit (QE, bit 6 of "
                     "the status register) is clear" +
                     kNoBoot + " until the bit is set"}},
        WarningCase{"QuadWithoutAnEnableBit", "n25q032", kX4, std::nullopt, {}},
        // The enable bit does not matter below four bits.
        WarningCase{"DualWithQeClear", "w25q32", kX2, false, {}},
        // A vendor READ at ConfigRate 26, up to 40 MHz: over the M25P16's
        // 33 MHz, within the W25Q's 50.
        WarningCase{"ReadBeyondItsClock",
                    "m25p16",
                    kX1Read,
                    std::nullopt,
                    {"this design clocks the flash at up to 40 MHz (26.7 MHz nominal); the M25P16 serves READ "
                     "(0x03) at 33 MHz at most: the FPGA may read wrong bits and not configure"}},
        WarningCase{"ReadWithinItsClock", "w25q32", kX1Read, std::nullopt, {}},
        WarningCase{"OnlyTheNominalClockKnown",
                    "m25p16",
                    BootRead{.busWidth = 1, .command = 0x03, .clockHz = 34 * kMhz, .fastestHz = 0},
                    std::nullopt,
                    {"this design clocks the flash at 34 MHz; the M25P16 serves READ (0x03) at 33 MHz at most: "
                     "the FPGA may read wrong bits and not configure"}},
        WarningCase{"ClockNotKnown",
                    "m25p16",
                    BootRead{.busWidth = 1, .command = 0x03, .clockHz = 0, .fastestHz = 0},
                    std::nullopt,
                    {}},
        // Both at once: the bit and the clock, one line each.
        WarningCase{"QeAndClock",
                    "w25q32",
                    BootRead{.busWidth = 4, .command = 0x6B, .clockHz = 100 * kMhz, .fastestHz = 150 * kMhz},
                    false,
                    {"this design reads the flash four bits wide; the W25Q32JV's quad-enable bit (QE, bit 1 of "
                     "status register 2) is clear" +
                         kNoBoot + " until the bit is set",
                     "this design clocks the flash at up to 150 MHz (100 MHz nominal); the W25Q32JV serves the quad "
                     "output read (0x6B) at 133 MHz at most: the FPGA may read wrong bits and not configure"}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::flash
