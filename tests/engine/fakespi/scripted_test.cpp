// The engine against a scripted SPI library: failures the library reports
// on its own, and the exact calls the engine makes; and image files whose
// reading fails part-way.
#include "fakeread.h"
#include "fakespi.h"
#include "flashchips.h"
#include "quorbelconfig.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace quorbel::fakespi {
namespace {

// Final: the engine's destructor is deliberately not virtual.
class Recorder final : public quorbelConfig {
public:
    using quorbelConfig::quorbelConfig;
    void addLog(wxString message) override { lines.push_back(message.utf8_string()); }
    void addDeviceToList(wxString entry) override { entries.push_back(entry.utf8_string()); }
    void updateStatus(std::uint32_t value) override { positions.push_back(value); }
    void refreshUI() override { ++refreshes; }

    std::vector<std::string> lines;
    std::vector<std::string> entries;
    std::vector<std::uint32_t> positions;
    unsigned refreshes = 0;
};

class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        m_script = std::make_shared<Script>();
        readFault() = ReadFault{};
        m_engine = std::make_unique<Recorder>(makeFakeSpi(m_script));
    }
    void TearDown() override {
        m_engine.reset();
        readFault() = ReadFault{};
    }
    Recorder& engine() { return *m_engine; }
    Script& script() { return *m_script; }
    std::size_t count(const std::string& name) const { return m_script->count(name); }
    // A scanned and opened board, with the calls so far forgotten.
    void openBoard() {
        script().descriptions = {"Quorbel Spartan 6 FPGA Board A"};
        ASSERT_EQ(engine().scanDevices(), 0);
        ASSERT_EQ(engine().openSPI(0), 0);
        script().calls.clear();
    }
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const Call& call : m_script->calls) {
            names.push_back(call.name);
        }
        return names;
    }

    std::shared_ptr<Script> m_script;
    std::unique_ptr<Recorder> m_engine;
};

// ---- life cycle ------------------------------------------------------------

TEST_F(Scripted, LibraryIsInitialisedOnceAndReleasedAfterTheChannelCloses) {
    EXPECT_EQ(callNames(), std::vector<std::string>{"Init"});
    openBoard();
    m_engine.reset();
    EXPECT_EQ(callNames(), (std::vector<std::string>{"Close", "Cleanup"}));
}

// ---- image files that fail part-way ----------------------------------------

struct PartReadCase {
    const char* name;
    std::size_t failAfterBytes;
    bool earlierImageKept;  // no byte of it was overwritten
};

void PrintTo(const PartReadCase& c, std::ostream* out) { *out << c.name; }

class PartReadTest : public Scripted, public ::testing::WithParamInterface<PartReadCase> {
protected:
    const testsupport::TempDir m_dir;
    const std::filesystem::path m_earlierPath = m_dir / "earlier.bin";
    const std::filesystem::path m_newPath = m_dir / "new.bin";
};

// Once a failed load has overwritten any byte of the earlier image, the
// buffer holds parts of two files: the engine must hold no image, so the
// next run erases nothing and says so, instead of writing the mixture.
TEST_P(PartReadTest, MixedBufferIsNoImage) {
    const PartReadCase& c = GetParam();
    const testsupport::Bytes earlier(100'000, 0x11);
    testsupport::writeBytes(m_earlierPath, earlier);
    testsupport::writeBytes(m_newPath, testsupport::Bytes(60'000, 0x22));
    ASSERT_EQ(engine().LoadFile(wxString(m_earlierPath.string())), 0);
    engine().lines.clear();  // the line describing the earlier image

    readFault().failAfterBytes = c.failAfterBytes;
    EXPECT_EQ(engine().LoadFile(wxString(m_newPath.string())), quorbelConfig::kStatusFileReadFailed);
    EXPECT_EQ(engine().lines, std::vector<std::string>{"Unable to read the selected file..."});
    if (c.earlierImageKept) {
        EXPECT_EQ(engine().fileSize, earlier.size());
        EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), engine().fileBuffer));
        return;
    }
    EXPECT_EQ(engine().fileSize, 0u);

    openBoard();
    engine().lines.clear();
    EXPECT_EQ(engine().sectorErase(engine().fileSize), 0);
    EXPECT_EQ(engine().programFlash(), 0);
    EXPECT_EQ(engine().verify(), quorbelConfig::kStatusNoImage);
    EXPECT_EQ(engine().lines, (std::vector<std::string>{"Erasing flash sectors...", "Programming flash...",
                                                        "Verifying flash...", "Bit file not loaded ?"}));
    EXPECT_EQ(count("Write") + count("Read"), 0u) << "nothing may reach the flash";
}

const PartReadCase kPartReads[] = {
    {"BeforeTheFirstByte", 0, true},
    {"AfterOneByte", 1, false},
    {"AfterAPage", 4096, false},
    {"OneByteShortOfTheEnd", 59'999, false},
};

INSTANTIATE_TEST_SUITE_P(ImageFile, PartReadTest, ::testing::ValuesIn(kPartReads),
                         [](const ::testing::TestParamInfo<PartReadCase>& test) { return test.param.name; });

// ---- scan failures the library reports ------------------------------------

struct ScanFailureCase {
    const char* name;
    SpiStatus numChannels;
    std::vector<std::string> descriptions;
    std::set<std::uint32_t> unreadable;
    std::vector<std::string> lines;
    std::vector<std::string> entries;
};

void PrintTo(const ScanFailureCase& c, std::ostream* out) { *out << c.name; }

const std::string kBoard = "Quorbel Spartan 6 FPGA Board A";
const std::string kEntry = "Quorbel Spartan 6 FPGA Board  ";

// clang-format off
const ScanFailureCase kScanFailures[] = {
    {"CountUnreadable", SpiStatus::IoError, {}, {}, {"SPI_GetNumChannels failed..."}, {}},
    // The scan carries on with whatever count the library left.
    {"CountFailedButLeftAChannel", SpiStatus::OtherError, {kBoard}, {}, {"SPI_GetNumChannels failed..."},
     {kEntry + "0"}},
    {"OneRecordUnreadable",
     SpiStatus::Ok,
     {kBoard, "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", kBoard, kBoard},
     {11},
     {"Unable to get more details on channel b"},
     {kEntry + "0", kEntry + "c"}},
};
// clang-format on

class ScanFailureTest : public Scripted, public ::testing::WithParamInterface<ScanFailureCase> {};

// A record that cannot be read costs only its channel; a count that cannot be
// read is the library's status, since "no board" would be a guess.
TEST_P(ScanFailureTest, LogsCarriesOnAndReturnsTheCountsStatus) {
    const ScanFailureCase& c = GetParam();
    script().numChannelsStatus = c.numChannels;
    script().descriptions = c.descriptions;
    script().unreadableInfo = c.unreadable;
    EXPECT_EQ(engine().scanDevices(), toInt(c.numChannels));
    EXPECT_EQ(engine().lines, c.lines);
    EXPECT_EQ(engine().entries, c.entries);
    EXPECT_EQ(engine().deviceCount, c.entries.size());
}

INSTANTIATE_TEST_SUITE_P(Library, ScanFailureTest, ::testing::ValuesIn(kScanFailures),
                         [](const ::testing::TestParamInfo<ScanFailureCase>& test) { return test.param.name; });

// ---- channel -----------------------------------------------------------------

TEST_F(Scripted, OpenPassesTheBoardsConfiguration) {
    openBoard();
    ASSERT_TRUE(script().config.has_value());
    EXPECT_EQ(script().config->clockRate, 6'000'000u);
    EXPECT_EQ(script().config->latencyTimer, 1u);
    EXPECT_EQ(script().config->configOptions, 0x20u);
    EXPECT_EQ(script().config->pin, 0x00008080u);
}

// A channel that opened but could not be configured stays open, silently:
// later transfers are tried on it and closeSPI still closes it.
TEST_F(Scripted, UnconfiguredChannelStaysOpenUntilClosed) {
    script().descriptions = {kBoard};
    script().initStatus = SpiStatus::InvalidBaudRate;
    ASSERT_EQ(engine().scanDevices(), 0);
    EXPECT_EQ(engine().openSPI(0), toInt(SpiStatus::InvalidBaudRate));
    EXPECT_TRUE(engine().lines.empty());
    EXPECT_NE(engine().spiHandle, nullptr);
    EXPECT_EQ(engine().openSPI(0), 0);
    EXPECT_EQ(count("Open"), 1u);
    engine().closeSPI();
    EXPECT_EQ(engine().spiHandle, nullptr);
    EXPECT_EQ(count("Close"), 1u);
}

struct OpenFailureCase {
    const char* name;
    SpiStatus status;
    spi::UsbProblem problem;
    int returned;
};

void PrintTo(const OpenFailureCase& c, std::ostream* out) { *out << c.name; }

const OpenFailureCase kOpenFailures[] = {
    {"HeldByAnotherProgram", SpiStatus::DeviceNotOpened, spi::UsbProblem::Busy, toInt(SpiStatus::DeviceNotOpened)},
    {"NoPermission", SpiStatus::DeviceNotOpened, spi::UsbProblem::PermissionDenied, toInt(SpiStatus::DeviceNotOpened)},
    // Whichever of the open's calls found the board gone.
    {"Unplugged", SpiStatus::DeviceNotOpened, spi::UsbProblem::Gone, quorbelConfig::kStatusBoardGone},
    {"UnpluggedAtTheFirstTransfer", SpiStatus::IoError, spi::UsbProblem::Gone, quorbelConfig::kStatusBoardGone},
};

class OpenFailureTest : public Scripted, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, LogsOneLineAndNamesAnUnpluggedBoard) {
    const OpenFailureCase& c = GetParam();
    script().descriptions = {kBoard};
    script().openStatus = c.status;
    script().openProblem = c.problem;
    ASSERT_EQ(engine().scanDevices(), 0);
    EXPECT_EQ(engine().openSPI(0), c.returned);
    EXPECT_EQ(engine().lines, std::vector<std::string>{"Unable to open handle to device at index  0"});
    EXPECT_EQ(engine().spiHandle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Library, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& test) { return test.param.name; });

// ---- transfers ---------------------------------------------------------------

struct OptionCase {
    unsigned char csEnable;
    unsigned char csDisable;
    std::uint32_t options;
};

TEST_F(Scripted, ChipSelectFlagsBecomeTransferOptions) {
    openBoard();
    unsigned char byte = 0;
    for (const OptionCase& c : {OptionCase{0, 0, 0x0}, OptionCase{1, 0, 0x2}, OptionCase{0, 1, 0x4},
                                OptionCase{1, 1, 0x6}, OptionCase{0x80, 0xFF, 0x6}}) {
        script().calls.clear();
        EXPECT_EQ(engine().writeToFlash(&byte, 1, c.csEnable, c.csDisable), 0);
        EXPECT_EQ(engine().readFromFlash(&byte, 1, c.csEnable, c.csDisable), 0);
        ASSERT_EQ(script().calls.size(), 2u);
        EXPECT_EQ(script().calls[0].options, c.options);
        EXPECT_EQ(script().calls[1].options, c.options);
    }
}

struct TransferStatusCase {
    const char* name;
    TransferAnswer answer;
    spi::UsbProblem channelProblem;  // what the library says the channel met
    int status;
};

void PrintTo(const TransferStatusCase& c, std::ostream* out) { *out << c.name; }

const TransferStatusCase kTransferStatuses[] = {
    {"Whole", {SpiStatus::Ok, 0}, spi::UsbProblem::None, 0},
    {"OneByteShort", {SpiStatus::Ok, 1}, spi::UsbProblem::None, quorbelConfig::kStatusShortTransfer},
    {"IoError", {SpiStatus::IoError, 0}, spi::UsbProblem::Other, toInt(SpiStatus::IoError)},
    {"IoErrorWithBytesMissing", {SpiStatus::IoError, 3}, spi::UsbProblem::Other, toInt(SpiStatus::IoError)},
    // The library's I/O error on a board it found unplugged.
    {"BoardUnplugged", {SpiStatus::IoError, 0}, spi::UsbProblem::Gone, quorbelConfig::kStatusBoardGone},
    {"StreamOutOfStepOnAGoneBoard",
     {SpiStatus::OtherError, 0},
     spi::UsbProblem::Gone,
     quorbelConfig::kStatusShortTransfer},
};

class TransferStatusTest : public Scripted, public ::testing::WithParamInterface<TransferStatusCase> {};

TEST_P(TransferStatusTest, IsTheLibrarysOrAShortCount) {
    const TransferStatusCase& c = GetParam();
    openBoard();
    script().channelProblem = c.channelProblem;
    std::vector<unsigned char> data(16);
    script().answers = {c.answer};
    EXPECT_EQ(engine().writeToFlash(data.data(), 16, 1, 1), c.status);
    script().answers = {c.answer};
    EXPECT_EQ(engine().readFromFlash(data.data(), 16, 1, 1), c.status);
}

INSTANTIATE_TEST_SUITE_P(Answers, TransferStatusTest, ::testing::ValuesIn(kTransferStatuses),
                         [](const ::testing::TestParamInfo<TransferStatusCase>& test) { return test.param.name; });

TEST_F(Scripted, CommandStopsWhenItsCommandByteFails) {
    openBoard();
    script().answers = {{SpiStatus::IoError, 0}};
    unsigned char status = 0xA5;
    EXPECT_EQ(engine().flashReadStatus(&status), 4);
    EXPECT_EQ(status, 0xA5);
    EXPECT_EQ(callNames(), std::vector<std::string>{"Write"});

    script().answers = {{SpiStatus::Ok, 1}};
    std::vector<unsigned char> id(3);
    EXPECT_EQ(engine().FlashReadID9Fh(id.data(), 3), 18);
    EXPECT_EQ(count("Read"), 0u);
}

// A command's sequence: write enable, command byte, address bytes and any
// data, all sent before their statuses are judged.
struct SequenceCase {
    const char* name;
    int (*run)(quorbelConfig&);
    std::vector<std::uint32_t> bytes;  // the first byte of each write
    std::vector<std::uint32_t> options;
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

const SequenceCase kSequences[] = {
    {"PageProgram",
     [](quorbelConfig& e) {
         std::vector<unsigned char> page(256, 0x42);
         return e.pageProgram(page.data(), 0x123456, 256);
     },
     {0x06, 0x02, 0x12, 0x34, 0x56, 0x42},
     {0x6, 0x2, 0x2, 0x2, 0x2, 0x6}},
    {"SectorErase",
     [](quorbelConfig& e) { return e.sectorErase(1); },
     {0x06, 0xD8, 0x00, 0x00, 0x00},
     {0x6, 0x2, 0x2, 0x2, 0x6}},
    {"DataRead",
     [](quorbelConfig& e) {
         std::vector<unsigned char> data(4);
         return e.dataRead(data.data(), 0x123456, 4);
     },
     {0x03, 0x12, 0x34, 0x56},
     {0x2, 0x2, 0x2, 0x2}},
};

class SequenceTest : public Scripted, public ::testing::WithParamInterface<SequenceCase> {};

// Every transfer of the sequence still goes out; the sequence fails when
// any of them did, and says why with the first failure (an I/O error here),
// not with a mixture of it and what followed from it.
TEST_P(SequenceTest, ReturnsTheFirstFailureOfItsTransfers) {
    const SequenceCase& c = GetParam();
    openBoard();
    const std::size_t writes = c.bytes.size();
    script().answers.assign(writes, TransferAnswer{});
    script().answers[2] = {SpiStatus::IoError, 0};
    script().answers[writes - 1] = {SpiStatus::OtherError, 0};
    EXPECT_EQ(c.run(engine()), toInt(SpiStatus::IoError));
    ASSERT_EQ(script().calls.size(), writes);
    for (std::size_t i = 0; i < writes; ++i) {
        EXPECT_EQ(script().calls[i].name, "Write");
        EXPECT_EQ(script().calls[i].index, c.bytes[i]) << i;
        EXPECT_EQ(script().calls[i].options, c.options[i]) << i;
    }
    EXPECT_EQ(count("Read"), 0u) << "no wait and no read after a failed sequence";
}

INSTANTIATE_TEST_SUITE_P(Commands, SequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<SequenceCase>& test) { return test.param.name; });

// Every library call of a batch, in order; a status from any of them ends
// the program pass with that status and nothing counted as written.
TEST_F(Scripted, ProgramPassReturnsTheFirstFailingCallsStatus) {
    const std::vector<std::string> batch{"Write", "Write",     "QueueRead",  "Write",        "Write",
                                         "Write", "QueueRead", "SendQueued", "ReceiveQueued"};
    for (std::size_t failing = 0; failing < batch.size(); ++failing) {
        SCOPED_TRACE(failing);
        SetUp();
        openBoard();
        std::vector<unsigned char> image(600, 0x42);
        std::copy(image.begin(), image.end(), engine().fileBuffer);
        engine().fileSize = static_cast<std::uint32_t>(image.size());
        script().answers.assign(failing, TransferAnswer{});
        script().answers.push_back({static_cast<SpiStatus>(0x10), 0});
        EXPECT_EQ(engine().programFlash(), 0x10);
        ASSERT_EQ(callNames().size(), failing + 1);
        const auto called = std::span(batch).first(failing + 1);
        EXPECT_EQ(callNames(), std::vector<std::string>(called.begin(), called.end()));
        EXPECT_TRUE(engine().positions.empty());
    }
}

// ---- busy wait ---------------------------------------------------------------

TEST_F(Scripted, IdleFlashNeedsExactlyOneStatusRead) {
    openBoard();
    script().readByte = 0x00;
    ASSERT_EQ(engine().bulkErase(), 0);
    EXPECT_EQ(count("Read"), 1u);
}

struct WaitCase {
    const char* name;
    int (*run)(quorbelConfig&);
    std::uint64_t boundNs;
    bool refreshes;
    std::size_t writesBefore;  // write enable, command, address, data
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

const WaitCase kWaits[] = {
    {"PageProgram",
     [](quorbelConfig& e) {
         unsigned char data = 0;
         return e.pageProgram(&data, 0, 1);
     },
     flash::kBusyWaitLimits.pageProgramNs, false, 6},
    {"SectorErase", [](quorbelConfig& e) { return e.sectorErase(1); }, flash::kBusyWaitLimits.sectorEraseNs, true, 5},
    {"BulkErase", [](quorbelConfig& e) { return e.bulkErase(); }, flash::kBusyWaitLimits.bulkEraseNs, false, 2},
};

class WaitTest : public Scripted, public ::testing::WithParamInterface<WaitCase> {};

// Each status read costs 1 ms here: one read begins at each millisecond of
// the bound, and the first to begin at its end finds it exceeded.
TEST_P(WaitTest, BusyFlashTimesOutAfterItsBound) {
    openBoard();
    script().readByte = 0x01;
    EXPECT_EQ(GetParam().run(engine()), quorbelConfig::kStatusFlashTimeout);
    EXPECT_EQ(count("Read"), GetParam().boundNs / 1'000'000 + 1);
    EXPECT_EQ(engine().lines.back(), "Timed out waiting for the flash device...");
    EXPECT_EQ(engine().refreshes, GetParam().refreshes ? count("Read") : 0u);
    EXPECT_TRUE(engine().positions.empty());
}

// The command and the wait's first status read leave the host in one USB
// write, so that read always finds the flash busy. A host that stalls past
// the bound before its answer arrives (preempted, a stalled USB host) must
// not turn a healthy flash into a timeout: only a read begun after the
// deadline can show one.
TEST_P(WaitTest, HostStalledPastTheBoundBeforeTheFirstAnswerIsNoTimeout) {
    openBoard();
    script().readDelaysNs = {GetParam().boundNs + 10'000'000};
    script().readBytes = {0x01, 0x00};
    EXPECT_EQ(GetParam().run(engine()), 0);
    EXPECT_EQ(count("Read"), 2u);
    EXPECT_EQ(std::count(engine().lines.begin(), engine().lines.end(), "Timed out waiting for the flash device..."), 0);
}

// After such a stall, a flash still busy at the next read has had its bound.
TEST_P(WaitTest, BusyAfterAStallTimesOutAtTheNextRead) {
    openBoard();
    script().readDelaysNs = {GetParam().boundNs + 10'000'000};
    script().readByte = 0x01;
    EXPECT_EQ(GetParam().run(engine()), quorbelConfig::kStatusFlashTimeout);
    EXPECT_EQ(count("Read"), 2u);
    EXPECT_EQ(engine().lines.back(), "Timed out waiting for the flash device...");
}

TEST_P(WaitTest, FailedStatusReadEndsTheWait) {
    openBoard();
    script().readByte = 0x01;
    // The sequence, then polls of a write and a read: the third poll's read
    // fails.
    for (std::size_t i = 0; i < GetParam().writesBefore; ++i) {
        script().answers.push_back({});
    }
    for (int poll = 0; poll < 2; ++poll) {
        script().answers.push_back({});
        script().answers.push_back({});
    }
    script().answers.push_back({});
    script().answers.push_back({SpiStatus::IoError, 0});
    EXPECT_EQ(GetParam().run(engine()), 4);
    EXPECT_EQ(count("Read"), 3u);
    EXPECT_TRUE(engine().positions.empty());
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitTest, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitCase>& test) { return test.param.name; });

}  // namespace
}  // namespace quorbel::fakespi
