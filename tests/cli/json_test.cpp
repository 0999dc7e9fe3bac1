// scan --json and id --json, read back by a JSON parser as a script would:
// standard output holds one document and nothing else.
#include "clifixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using nlohmann::json;

// The whole of standard output as one JSON document; a parse error (a log
// line in the way, a second document) fails the test.
json parseDocument(const ProgramResult& result) {
    try {
        return json::parse(result.out);
    } catch (const json::parse_error& error) {
        ADD_FAILURE() << error.what() << "\nstandard output:\n" << result.out;
        return json();
    }
}

struct ScanCase {
    const char* name;
    std::string options;  // --emulate=
    bool quiet;
    int exitStatus;
    const char* chip;           // of every board listed
    const char* accessProblem;  // nullptr: null
};

void PrintTo(const ScanCase& param, std::ostream* os) { *os << param.name; }

class CliScanJson : public Cli, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(CliScanJson, ListsTheBoardsOfTheTextScanWithTheirDetails) {
    const auto& param = GetParam();
    std::vector<std::string> arguments{"--emulate=" + param.options, "scan", "--json"};
    if (param.quiet) arguments.push_back("--quiet");
    const auto result = run(arguments);
    EXPECT_EQ(result.exitStatus, param.exitStatus) << result.err;

    const json document = parseDocument(result);
    ASSERT_TRUE(document.is_object()) << result.out;
    ASSERT_TRUE(document.contains("boards"));
    const json& boards = document["boards"];
    ASSERT_TRUE(boards.is_array());

    // The same boards, in the same order, as the text scan lists (its other
    // lines are hints).
    std::vector<std::string> entries;
    for (const auto& line : run({"--emulate=" + param.options, "scan"}).outLines()) {
        if (line.starts_with("Quorbel Spartan 6 FPGA Board ")) entries.push_back(line);
    }
    ASSERT_EQ(boards.size(), entries.size()) << result.out;
    std::set<std::string> serials;
    std::set<std::uint64_t> locations;
    std::set<std::string> ports;
    for (std::size_t slot = 0; slot < boards.size(); ++slot) {
        const json& board = boards[slot];
        ASSERT_TRUE(board.at("name").is_string()) << board;
        ASSERT_TRUE(board.at("serial").is_string()) << board;
        ASSERT_TRUE(board.at("usb_port").is_string()) << board;
        // The text line is the name, then what tells alike boards apart.
        EXPECT_EQ(board["name"].get<std::string>() + "  serial " + board["serial"].get<std::string>() + ", USB port " +
                      board["usb_port"].get<std::string>(),
                  entries[slot]);
        ports.insert(board["usb_port"].get<std::string>());
        EXPECT_EQ(board.at("slot"), slot);
        EXPECT_EQ(board.at("chip"), param.chip);
        if (param.accessProblem == nullptr) {
            EXPECT_TRUE(board.at("access_problem").is_null()) << board;
        } else {
            EXPECT_EQ(board.at("access_problem"), param.accessProblem);
        }
        ASSERT_TRUE(board.at("serial").is_string()) << board;
        ASSERT_TRUE(board.at("location").is_number_unsigned()) << board;
        serials.insert(board["serial"].get<std::string>());
        locations.insert(board["location"].get<std::uint64_t>());
    }
    // Each board is told apart by its serial number and its place on the bus.
    EXPECT_EQ(serials.size(), boards.size());
    EXPECT_EQ(locations.size(), boards.size());
    EXPECT_EQ(ports.size(), boards.size());
}

INSTANTIATE_TEST_SUITE_P(Boards, CliScanJson,
                         ::testing::Values(ScanCase{"TwoBoards", "boards=2,extra=1", false, 0, "FT2232H", nullptr},
                                           ScanCase{"FullSpeedBridge", "chip=ft2232d", false, 0, "FT2232D", nullptr},
                                           // the permission hint goes to standard error, not into the document
                                           ScanCase{"PermissionDenied", "denied", false, 0, "FT2232H",
                                                    "permission denied"},
                                           ScanCase{"Quiet", "boards=1", true, 0, "FT2232H", nullptr},
                                           // an empty list is still a document; the exit status says none was found
                                           ScanCase{"NoBoard", "boards=0,extra=1", false, 1, "", nullptr}),
                         [](const auto& test) { return std::string(test.param.name); });

struct IdCase {
    const char* flash;  // --emulate=flash=
    std::vector<int> id;
    const char* chip;
    std::uint64_t size;
    json reads;       // opcode and highest clock of each read, from the datasheet
    json quadEnable;  // as read from the flash; null for a part without the bit
};

void PrintTo(const IdCase& param, std::ostream* os) { *os << param.flash; }

class CliIdJson : public Cli, public ::testing::WithParamInterface<IdCase> {};

TEST_P(CliIdJson, GivesTheIdentificationBytesTheChipAndItsSize) {
    const auto& param = GetParam();
    const auto result = run({"--emulate=flash=" + std::string(param.flash), "--json", "id"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const json document = parseDocument(result);
    EXPECT_EQ(document, (json{{"id", param.id},
                              {"chip", param.chip},
                              {"size", param.size},
                              {"reads", param.reads},
                              {"quadEnable", param.quadEnable}}))
        << result.out;
}

INSTANTIATE_TEST_SUITE_P(Chips, CliIdJson,
                         ::testing::Values(IdCase{"m25p16",
                                                  {0x20, 0x20, 0x15},
                                                  "M25P16",
                                                  0x200000,
                                                  json::parse(R"([{"opcode": 3, "maxHz": 33000000},
                                                                  {"opcode": 11, "maxHz": 75000000}])"),
                                                  nullptr},
                                           // the emulated W25Q16JV leaves the factory with QE clear
                                           IdCase{"w25q16",
                                                  {0xEF, 0x40, 0x15},
                                                  "W25Q16JV",
                                                  0x200000,
                                                  json::parse(R"([{"opcode": 3, "maxHz": 50000000},
                                                                  {"opcode": 11, "maxHz": 133000000},
                                                                  {"opcode": 59, "maxHz": 133000000},
                                                                  {"opcode": 107, "maxHz": 133000000},
                                                                  {"opcode": 187, "maxHz": 133000000},
                                                                  {"opcode": 235, "maxHz": 133000000}])"),
                                                  false}),
                         [](const auto& test) { return std::string(test.param.flash); });

TEST_F(Cli, IdJsonPrintsNoDocumentWhenNoFlashAnswers) {
    const auto result = run({"--emulate=flash=none", "id", "--json"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, ::testing::HasSubstr("no flash answers"));
}

}  // namespace
}  // namespace quorbel::clitest
