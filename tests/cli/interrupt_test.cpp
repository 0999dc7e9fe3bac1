// Ctrl-C and SIGTERM during a command, at chosen USB transfers of the
// emulated board, and at every transfer of a programming run in turn: a
// bounded exit with the signal's status, the board closed with its pins
// released, one line saying what the flash holds, every flash command whole
// (the emulated flash holds exactly what the commands that reached it made
// of it, even when a second signal ended the process at once), and no
// partial output left behind. A second signal ends the process at once.
#include "clifixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using ::testing::HasSubstr;

// One line of the emulator's trace file: a chip-select cycle of the flash.
struct Cycle {
    unsigned opcode = 0;
    std::optional<std::uint32_t> address;
    std::size_t length = 0;
    bool accepted = false;
    std::uint64_t start = 0;  // virtual nanoseconds
    std::uint64_t end = 0;

    // The same command, as far as the flash could tell.
    [[nodiscard]] bool sameAs(const Cycle& other) const {
        return opcode == other.opcode && address == other.address && length == other.length &&
               accepted == other.accepted;
    }
};

// A run's trace file: the flash's cycles, the first signal, and the board's
// close.
struct Trace {
    std::vector<Cycle> cycles;
    std::optional<std::uint64_t> signalled;  // when, in virtual nanoseconds
    std::optional<unsigned> transfers;       // since the open; unset: the board was never closed
    std::optional<unsigned> driven;          // pins the bridge still drove at the close
};

Trace readTrace(const std::filesystem::path& path) {
    Trace trace;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        Cycle cycle;
        bool closed = false;
        bool signalLine = false;
        while (fields >> field) {
            const auto equals = field.find('=');
            const std::string key = field.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
            if (key == "opcode") cycle.opcode = static_cast<unsigned>(std::stoul(value, nullptr, 16));
            if (key == "address" && value != "-") cycle.address = std::stoul(value, nullptr, 16);
            if (key == "length") cycle.length = std::stoul(value);
            if (key == "accepted") cycle.accepted = value == "yes";
            if (key == "start") cycle.start = std::stoull(value);
            if (key == "end") cycle.end = std::stoull(value);
            if (key == "closed") closed = true;
            if (key == "signal") signalLine = true;
            if (key == "transfers") trace.transfers = std::stoul(value);
            if (key == "driven") trace.driven = std::stoul(value, nullptr, 16);
        }
        if (signalLine && !trace.signalled) trace.signalled = cycle.start;
        if (!closed && !signalLine) trace.cycles.push_back(cycle);
    }
    return trace;
}

// What the flash holds after the accepted commands of the trace, each whole.
Bytes replay(Bytes flash, const std::vector<Cycle>& cycles, const Bytes& image) {
    for (const Cycle& cycle : cycles) {
        if (!cycle.accepted) continue;
        if (cycle.opcode == 0xD8) {
            std::fill_n(flash.begin() + (*cycle.address & ~0xFFFFu), 0x10000, 0xFF);
        } else if (cycle.opcode == 0xC7 || cycle.opcode == 0x60) {
            std::fill(flash.begin(), flash.end(), 0xFF);
        } else if (cycle.opcode == 0x02) {
            for (std::size_t i = 0; i < cycle.length; ++i) flash[*cycle.address + i] &= image[*cycle.address + i];
        }
    }
    return flash;
}

const std::vector<std::string> kProgram{"program", "design.bin"};

const std::string kNotChanged = "interrupted; the flash was not changed";
const std::string kCompleted = "interrupted after the command completed";
const std::string kNotVerified = "interrupted: the flash is programmed, but its verification did not finish";
const std::string kAgain = "; it must be programmed again";
const std::string kErasedOnly = "interrupted: the flash is erased where the image goes, and not programmed" + kAgain;
const std::string kNoneHolds =
    "interrupted: the flash is partly programmed: none of the image's sectors holds it yet" + kAgain;

// The sectors a line lists: "sector 3", "sectors 0-2, 4 and 6".
std::set<std::size_t> listedSectors(const std::string& list) {
    std::set<std::size_t> sectors;
    static const std::regex range(R"((\d+)(-(\d+))?)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
        const std::size_t from = std::stoul((*it)[1]);
        const std::size_t to = (*it)[3].matched ? std::stoul((*it)[3]) : from;
        for (std::size_t sector = from; sector <= to; ++sector) sectors.insert(sector);
    }
    return sectors;
}

// Whether the interrupted line says what the flash holds: `before` the run,
// `after` it, `programmed` after an uninterrupted one. Adds a failure
// naming what is untrue otherwise.
void expectTrueLine(const std::string& line, const Bytes& before, const Bytes& after, const Bytes& programmed,
                    std::size_t designSize) {
    constexpr std::size_t kSector = 0x10000;
    const std::size_t sectors = (designSize + kSector - 1) / kSector;
    const auto sector = [](const Bytes& bytes, std::size_t s) {
        return std::span(bytes).subspan(s * kSector, kSector);
    };
    const auto isErased = [](std::span<const std::uint8_t> bytes) {
        return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0xFF; });
    };
    std::set<std::size_t> holding;  // what an uninterrupted run leaves there
    std::set<std::size_t> blank;
    std::set<std::size_t> erased;  // by the run
    for (std::size_t s = 0; s < sectors; ++s) {
        if (std::ranges::equal(sector(after, s), sector(programmed, s))) holding.insert(s);
        if (isErased(sector(after, s))) blank.insert(s);
        if (isErased(sector(after, s)) && !isErased(sector(before, s))) erased.insert(s);
    }
    static const std::regex partlyErased(
        R"(interrupted: the flash is partly erased \((\d+) of the image's (\d+) sectors\); it must be programmed again)");
    static const std::regex partlyProgrammed(
        R"(interrupted: the flash is partly programmed: sectors? ([-0-9, and]+) holds? the image, sectors? ([-0-9, and]+) (do|does) not yet; it must be programmed again)");
    std::smatch match;
    if (line == kNotChanged) {
        EXPECT_EQ(after, before) << line;
    } else if (line == kCompleted || line == kNotVerified) {
        EXPECT_EQ(after, programmed) << line;
    } else if (std::regex_match(line, match, partlyErased)) {
        EXPECT_EQ(std::stoul(match[1]), erased.size()) << line;
        EXPECT_EQ(std::stoul(match[2]), sectors) << line;
        EXPECT_LT(erased.size(), sectors) << line;
    } else if (line == kErasedOnly) {
        EXPECT_EQ(blank.size(), sectors) << line;
    } else if (line == kNoneHolds) {
        EXPECT_TRUE(holding.empty()) << line;
    } else if (std::regex_match(line, match, partlyProgrammed)) {
        EXPECT_EQ(listedSectors(match[1]), holding) << line;
        std::set<std::size_t> rest;
        for (std::size_t s = 0; s < sectors; ++s)
            if (!holding.contains(s)) rest.insert(s);
        EXPECT_EQ(listedSectors(match[2]), rest) << line;
    } else {
        ADD_FAILURE() << "not a line an interrupted run says: " << line;
    }
}

constexpr std::size_t kDesignSize = 200'000;  // four sectors

struct InterruptCase {
    const char* name;
    // An erased flash makes the erase pass short (nothing to erase), so
    // that the programming pass starts after a few transfers; a written one
    // makes every sector's erase take hundreds of status polls.
    bool erasedFlash;
    std::vector<std::string> command;  // after --emulate; "design.bin" and "out.bin" in the scratch folder
    std::string signals;               // interrupt-after=N and/or terminate-after=N
    int exitStatus;                    // 0 when a second signal ended the process
    int endedBy;                       // that signal
    const char* line;                  // the last line on standard error
    const char* lastLogLine;           // the log's last line before the hyphens: where the run was
};

void PrintTo(const InterruptCase& param, std::ostream* os) { *os << param.name; }

class CliInterrupt : public Cli, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(CliInterrupt, EndsWithWholeCommandsAndSaysWhatTheFlashHolds) {
    const InterruptCase& param = GetParam();
    Bytes before = prefill();
    if (param.erasedFlash) {
        before.assign(before.size(), 0xFF);
        writeBytes(flash(), before);
    }
    const Bytes image = readBytes(design(kDesignSize));
    const Bytes oldOutput = pattern(100, 5);
    writeBytes(m_dir / "out.bin", oldOutput);
    const auto trace = m_dir / "trace.txt";
    std::vector<std::string> arguments{installedTool().string(), emulate(param.signals + ",trace=" + trace.string())};
    arguments.insert(arguments.end(), param.command.begin(), param.command.end());

    const ProgramResult result = runProgram(arguments, m_dir.path());

    EXPECT_EQ(result.signal, param.endedBy) << result.err;
    if (param.endedBy == 0) {
        EXPECT_EQ(result.exitStatus, param.exitStatus) << result.err;
        ASSERT_FALSE(result.errLines().empty());
        EXPECT_EQ(result.errLines().back(), std::string("quorbel-flash: ") + param.line);
        auto log = result.outLines();
        if (!log.empty() && log.back() == std::string(50, '-')) log.pop_back();
        ASSERT_FALSE(log.empty());
        EXPECT_THAT(log.back(), ::testing::StartsWith(param.lastLogLine));
    }
    // The image file holds exactly what the flash holds, however the
    // process ended.
    const Trace traced = readTrace(trace);
    EXPECT_EQ(readBytes(flash()), replay(before, traced.cycles, image));
    if (param.command == kProgram && param.endedBy == 0) {
        Bytes programmed = before;
        std::fill_n(programmed.begin(), (kDesignSize + 0xFFFF) / 0x10000 * 0x10000, 0xFF);
        std::ranges::copy(image, programmed.begin());
        expectTrueLine(param.line, before, readBytes(flash()), programmed, kDesignSize);
    }
    // The board closed with its pins released, unless a second signal
    // ended the process at once.
    EXPECT_EQ(traced.driven, param.endedBy == 0 ? std::optional<unsigned>(0) : std::nullopt);
    for (const Cycle& cycle : traced.cycles) {
        if (cycle.opcode == 0x02) {
            EXPECT_EQ(cycle.length, std::min<std::size_t>(256, kDesignSize - *cycle.address)) << "a page cut short";
        }
    }
    // Nothing half-written is left: read's output is as it was.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"design.bin", "flash.bin", "out.bin", "trace.txt"}));
    EXPECT_EQ(readBytes(m_dir / "out.bin"), oldOutput);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Moments, CliInterrupt,
    ::testing::Values(
        // while the board is opened, after the line that names it
        InterruptCase{"ProgramBeforeErasing", false, kProgram, "interrupt-after=3", 130, 0,
                      "interrupted; the flash was not changed", "Board \"Quorbel Spartan 6 FPGA Board  0\""},
        // The first sector's comparison read, before its erase.
        InterruptCase{"ProgramWhileComparing", false, kProgram, "interrupt-after=10", 130, 0,
                      "interrupted; the flash was not changed", "Erasing flash sectors..."},
        InterruptCase{"ProgramWhileErasing", false, kProgram, "interrupt-after=40", 130, 0,
                      "interrupted: the flash is partly erased (1 of the image's 4 sectors); it must be "
                      "programmed again",
                      "Erasing flash sectors..."},
        InterruptCase{"ProgramWhileProgramming", true, kProgram, "interrupt-after=250", 130, 0,
                      "interrupted: the flash is partly programmed: sectors 0-1 hold the image, sectors 2-3 do not "
                      "yet; it must be programmed again",
                      "Programming flash..."},
        InterruptCase{"TerminatedWhileProgramming", true, kProgram, "terminate-after=160", 143, 0,
                      "interrupted: the flash is partly programmed: none of the image's sectors holds it yet; it "
                      "must be programmed again",
                      "Programming flash..."},
        InterruptCase{"ProgramWhileVerifying", true, kProgram, "interrupt-after=310", 130, 0,
                      "interrupted: the flash is programmed, but its verification did not finish",
                      "Verifying flash..."},
        // This run takes 330 transfers on the FT2232H; from the 325th on, the
        // last verification read has been answered and the run completes.
        InterruptCase{"ProgramAtItsLastTransfers", true, kProgram, "interrupt-after=326", 130, 0,
                      "interrupted after the command completed", "Programmed 200,000 bytes"},
        InterruptCase{"SecondSignalEndsAtOnce", true, kProgram, "interrupt-after=160,terminate-after=160", 0,
                      SIGTERM, "", ""},
        InterruptCase{"EraseWhileErasing", false, {"erase", "--length", "256K"}, "interrupt-after=12", 130, 0,
                      "interrupted: the flash is only partly erased", "Erasing flash sectors..."},
        InterruptCase{"VerifyWhileReading", false, {"verify", "design.bin"}, "interrupt-after=8", 130, 0,
                      "interrupted; the flash was not changed", "Verifying flash..."},
        InterruptCase{"ReadWhileReading", false, {"read", "out.bin"}, "interrupt-after=10", 130, 0,
                      "interrupted: out.bin was not written", "Reading flash..."},
        InterruptCase{"ReadSecondSignal", false, {"read", "out.bin"}, "interrupt-after=10,terminate-after=10", 0,
                      SIGTERM, "", ""}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

// ---- a signal at every transfer ---------------------------------------------

// A process under the sanitizers costs about twenty times as much (2 s,
// not 0.1 s, per run), and what they look for does not depend on which
// transfer the signal meets: there, one in eight of the transfers the
// default build signals.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kSanitizerThinning = 8;
#else
constexpr unsigned kSanitizerThinning = 1;
#endif

struct SweepCase {
    const char* name;
    std::size_t designSize;
    // Erased: nothing to erase, every transfer is one of identification,
    // checks, programming or read-back. Written: the sector's erase adds
    // thousands of status polls, each transfer like the next.
    bool erasedFlash;
    // Which transfers meet a signal: the first `head`, the last `tail`, and
    // every `stride`-th in between.
    unsigned head;
    unsigned tail;
    unsigned stride;
};

void PrintTo(const SweepCase& param, std::ostream* os) { *os << param.name; }

class CliInterruptSweep : public Cli, public ::testing::WithParamInterface<SweepCase> {
protected:
    struct Run {
        ProgramResult result;
        Trace trace;
    };
    [[nodiscard]] Run program(const std::string& fault) const {
        const auto tracePath = m_dir / "trace.txt";
        const std::string options =
            fault.empty() ? "trace=" + tracePath.string() : fault + ",trace=" + tracePath.string();
        Run traced{runProgram({installedTool().string(), emulate(options), "program", "design.bin"}, m_dir.path()), {}};
        traced.trace = readTrace(tracePath);
        return traced;
    }
};

// A signal as each transfer of a programming run begins (SIGINT at odd
// ones, SIGTERM at even ones): the run ends with the signal's status and
// the board closed with every pin released; it stops where it was, sending
// the commands of the uninterrupted run up to that point and after it only
// the status reads of the wait for the flash, starting nothing that changes
// the flash once the commands on their way are done and ending no later
// than that run went on; the flash holds exactly what the commands sent made
// of it, and the line says so. One process per transfer, about 0.1 s each:
// an erased flash's run is swept whole (67 transfers); a written one's
// (about 9,700, nearly all status polls of the two sector erases, each like
// the next) at its first 16 transfers (up to the first erase and its first
// polls), its last 24 (the second erase's end and the programming pass's
// start) and every 400th between.
TEST_P(CliInterruptSweep, StopsWhereItWasWithThePinsReleased) {
    const SweepCase& param = GetParam();
    Bytes before = prefill();
    if (param.erasedFlash) before.assign(before.size(), 0xFF);
    writeBytes(flash(), before);
    const Bytes image = readBytes(design(param.designSize));

    const Run reference = program("");
    ASSERT_EQ(reference.result.exitStatus, 0) << reference.result.err;
    ASSERT_TRUE(reference.trace.transfers);
    const unsigned transfers = *reference.trace.transfers;
    const Bytes programmed = readBytes(flash());
    // A few milliseconds of status reads may follow where the uninterrupted
    // run sent its next command.
    constexpr std::uint64_t kWaitSlackNs = 20'000'000;
    // After the signal, commands that change the flash may still start for
    // as long as the pages already on their way take: the two batches of
    // 16 ms at most that the programming pass keeps in flight.
    constexpr std::uint64_t kStopSlackNs = 40'000'000;

    unsigned chosen = 0;
    unsigned signalled = 0;
    for (unsigned n = 1; n <= transfers; ++n) {
        if (n > param.head && n + param.tail <= transfers && n % param.stride != 0) continue;
        if (chosen++ % kSanitizerThinning != 0) continue;
        SCOPED_TRACE("transfer " + std::to_string(n) + " of " + std::to_string(transfers));
        ++signalled;
        writeBytes(flash(), before);
        const bool terminate = n % 2 == 0;
        const Run outcome = program((terminate ? "terminate-after=" : "interrupt-after=") + std::to_string(n));
        const Bytes after = readBytes(flash());

        EXPECT_EQ(outcome.result.signal, 0) << outcome.result.err;
        EXPECT_EQ(outcome.result.exitStatus, terminate ? 143 : 130) << outcome.result.err;
        EXPECT_EQ(outcome.trace.driven, std::optional<unsigned>(0)) << "closed with every pin released";
        EXPECT_EQ(after, replay(before, outcome.trace.cycles, image));

        const std::vector<Cycle>& cycles = outcome.trace.cycles;
        const std::vector<Cycle>& full = reference.trace.cycles;
        std::size_t same = 0;
        while (same < cycles.size() && same < full.size() && cycles[same].sameAs(full[same])) ++same;
        for (std::size_t i = same; i < cycles.size(); ++i) {
            // A read stops between its chunks; anything else is the wait.
            const bool shortenedRead = i == same && i < full.size() && cycles[i].opcode == 0x03 &&
                                       full[i].opcode == 0x03 && cycles[i].address == full[i].address &&
                                       cycles[i].length < full[i].length;
            EXPECT_TRUE(shortenedRead || cycles[i].opcode == 0x05)
                << "cycle " << i << " opcode " << cycles[i].opcode << " after the run stopped";
        }
        if (same < full.size() && !cycles.empty()) {
            EXPECT_LE(cycles.back().end, full[same].end + kWaitSlackNs) << "went on past where it stopped";
        }
        ASSERT_TRUE(outcome.trace.signalled);
        for (std::size_t i = 0; i < cycles.size(); ++i) {
            const Cycle& cycle = cycles[i];
            if (cycle.opcode == 0x02) {
                EXPECT_EQ(cycle.length, std::min<std::size_t>(256, param.designSize - *cycle.address));
            }
            const bool changesFlash = cycle.opcode == 0x02 || cycle.opcode == 0xD8 || cycle.opcode == 0xC7 ||
                                      cycle.opcode == 0x60 || cycle.opcode == 0x01;
            if (changesFlash && cycle.start > *outcome.trace.signalled) {
                EXPECT_LE(cycle.start - *outcome.trace.signalled, kStopSlackNs)
                    << "cycle " << i << " opcode " << cycle.opcode << " began long after the signal";
            }
        }

        ASSERT_FALSE(outcome.result.errLines().empty());
        const std::string line = outcome.result.errLines().back().substr(std::string("quorbel-flash: ").size());
        expectTrueLine(line, before, after, programmed, param.designSize);
        if (HasFailure()) return;  // one transfer's failures are enough to read
    }
    EXPECT_GT(signalled, 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, CliInterruptSweep,
                         ::testing::Values(SweepCase{"OntoAnErasedFlash", 20'000, true, 0, 0, 1},
                                           SweepCase{"ThroughTwoSectorErases", 70'000, false, 16, 24, 400}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::clitest
