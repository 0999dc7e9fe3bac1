// The command line's trace (-v, -vv, --log) of runs on the emulated board,
// read beside the board's own record (trace=): a -vv trace holds every call
// and byte, so that replaying it on a fresh board makes the same run; a -v
// trace names the commands the board saw. And a trace file that cannot be
// written stops the run before it starts.
#include "boardoptions.h"
#include "clifixture.h"
#include "emulator.h"
#include "spiflash.h"
#include "tracelines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::readTrace;
using testsupport::TraceLine;

std::vector<TraceLine> commandLines(const std::vector<TraceLine>& lines) {
    std::vector<TraceLine> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [](const TraceLine& line) { return line.has("opcode"); });
    return found;
}

std::size_t countKind(const std::vector<TraceLine>& lines, const std::string& kind) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const TraceLine& line) { return line.kind == kind; }));
}

// What a replay of a -vv trace did: whether every call gave what the trace
// says it gave, and the board it leaves.
struct Replayed {
    std::vector<std::string> differences;
    std::shared_ptr<emu::Emulator> board;
};

// Makes the calls a -vv trace records, in order, on a fresh emulated board
// built from `options`: the same writes, reads of the same size, the same
// control requests. Each board is found by the serial number its lines carry.
Replayed replay(const std::vector<TraceLine>& lines, const std::string& options) {
    Replayed replayed;
    const emu::ParsedBoardOptions parsed = emu::parseBoardOptions(options);
    std::string error;
    if (parsed.options) replayed.board = emu::Emulator::create(*parsed.options, error);
    if (!replayed.board) {
        replayed.differences.push_back("no board: " + parsed.error + error);
        return replayed;
    }
    emu::Emulator& board = *replayed.board;
    const auto channelOf = [&](const std::string& tag, std::size_t& device, unsigned& interface) {
        for (device = 0; device < board.deviceCount(); ++device)
            for (interface = 0; interface < 4; ++interface)
                if (board.device(device).serial + static_cast<char>('A' + interface) == tag) return true;
        return false;
    };
    for (const TraceLine& line : lines) {
        if (!line.has("board") || line.text("board") == "-" || line.has("opcode") || line.kind == "listed") continue;
        std::size_t device = 0;
        unsigned interface = 0;
        if (!channelOf(line.text("board"), device, interface)) {
            replayed.differences.push_back("no channel " + line.text("board"));
            continue;
        }
        std::string got;
        if (line.kind == "open") {
            if (line.text("result") == "ok" && !board.open(device, interface).ok()) got = "open failed";
        } else if (line.kind == "closed") {
            board.close(device, interface);
        } else if (line.kind == "write") {
            const emu::UsbResult result = board.write(device, interface, line.bytes("out"));
            // A stalled write, as the transport waits it out.
            if (result.error == emu::UsbError::Stalled) board.clock().advance(5'000'000'000ULL);
            if (result.ok() && result.bytes != line.number("moved")) got = "moved " + std::to_string(result.bytes);
        } else if (line.kind == "read") {
            Bytes buffer(line.number("length"));
            const emu::UsbResult result = board.read(device, interface, buffer);
            buffer.resize(result.ok() ? result.bytes : 0);
            if (buffer != line.bytes("in")) got = "read " + std::to_string(buffer.size()) + " other bytes";
        } else if (line.kind == "latency") {
            if (board.setLatencyTimer(device, interface, static_cast<unsigned>(line.number("ms"))) !=
                emu::UsbError::None)
                got = "latency refused";
        } else if (line.kind == "bitmode") {
            if (board.setBitMode(device, interface, static_cast<std::uint8_t>(line.number("mask")),
                                 static_cast<std::uint8_t>(line.number("mode"))) != emu::UsbError::None)
                got = "bit mode refused";
        } else if (line.kind == "purge") {
            if (board.purge(device, interface) != emu::UsbError::None) got = "purge refused";
        }
        if (!got.empty()) replayed.differences.push_back(line.kind + " at start=" + line.text("start") + ": " + got);
    }
    return replayed;
}

class CliTrace : public Cli {
protected:
    // The board's own record of a run: its chip-select cycles.
    [[nodiscard]] std::vector<TraceLine> boardRecord() const { return commandLines(readTrace(m_dir / "board.log")); }
};

// The run the README asks a user for: every byte with its time, enough to
// make the same run again on a fresh board, cycle for cycle, time for time.
TEST_F(CliTrace, DoubleVerboseLogHoldsTheWholeRun) {
    const Bytes before = prefill();
    writeBytes(m_dir / "replay.bin", before);
    const auto file = design(150'000);
    const auto result = run({"-vv", "--log", "run.log", emulate("trace=board.log"), "program", file.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("board="))) << "the trace goes to its file alone";

    const std::vector<std::string> text = splitLines(readText(m_dir / "run.log"));
    ASSERT_FALSE(text.empty());
    EXPECT_THAT(text.front(), StartsWith("# quorbel-flash " QUORBEL_VERSION " trace at -vv: times in nanoseconds"));
    EXPECT_THAT(text.front(), HasSubstr("virtual clock"));
    const std::vector<TraceLine> lines = readTrace(m_dir / "run.log");
    ASSERT_GT(countKind(lines, "write"), 0u);
    ASSERT_GT(countKind(lines, "read"), 0u);
    for (const TraceLine& line : lines) {
        if (line.kind != "write" && line.kind != "read") continue;
        EXPECT_TRUE(line.has("start") && line.has("end"));
        EXPECT_LE(line.number("start"), line.number("end"));
    }

    const Replayed replayed = replay(
        lines, "flash=m25p16,image=" + (m_dir / "replay.bin").string() + ",trace=" + (m_dir / "again.log").string());
    EXPECT_THAT(replayed.differences, ::testing::IsEmpty());
    ASSERT_NE(replayed.board, nullptr);
    // The replayed board's record is the run's, line for line, times and all.
    EXPECT_EQ(readText(m_dir / "again.log"), readText(m_dir / "board.log"));
    const std::span<const std::uint8_t> flashAfterReplay = replayed.board->flash(0)->contents();
    EXPECT_EQ(Bytes(flashAfterReplay.begin(), flashAfterReplay.end()), readBytes(flash()));
    EXPECT_NE(readBytes(flash()), before) << "the run programmed something";
}

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;  // after the options; "{design}" is the design file
    int exitStatus = 0;
};

void PrintTo(const CommandCase& param, std::ostream* os) { *os << param.name; }

class CliTraceCommands : public CliTrace, public ::testing::WithParamInterface<CommandCase> {};

// At -v the trace names each command the flash received, as the board's
// own record does, in order and inside the times the board saw it.
TEST_P(CliTraceCommands, NameTheCommandsTheBoardRecorded) {
    prefill();
    const auto file = design(70'000);
    std::vector<std::string> arguments{"-v", "--log", "run.log", emulate("trace=board.log")};
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(argument == "{design}" ? file.string() : argument);
    const auto result = run(arguments);
    ASSERT_EQ(result.exitStatus, GetParam().exitStatus) << result.err;

    const std::vector<TraceLine> lines = readTrace(m_dir / "run.log");
    const std::vector<TraceLine> traced = commandLines(lines);
    const std::vector<TraceLine> recorded = boardRecord();
    ASSERT_FALSE(recorded.empty());
    ASSERT_EQ(traced.size(), recorded.size());
    for (std::size_t i = 0; i < traced.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        EXPECT_EQ(traced[i].text("board"), "QB000001A");
        for (const char* key : {"opcode", "address", "length"})
            EXPECT_EQ(traced[i].text(key), recorded[i].text(key)) << key;
        EXPECT_LE(traced[i].number("start"), recorded[i].number("start"));
        EXPECT_GE(traced[i].number("end"), recorded[i].number("end"));
    }
    EXPECT_EQ(countKind(lines, "write"), 0u) << "no bytes at -v";
    EXPECT_EQ(countKind(lines, "open"), 1u);
    EXPECT_EQ(countKind(lines, "closed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, CliTraceCommands,
                         ::testing::Values(CommandCase{"Program", {"program", "{design}"}},
                                           CommandCase{"VerifyOtherContents", {"verify", "{design}"}, 1},
                                           CommandCase{"Read", {"read", "out.bin", "--length", "100K"}},
                                           CommandCase{"EraseAll", {"erase", "--all"}}, CommandCase{"Id", {"id"}}),
                         [](const auto& test) { return std::string(test.param.name); });

// Without --log the trace shares standard error with the log; --json's
// document keeps standard output to itself.
TEST_F(CliTrace, TraceOnStandardErrorLeavesTheDocumentAlone) {
    const auto result = run({"-v", emulate(), "--json", "id"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << result.out;
    EXPECT_EQ(document.at("id"), nlohmann::json::array({0x20, 0x20, 0x15}));
    EXPECT_THAT(result.err, HasSubstr("board=QB000001A opcode=0x9F address=- length=3 in=202015 "));
    EXPECT_THAT(result.err, StartsWith("# quorbel-flash "));
}

// A progress bar redrawn in place would tear the trace's lines apart. (A
// short run: the test reads the terminal only once the program has ended.)
TEST_F(CliTrace, TraceOnATerminalDrawsNoProgressBar) {
    const auto readOn = [&](std::vector<std::string> options) {
        std::vector<std::string> arguments{installedTool().string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {emulate(), "read", "out.bin", "--length", "64K"});
        return runProgram(arguments, m_dir.path(), ErrorStream::Terminal);
    };
    const auto plain = readOn({});
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_THAT(plain.err, HasSubstr("] 100%")) << "the bar, without a trace";
    const auto traced = readOn({"-v"});
    ASSERT_EQ(traced.exitStatus, 0) << traced.err;
    EXPECT_THAT(traced.err, HasSubstr("opcode=0x03 address=0x000000 "));
    EXPECT_THAT(traced.err, Not(HasSubstr("] 100%")));
}

// Where the trace goes and how much it says, by the options given.
struct PlaceCase {
    const char* name;
    std::vector<std::string> options;
    bool inFile;     // run.log, else standard error
    bool withBytes;  // -vv's call lines
};

void PrintTo(const PlaceCase& param, std::ostream* os) { *os << param.name; }

class CliTracePlace : public CliTrace, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(CliTracePlace, GoesWhereAskedWithTheDetailAsked) {
    const PlaceCase& param = GetParam();
    std::vector<std::string> arguments = param.options;
    arguments.insert(arguments.end(), {emulate(), "id"});
    const auto result = run(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string trace = param.inFile ? readText(m_dir / "run.log") : result.err;
    EXPECT_THAT(trace, HasSubstr("opcode=0x9F"));
    EXPECT_EQ(trace.find(" write length=") != std::string::npos, param.withBytes) << trace;
    EXPECT_EQ(result.err.find("opcode=") != std::string::npos, !param.inFile);
    EXPECT_EQ(std::filesystem::exists(m_dir / "run.log"), param.inFile);
}

INSTANTIATE_TEST_SUITE_P(Options, CliTracePlace,
                         ::testing::Values(PlaceCase{"Verbose", {"-v"}, false, false},
                                           PlaceCase{"DoubleVerbose", {"-vv"}, false, true},
                                           PlaceCase{"LogAlone", {"--log", "run.log"}, true, false},
                                           PlaceCase{"LogWithEquals", {"--log=run.log"}, true, false},
                                           PlaceCase{"VerboseLog", {"-v", "--log", "run.log"}, true, false},
                                           PlaceCase{"DoubleVerboseLog", {"--log", "run.log", "-vv"}, true, true},
                                           PlaceCase{"QuietStillTraces", {"-q", "-v"}, false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A trace file that cannot be written: one line says why, and no board is
// opened (the board's own record is never even started).
struct BadLogCase {
    const char* name;
    std::vector<std::string> options;
    int exitStatus;
    const char* message;
};

void PrintTo(const BadLogCase& param, std::ostream* os) { *os << param.name; }

class CliBadLog : public CliTrace, public ::testing::WithParamInterface<BadLogCase> {};

TEST_P(CliBadLog, RefusedBeforeTheRunStarts) {
    const BadLogCase& param = GetParam();
    const Bytes before = prefill();
    std::filesystem::create_directory(m_dir / "folder");
    const auto file = design(3000);
    std::vector<std::string> arguments = param.options;
    arguments.insert(arguments.end(), {emulate("trace=board.log"), "program", file.string()});
    const auto result = run(arguments);
    EXPECT_EQ(result.exitStatus, param.exitStatus);
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_THAT(result.errLines()[0], StartsWith("quorbel-flash: "));
    EXPECT_THAT(result.errLines()[0], HasSubstr(param.message));
    EXPECT_EQ(readBytes(flash()), before);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "board.log")) << "the board was set up";
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliBadLog,
    ::testing::Values(BadLogCase{"MissingFolder",
                                 {"--log", "nowhere/run.log"},
                                 1,
                                 "--log nowhere/run.log: No such file or directory"},
                      BadLogCase{"AFolder", {"-vv", "--log", "folder"}, 1, "--log folder: Is a directory"},
                      BadLogCase{"AFullDisk", {"--log", "/dev/full"}, 1, "--log /dev/full: No space left on device"},
                      BadLogCase{"EmptyName", {"--log="}, 2, "--log needs a FILE"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::clitest
