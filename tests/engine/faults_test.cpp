// Faults during a programming run: what the engine reports, and that it
// stops instead of hanging or claiming success.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

// The run as both front ends make it (the closing line of hyphens is theirs).
struct RunResult {
    int open = 0;
    int erase = 0;
    int program = 0;
    int verify = 0;
};

RunResult programmingRun(quorbelConfig& engine) {
    RunResult result;
    result.open = engine.openSPI(0);
    result.erase = engine.sectorErase(engine.fileSize);
    result.program = engine.programFlash();
    result.verify = engine.verify();
    engine.closeSPI();
    return result;
}

// ---- a board that cannot be opened ----------------------------------------

class BusyBoard : public ::testing::TestWithParam<bool> {};

TEST_P(BusyBoard, RunReportsTheOpenFailureAndTheUnreadFlash) {
    const bool withImage = GetParam();
    emu::BoardOptions options;
    options.busy = true;
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.engine().scanDevices(), 0);
    if (withImage) {
        rig.setImage(pattern(1000, 21));
    }
    const RunResult result = programmingRun(rig.engine());
    EXPECT_NE(result.open, 0);
    // Without a channel each pass stops at its first transfer; without an
    // image there is nothing to send.
    const int refused = withImage ? toInt(SpiStatus::InvalidParameter) : 0;
    EXPECT_EQ(result.erase, refused);
    EXPECT_EQ(result.program, refused);
    EXPECT_NE(result.verify, 0);
    EXPECT_EQ(rig.engine().logLines,
              (std::vector<std::string>{"Unable to open handle to device at index  0", "Erasing flash sectors...",
                                        "Programming flash...", "Verifying flash...",
                                        withImage ? "Unable to read from flash device..." : "Bit file not loaded ?"}));
}

INSTANTIATE_TEST_SUITE_P(Images, BusyBoard, ::testing::Bool(),
                         [](const auto& test) { return std::string(test.param ? "ImageLoaded" : "NoImage"); });

// ---- a flash that never finishes --------------------------------------------

struct TimeoutCase {
    const char* name;
    std::function<int(EngineRig&)> run;
    std::uint64_t boundNs;
};

constexpr std::uint64_t kMs = 1'000'000;

const TimeoutCase kTimeouts[] = {
    {"SectorErase", [](EngineRig& b) { return b.engine().sectorErase(0x30000); }, flash::kBusyWaitLimits.sectorEraseNs},
    {"PageProgram",
     [](EngineRig& b) {
         b.setImage(pattern(1024, 22));
         return b.engine().programFlash();
     },
     flash::kBusyWaitLimits.pageProgramNs},
    {"BulkErase", [](EngineRig& b) { return b.engine().bulkErase(); }, flash::kBusyWaitLimits.bulkEraseNs},
};

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// With no flash on the board every status read shows 0xFF, busy forever: the
// wait must give up after its bound on the board's clock and stop the pass.
TEST_P(TimeoutTest, AbsentFlashEndsTheWaitAfterItsBound) {
    emu::BoardOptions options;
    options.flash = "none";
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    const std::uint64_t start = rig.board().clock(0).now();
    EXPECT_EQ(GetParam().run(rig), quorbelConfig::kStatusFlashTimeout);
    const std::uint64_t elapsed = rig.board().clock(0).now() - start;
    EXPECT_GE(elapsed, GetParam().boundNs);
    EXPECT_LT(elapsed, GetParam().boundNs + GetParam().boundNs / 10 + 10 * kMs);
    ASSERT_FALSE(rig.engine().logLines.empty());
    EXPECT_EQ(rig.engine().logLines.back(), "Timed out waiting for the flash device...");
    // The pass stopped at its first wait: no progress was reported.
    EXPECT_TRUE(rig.engine().positions.empty());
}

INSTANTIATE_TEST_SUITE_P(Waits, TimeoutTest, ::testing::ValuesIn(kTimeouts),
                         [](const ::testing::TestParamInfo<TimeoutCase>& test) { return test.param.name; });

// ---- a flash slower than usual ----------------------------------------------

class SlowFlashTest : public ::testing::TestWithParam<const char*> {};

// Each operation at its datasheet maximum, or drawn around its typical time:
// the waits still outlast them and the run writes the image.
TEST_P(SlowFlashTest, RunStillWritesTheImage) {
    const emu::ParsedBoardOptions parsed = emu::parseBoardOptions(GetParam());
    ASSERT_TRUE(parsed.options) << parsed.error;
    EngineRig rig(*parsed.options);
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.engine().scanDevices(), 0);
    const std::vector<std::uint8_t> image = pattern(0x11000, 24);
    rig.setImage(image);
    const RunResult result = programmingRun(rig.engine());
    EXPECT_EQ(result.open, 0);
    EXPECT_EQ(result.erase, 0);
    EXPECT_EQ(result.program, 0);
    EXPECT_EQ(result.verify, 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rig.flash().contents().begin()));
}

INSTANTIATE_TEST_SUITE_P(Timing, SlowFlashTest, ::testing::Values("slow", "jitter=50,seed=3"),
                         [](const ::testing::TestParamInfo<const char*>& test) {
                             return std::string(test.param).substr(0, std::string(test.param).find('='));
                         });

// ---- a flash byte that does not program -------------------------------------

TEST(StuckBit, VerifyReportsTheFailedProgramming) {
    emu::BoardOptions options;
    options.stuck = 0x1234;
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.engine().scanDevices(), 0);
    std::vector<std::uint8_t> image = pattern(0x3000, 23);
    image[0x1234] = 0x00;
    rig.setImage(image);
    const RunResult result = programmingRun(rig.engine());
    EXPECT_EQ(result.open, 0);
    EXPECT_EQ(result.erase, 0);
    EXPECT_EQ(result.program, 0);
    EXPECT_EQ(result.verify, quorbelConfig::kStatusVerifyMismatch);
    // Bits stuck at 1 keep the erased byte where the image has 0x00.
    EXPECT_EQ(rig.engine().logLines,
              (std::vector<std::string>{"Erasing flash sectors...", "Programming flash...", "Verifying flash...",
                                        "Programming failed...",
                                        "First difference at address 0x001234: the flash holds 0xFF, the image "
                                        "0x00..."}));
}

// ---- transfers that fail or come up short part-way through a run ---------

enum class Fault { Fail, ShortWrite };
// Open: among the open's own transfers (its probe of the chip), at `transfer`.
enum class Pass { Erase, Program, ReadBack, Open };

struct TransferFaultCase {
    const char* name;
    Fault fault;
    Pass where;
    int open;
    int erase;
    int program;
    int verify;
    unsigned transfer = 0;
};

// Readable names in failure messages.
void PrintTo(const TransferFaultCase& c, std::ostream* out) { *out << c.name; }

constexpr int kGone = quorbelConfig::kStatusBoardGone;
constexpr int kShort = quorbelConfig::kStatusShortTransfer;  // also what a desynchronised channel answers
constexpr int kNoChannel = toInt(SpiStatus::InvalidParameter);

// After a failed transfer the channel refuses everything (it can no longer
// tell which command the chip is in the middle of), so every later pass
// fails at once and verification reports the unread flash: as a board that
// stopped answering when it has gone, as a short transfer for a cut command.
// A board gone while it is opened is named so by the open, and the passes
// then have no channel.
// clang-format off
const TransferFaultCase kTransferFaults[] = {
    {"FailDuringErase", Fault::Fail, Pass::Erase, 0, kGone, kGone, kGone},
    {"FailDuringProgramming", Fault::Fail, Pass::Program, 0, 0, kGone, kGone},
    {"FailDuringReadBack", Fault::Fail, Pass::ReadBack, 0, 0, 0, kGone},
    {"ShortWriteDuringErase", Fault::ShortWrite, Pass::Erase, 0, kShort, kShort, kShort},
    {"ShortWriteDuringProgramming", Fault::ShortWrite, Pass::Program, 0, 0, kShort, kShort},
    {"FailAtTheOpensFirstTransfer", Fault::Fail, Pass::Open, kGone, kNoChannel, kNoChannel, kNoChannel, 1},
    {"FailAtTheOpensSecondTransfer", Fault::Fail, Pass::Open, kGone, kNoChannel, kNoChannel, kNoChannel, 2},
};
// clang-format on

constexpr std::uint32_t kImageSize = 200000;  // four sectors, 782 pages

// USB transfers since the channel was opened, when each pass ended and at
// every progress report of the erase and program passes, in a run without
// faults.
struct TransferMarks {
    std::uint64_t open = 0;
    std::uint64_t erase = 0;
    std::uint64_t program = 0;
    std::uint64_t verify = 0;
    std::vector<std::uint64_t> eraseReports;
    std::vector<std::uint64_t> programReports;
};

std::uint64_t transfers(const emu::Emulator& board) {
    return board.statistics().usbWrites + board.statistics().usbReads;
}

TransferMarks referenceRun() {
    EngineRig rig(emu::BoardOptions{});
    TransferMarks marks;
    if (!rig.ready()) {
        return marks;
    }
    rig.setImage(pattern(kImageSize, 24));
    RecordingEngine& engine = rig.engine();
    EXPECT_EQ(engine.scanDevices(), 0);
    EXPECT_EQ(engine.openSPI(0), 0);
    marks.open = transfers(rig.board());
    std::vector<std::uint64_t>* reports = &marks.eraseReports;
    engine.onProgress = [&](std::uint32_t) { reports->push_back(transfers(rig.board())); };
    EXPECT_EQ(engine.sectorErase(kImageSize), 0);
    marks.erase = transfers(rig.board());
    reports = &marks.programReports;
    EXPECT_EQ(engine.programFlash(), 0);
    engine.onProgress = {};
    marks.program = transfers(rig.board());
    EXPECT_EQ(engine.verify(), 0);
    marks.verify = transfers(rig.board());
    return marks;
}

// Measured once, for every suite that places something in the run.
const TransferMarks& referenceMarks() {
    static const TransferMarks marks = referenceRun();
    return marks;
}

class TransferFaultTest : public ::testing::TestWithParam<TransferFaultCase> {};

TEST_P(TransferFaultTest, StopsThePassAndReportsTheOutcome) {
    const TransferFaultCase& c = GetParam();
    const TransferMarks& marks = referenceMarks();
    ASSERT_GT(marks.verify, marks.program);
    ASSERT_GT(marks.program, marks.erase);
    ASSERT_GT(marks.erase, marks.open);
    // Half-way through the pass, so that the fault lands inside it whatever
    // the exact count of each poll.
    std::uint64_t at = 0;
    switch (c.where) {
    case Pass::Erase: at = (marks.open + marks.erase) / 2; break;
    case Pass::Program: at = (marks.erase + marks.program) / 2; break;
    case Pass::ReadBack: at = (marks.program + marks.verify) / 2; break;
    case Pass::Open:
        ASSERT_LE(c.transfer, marks.open);
        at = c.transfer;
        break;
    }
    emu::BoardOptions options;
    if (c.fault == Fault::Fail) {
        options.failAfter = static_cast<unsigned>(at);
    } else {
        // Every step of both passes starts by sending: the transfer after a
        // progress report is a write.
        const std::vector<std::uint64_t>& reports = c.where == Pass::Erase ? marks.eraseReports : marks.programReports;
        ASSERT_GE(reports.size(), 3U);
        options.shortAfter = static_cast<unsigned>(reports[reports.size() / 2] + 1);
    }
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    const std::vector<std::uint8_t> image = pattern(kImageSize, 24);
    rig.setImage(image);
    ASSERT_EQ(rig.engine().scanDevices(), 0);
    const RunResult result = programmingRun(rig.engine());
    RecordingEngine& engine = rig.engine();

    EXPECT_EQ(result.open, c.open);
    EXPECT_EQ(result.erase, c.erase);
    EXPECT_EQ(result.program, c.program);
    EXPECT_EQ(result.verify, c.verify);
    std::vector<std::string> lines{"Erasing flash sectors...", "Programming flash...", "Verifying flash...",
                                   "Unable to read from flash device..."};
    if (c.where == Pass::Open) lines.insert(lines.begin(), "Unable to open handle to device at index  0");
    EXPECT_EQ(engine.logLines, lines);

    // Progress stops where the failing pass stopped: erasing moves it once
    // per sector, programming by batches of pages. Verification starts a
    // bar of its own.
    std::vector<std::uint32_t> passes;
    for (const std::string& event : engine.events) {
        if (event == "log:Verifying flash...") break;
        if (event.starts_with("pos:")) passes.push_back(static_cast<std::uint32_t>(std::stoul(event.substr(4))));
    }
    const std::size_t sectors = 4;
    switch (c.where) {
    case Pass::Erase: EXPECT_LT(passes.size(), sectors); break;
    case Pass::Program:
        ASSERT_GE(passes.size(), sectors);
        EXPECT_EQ(passes[sectors - 1], kImageSize) << "the erase pass finished";
        EXPECT_LT(passes.back(), kImageSize);
        break;
    case Pass::ReadBack:
        ASSERT_FALSE(passes.empty());
        EXPECT_EQ(passes.back(), kImageSize);
        EXPECT_LT(engine.positions.back(), kImageSize) << "the read-back stopped short";
        EXPECT_TRUE(std::equal(image.begin(), image.end(), rig.flash().contents().begin()));
        break;
    case Pass::Open: EXPECT_TRUE(passes.empty()); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, TransferFaultTest, ::testing::ValuesIn(kTransferFaults),
                         [](const ::testing::TestParamInfo<TransferFaultCase>& test) { return test.param.name; });

// ---- a run asked to stop (Ctrl-C on the command line) -----------------------

// Where in the run the stop is asked for: a pass, and how far into its
// transfers (0: before its first).
struct StopCase {
    const char* name;
    Pass pass;
    double fraction;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

// What the flash holds after the commands of `trace` that it acted on, from
// `initial`: each one whole, as the flash takes it once chip select rises.
std::vector<std::uint8_t> replay(std::vector<std::uint8_t> flash, const std::vector<emu::TraceRecord>& trace,
                                 const std::vector<std::uint8_t>& image) {
    for (const emu::TraceRecord& record : trace) {
        if (!record.accepted) continue;
        if (record.opcode == 0xD8) {
            const std::uint32_t sector = *record.address & ~0xFFFFu;
            std::fill_n(flash.begin() + sector, 0x10000, 0xFF);
        } else if (record.opcode == 0x02) {
            for (std::size_t i = 0; i < record.dataLength; ++i)
                flash[*record.address + i] &= image[*record.address + i];
        }
    }
    return flash;
}

class StopTest : public ::testing::TestWithParam<StopCase> {};

// Whenever the stop comes, the pass ends with every command it sent whole
// and the flash idle; the channel closes with the pins released; the flash
// holds exactly what the commands that reached it made of it.
TEST_P(StopTest, EndsWithWholeCommandsAnIdleFlashAndReleasedPins) {
    const StopCase& c = GetParam();
    const TransferMarks& marks = referenceMarks();
    const auto [from, to] = c.pass == Pass::Erase     ? std::pair(marks.open, marks.erase)
                            : c.pass == Pass::Program ? std::pair(marks.erase, marks.program)
                                                      : std::pair(marks.program, marks.verify);
    const auto stopAt = from + static_cast<std::uint64_t>(c.fraction * static_cast<double>(to - from));
    EngineRig rig(emu::BoardOptions{});
    ASSERT_TRUE(rig.ready());
    const std::vector<std::uint8_t> initial = pattern(0x200000, 31);
    std::copy(initial.begin(), initial.end(), rig.flash().contents().begin());
    const std::vector<std::uint8_t> image = pattern(kImageSize, 24);
    rig.setImage(image);
    RecordingEngine& engine = rig.engine();
    ASSERT_EQ(engine.scanDevices(), 0);
    ASSERT_EQ(engine.openSPI(0), 0);
    engine.stopWhen = [&] { return transfers(rig.board()) >= stopAt; };

    // As the front ends run it: each pass only after the one before.
    std::vector<int> statuses{engine.sectorErase(kImageSize)};
    if (statuses.back() == 0) statuses.push_back(engine.programFlash());
    if (statuses.back() == 0) statuses.push_back(engine.verify());

    // Asked during a pass's last command, the next pass stops at its start.
    EXPECT_EQ(statuses.back(), quorbelConfig::kStatusInterrupted);
    EXPECT_GE(statuses.size(), static_cast<std::size_t>(c.pass) + 1);
    EXPECT_FALSE(rig.flash().busy());
    EXPECT_TRUE(std::find(engine.logLines.begin(), engine.logLines.end(), "Unable to read from flash device...") ==
                engine.logLines.end())
        << "a stop is no read failure";
    for (const emu::TraceRecord& record : rig.board().trace()) {
        if (record.opcode == 0x02) {
            EXPECT_EQ(record.dataLength, std::min<std::size_t>(256, kImageSize - *record.address)) << *record.address;
        }
    }
    const std::vector<std::uint8_t> expected = replay(initial, rig.board().trace(), image);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rig.flash().contents().begin()));
    if (c.pass == Pass::Program && c.fraction > 0) {
        EXPECT_FALSE(std::equal(initial.begin(), initial.end(), rig.flash().contents().begin()))
            << "the stop came after some pages";
    }

    engine.closeSPI();
    EXPECT_EQ(rig.board().pins(0, 0).lowDirection, 0u) << "every pin released";
}

INSTANTIATE_TEST_SUITE_P(Moments, StopTest,
                         ::testing::Values(StopCase{"BeforeErasing", Pass::Erase, 0.0},
                                           StopCase{"WhileErasing", Pass::Erase, 0.4},
                                           StopCase{"LateInErasing", Pass::Erase, 0.9},
                                           StopCase{"BeforeProgramming", Pass::Program, 0.0},
                                           StopCase{"WhileProgramming", Pass::Program, 0.3},
                                           StopCase{"LateInProgramming", Pass::Program, 0.95},
                                           StopCase{"WhileReadingBack", Pass::ReadBack, 0.5}),
                         [](const ::testing::TestParamInfo<StopCase>& test) { return std::string(test.param.name); });

// With skipping on, each sector is read before it is erased: a stop asked
// while that read went on ends the pass before an erase of up to seconds.
TEST(StopWhileInspecting, SendsNoErase) {
    EngineRig rig(emu::BoardOptions{});
    ASSERT_TRUE(rig.ready());
    std::fill_n(rig.flash().contents().begin(), kImageSize, 0x00);
    rig.setImage(pattern(kImageSize, 24));
    RecordingEngine& engine = rig.engine();
    engine.setSectorSkipping(true);
    ASSERT_TRUE(rig.openFirstBoard());
    engine.stopWhen = [&] { return !rig.records(0x03).empty(); };

    EXPECT_EQ(engine.sectorErase(kImageSize), quorbelConfig::kStatusInterrupted);
    EXPECT_EQ(rig.records(0x03).size(), 1u);
    EXPECT_TRUE(rig.records(0xD8).empty());
    EXPECT_EQ(rig.flash().contents()[0], 0x00);
}

}  // namespace
}  // namespace quorbel::enginetest
