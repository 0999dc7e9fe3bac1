// How the command line reports the outcome of a command: the summary line
// of a successful run, timed on the emulated board's virtual clock, and the
// words beside the status number of a failure.
#include "clifixture.h"
#include "flashchips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

constexpr double kSpiClockHz = 6e6;  // the engine's SPI clock
constexpr std::size_t kDesignSize = 342'816;

// Seconds from "5.9 s" or "12 ms".
double seconds(const std::string& value, const std::string& unit) {
    return std::stod(value) / (unit == "ms" ? 1000.0 : 1.0);
}

struct Summary {
    std::string done;
    std::uint64_t bytes = 0;
    double total = 0;  // seconds
    double rate = 0;   // bytes per second
    std::vector<std::pair<std::string, double>> stages;
};

// Parses "Programmed 342,816 bytes in 5.9 s at 56.8 KiB/s (erase 3.6 s, ...)".
std::optional<Summary> parseSummary(const std::string& line) {
    static const std::regex form(
        R"(^([A-Z][a-z]+) ([0-9]{1,3}(,[0-9]{3})*) bytes? in ([0-9]+(\.[0-9])?) (s|ms) at ([0-9]+(\.[0-9])?) (B|KiB|MiB)/s( \((.*)\))?$)");
    std::smatch match;
    if (!std::regex_match(line, match, form)) return std::nullopt;
    Summary summary;
    summary.done = match[1];
    std::string digits = match[2];
    std::erase(digits, ',');
    summary.bytes = std::stoull(digits);
    summary.total = seconds(match[4], match[6]);
    const double unit = match[9] == "MiB" ? 1024.0 * 1024.0 : match[9] == "KiB" ? 1024.0 : 1.0;
    summary.rate = std::stod(match[7]) * unit;
    const std::string stages = match[11];
    static const std::regex stage(R"(([a-z]+) ([0-9]+(\.[0-9])?) (s|ms)(, |$))");
    for (auto it = std::sregex_iterator(stages.begin(), stages.end(), stage); it != std::sregex_iterator(); ++it)
        summary.stages.emplace_back((*it)[1], seconds((*it)[2], (*it)[4]));
    return summary;
}

struct SummaryCase {
    const char* name;
    std::vector<std::string> arguments;  // after --emulate
    std::string done;
    std::uint64_t bytes;
    std::vector<std::string> stages;
    // What the flash needs at the least: its typical erase times, or the
    // bits on the wire at the SPI clock. Far above the run's wall time, so
    // that only the board's virtual clock can give it.
    double minimumSeconds;
};

void PrintTo(const SummaryCase& param, std::ostream* os) { *os << param.name; }

const flash::FlashChip& defaultFlash() { return *flash::findFlashChip("m25p16"); }

double typicalSeconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

class CliSummary : public Cli, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(CliSummary, SaysWhatWasDoneTheBytesTheVirtualTimeAndTheRate) {
    const auto& param = GetParam();
    // The flash already holds the design, so that verify passes too.
    const auto file = design(kDesignSize);
    Bytes contents = prefill();
    const Bytes image = readBytes(file);
    std::copy(image.begin(), image.end(), contents.begin());
    writeBytes(flash(), contents);

    std::vector<std::string> arguments{emulate()};
    arguments.insert(arguments.end(), param.arguments.begin(), param.arguments.end());
    const auto result = run(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    std::optional<Summary> summary;
    std::string line;
    for (const auto& text : result.outLines()) {
        if (auto parsed = parseSummary(text)) {
            EXPECT_FALSE(summary) << "a second summary: " << text;
            summary = std::move(parsed);
            line = text;
        }
    }
    ASSERT_TRUE(summary) << result.out;
    EXPECT_EQ(summary->done, param.done);

    EXPECT_EQ(summary->bytes, param.bytes);
    EXPECT_GE(summary->total, param.minimumSeconds - 0.05);
    // The rate is the bytes over the time shown, up to the rounding of both.
    const double expectedRate = static_cast<double>(summary->bytes) / summary->total;
    EXPECT_NEAR(summary->rate, expectedRate, expectedRate * (0.06 / summary->total + 0.002)) << line;

    std::vector<std::string> stageNames;
    double stageSum = 0;
    for (const auto& [name, time] : summary->stages) {
        stageNames.push_back(name);
        stageSum += time;
    }
    EXPECT_EQ(stageNames, param.stages) << line;
    if (!param.stages.empty()) {
        // The stages follow one another and make up the whole run.
        EXPECT_NEAR(stageSum, summary->total, 0.05 * static_cast<double>(param.stages.size() + 1)) << line;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Commands, CliSummary,
    ::testing::Values(
        SummaryCase{"Program",
                    // The flash holds the design already: without --no-skip
                    // nothing would be erased.
                    {"program", "--no-skip", "design.bin"},
                    "Programmed",
                    kDesignSize,
                    {"erase", "program", "verify"},
                    // six 64 KiB sectors erased
                    6 * typicalSeconds(defaultFlash().typical.sectorEraseNs)},
        SummaryCase{"Verify", {"verify", "design.bin"}, "Verified", kDesignSize, {}, kDesignSize * 8 / kSpiClockHz},
        SummaryCase{"ReadTheWholeFlash", {"read", "out.bin"}, "Read", kFlashSize, {}, kFlashSize * 8 / kSpiClockHz},
        SummaryCase{"ReadAFewBytes", {"read", "out.bin", "--length", "1000"}, "Read", 1000, {}, 1000 * 8 / kSpiClockHz},
        SummaryCase{"EraseSectors",
                    {"erase", "--length", "70000"},
                    "Erased",
                    2 * 0x10000,
                    {},
                    2 * typicalSeconds(defaultFlash().typical.sectorEraseNs)},
        SummaryCase{"EraseAll", {"erase", "--all"}, "Erased", kFlashSize, {},
                    typicalSeconds(defaultFlash().typical.bulkEraseNs)}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

// ---- failures: the status in numbers and in words --------------------------

struct StatusCase {
    const char* name;
    const char* fault;  // emulated board option
    std::vector<std::string> command;
    const char* line;  // the failure line, after "quorbel-flash: "
};

void PrintTo(const StatusCase& param, std::ostream* os) { *os << param.name; }

class CliStatusWords : public Cli, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CliStatusWords, StandBesideTheNumber) {
    const auto& param = GetParam();
    prefill();
    design(20'000);
    std::vector<std::string> arguments{emulate(param.fault)};
    arguments.insert(arguments.end(), param.command.begin(), param.command.end());

    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, 1);
    // The failure comes last on standard error (with --json, after the log).
    const auto errLines = result.errLines();
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.back(), "quorbel-flash: " + std::string(param.line)) << result.err;
    // No step after the one that failed adds a failure of its own, such as
    // a read-back of a flash the board no longer answers for.
    EXPECT_THAT(result.out, ::testing::Not(::testing::HasSubstr("Unable to read from flash device...")));
    EXPECT_THAT(result.out, ::testing::Not(::testing::HasSubstr("{"))) << "no JSON document for a failed command";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, CliStatusWords,
    ::testing::Values(StatusCase{"UnpluggedWhileErasing", "fail-after=14", {"program", "design.bin"},
                                 "erasing the flash failed (status 1011: the board stopped answering: unplugged?)"},
                      // the end of the first sector's inspection read, which
                      // releases chip select before the erase
                      StatusCase{"UnpluggedWhileInspecting", "fail-after=12", {"program", "design.bin"},
                                 "erasing the flash failed (status 1011: the board stopped answering: unplugged?)"},
                      // the open's probe of the chip: its write, then its answer
                      StatusCase{"UnpluggedAtTheFirstTransfer", "fail-after=1", {"program", "design.bin"},
                                 "cannot open board 0 (status 1011: the board stopped answering: unplugged?)"},
                      StatusCase{"UnpluggedAtTheSecondTransfer", "fail-after=2", {"program", "design.bin"},
                                 "cannot open board 0 (status 1011: the board stopped answering: unplugged?)"},
                      // past the sector erase's 4,800 status polls, among the
                      // 79 pages' batches
                      StatusCase{"UnpluggedWhileProgramming", "fail-after=4825", {"program", "design.bin"},
                                 "programming the flash failed (status 1011: the board stopped answering: unplugged?)"},
                      StatusCase{"ShortTransferWhileIdentifying", "short-after=5", {"id"},
                                 "unable to read the flash identification (status 18: a transfer moved fewer bytes "
                                 "than asked, or another USB error)"},
                      StatusCase{"BoardHeldByAnotherProgram", "busy", {"erase", "--all"},
                                 "cannot open board 0 (status 3: device not opened)"},
                      // not the same as a bus without boards
                      StatusCase{"UnreadableBusForScan", "nobus", {"scan"},
                                 "cannot read the USB bus: USB input/output error (status 4)"},
                      StatusCase{"UnreadableBusForJsonScan", "nobus", {"scan", "--json"},
                                 "cannot read the USB bus: USB input/output error (status 4)"},
                      StatusCase{"UnreadableBusForProgram", "nobus", {"program", "design.bin"},
                                 "cannot read the USB bus: USB input/output error (status 4)"}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

}  // namespace
}  // namespace quorbel::clitest
