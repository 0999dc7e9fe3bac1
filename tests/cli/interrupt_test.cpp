// Ctrl-C and SIGTERM during a command, at chosen USB transfers of the
// emulated board: a bounded exit with the signal's status and one line
// saying what the flash holds, every flash command whole (the emulated flash
// holds exactly what the commands that reached it made of it, even when a
// second signal ended the process at once), and no
// partial output left behind. A second signal ends the process at once.
#include "clifixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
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
};

std::vector<Cycle> readTrace(const std::filesystem::path& path) {
    std::vector<Cycle> cycles;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        Cycle cycle;
        while (fields >> field) {
            const auto equals = field.find('=');
            const std::string key = field.substr(0, equals);
            const std::string value = field.substr(equals + 1);
            if (key == "opcode") cycle.opcode = std::stoul(value, nullptr, 16);
            if (key == "address" && value != "-") cycle.address = std::stoul(value, nullptr, 16);
            if (key == "length") cycle.length = std::stoul(value);
            if (key == "accepted") cycle.accepted = value == "yes";
        }
        cycles.push_back(cycle);
    }
    return cycles;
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
    std::vector<std::string> arguments{installedTool().string(),
                                       emulate(param.signals + ",trace=" + trace.string())};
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
    EXPECT_EQ(readBytes(flash()), replay(before, readTrace(trace), image));
    for (const Cycle& cycle : readTrace(trace)) {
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

const std::vector<std::string> kProgram{"program", "design.bin"};

INSTANTIATE_TEST_SUITE_P(
    Moments, CliInterrupt,
    ::testing::Values(
        InterruptCase{"ProgramBeforeErasing", false, kProgram, "interrupt-after=3", 130, 0,
                      "interrupted; the flash was not changed", "Image: 200,000 bytes"},
        InterruptCase{"ProgramWhileErasing", false, kProgram, "interrupt-after=40", 130, 0,
                      "interrupted: the flash holds an incomplete image and must be programmed again",
                      "Erasing flash sectors..."},
        InterruptCase{"ProgramWhileProgramming", true, kProgram, "interrupt-after=160", 130, 0,
                      "interrupted: the flash holds an incomplete image and must be programmed again",
                      "Programming flash..."},
        InterruptCase{"TerminatedWhileProgramming", true, kProgram, "terminate-after=160", 143, 0,
                      "interrupted: the flash holds an incomplete image and must be programmed again",
                      "Programming flash..."},
        // This run takes 330 transfers on the FT2232H; from the 325th on, the
        // last verification read has been answered and the run completes.
        InterruptCase{"ProgramAtItsLastTransfers", true, kProgram, "interrupt-after=326", 130, 0,
                      "interrupted after the command completed", "Programmed 200,000 bytes"},
        InterruptCase{"SecondSignalEndsAtOnce", true, kProgram, "interrupt-after=160,terminate-after=160", 0,
                      SIGTERM, "", ""},
        InterruptCase{"EraseWhileErasing", false, {"erase", "--length", "256K"}, "interrupt-after=12", 130, 0,
                      "interrupted: the flash is only partly erased", "Erasing flash sectors..."},
        InterruptCase{"VerifyWhileReading", false, {"verify", "design.bin"}, "interrupt-after=8", 130, 0,
                      "interrupted; the flash was not changed", "Image: 200,000 bytes"},
        InterruptCase{"ReadWhileReading", false, {"read", "out.bin"}, "interrupt-after=10", 130, 0,
                      "interrupted: out.bin was not written", "Reading flash..."},
        InterruptCase{"ReadSecondSignal", false, {"read", "out.bin"}, "interrupt-after=10,terminate-after=10", 0,
                      SIGTERM, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorbel::clitest
