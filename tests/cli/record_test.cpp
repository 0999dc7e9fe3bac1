// --record: one JSON line per board and run, read back by a JSON parser as
// the lab's script would, and held against what the emulated flash holds.
#include "clifixture.h"
#include "imagefixtures.h"
#include "sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Every line of the record file, each parsed on its own: a torn or merged
// line fails the test.
std::vector<json> recordLines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<json> lines;
    std::string line;
    while (std::getline(in, line)) {
        try {
            lines.push_back(json::parse(line));
        } catch (const json::parse_error& error) {
            ADD_FAILURE() << error.what() << "\nline: " << line;
        }
    }
    return lines;
}

std::string sha256Of(const Bytes& bytes) { return text::hexDigits(text::sha256(bytes)); }

// An XC6SLX9 bitstream's start and a little more than a sector after it, in
// a .bit file: the record names the part and digests the data, not the file.
const Bytes kBitstream = [] {
    Bytes bytes = imagetest::bitstream(0x04001093);
    const Bytes frames = pattern(70'000, 9);
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    return bytes;
}();

struct RecordCase {
    const char* name;
    std::vector<std::string> command;  // after --emulate and --record; "design.bit" is written first
    std::string faults;                // --emulate= additions
    int exitStatus;
    const char* result;
    const char* message;  // a part of it
    bool imageFields;     // program and verify: the image is named and digested
    std::vector<std::string> stages;
};

void PrintTo(const RecordCase& param, std::ostream* os) { *os << param.name; }

class CliRecord : public Cli, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(CliRecord, AppendsOneLineWithTheBoardTheFlashTheImageAndTheOutcome) {
    const RecordCase& c = GetParam();
    prefill();
    writeBytes(m_dir / "design.bit", imagetest::bitFile(imagetest::kAllBitFields, kBitstream));
    const auto record = m_dir / "boards.jsonl";
    // A line already there is kept: the file is appended to.
    writeBytes(record, imagetest::toBytes("{\"earlier\": true}\n"));
    std::vector<std::string> arguments{emulate(c.faults), "--record", record.string()};
    arguments.insert(arguments.end(), c.command.begin(), c.command.end());

    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    const std::vector<json> lines = recordLines(record);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], json::parse("{\"earlier\": true}"));
    const json& line = lines[1];
    EXPECT_EQ(line.at("command"), c.command.front());
    EXPECT_EQ(line.at("board"), "Quorbel Spartan 6 FPGA Board  0");
    EXPECT_EQ(line.at("serial"), "QB000001A");
    EXPECT_EQ(line.at("usb_port"), "1-1");
    EXPECT_EQ(line.at("bridge"), "FT2232H");
    EXPECT_EQ(line.at("flash_id"), "20 20 15");
    EXPECT_EQ(line.at("flash"), "M25P16");
    EXPECT_EQ(line.at("flash_size"), kFlashSize);
    EXPECT_EQ(line.at("result"), c.result);
    EXPECT_EQ(line.at("status") == 0, c.exitStatus == 0) << line;
    ASSERT_TRUE(line.at("message").is_string()) << line;
    EXPECT_THAT(line["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(line.at("version"), QUORBEL_VERSION);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(line.at("host"), host);
    ASSERT_TRUE(line.at("time").is_string());
    EXPECT_THAT(line["time"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    std::vector<std::string> stages;
    for (const auto& stage : line.at("stages").items()) {
        stages.push_back(stage.key());
        EXPECT_GT(stage.value().get<double>(), 0.0) << stage.key();
    }
    EXPECT_EQ(stages, c.stages);
    if (c.imageFields) {
        EXPECT_EQ(line.at("image"), "design.bit");
        EXPECT_EQ(line.at("image_format"), "bit");
        EXPECT_EQ(line.at("image_part"), "XC6SLX9");
        // The digest is of the bytes meant for the flash: the bitstream
        // without the .bit header.
        EXPECT_EQ(line.at("image_sha256"), sha256Of(kBitstream));
    } else {
        EXPECT_TRUE(line.at("image").is_null()) << line;
        EXPECT_TRUE(line.at("image_sha256").is_null()) << line;
    }
}

TEST_F(Cli, RecordOfAProgrammedBoardDigestsWhatTheFlashHolds) {
    const auto file = design(100'000);
    const auto record = m_dir / "boards.jsonl";
    const auto result = run({emulate(), "--record", record.string(), "program", file.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<json> lines = recordLines(record);
    ASSERT_EQ(lines.size(), 1u);
    const Bytes flashBytes = readBytes(flash());
    EXPECT_EQ(lines[0].at("image_sha256"), sha256Of(Bytes(flashBytes.begin(), flashBytes.begin() + 100'000)));
    EXPECT_EQ(lines[0].at("image_format"), "bin");
    EXPECT_TRUE(lines[0].at("image_part").is_null());
    // The emulated flash starts erased: nothing to erase, every byte written.
    EXPECT_EQ(lines[0].at("bytes_written"), 100'000);
    EXPECT_EQ(lines[0].at("bytes_skipped"), 0);
    EXPECT_EQ(lines[0].at("sectors_erased"), 0);
    EXPECT_EQ(lines[0].at("sectors_skipped"), 2);

    // Again: both sectors hold the image, nothing is written.
    ASSERT_EQ(run({emulate(), "--record", record.string(), "program", file.string()}).exitStatus, 0);
    const std::vector<json> again = recordLines(record);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].at("bytes_written"), 0);
    EXPECT_EQ(again[1].at("bytes_skipped"), 100'000);
    EXPECT_EQ(again[1].at("image_sha256"), lines[0].at("image_sha256"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Commands, CliRecord,
    ::testing::Values(
        RecordCase{"Program", {"program", "design.bit"}, "", 0, "success", "Programmed 70,", true,
                   {"erase", "program", "verify"}},
        // prefilled: the flash holds something else
        RecordCase{"VerifyMismatch", {"verify", "design.bit"}, "", 1, "failure", "the flash does not hold", true,
                   {"verify"}},
        RecordCase{"StuckByte", {"program", "design.bit"}, "stuck=0x100", 1, "failure", "the flash does not hold the image",
                   true, {"erase", "program", "verify"}},
        RecordCase{"Erase", {"erase", "--length", "100K"}, "", 0, "success", "Erased 131,072 bytes", false, {"erase"}}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

// A record that cannot be kept is refused before the board is opened: the
// flash is as it was, and nothing was sent to it.
struct RefusedRecordCase {
    const char* name;
    std::string record;  // relative to the scratch folder
    const char* reason;
};

void PrintTo(const RefusedRecordCase& param, std::ostream* os) { *os << param.name; }

class CliRecordRefused : public Cli, public ::testing::WithParamInterface<RefusedRecordCase> {};

TEST_P(CliRecordRefused, BeforeAnyBoardIsTouched) {
    const Bytes before = prefill();
    const auto file = design(5000);
    std::filesystem::create_directory(m_dir / "folder");
    const auto trace = m_dir / "trace.txt";
    const std::string record =
        GetParam().record.starts_with("/") ? GetParam().record : (m_dir / GetParam().record).string();

    const auto result = run({emulate("trace=" + trace.string()), "--record", record, "program", file.string()});

    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_THAT(result.err, HasSubstr("--record " + record + ": "));
    EXPECT_THAT(result.err, HasSubstr(GetParam().reason));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readBytes(flash()), before);
    EXPECT_FALSE(std::filesystem::exists(trace) && std::filesystem::file_size(trace) != 0) << "the board was reached";
}

INSTANTIATE_TEST_SUITE_P(Files, CliRecordRefused,
                         ::testing::Values(RefusedRecordCase{"MissingFolder", "nowhere/boards.jsonl", "No such file"},
                                           RefusedRecordCase{"AFolder", "folder", "Is a directory"},
                                           RefusedRecordCase{"ADevice", "/dev/null", "not a regular file"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Programs recording into one file at once, as on a bench of several hosts'
// terminals: every line whole, none lost.
TEST_F(Cli, ProcessesRecordingIntoOneFileAtOnceLeaveWholeLines) {
    constexpr std::size_t kProcesses = 4;
    const auto file = design(20'000);
    const auto record = m_dir / "boards.jsonl";
    std::vector<std::future<ProgramResult>> runs;
    for (std::size_t i = 0; i < kProcesses; ++i) {
        const std::string image = (m_dir / ("board" + std::to_string(i) + ".bin")).string();
        runs.push_back(std::async(std::launch::async, [this, image, &file, &record] {
            return run({"--emulate=image=" + image, "--record", record.string(), "program", file.string()});
        }));
    }
    for (auto& each : runs) {
        const ProgramResult result = each.get();
        EXPECT_EQ(result.exitStatus, 0) << result.err;
    }
    const std::vector<json> lines = recordLines(record);
    ASSERT_EQ(lines.size(), kProcesses);
    for (const json& line : lines) {
        EXPECT_EQ(line.at("result"), "success") << line;
        EXPECT_EQ(line.at("bytes_written"), 20'000) << line;
    }
}

TEST_F(Cli, RecordAppliesOnlyToCommandsThatRunOnABoard) {
    for (const auto& command : std::vector<std::vector<std::string>>{{"scan"}, {"read", "out.bin"}, {"id"}}) {
        std::vector<std::string> arguments{emulate(), "--record", "r.jsonl"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const auto result = run(arguments);
        EXPECT_EQ(result.exitStatus, 2) << command.front();
        EXPECT_THAT(result.err, HasSubstr("--record applies to program, verify and erase only"));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "r.jsonl"));
    }
}

}  // namespace
}  // namespace quorbel::clitest
