// The sync word, the IDCODE write after it, and the part it names.
#include "spartan6.h"
#include "imagefixtures.h"
#include "imageformat.h"

#include <gtest/gtest.h>

namespace quorbel::imagetest {
namespace {

using image::ConfigurationStart;
using image::inspectConfiguration;

struct PartCase {
    std::uint32_t idcode;  // as BitGen writes it into the bitstream
    const char* part;
};

class Spartan6PartTest : public ::testing::TestWithParam<PartCase> {};

// Every Spartan-6 part, from the IDCODE values of the configuration user
// guide; the first digit is the silicon revision, which must not matter.
INSTANTIATE_TEST_SUITE_P(EveryPart, Spartan6PartTest,
                         ::testing::Values(PartCase{0x04000093, "XC6SLX4"}, PartCase{0x24001093, "XC6SLX9"},
                                           PartCase{0x04002093, "XC6SLX16"}, PartCase{0x14004093, "XC6SLX25"},
                                           PartCase{0x04024093, "XC6SLX25T"}, PartCase{0x44008093, "XC6SLX45"},
                                           PartCase{0x04028093, "XC6SLX45T"}, PartCase{0x0400E093, "XC6SLX75"},
                                           PartCase{0x0402E093, "XC6SLX75T"}, PartCase{0x04011093, "XC6SLX100"},
                                           PartCase{0x04031093, "XC6SLX100T"}, PartCase{0x0401D093, "XC6SLX150"},
                                           PartCase{0xF403D093, "XC6SLX150T"}),
                         [](const auto& test) { return std::string(test.param.part); });

TEST_P(Spartan6PartTest, IdcodeWriteNamesThePart) {
    const ConfigurationStart start = inspectConfiguration(bitstream(GetParam().idcode));
    EXPECT_TRUE(start.syncFound);
    ASSERT_EQ(start.idcode, GetParam().idcode);
    const image::Spartan6Part* part = image::findSpartan6Part(*start.idcode);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->name, GetParam().part);
}

TEST(Spartan6PartTable, EveryIdcodeNamesOnePart) {
    for (const image::Spartan6Part& part : image::spartan6Parts()) {
        EXPECT_EQ(part.idcode & 0xF0000000u, 0u) << part.name;
        EXPECT_EQ(image::findSpartan6Part(part.idcode), &part) << part.name;
    }
    EXPECT_EQ(image::spartan6Parts().size(), 13u);
    // A Spartan-3A's IDCODE (another family) names no part.
    EXPECT_EQ(image::findSpartan6Part(0x02218093), nullptr);
}

struct StartCase {
    const char* name;
    Bytes image;
    bool syncFound;
    std::optional<std::uint32_t> idcode;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationStartTest : public ::testing::TestWithParam<StartCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationStartTest,
    ::testing::Values(StartCase{"SyncRightAfterPadding", bitstream(0x04001093), true, 0x04001093},
                      // The sync word ends exactly at the end of the first KiB.
                      StartCase{"SyncEndingAtOneKiB", bitstream(0x04001093, 1020), true, 0x04001093},
                      StartCase{"SyncPastOneKiB", bitstream(0x04001093, 1021), false, std::nullopt},
                      StartCase{"NoIdcodeBeforeFrameData", bitstream(std::nullopt), true, std::nullopt},
                      StartCase{"UnknownIdcode", bitstream(0x0400F093), true, 0x0400F093},
                      // The image ends inside the IDCODE write (16 bytes padding, 18 of
                      // packets, the header and one of its two words).
                      StartCase{"ImageEndsInsideTheIdcodeWrite", cut(bitstream(0x04001093), 38), true, std::nullopt},
                      StartCase{"ErasedFlash", Bytes(4096, 0xFF), false, std::nullopt},
                      StartCase{"Empty", Bytes{}, false, std::nullopt},
                      // A read of IDCODE (opcode 01) is not the write that names the part.
                      StartCase{"IdcodeReadIsNoWrite",
                                Bytes{0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x29, 0xC2, 0x04, 0x00, 0x10, 0x93}, true,
                                std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(ConfigurationStartTest, FindsSyncAndIdcode) {
    const ConfigurationStart start = inspectConfiguration(GetParam().image);
    EXPECT_EQ(start.syncFound, GetParam().syncFound);
    EXPECT_EQ(start.idcode, GetParam().idcode);
}

}  // namespace
}  // namespace quorbel::imagetest
