// The tracing transport around the emulated board, read back against what
// the board itself counted and recorded: every byte each way, every
// chip-select cycle in order, and two boards traced from two threads.
#include "emulatedboards.h"
#include "emulatedtransport.h"
#include "emulator.h"
#include "spisuite.h"
#include "testfiles.h"
#include "tracelines.h"
#include "tracingtransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::spi::testing {
namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using testsupport::TraceLine;

constexpr std::uint32_t kCs = kSpiChipSelectEnable;
constexpr std::uint32_t kRelease = kSpiChipSelectDisable;
constexpr std::uint32_t kFrame = kCs | kRelease;

// The lines of one kind ("write", "read", ...), or the command lines ("").
std::vector<TraceLine> ofKind(const std::vector<TraceLine>& lines, const std::string& kind) {
    std::vector<TraceLine> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const TraceLine& line) { return kind.empty() ? line.has("opcode") : line.kind == kind; });
    return found;
}

class TracedBoard : public SpiBoardTest {
protected:
    [[nodiscard]] const TransportMaker& transport() const override {
        static const TransportMaker maker{"Emulated", makeEmulatedTransport};
        return maker;
    }

    // The emulated board with the library on a traced transport to it.
    void startTraced(TraceLevel level, const emu::BoardOptions& options = {}) {
        std::string error;
        m_log = TraceLog::create((m_dir / "run.log").string(), level, "# traced", error);
        ASSERT_NE(m_log, nullptr) << error;
        start(options,
              [this](std::unique_ptr<Transport> inner) { return makeTracingTransport(std::move(inner), m_log); });
    }

    // What the engine does to program and read back a page, minus the engine.
    void programAndReadBack(FT_HANDLE handle) {
        std::vector<std::uint8_t> answer;
        ASSERT_EQ(write(handle, {0x9F}, kCs), 0);
        ASSERT_EQ(read(handle, answer, 3, kRelease), 0);
        ASSERT_EQ(write(handle, {0x06}, kFrame), 0);
        std::vector<std::uint8_t> program{0x02, 0x00, 0x01, 0x00};
        program.insert(program.end(), m_page.begin(), m_page.end());
        ASSERT_EQ(write(handle, program, kFrame), 0);
        // The page takes the flash 0.8 ms at most: the first polls find it busy.
        for (int poll = 0; poll < 100; ++poll) {
            ASSERT_EQ(write(handle, {0x05}, kCs), 0);
            ASSERT_EQ(read(handle, answer, 1, kRelease), 0);
            if ((answer[0] & 0x01) == 0) break;
        }
        ASSERT_EQ(write(handle, {0x03, 0x00, 0x01, 0x00}, kCs), 0);
        ASSERT_EQ(read(handle, answer, 256, kRelease), 0);
        ASSERT_EQ(answer, m_page);
    }

    // Closes the library, and with it every link, then reads the trace.
    [[nodiscard]] std::vector<TraceLine> finishTrace() {
        Cleanup_libMPSSE();
        EXPECT_EQ(m_log->finish(), 0);
        return testsupport::readTrace(m_dir / "run.log");
    }

    TempDir m_dir;
    std::shared_ptr<TraceLog> m_log;
    const Bytes m_page = testsupport::pattern(256, 3);
};

// Each write line carries what went out, each read line what came back,
// and together they are exactly the bytes and transfers the board counted.
TEST_F(TracedBoard, BytesEachWayAreWhatTheBoardCounted) {
    ASSERT_NO_FATAL_FAILURE(startTraced(TraceLevel::Bytes));
    const FT_HANDLE handle = openChannel();
    ASSERT_NE(handle, nullptr);
    ASSERT_NO_FATAL_FAILURE(programAndReadBack(handle));
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    const emu::Statistics stats = emulator().statistics();
    const std::vector<TraceLine> lines = finishTrace();

    std::uint64_t writes = 0, written = 0, reads = 0, readBytes = 0, emptyReads = 0;
    for (const TraceLine& line : ofKind(lines, "write")) {
        EXPECT_EQ(line.text("result"), "ok");
        EXPECT_EQ(line.bytes("out").size(), line.number("length"));
        EXPECT_EQ(line.number("moved"), line.number("length"));
        EXPECT_LE(line.number("start"), line.number("end"));
        if (line.number("moved") > 0) ++writes;
        written += line.number("moved");
    }
    for (const TraceLine& line : ofKind(lines, "read")) {
        EXPECT_EQ(line.bytes("in").size(), line.number("moved"));
        (line.number("moved") > 0 ? reads : emptyReads) += 1;
        readBytes += line.number("moved");
    }
    EXPECT_EQ(writes, stats.usbWrites);
    EXPECT_EQ(written, stats.usbWriteBytes);
    EXPECT_EQ(reads, stats.usbReads);
    EXPECT_EQ(readBytes, stats.usbReadBytes);
    EXPECT_EQ(emptyReads, stats.usbEmptyReads);
    EXPECT_FALSE(ofKind(lines, "latency").empty());
    EXPECT_FALSE(ofKind(lines, "bitmode").empty());
    EXPECT_FALSE(ofKind(lines, "purge").empty());
}

// The command lines are the board's own record of its chip-select cycles,
// in order, inside the calls that made them, with what the flash answered.
TEST_F(TracedBoard, CommandLinesAreTheBoardsChipSelectCycles) {
    ASSERT_NO_FATAL_FAILURE(startTraced(TraceLevel::Commands));
    const FT_HANDLE handle = openChannel();
    ASSERT_NE(handle, nullptr);
    ASSERT_NO_FATAL_FAILURE(programAndReadBack(handle));
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    const std::vector<emu::TraceRecord> board = emulator().trace();
    const std::uint8_t driven = emulator().pins(0, 0).lowDirection;
    const std::vector<TraceLine> lines = finishTrace();

    const std::vector<TraceLine> commands = ofKind(lines, "");
    ASSERT_EQ(commands.size(), board.size());
    for (std::size_t i = 0; i < board.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        const TraceLine& line = commands[i];
        EXPECT_EQ(line.text("board"), "QB000001A");
        EXPECT_EQ(line.number("opcode"), board[i].opcode);
        EXPECT_EQ(line.text("address") == "-", !board[i].address.has_value());
        if (board[i].address) {
            EXPECT_EQ(line.number("address"), *board[i].address);
        }
        EXPECT_EQ(line.number("length"), board[i].dataLength);
        EXPECT_LE(line.number("start"), board[i].start);
        EXPECT_GE(line.number("end"), board[i].end);
    }
    EXPECT_EQ(commands.front().bytes("in"), (Bytes{0x20, 0x20, 0x15})) << "the M25P16's identification";
    EXPECT_EQ(commands.back().bytes("in"), Bytes(m_page.begin(), m_page.begin() + 16)) << "the first 16 read back";
    const std::string& tail = commands.back().text("in");
    ASSERT_NE(tail.find("..."), std::string::npos);
    EXPECT_EQ(testsupport::parseTraceLine("in=" + tail.substr(tail.find("...") + 3)).bytes("in"),
              Bytes(m_page.end() - 4, m_page.end()))
        << "and the last 4";
    // Nothing failed: no call lines at this level, and the close says what
    // the host still drove.
    EXPECT_TRUE(ofKind(lines, "write").empty());
    EXPECT_TRUE(ofKind(lines, "read").empty());
    ASSERT_EQ(ofKind(lines, "closed").size(), 1u);
    EXPECT_EQ(ofKind(lines, "closed").front().number("driven"), driven);
    ASSERT_EQ(ofKind(lines, "open").size(), 1u);
    EXPECT_EQ(ofKind(lines, "open").front().text("result"), "ok");
}

// A board unplugged mid-run: the call that meets it says so at -v, and the
// cycle cut off with it is still shown.
TEST_F(TracedBoard, FailedCallIsShownAtCommandLevel) {
    emu::BoardOptions options;
    options.failAfter = 12;
    ASSERT_NO_FATAL_FAILURE(startTraced(TraceLevel::Commands, options));
    const FT_HANDLE handle = openChannel();
    ASSERT_NE(handle, nullptr);
    std::vector<std::uint8_t> answer;
    int status = 0;
    for (int i = 0; i < 20 && status == 0; ++i) {
        status = write(handle, {0x05}, kCs);
        if (status == 0) status = read(handle, answer, 1, kRelease);
    }
    EXPECT_NE(status, 0);
    static_cast<void>(SPI_CloseChannel(handle));
    const std::vector<TraceLine> lines = finishTrace();
    const auto gone = std::ranges::find_if(
        lines, [](const TraceLine& line) { return line.has("result") && line.text("result") == "gone"; });
    ASSERT_NE(gone, lines.end());
    EXPECT_TRUE(gone->kind == "write" || gone->kind == "read") << gone->kind;
}

// ---- two boards, two threads, one trace ------------------------------------

// One board's channel A driven by hand through a traced transport: MPSSE on,
// chip select on ADBUS3, and `count` identifications read.
void identify(Transport& transport, const std::string& serial, int count) {
    std::vector<TransportChannel> channels;
    ASSERT_TRUE(transport.enumerate(channels));
    const auto channel = std::ranges::find_if(
        channels, [&](const TransportChannel& c) { return c.serial == serial && c.interface == 0; });
    ASSERT_NE(channel, channels.end());
    UsbProblem problem = UsbProblem::None;
    const std::unique_ptr<TransportLink> link = transport.open(*channel, problem);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->setBitMode(0, 0x02).ok());
    const std::vector<std::uint8_t> setup{0x8A, 0x97, 0x8D, 0x85, 0x86, 0x04, 0x00, 0x80, 0x08, 0x0B};
    ASSERT_TRUE(link->write(setup).ok());
    const std::vector<std::uint8_t> readId{0x80, 0x00, 0x0B, 0x11, 0x00, 0x00, 0x9F,
                                           0x20, 0x02, 0x00, 0x80, 0x08, 0x0B, 0x87};
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(link->write(readId).ok());
        std::array<std::uint8_t, 3> id{};
        std::size_t got = 0;
        for (int attempt = 0; attempt < 100 && got < id.size(); ++attempt) {
            const IoResult result = link->read(std::span(id).subspan(got));
            ASSERT_TRUE(result.ok());
            got += result.bytes;
        }
        ASSERT_EQ(got, id.size());
    }
}

TEST(TracedBoards, TwoBoardsInTwoThreadsEachLineWholeAndTagged) {
    constexpr int kIdentifications = 200;
    const TempDir dir;
    std::string error;
    const auto log = TraceLog::create((dir / "run.log").string(), TraceLevel::Bytes, "# two boards", error);
    ASSERT_NE(log, nullptr) << error;
    // Two board sets, one per thread: each emulator keeps its own clock. The
    // second set's second board has a serial of its own.
    emu::BoardOptions two;
    two.boards = 2;
    const std::array<std::shared_ptr<emu::Emulator>, 2> boards{testsupport::makeBoard(emu::BoardOptions{}),
                                                               testsupport::makeBoard(two)};
    ASSERT_NE(boards[0], nullptr);
    ASSERT_NE(boards[1], nullptr);
    const std::array<std::string, 2> serials{"QB000001", "QB000002"};
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                const std::unique_ptr<Transport> transport =
                    makeTracingTransport(makeEmulatedTransport(boards[i]), log);
                identify(*transport, serials[i], kIdentifications);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    ASSERT_EQ(log->finish(), 0);

    const std::vector<TraceLine> lines = testsupport::readTrace(dir / "run.log");
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(serials[i]);
        const std::string tag = serials[i] + "A";
        std::vector<TraceLine> mine;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(mine),
                     [&](const TraceLine& line) { return line.has("board") && line.text("board") == tag; });
        const std::vector<TraceLine> commands = ofKind(mine, "");
        const std::vector<emu::TraceRecord> record = boards[i]->trace();
        ASSERT_EQ(commands.size(), record.size());
        ASSERT_EQ(commands.size(), static_cast<std::size_t>(kIdentifications));
        for (const TraceLine& command : commands) {
            EXPECT_EQ(command.number("opcode"), 0x9Fu);
            EXPECT_EQ(command.bytes("in"), (Bytes{0x20, 0x20, 0x15}));
        }
        EXPECT_EQ(ofKind(mine, "closed").size(), 1u);
    }
    // Every line whole: each says which board and what it is.
    for (const TraceLine& line : lines) {
        EXPECT_TRUE(line.has("board"));
        EXPECT_TRUE(!line.kind.empty() || line.has("opcode") || line.has("platform"));
    }
}

}  // namespace
}  // namespace quorbel::spi::testing
