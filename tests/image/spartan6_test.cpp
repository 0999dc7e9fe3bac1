// The sync word, the IDCODE write after it, and the part it names.
#include "spartan6.h"
#include "bootfixtures.h"
#include "imagefixtures.h"
#include "imageformat.h"

#include <gtest/gtest.h>

namespace quorbel::imagetest {
namespace {

using image::ConfigurationStart;
using image::inspectConfiguration;

struct PartCase {
    std::uint32_t idcode;  // as BitGen writes it into the bitstream
    const char* part;
};

class Spartan6PartTest : public ::testing::TestWithParam<PartCase> {};

// Every Spartan-6 part, from the IDCODE values of the configuration user
// guide; the first digit is the silicon revision, which must not matter.
INSTANTIATE_TEST_SUITE_P(EveryPart, Spartan6PartTest,
                         ::testing::Values(PartCase{0x04000093, "XC6SLX4"}, PartCase{0x24001093, "XC6SLX9"},
                                           PartCase{0x04002093, "XC6SLX16"}, PartCase{0x14004093, "XC6SLX25"},
                                           PartCase{0x04024093, "XC6SLX25T"}, PartCase{0x44008093, "XC6SLX45"},
                                           PartCase{0x04028093, "XC6SLX45T"}, PartCase{0x0400E093, "XC6SLX75"},
                                           PartCase{0x0402E093, "XC6SLX75T"}, PartCase{0x04011093, "XC6SLX100"},
                                           PartCase{0x04031093, "XC6SLX100T"}, PartCase{0x0401D093, "XC6SLX150"},
                                           PartCase{0xF403D093, "XC6SLX150T"}),
                         [](const auto& test) { return std::string(test.param.part); });

TEST_P(Spartan6PartTest, IdcodeWriteNamesThePart) {
    const ConfigurationStart start = inspectConfiguration(bitstream(GetParam().idcode));
    EXPECT_TRUE(start.syncFound);
    ASSERT_EQ(start.idcode, GetParam().idcode);
    const image::Spartan6Part* part = image::findSpartan6Part(*start.idcode);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->name, GetParam().part);
}

TEST(Spartan6PartTable, EveryIdcodeNamesOnePart) {
    for (const image::Spartan6Part& part : image::spartan6Parts()) {
        EXPECT_EQ(part.idcode & 0xF0000000u, 0u) << part.name;
        EXPECT_EQ(image::findSpartan6Part(part.idcode), &part) << part.name;
    }
    EXPECT_EQ(image::spartan6Parts().size(), 13u);
    // A Spartan-3A's IDCODE (another family) names no part.
    EXPECT_EQ(image::findSpartan6Part(0x02218093), nullptr);
}

struct StartCase {
    const char* name;
    Bytes image;
    bool syncFound;
    std::optional<std::uint32_t> idcode;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationStartTest : public ::testing::TestWithParam<StartCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationStartTest,
    ::testing::Values(StartCase{"SyncRightAfterPadding", bitstream(0x04001093), true, 0x04001093},
                      // The sync word ends exactly at the end of the first KiB.
                      StartCase{"SyncEndingAtOneKiB", bitstream(0x04001093, 1020), true, 0x04001093},
                      StartCase{"SyncPastOneKiB", bitstream(0x04001093, 1021), false, std::nullopt},
                      StartCase{"NoIdcodeBeforeFrameData", bitstream(std::nullopt), true, std::nullopt},
                      StartCase{"UnknownIdcode", bitstream(0x0400F093), true, 0x0400F093},
                      // The image ends inside the IDCODE write (16 bytes padding, 18 of
                      // packets, the header and one of its two words).
                      StartCase{"ImageEndsInsideTheIdcodeWrite", cut(bitstream(0x04001093), 38), true, std::nullopt},
                      StartCase{"ErasedFlash", Bytes(4096, 0xFF), false, std::nullopt},
                      StartCase{"Empty", Bytes{}, false, std::nullopt},
                      // A read of IDCODE (opcode 01) is not the write that names the part.
                      StartCase{"IdcodeReadIsNoWrite",
                                Bytes{0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x29, 0xC2, 0x04, 0x00, 0x10, 0x93}, true,
                                std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(ConfigurationStartTest, FindsSyncAndIdcode) {
    const ConfigurationStart start = inspectConfiguration(GetParam().image);
    EXPECT_EQ(start.syncFound, GetParam().syncFound);
    EXPECT_EQ(start.idcode, GetParam().idcode);
}

// What a design asks of its flash at power-up: the bus width and read
// command a reboot by IPROG switches to (MODE, Table 5-44; GENERAL2, Table
// 5-41), and the clock CCLK_FREQ sets, nominal and at DS162's +50 %.
struct BootCase {
    const char* name;
    Bytes image;
    std::optional<image::SpiBoot> boot;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

image::ConfigurationClock internalClock(std::uint32_t nominalHz) {
    return {.external = false, .nominalHz = nominalHz, .fastestHz = nominalHz / 2 * 3};
}

image::SpiBoot boot(unsigned busWidth, std::uint8_t command, std::optional<image::ConfigurationClock> clock) {
    return {.busWidth = busWidth, .readCommand = command, .clock = clock};
}

constexpr std::uint32_t kMhz = 1'000'000;

class SpiBootTest : public ::testing::TestWithParam<BootCase> {};

INSTANTIATE_TEST_SUITE_P(
    Streams, SpiBootTest,
    ::testing::Values(
        // BitGen's defaults: one bit wide, FAST_READ, ConfigRate 2.
        BootCase{"X1SlowClock", bootStream(), boot(1, 0x0B, internalClock(2 * kMhz))},
        // ConfigRate 26: 400 MHz / 15.
        BootCase{"X1FastClock", bootStream(std::nullopt, cclkFreqFor(26)), boot(1, 0x0B, internalClock(26'666'666))},
        BootCase{"X2", bootStream(Reboot{2, 0x3B}), boot(2, 0x3B, internalClock(2 * kMhz))},
        BootCase{"X4SlowClock", bootStream(Reboot{4, 0x6B}), boot(4, 0x6B, internalClock(2 * kMhz))},
        BootCase{"X4FastClock", bootStream(Reboot{4, 0x6B}, cclkFreqFor(26)), boot(4, 0x6B, internalClock(26'666'666))},
        // A reboot whose GENERAL2 holds no command reads with the width's own.
        BootCase{"X4WithoutCommand", bootStream(Reboot{4, 0x00}), boot(4, 0x6B, internalClock(2 * kMhz))},
        // A vendor command in GENERAL2 is what the FPGA sends (UG380: "If it
        // is a known-vendor command, the SPI read command needs to be loaded
        // to GENERAL2").
        BootCase{"X1VendorCommand", bootStream(Reboot{1, 0x03}), boot(1, 0x03, internalClock(2 * kMhz))},
        // A golden MultiBoot design sets x4 and 0x6B for a later reboot but
        // boots one bit wide itself.
        BootCase{"MultiBootSettingsWithoutReboot", bootStream(std::nullopt, cclkFreqFor(2), modeWord(4), 0x6B00),
                 boot(1, 0x0B, internalClock(2 * kMhz))},
        BootCase{"ExternalClock", bootStream(std::nullopt, kExternalCclk),
                 boot(1, 0x0B, image::ConfigurationClock{.external = true, .nominalHz = 0, .fastestHz = 0})},
        BootCase{"NoClockSet", bootStream(std::nullopt, std::nullopt), boot(1, 0x0B, std::nullopt)},
        // Cut short after the reboot: what the packets had said so far.
        BootCase{"CutAfterTheReboot", cut(bootStream(Reboot{4, 0x6B}), 40), boot(4, 0x6B, std::nullopt)},
        // The frame data ends the header: a CCLK_FREQ write past it is data.
        BootCase{"ClockAfterFrameDataIgnored",
                 [] {
                     Bytes bytes = bootStream(std::nullopt, std::nullopt);
                     appendWrite(bytes, 0x1C, {cclkFreqFor(26)});
                     return bytes;
                 }(),
                 boot(1, 0x0B, std::nullopt)},
        BootCase{"NoSyncWord", Bytes(4096, 0xFF), std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(SpiBootTest, ReadsWhatTheDesignAsks) { EXPECT_EQ(image::readSpiBoot(GetParam().image), GetParam().boot); }

// The part is named behind a reboot to x4 too: the IDCODE write sits in the
// header the FPGA reads after it.
TEST(SpiBoot, IdcodeFoundBehindAReboot) {
    const ConfigurationStart start = inspectConfiguration(bootStream(Reboot{4, 0x6B}));
    EXPECT_EQ(start.idcode, 0x04001093u);
}
}  // namespace
}  // namespace quorbel::imagetest
