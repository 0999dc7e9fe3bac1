// Opening and closing the SPI channel of a listed board.
#include "accessdiagnostics.h"
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

constexpr std::uint8_t kSck = 0x01;
constexpr std::uint8_t kMosi = 0x02;
constexpr std::uint8_t kChipSelect = 0x08;  // ADBUS3
constexpr std::uint8_t kAdbus7 = 0x80;

TEST(Channel, FreshEngineHoldsNothing) {
    EngineRig rig(emu::BoardOptions{});
    ASSERT_TRUE(rig.ready());
    const RecordingEngine& engine = rig.engine();
    EXPECT_EQ(engine.deviceCount, 0u);
    EXPECT_EQ(engine.fileSize, 0u);
    EXPECT_EQ(engine.spiHandle, nullptr);
    EXPECT_NE(engine.fileBuffer, nullptr);
    EXPECT_TRUE(engine.events.empty());
}

// Open, open again, close, close again: the states a programming run walks
// through, on the second of two boards so that slot and channel differ.
TEST(Channel, OpenConfiguresTheSlotsChannelAndCloseReleasesIt) {
    emu::BoardOptions options;
    options.boards = 2;
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    RecordingEngine& engine = rig.engine();
    emu::Emulator& board = rig.board();
    ASSERT_EQ(engine.scanDevices(), 0);
    ASSERT_EQ(engine.deviceList[1].channelIndex, 2u);

    ASSERT_EQ(engine.openSPI(1), 0);
    ASSERT_NE(engine.spiHandle, nullptr);
    EXPECT_TRUE(board.isOpen(1, 0));
    EXPECT_FALSE(board.isOpen(0, 0));
    EXPECT_EQ(board.sckHz(1, 0), 6'000'000u);
    EXPECT_EQ(board.latencyTimer(1, 0), 1u);
    const emu::PinState open = board.pins(1, 0);
    EXPECT_EQ(open.lowDirection, kSck | kMosi | kChipSelect | kAdbus7);
    EXPECT_EQ(open.lowValue & (kSck | kChipSelect | kAdbus7), kChipSelect | kAdbus7)
        << "clock idles low, chip select idles high, ADBUS7 driven high";

    // Already open: nothing is sent and nothing changes.
    const FT_HANDLE handle = engine.spiHandle;
    const std::uint64_t writes = board.statistics().usbWrites;
    EXPECT_EQ(engine.openSPI(0), 0);
    EXPECT_EQ(engine.spiHandle, handle);
    EXPECT_EQ(board.statistics().usbWrites, writes);
    EXPECT_FALSE(board.isOpen(0, 0));

    engine.closeSPI();
    EXPECT_EQ(engine.spiHandle, nullptr);
    EXPECT_FALSE(board.isOpen(1, 0));
    EXPECT_EQ(board.pins(1, 0).lowDirection, 0u) << "every low-byte pin is released on close";

    const std::uint64_t writesAfterClose = board.statistics().usbWrites;
    engine.closeSPI();
    EXPECT_EQ(engine.spiHandle, nullptr);
    EXPECT_EQ(board.statistics().usbWrites, writesAfterClose);

    // The library stays usable: the channel opens again.
    EXPECT_EQ(engine.openSPI(1), 0);
    EXPECT_TRUE(board.isOpen(1, 0));
    EXPECT_TRUE(engine.logLines.empty());
}

TEST(Channel, DestroyingTheEngineClosesAnOpenChannel) {
    EngineRig rig(emu::BoardOptions{});
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    ASSERT_TRUE(rig.board().isOpen(0, 0));
    rig.destroyEngine();
    EXPECT_FALSE(rig.board().isOpen(0, 0));
    EXPECT_EQ(rig.board().pins(0, 0).lowDirection, 0u);
}

struct OpenFailureCase {
    const char* name;
    emu::BoardOptions options;
    std::function<void(EngineRig&)> beforeOpen;
    unsigned slot;
    int status;
    const char* line;
};

// Readable names in failure messages.
void PrintTo(const OpenFailureCase& c, std::ostream* out) { *out << c.name; }

emu::BoardOptions busyBoard() {
    emu::BoardOptions options;
    options.busy = true;
    return options;
}

emu::BoardOptions deniedBoard() {
    emu::BoardOptions options;
    options.denied = true;
    return options;
}

void scan(EngineRig& rig) { ASSERT_EQ(rig.engine().scanDevices(), 0); }

// A board and, after it on the bus, a device that is not one.
emu::BoardOptions boardAndForeignDevice(unsigned foreign = 1) {
    emu::BoardOptions options;
    options.extra = foreign;
    return options;
}

emu::BoardOptions twoBoards() {
    emu::BoardOptions options;
    options.boards = 2;
    return options;
}

// The library's table is read again after the scan (something enumerated
// the bus) while the listed board is unplugged: its index now names the
// next device on the bus.
void scanThenEnumerateWithoutTheBoard(EngineRig& rig) {
    scan(rig);
    rig.board().setAttached(0, false);
    std::uint32_t channels = 0;
    ASSERT_EQ(SPI_GetNumChannels(&channels), SpiStatus::Ok);
}

const OpenFailureCase kOpenFailures[] = {
    {"NoScanYet", emu::BoardOptions{}, [](EngineRig&) {}, 0, quorbelConfig::kStatusDeviceNotFound,
     "No device found at index  0"},
    {"SlotPastTheBoards", emu::BoardOptions{}, scan, 1, quorbelConfig::kStatusDeviceNotFound,
     "No device found at index  1"},
    {"LastSlot", emu::BoardOptions{}, scan, 31, quorbelConfig::kStatusDeviceNotFound, "No device found at index  1f"},
    {"BoardHeldByAnotherProgram", busyBoard(), scan, 0, toInt(SpiStatus::DeviceNotOpened),
     "Unable to open handle to device at index  0"},
    {"NoPermission", deniedBoard(), scan, 0, toInt(SpiStatus::DeviceNotOpened),
     "Unable to open handle to device at index  0"},
    {"UnpluggedAfterTheScan", emu::BoardOptions{},
     [](EngineRig& rig) {
         scan(rig);
         rig.board().setAttached(0, false);
     },
     0, quorbelConfig::kStatusBoardGone, "Unable to open handle to device at index  0"},
    {"ForeignDeviceTookTheListedIndex", boardAndForeignDevice(), scanThenEnumerateWithoutTheBoard, 0,
     quorbelConfig::kStatusDeviceNotFound, "The board list is out of date: press Scan For Devices..."},
    {"AnotherBoardTookTheListedIndex", twoBoards(), scanThenEnumerateWithoutTheBoard, 0,
     quorbelConfig::kStatusDeviceNotFound, "The board list is out of date: press Scan For Devices..."},
    // The access hint reads the scan's own table: the listed index still
    // names the unplugged board, which cannot be opened.
    {"HintAfterTheScanWhileTheBoardIsUnplugged", boardAndForeignDevice(),
     [](EngineRig& rig) {
         scan(rig);
         rig.board().setAttached(0, false);
         static_cast<void>(scanAccessHint(rig.engine()));
     },
     0, quorbelConfig::kStatusBoardGone, "Unable to open handle to device at index  0"},
    // A rescan that finds more channels than slots leaves none to open, even
    // once the board is back: the table it read holds other devices.
    {"AfterARescanWithTooManyChannels", boardAndForeignDevice(31 + 2),
     [](EngineRig& rig) {
         for (std::size_t device = 1; device < rig.board().deviceCount(); ++device) {
             rig.board().setAttached(device, false);
         }
         scan(rig);
         rig.board().setAttached(0, false);
         for (std::size_t device = 1; device < rig.board().deviceCount(); ++device) {
             rig.board().setAttached(device, true);
         }
         ASSERT_EQ(rig.engine().scanDevices(), quorbelConfig::kStatusTooManyDevices);
         rig.board().setAttached(0, true);
     },
     0, quorbelConfig::kStatusDeviceNotFound, "No device found at index  0"},
};

class OpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

// Nothing is opened, and no device on the bus (a board or not) receives a
// single byte.
TEST_P(OpenFailureTest, LogsOneLineAndOpensNothing) {
    const OpenFailureCase& c = GetParam();
    EngineRig rig(c.options);
    ASSERT_TRUE(rig.ready());
    ASSERT_NO_FATAL_FAILURE(c.beforeOpen(rig));
    rig.engine().forget();
    EXPECT_EQ(rig.engine().openSPI(c.slot), c.status);
    EXPECT_EQ(rig.engine().logLines, std::vector<std::string>{c.line});
    EXPECT_EQ(rig.engine().spiHandle, nullptr);
    for (std::size_t device = 0; device < rig.board().deviceCount(); ++device) {
        EXPECT_FALSE(rig.board().isOpen(device, 0)) << "device " << device;
    }
    EXPECT_EQ(rig.board().statistics().usbWrites, 0u);
}

// Unplugged and plugged back into the same port between the scan and the
// run, the listed board is the same board: serial number and location match.
TEST(Channel, BoardReplugedIntoItsPortStillOpens) {
    EngineRig rig(boardAndForeignDevice());
    ASSERT_TRUE(rig.ready());
    ASSERT_NO_FATAL_FAILURE(scanThenEnumerateWithoutTheBoard(rig));
    rig.board().setAttached(0, true);
    std::uint32_t channels = 0;
    ASSERT_EQ(SPI_GetNumChannels(&channels), SpiStatus::Ok);
    EXPECT_EQ(rig.engine().openSPI(0), 0);
    EXPECT_TRUE(rig.board().isOpen(0, 0));
    EXPECT_FALSE(rig.board().isOpen(1, 0));
}

INSTANTIATE_TEST_SUITE_P(Slots, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& test) { return test.param.name; });

}  // namespace
}  // namespace quorbel::enginetest
