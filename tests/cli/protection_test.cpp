// Block protection on the command line: a write-protected flash is refused
// before anything is erased, --unprotect clears the protection (or says why
// it cannot), and erase reads back what it erased.
#include "clifixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::size_t kSector = 0x10000;
constexpr std::size_t kDesignSize = 20'000;  // one sector

// What the flash holds after the run.
enum class After {
    Untouched,   // as prefilled
    Erased,      // the first `extent` bytes erased, the rest as prefilled
    Programmed,  // the design, then erased to the sector's end
};

struct ProtectionCase {
    const char* name;
    const char* chip;
    std::string options;               // --emulate items besides the chip and image
    std::vector<std::string> command;  // "design.bin" is the 20,000-byte design
    int exitStatus;
    const char* logLine;  // a line the log holds, or null
    const char* failure;  // the failure line after "quorbel-flash: ", or null
    After after;
    std::size_t extent;  // After::Erased
};

void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << c.name; }

class CliProtection : public Cli, public ::testing::WithParamInterface<ProtectionCase> {};

TEST_P(CliProtection, RefusesOrClearsAndSaysWhich) {
    const ProtectionCase& c = GetParam();
    useChip(c.chip);
    const Bytes before = prefill();
    const Bytes image = readBytes(design(kDesignSize));
    std::vector<std::string> arguments{emulate(c.options)};
    arguments.insert(arguments.end(), c.command.begin(), c.command.end());

    const ProgramResult result = run(arguments);

    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    if (c.logLine != nullptr) {
        EXPECT_THAT(result.outLines(), Contains(c.logLine)) << result.out;
    }
    if (c.failure != nullptr) {
        // "{first}": the prefilled flash's first byte.
        std::string failure = c.failure;
        if (const auto at = failure.find("{first}"); at != std::string::npos) {
            char first[3];
            std::snprintf(first, sizeof first, "%02X", before[0]);
            failure.replace(at, 7, first);
        }
        ASSERT_FALSE(result.errLines().empty());
        EXPECT_EQ(result.errLines().back(), "quorbel-flash: " + failure);
    } else {
        EXPECT_EQ(result.err, "");
    }
    Bytes expected = before;
    if (c.after == After::Erased) std::fill_n(expected.begin(), c.extent, 0xFF);
    if (c.after == After::Programmed) {
        std::fill_n(expected.begin(), kSector, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
    }
    EXPECT_TRUE(readBytes(flash()) == expected);
}

const char* const kRefused =
    "the flash is write-protected; nothing was erased (--unprotect clears its block protection)";
const std::vector<std::string> kProgram{"program", "design.bin"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    StatusBits, CliProtection,
    ::testing::Values(
        // The M25P16's top sector protected: what lies below erases.
        ProtectionCase{"TopSectorBelowTheErase", "m25p16", "protect=0x04", {"erase", "--length", "64K"}, 0,
                       "Erase completed...", nullptr, After::Erased, kSector},
        ProtectionCase{"TopSectorInTheWholeFlash", "m25p16", "protect=0x04", {"erase", "--all"}, 1,
                       "The flash is write-protected (status register 0x04 protects 0x1F0000 to 0x1FFFFF): "
                       "nothing was erased...",
                       kRefused, After::Untouched, 0},
        // The W25Q16JV's SEC bit: 4 KiB at the bottom, under the image.
        ProtectionCase{"BottomFourKiBUnderTheImage", "w25q16", "protect=0x64", kProgram, 1,
                       "The flash is write-protected (status register 0x64 protects 0x000000 to 0x000FFF): "
                       "nothing was erased...",
                       kRefused, After::Untouched, 0},
        ProtectionCase{"TopFourKiBFarFromTheImage", "w25q16", "protect=0x44", kProgram, 0, "Programming completed...",
                       nullptr, After::Programmed, 0},
        // The N25Q's BP3 alone protects all of a 4 MiB part.
        ProtectionCase{"Bp3OfAnN25q", "n25q032", "protect=0x40", {"erase", "--length", "1"}, 1, nullptr, kRefused,
                       After::Untouched, 0},
        // A part the table lacks: BP2..BP0 where most parts keep them.
        ProtectionCase{"UnknownPart", "m25p16", "id=0x1F8501,protect=0x10", kProgram, 1,
                       "The flash is write-protected (status register 0x10 protects 0x000000 to 0xFFFFFF): "
                       "nothing was erased...",
                       kRefused, After::Untouched, 0},
        // --unprotect clears the BP bits, keeps the others, and the run goes on.
        ProtectionCase{"UnprotectKeepsSrwd", "m25p16", "protect=0x9C", {"erase", "--all", "--unprotect"}, 0,
                       "Cleared the flash's block protection: its status register reads 0x80, was 0x9C...", nullptr,
                       After::Erased, 2 * 1024 * 1024},
        ProtectionCase{"UnprotectThenProgram", "mx25l32", "protect=0x7C", {"program", "--unprotect", "design.bin"}, 0,
                       "Cleared the flash's block protection: its status register reads 0x40, was 0x7C...", nullptr,
                       After::Programmed, 0},
        // SRWD with the write-protect pin held low locks the status register.
        ProtectionCase{"UnprotectLockedBySrwd", "m25p16", "protect=0x9C,wp-low", {"erase", "--all", "--unprotect"}, 1,
                       "The flash keeps its write protection: its status register holds 0x9C after writing 0x80 "
                       "(SRWD set: the write-protect pin W# locks it)...",
                       "the flash's block protection cannot be cleared; nothing was erased", After::Untouched, 0},
        // ...unless the quad-enable bit has made the pin a data line.
        ProtectionCase{"UnprotectWithQuadEnable", "is25lp032", "protect=0xFC,wp-low",
                       {"erase", "--length", "1", "--unprotect"}, 0,
                       "Cleared the flash's block protection: its status register reads 0xC0, was 0xFC...", nullptr,
                       After::Erased, kSector},
        // Protection the tool cannot see (an unknown part's BP3): the
        // erases are ignored, and the read-back says so.
        ProtectionCase{"EraseThatDidNotTake", "mx25l16", "id=0x1F8501,protect=0x20", {"erase", "--length", "100K"}, 1,
                       "Reading the erased flash back...", "the erase did not take: 0x000000 reads 0x{first}, not 0xFF",
                       After::Untouched, 0}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

}  // namespace
}  // namespace quorbel::clitest
