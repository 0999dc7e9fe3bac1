// Which format a file is by its content, and the line that describes an
// image to the user.
#include "imageformat.h"
#include "imagefixtures.h"

#include <gtest/gtest.h>

namespace quorbel::imagetest {
namespace {

using image::ImageFormat;

struct DetectCase {
    const char* name;
    Bytes head;
    ImageFormat format;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class FormatDetection : public ::testing::TestWithParam<DetectCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDetection,
    ::testing::Values(
        DetectCase{"BitFile", bitFile(kAllBitFields, bitstream(0x04001093)), ImageFormat::Bit},
        // A .bit cut inside its header is still a .bit, to be refused as one.
        DetectCase{"BitFileCutAfterItsFirstField", cut(bitFile(kAllBitFields, Bytes{1}), 11), ImageFormat::Bit},
        DetectCase{"IntelHex", toBytes(":020000040000FA\r\n:00000001FF\r\n"), ImageFormat::IntelHex},
        // A damaged first record is still text, to be refused with its line.
        DetectCase{"IntelHexWithADamagedFirstLine", toBytes(":02zz\n"), ImageFormat::IntelHex},
        // Text as editors save it.
        DetectCase{"IntelHexAfterAByteOrderMark", toBytes("\xEF\xBB\xBF:00000001FF\r\n"), ImageFormat::IntelHex},
        DetectCase{"IntelHexAfterBlankLinesAndSpaces", toBytes("\xEF\xBB\xBF\r\n\n \t :00000001FF\n"),
                   ImageFormat::IntelHex},
        DetectCase{"BlankSpaceOnly", toBytes(" \r\n\t"), ImageFormat::Raw},
        DetectCase{"HalfAByteOrderMark", toBytes("\xEF\xBB:00000001FF\n"), ImageFormat::Raw},
        DetectCase{"RawBitstream", bitstream(0x04001093), ImageFormat::Raw},
        DetectCase{"RawStartingWithAColon", Bytes{':', '0', 0x00, 0xFF, '\n'}, ImageFormat::Raw},
        DetectCase{"TooShortForABitPreamble", Bytes{0x00, 0x09, 0x0F, 0xF0}, ImageFormat::Raw},
        DetectCase{"Empty", Bytes{}, ImageFormat::Raw}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(FormatDetection, DecidedByContent) { EXPECT_EQ(image::detectImageFormat(GetParam().head), GetParam().format); }

struct ChoiceCase {
    const char* name;
    const char* fileName;
    Bytes content;
    image::FormatRequest request;
    ImageFormat format;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class FormatChoice : public ::testing::TestWithParam<ChoiceCase> {};

const Bytes kHex = toBytes(":00000001FF\r\n");
const Bytes kBit = bitFile(kAllBitFields, bitstream(0x04001093));
const Bytes kRaw = bitstream(0x04001093);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatChoice,
    ::testing::Values(
        ChoiceCase{"ContentDecides", "design.bin", kHex, image::FormatRequest::Detect, ImageFormat::IntelHex},
        ChoiceCase{"BitByContent", "design", kBit, image::FormatRequest::Detect, ImageFormat::Bit},
        // A name that says Intel HEX is held to it: the decoder refuses what is not.
        ChoiceCase{"RawNamedMcs", "design.mcs", kRaw, image::FormatRequest::Detect, ImageFormat::IntelHex},
        ChoiceCase{"BitNamedHexInCapitals", "/tmp/DESIGN.HEX", kBit, image::FormatRequest::Detect,
                   ImageFormat::IntelHex},
        ChoiceCase{"McsInTheFolderOnly", "/tmp/x.mcs/design.bin", kRaw, image::FormatRequest::Detect,
                   ImageFormat::Raw},
        // What the user says overrides both.
        ChoiceCase{"RawAsked", "design.mcs", kRaw, image::FormatRequest::Raw, ImageFormat::Raw},
        ChoiceCase{"RawAskedOfABitFile", "design.bit", kBit, image::FormatRequest::Raw, ImageFormat::Raw},
        ChoiceCase{"IntelHexAsked", "design.bin", kRaw, image::FormatRequest::IntelHex, ImageFormat::IntelHex}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

TEST_P(FormatChoice, AsAskedThenByNameThenByContent) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(image::chooseImageFormat(c.fileName, c.content, c.request), c.format);
}

struct DescribeCase {
    const char* name;
    image::ImageSummary summary;
    const char* line;
};

void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }

class ImageDescription : public ::testing::TestWithParam<DescribeCase> {};

image::ConfigurationStart synced(std::optional<std::uint32_t> idcode) { return {true, idcode}; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageDescription,
    ::testing::Values(
        DescribeCase{"BitFile",
                     {ImageFormat::Bit, 340604, "top.ncd;UserID=0xFFFFFFFF", synced(0x24001093)},
                     "Image: XC6SLX9 bitstream, design \"top.ncd;UserID=0xFFFFFFFF\", 340,604 bytes"},
        DescribeCase{"IntelHex",
                     {ImageFormat::IntelHex, 1492412, "", synced(0x04028093)},
                     "Image: XC6SLX45T bitstream, 1,492,412 bytes from Intel HEX"},
        DescribeCase{"RawBitstream",
                     {ImageFormat::Raw, 342816, "", synced(0x04001093)},
                     "Image: XC6SLX9 bitstream, 342,816 bytes of raw data"},
        DescribeCase{"NoIdcode", {ImageFormat::Raw, 999, "", synced(std::nullopt)},
                     "Image: Spartan-6 bitstream, 999 bytes of raw data"},
        DescribeCase{"OneByte", {ImageFormat::IntelHex, 1, "", {}},
                     "Image: 1 byte from Intel HEX; warning: this does not look like a Spartan-6 configuration image "
                     "(no sync word in its first 1 KiB)"},
        DescribeCase{"UnknownIdcode", {ImageFormat::Raw, 1000, "", synced(0x0400F093)},
                     "Image: Spartan-6 bitstream for an unknown part (IDCODE 0x0400F093), 1,000 bytes of raw data"},
        DescribeCase{"RawWithoutSync", {ImageFormat::Raw, 342816, "", {}},
                     "Image: 342,816 bytes of raw data; warning: this does not look like a Spartan-6 configuration "
                     "image (no sync word in its first 1 KiB)"},
        DescribeCase{"BitWithoutSyncAndControlCharacters", {ImageFormat::Bit, 12, "a\tb\x01\xC3\xA9", {}},
                     "Image: design \"a?b???\", 12 bytes; warning: this does not look like a Spartan-6 "
                     "configuration image (no sync word in its first 1 KiB)"}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

TEST_P(ImageDescription, OneLine) { EXPECT_EQ(image::describeImage(GetParam().summary), GetParam().line); }

}  // namespace
}  // namespace quorbel::imagetest
