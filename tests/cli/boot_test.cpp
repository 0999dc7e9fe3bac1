// A flash the FPGA will boot from: before anything is erased, program checks
// what a Spartan-6 design asks of its flash at power-up against the part on
// the board, says so in one warning line or, with --strict, refuses; info
// says what the design asks and id what the flash offers.
#include "bootfixtures.h"
#include "clifixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using imagetest::bootStream;
using imagetest::Reboot;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRunEnd(50, '-');

struct BootCase {
    const char* name;
    const char* chip;
    std::string board;             // --emulate items besides the chip and image
    std::optional<Reboot> reboot;  // the stream's switch to x2 or x4 (UG380 MODE, GENERAL2, IPROG)
    bool strict;
    int exitStatus;
    const char* warning;  // what the line before the erase says, or null: none
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const BootCase kBootCases[] = {
    {"QuadDesignOnAFlashWithoutQuadRead", "m25p16", "", Reboot{4, 0x6B}, false, 0,
     "This design reads the flash four bits wide; the M25P16 has no quad read: the FPGA will not configure from "
     "it..."},
    {"QuadDesignOnAFlashWithoutQuadReadStrict", "m25p16", "", Reboot{4, 0x6B}, true, 1,
     "This design reads the flash four bits wide; the M25P16 has no quad read: the FPGA will not configure from "
     "it (nothing was erased)..."},
    // The bit is read from status register 2 by 0x35, as the W25Q32JV datasheet has it.
    {"QuadDesignWithTheBitClear", "w25q32", "qe=0", Reboot{4, 0x6B}, false, 0,
     "This design reads the flash four bits wide; the W25Q32JV's quad-enable bit (QE, bit 1 of status register 2) "
     "is clear: the FPGA will not configure from it until the bit is set..."},
    {"QuadDesignWithTheBitSet", "w25q32", "qe=1", Reboot{4, 0x6B}, true, 0, nullptr},
    // The MX25L..F keeps the bit in the status register read by 0x05 (MX25L3233F datasheet, status register).
    {"QuadDesignWithTheStatusRegistersBitClear", "mx25l32", "qe=0", Reboot{4, 0xEB}, false, 0,
     "This design reads the flash four bits wide; the MX25L3233F's quad-enable bit (QE, bit 6 of the status "
     "register) is clear: the FPGA will not configure from it until the bit is set..."},
    {"QuadDesignWithTheStatusRegistersBitSet", "mx25l32", "qe=1", Reboot{4, 0xEB}, true, 0, nullptr},
    {"DualDesignOnAFlashWithoutDualRead", "m25p16", "", Reboot{2, 0x3B}, false, 0,
     "This design reads the flash two bits wide; the M25P16 has no dual read: the FPGA will not configure from "
     "it..."},
    {"OneBitDesign", "m25p16", "", std::nullopt, true, 0, nullptr},
};
// clang-format on

class CliBoot : public Cli, public ::testing::WithParamInterface<BootCase> {};

TEST_P(CliBoot, WarnsBeforeErasingOrRefusesWhenStrict) {
    const BootCase& c = GetParam();
    useChip(c.chip);
    const Bytes before = prefill();
    const Bytes stream = bootStream(c.reboot);
    writeBytes(m_dir / "boot.bin", stream);
    std::vector<std::string> arguments{emulate(c.board), "program", "boot.bin"};
    if (c.strict) arguments.insert(arguments.begin() + 1, "--strict");

    const ProgramResult result = run(arguments);

    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    const std::vector<std::string> lines = result.outLines();
    const auto erasing = std::ranges::find(lines, "Erasing flash sectors...");
    const auto warned =
        std::ranges::find_if(lines, [](const std::string& line) { return line.starts_with("This design "); });
    if (c.warning == nullptr) {
        EXPECT_EQ(warned, lines.end()) << *warned;
    } else {
        ASSERT_NE(warned, lines.end()) << result.out;
        EXPECT_EQ(*warned, c.warning);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.starts_with("This design "); }),
                  1);
        EXPECT_LT(std::distance(lines.begin(), warned), std::distance(lines.begin(), erasing)) << "after the erase";
    }
    const Bytes after = readBytes(flash());
    if (c.exitStatus != 0) {
        EXPECT_EQ(erasing, lines.end());
        EXPECT_EQ(after, before) << "the flash changed";
        EXPECT_THAT(result.err, HasSubstr("nothing was erased"));
    } else {
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), after.begin())) << "the design is not in the flash";
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, CliBoot, ::testing::ValuesIn(kBootCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Cli, InfoSaysWhatTheDesignAsksAndIdWhatTheFlashOffers) {
    writeBytes(m_dir / "quad.bin", bootStream(Reboot{4, 0x6B}));
    const ProgramResult info = run({"info", "quad.bin"});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_THAT(
        info.outLines(),
        Contains(HasSubstr("Boot: the design reads its flash four bits wide with the quad output read (0x6B)")));
    // A file that is no Spartan-6 configuration asks nothing.
    writeBytes(m_dir / "raw.bin", Bytes(300, 0x5A));
    EXPECT_THAT(run({"info", "raw.bin"}).out, Not(HasSubstr("Boot:")));

    useChip("w25q32");
    struct Case {
        const char* qe;
        const char* state;
        const char* json;
    };
    for (const Case& c :
         {Case{"qe=0", "clear", "\"quadEnable\": false"}, Case{"qe=1", "set", "\"quadEnable\": true"}}) {
        SCOPED_TRACE(c.qe);
        const ProgramResult id = run({emulate(c.qe), "id"});
        EXPECT_EQ(id.exitStatus, 0) << id.err;
        EXPECT_THAT(id.outLines(),
                    Contains(::testing::AllOf(HasSubstr("Reads: READ 0x03 to "), HasSubstr("quad output 0x6B to "),
                                              ::testing::EndsWith(std::string("; quad-enable bit (QE, bit 1 of status "
                                                                              "register 2) ") +
                                                                  c.state))));
        const ProgramResult json = run({emulate(c.qe), "id", "--json"});
        EXPECT_EQ(json.exitStatus, 0) << json.err;
        EXPECT_THAT(json.out, HasSubstr(c.json));
        EXPECT_THAT(json.out, HasSubstr("{\"opcode\": 107, \"maxHz\": "));
    }
    useChip("m25p16");
    std::filesystem::remove(flash());  // the W25Q32JV's image is twice the size
    const ProgramResult m25p = run({emulate(), "id"});
    EXPECT_THAT(m25p.outLines(), Contains(::testing::EndsWith("; no quad read")));
}

}  // namespace
}  // namespace quorbel::clitest
