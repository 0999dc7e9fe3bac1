// Finding boards among the FTDI channels on the bus.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

using emu::ChipType;
using emu::ExtraDevice;

const std::string kEntry = "Quorbel Spartan 6 FPGA Board  ";  // the cut description, then " %x"
const std::string kDescription = "Quorbel Spartan 6 FPGA Board ";

struct ScanCase {
    const char* name;
    emu::BoardOptions options;
    std::vector<std::string> entries;
    std::vector<std::uint32_t> channels;  // channel index of each slot
    std::vector<std::string> descriptions;
};

// Readable names in failure messages.
void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

emu::BoardOptions boards(unsigned count, ChipType chip = ChipType::Ft2232h) {
    emu::BoardOptions options;
    options.boards = count;
    options.chip = chip;
    return options;
}

emu::BoardOptions withExtras(emu::BoardOptions options, std::vector<ExtraDevice> extras, unsigned extra = 0) {
    options.extraDevices = std::move(extras);
    options.extra = extra;
    return options;
}

// clang-format off
const ScanCase kScans[] = {
    {"NoChannel", boards(0), {}, {}, {}},
    // The bridge's second MPSSE channel reports "... Board B" and is skipped.
    {"OneBoardWithSecondChannel", boards(1), {kEntry + "0"}, {0}, {kDescription}},
    {"TwoBoards", boards(2), {kEntry + "0", kEntry + "2"}, {0, 2}, {kDescription, kDescription}},
    {"TwoSingleChannelBridges", boards(2, ChipType::Ft2232d), {kEntry + "0", kEntry + "1"}, {0, 1},
     {kDescription, kDescription}},
    {"UnrelatedDevices",
     withExtras(boards(1),
                {ExtraDevice{ChipType::Ft232h, "Single RS232-HS", "FT1", 0x0403},
                 ExtraDevice{ChipType::Ft232r, "FT232R USB UART", "FT2", 0x0403},
                 ExtraDevice{ChipType::Ft2232h, "Dual RS232-HS", "FT3", 0x0403},
                 ExtraDevice{ChipType::Ft4232h, "Quad RS232-HS", "FT4", 0x0403}}),
     {kEntry + "0"},
     {0},
     {kDescription}},
    // A description holding the name further in is still a match; the cut
    // counts from the description's start, not from the match.
    {"NameInsideALongerDescription",
     withExtras(boards(1), {ExtraDevice{ChipType::Ft232h, "Old Quorbel Spartan 6 FPGA Board A", "X1", 0x0403}}),
     {kEntry + "0", "Old Quorbel Spartan 6 FPGA Bo 2"},
     {0, 2},
     {kDescription, "Old Quorbel Spartan 6 FPGA Bo"}},
    // The description is UTF-8: a character before the cut survives whole,
    // one that the cut splits is dropped rather than garbling the entry.
    {"Utf8Description",
     withExtras(boards(0), {ExtraDevice{ChipType::Ft232h, "\xC3\x96ld Quorbel Spartan 6 FPGA Board A", "U1", 0x0403}}),
     {"\xC3\x96ld Quorbel Spartan 6 FPGA B 0"},
     {0},
     {"\xC3\x96ld Quorbel Spartan 6 FPGA B"}},
    {"CharacterSplitByTheCut",
     withExtras(boards(0),
                {ExtraDevice{ChipType::Ft232h, std::string(28, 'x') + "\xC3\xA9 Quorbel Spartan 6 FPGA Board A", "U2",
                             0x0403}}),
     {std::string(28, 'x') + " 0"},
     {0},
     {std::string(28, 'x')}},
    // The channel index shows in hexadecimal.
    {"HexadecimalChannelIndex",
     withExtras(boards(0), {ExtraDevice{ChipType::Ft2232h, "Quorbel Spartan 6 FPGA Board", "Q1", 0x0403}}, 10),
     {kEntry + "a"},
     {10},
     {kDescription}},
    {"ExactlyAllSlots", withExtras(boards(0), {}, 32), {}, {}, {}},
};
// clang-format on

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, ListsEachBoardChannelOnce) {
    const ScanCase& c = GetParam();
    EngineRig rig(c.options);
    ASSERT_TRUE(rig.ready());
    RecordingEngine& engine = rig.engine();
    EXPECT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.entries, c.entries);
    EXPECT_TRUE(engine.logLines.empty());
    ASSERT_EQ(engine.deviceCount, c.channels.size());
    for (std::size_t slot = 0; slot < c.channels.size(); ++slot) {
        EXPECT_EQ(engine.deviceList[slot].channelIndex, c.channels[slot]) << "slot " << slot;
        EXPECT_EQ(engine.deviceList[slot].description.utf8_string(), c.descriptions[slot]) << "slot " << slot;
    }
    // A scan only looks: nothing was opened.
    EXPECT_EQ(engine.spiHandle, nullptr);
    EXPECT_EQ(rig.board().statistics().usbWrites, 0u);
}

INSTANTIATE_TEST_SUITE_P(Buses, ScanTest, ::testing::ValuesIn(kScans),
                         [](const ::testing::TestParamInfo<ScanCase>& test) { return test.param.name; });

// More channels than slots: the scan refuses and leaves no slot, since the
// library's table now follows the refused enumeration.
TEST(ScanLimits, TooManyChannelsLeaveNoSlot) {
    emu::BoardOptions options = boards(1);
    options.extra = 31;  // with the board's two channels: 33
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    RecordingEngine& engine = rig.engine();
    ASSERT_EQ(rig.board().deviceCount(), 32u);
    for (std::size_t device = 1; device < rig.board().deviceCount(); ++device) {
        rig.board().setAttached(device, false);
    }
    ASSERT_EQ(engine.scanDevices(), 0);
    ASSERT_EQ(engine.deviceCount, 1u);

    for (std::size_t device = 1; device < rig.board().deviceCount(); ++device) {
        rig.board().setAttached(device, true);
    }
    engine.forget();
    EXPECT_EQ(engine.scanDevices(), quorbelConfig::kStatusTooManyDevices);
    EXPECT_EQ(engine.logLines, std::vector<std::string>{"Too many devices connected..."});
    EXPECT_TRUE(engine.entries.empty());
    EXPECT_EQ(engine.deviceCount, 0u);
}

// A bus that cannot be read is not a bus without boards: the caller gets the
// library's status.
TEST(ScanLimits, UnreadableBusReturnsTheLibrarysStatus) {
    emu::BoardOptions options = boards(1);
    options.noBus = true;
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    RecordingEngine& engine = rig.engine();
    EXPECT_EQ(engine.scanDevices(), toInt(SpiStatus::IoError));
    EXPECT_EQ(engine.logLines, std::vector<std::string>{"SPI_GetNumChannels failed..."});
    EXPECT_TRUE(engine.entries.empty());
    EXPECT_EQ(engine.deviceCount, 0u);
}

// A rescan replaces the slots from the start; slots past the new count keep
// their old contents but are not counted.
TEST(ScanLimits, RescanAfterUnplugCountsOnlyWhatIsThere) {
    EngineRig rig(boards(2));
    ASSERT_TRUE(rig.ready());
    RecordingEngine& engine = rig.engine();
    ASSERT_EQ(engine.scanDevices(), 0);
    ASSERT_EQ(engine.deviceCount, 2u);
    rig.board().setAttached(0, false);
    engine.forget();
    EXPECT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.entries, std::vector<std::string>{kEntry + "0"});
    EXPECT_EQ(engine.deviceCount, 1u);
    EXPECT_EQ(engine.deviceList[0].channelIndex, 0u);
}

}  // namespace
}  // namespace quorbel::enginetest
