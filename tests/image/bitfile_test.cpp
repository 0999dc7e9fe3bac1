// The header of .bit files: its fields, and every way it can be damaged.
#include "bitfile.h"
#include "imagefixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorbel::imagetest {
namespace {

using ::testing::HasSubstr;

TEST(BitFile, EveryFieldAndTheDataAfterTheHeader) {
    const Bytes data = bitstream(0x04001093);
    const Bytes file = bitFile(kAllBitFields, data);
    const image::BitFileParse parse = image::parseBitFile(file);
    ASSERT_TRUE(parse.header) << parse.error;
    EXPECT_EQ(parse.header->design, "top.ncd;UserID=0xFFFFFFFF");
    EXPECT_EQ(parse.header->part, "6slx9tqg144");
    EXPECT_EQ(parse.header->date, "2024/05/17");
    EXPECT_EQ(parse.header->time, "12:34:56");
    EXPECT_EQ(parse.header->dataLength, data.size());
    EXPECT_EQ(parse.header->dataOffset, file.size() - data.size());
    EXPECT_TRUE(
        std::equal(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(parse.header->dataOffset)));
    EXPECT_TRUE(image::hasBitFilePreamble(file));
}

// Only the data field is required; text fields may be missing.
TEST(BitFile, DataFieldAlone) {
    const image::BitFileParse parse = image::parseBitFile(bitFile({}, Bytes{1, 2, 3}));
    ASSERT_TRUE(parse.header) << parse.error;
    EXPECT_EQ(parse.header->design, "");
    EXPECT_EQ(parse.header->dataLength, 3u);
}

// Cut anywhere inside the header, the file is refused as cut short.
TEST(BitFile, TruncatedAnywhereInTheHeader) {
    const Bytes data = bitstream(0x04001093);
    const Bytes file = bitFile(kAllBitFields, data);
    const std::size_t headerLength = file.size() - data.size();
    for (std::size_t length = 0; length < headerLength; ++length) {
        const image::BitFileParse parse = image::parseBitFile(std::span(file).first(length));
        EXPECT_FALSE(parse.header) << "cut at " << length;
        EXPECT_THAT(parse.error, HasSubstr("cut short")) << "cut at " << length;
    }
}

struct DamageCase {
    const char* name;
    Bytes file;
    const char* error;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class BitFileDamage : public ::testing::TestWithParam<DamageCase> {};

Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

const Bytes kData = bitstream(0x04001093);

INSTANTIATE_TEST_SUITE_P(
    Cases, BitFileDamage,
    ::testing::Values(
        DamageCase{"DataCutShort", bitFile(kAllBitFields, kData, static_cast<std::uint32_t>(kData.size() + 1)),
                   ".bit header announces 57 bytes of configuration data, the file holds 56"},
        DamageCase{"BytesAfterTheData", bitFile(kAllBitFields, kData, static_cast<std::uint32_t>(kData.size() - 1)),
                   ".bit header announces 55 bytes of configuration data, the file holds 56"},
        DamageCase{"MillionsAnnounced", bitFile(kAllBitFields, kData, 340604),
                   ".bit header announces 340,604 bytes of configuration data, the file holds 56"},
        DamageCase{"NoData", bitFile(kAllBitFields, {}), ".bit file holds no configuration data"},
        DamageCase{"UnknownField", bitFile({{'a', "x.ncd"}, {'z', "?"}}, kData),
                   ".bit header has an unknown field 122 at byte 22"},
        DamageCase{"FieldTwice", bitFile({{'b', "6slx9"}, {'b', "6slx16"}}, kData), ".bit header has field 'b' twice"},
        // The preamble's second length (bytes 11 and 12) must be 1.
        DamageCase{"DamagedPreamble", withByte(bitFile(kAllBitFields, kData), 12, 2),
                   ".bit header does not start as a .bit file does"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(BitFileDamage, IsRefusedWithItsReason) {
    const image::BitFileParse parse = image::parseBitFile(GetParam().file);
    EXPECT_FALSE(parse.header);
    EXPECT_EQ(parse.error, GetParam().error);
}

}  // namespace
}  // namespace quorbel::imagetest
