// Intel HEX text decoded into an image, its refusals with their line
// numbers, and the writer whose files read back as the image.
#include "intelhex.h"
#include "imagefixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorbel::imagetest {
namespace {

constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kEnd = 0x01;
constexpr std::uint8_t kSegment = 0x02;
constexpr std::uint8_t kStartSegment = 0x03;
constexpr std::uint8_t kLinear = 0x04;
constexpr std::uint8_t kStartLinear = 0x05;

// What the decoder leaves in a buffer that held `kUntouched` everywhere.
constexpr std::uint8_t kUntouched = 0x5A;

struct Decoded {
    image::IntelHexDecode result;
    Bytes buffer;
};

// Room for every image below; only the limit tests need the whole 16 MiB.
constexpr std::size_t kBuffer = 0x40000;

Decoded decode(const std::string& text, std::size_t bufferSize = kBuffer) {
    Decoded decoded{{}, Bytes(bufferSize, kUntouched)};
    decoded.result = image::decodeIntelHex(text, decoded.buffer);
    return decoded;
}

struct ImageCase {
    const char* name;
    std::string text;
    Bytes image;  // expected bytes 0 .. size
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class IntelHexImage : public ::testing::TestWithParam<ImageCase> {};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntelHexImage,
    ::testing::Values(
        // Records as a PROM file generator writes them (checksums by hand).
        ImageCase{"WrittenByHand", ":020000040000FA\n:04000000FFFFAA99BB\n:00000001FF\n",
                  Bytes{0xFF, 0xFF, 0xAA, 0x99}},
        ImageCase{"GapFilledWithErased",
                  hexLines({hexRecord(kData, 0x0000, {1, 2}), hexRecord(kData, 0x0005, {3}), hexRecord(kEnd, 0, {})}),
                  Bytes{1, 2, 0xFF, 0xFF, 0xFF, 3}},
        ImageCase{
            "RecordsOutOfOrder",
            hexLines({hexRecord(kData, 0x0004, {5, 6}), hexRecord(kData, 0x0000, {1, 2}), hexRecord(kEnd, 0, {})}),
            Bytes{1, 2, 0xFF, 0xFF, 5, 6}},
        ImageCase{"StartsPastZero", hexLines({hexRecord(kData, 0x0003, {7}), hexRecord(kEnd, 0, {})}),
                  Bytes{0xFF, 0xFF, 0xFF, 7}},
        ImageCase{"ExtendedLinearAddress",
                  hexLines({hexRecord(kData, 0xFFFF, {1}), hexRecord(kLinear, 0, {0x00, 0x01}),
                            hexRecord(kData, 0x0000, {2}), hexRecord(kEnd, 0, {})}),
                  concat({Bytes(0xFFFF, 0xFF), Bytes{1, 2}})},
        // A linear address record's data may run on across 64 KiB.
        ImageCase{"LinearRecordCrossing64KiB", hexLines({hexRecord(kData, 0xFFFE, {1, 2, 3}), hexRecord(kEnd, 0, {})}),
                  concat({Bytes(0xFFFE, 0xFF), Bytes{1, 2, 3}})},
        // Segment 0x1000 starts at 0x10000; offsets wrap inside the segment,
        // so a record's byte past offset 0xFFFF lands at its start.
        ImageCase{
            "ExtendedSegmentAddressWraps",
            hexLines({hexRecord(kSegment, 0, {0x10, 0x00}), hexRecord(kData, 0xFFFF, {8, 9}), hexRecord(kEnd, 0, {})}),
            concat({Bytes(0x10000, 0xFF), Bytes{9}, Bytes(0xFFFE, 0xFF), Bytes{8}})},
        ImageCase{"StartAddressesIgnored",
                  hexLines({hexRecord(kStartSegment, 0, {0, 0, 1, 0}), hexRecord(kData, 0, {4}),
                            hexRecord(kStartLinear, 0, {0, 0, 0, 0}), hexRecord(kEnd, 0, {})}),
                  Bytes{4}},
        ImageCase{"LowerCaseLfAndBlankLines", "\n:0100000042bd\n\n:00000001ff\n\n", Bytes{0x42}},
        // As editors save text: a byte-order mark, blank lines, indented records.
        ImageCase{"ByteOrderMark", "\xEF\xBB\xBF:0100000042BD\r\n:00000001FF\r\n", Bytes{0x42}},
        ImageCase{"SpacesAndBlankLinesFirst", "\xEF\xBB\xBF\r\n \t\r\n  :0100000042BD\r\n\t:00000001FF \r\n",
                  Bytes{0x42}},
        ImageCase{"NoLineEndAfterTheEnd", ":0100000042BD\r\n:00000001FF", Bytes{0x42}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(IntelHexImage, DecodesFromAddressZeroToTheHighestByte) {
    const Decoded decoded = decode(GetParam().text);
    ASSERT_EQ(decoded.result.error, "");
    ASSERT_EQ(decoded.result.size, GetParam().image.size());
    EXPECT_TRUE(std::equal(GetParam().image.begin(), GetParam().image.end(), decoded.buffer.begin()));
    EXPECT_TRUE(std::all_of(decoded.buffer.begin() + static_cast<std::ptrdiff_t>(decoded.result.size),
                            decoded.buffer.end(), [](std::uint8_t b) { return b == kUntouched; }))
        << "bytes past the image must be left alone";
}

struct RefusalCase {
    const char* name;
    std::string text;
    const char* error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class IntelHexRefusal : public ::testing::TestWithParam<RefusalCase> {};

const std::string kLine1 = hexRecord(kLinear, 0, {0, 0});
const std::string kLine2 = hexRecord(kData, 0, {1, 2, 3, 4});
const std::string kEndLine = hexRecord(kEnd, 0, {});

INSTANTIATE_TEST_SUITE_P(
    Cases, IntelHexRefusal,
    ::testing::Values(
        RefusalCase{"BadChecksum", hexLines({kLine1, kLine2, ":0400100001020304E3", kEndLine}),
                    "line 3: bad checksum 0xE3 (the record's bytes need 0xE2)"},
        RefusalCase{"NoColon", hexLines({kLine1, "0400100001020304E2", kEndLine}),
                    "line 2: not an Intel HEX record (it does not start with ':')"},
        RefusalCase{"OddDigits", hexLines({kLine1, kLine2, ":0400100001020304E", kEndLine}),
                    "line 3: malformed record (an odd number of hex digits)"},
        RefusalCase{"NotHex", hexLines({kLine1, ":04001000010G0304E2", kEndLine}),
                    "line 2: malformed record (a character that is not a hex digit)"},
        RefusalCase{"LengthFieldTooLong", hexLines({":0500000001020304F1", kEndLine}),
                    "line 1: malformed record (its length field says 5 data bytes, it holds 4)"},
        RefusalCase{"TooShort", hexLines({":00000001", kEndLine}), "line 1: malformed record (too short)"},
        RefusalCase{
            "Overlap",
            hexLines({kLine1, kLine2, hexRecord(kData, 0x0010, {9}), hexRecord(kData, 0x0003, {7, 8}), kEndLine}),
            "line 4: data at 0x00000003 overlaps data written before"},
        RefusalCase{"UnknownType", hexLines({kLine2, hexRecord(0x06, 0, {1}), kEndLine}),
                    "line 2: unknown record type 0x06"},
        RefusalCase{"AddressRecordOfWrongLength", hexLines({hexRecord(kLinear, 0, {1}), kLine2, kEndLine}),
                    "line 1: malformed record (type 0x04 needs 2 data bytes)"},
        RefusalCase{"NoEndRecord", hexLines({kLine1, kLine2}), "line 2: the file ends without an end-of-file record"},
        RefusalCase{"CutInsideALine", kLine1 + "\r\n" + kLine2.substr(0, 13),
                    "line 2: malformed record (its length field says 4 data bytes, it holds 1)"},
        RefusalCase{"RecordAfterTheEnd", hexLines({kLine2, kEndLine, hexRecord(kData, 0x0100, {1})}),
                    "line 3: a record after the end-of-file record"},
        RefusalCase{"NoData", hexLines({kLine1, kEndLine}), "line 2: no data before the end-of-file record"},
        RefusalCase{"Empty", "", "line 1: the file ends without an end-of-file record"},
        // A mark is passed over only where a file starts.
        RefusalCase{"ByteOrderMarkInside", hexLines({kLine2, "\xEF\xBB\xBF" + kEndLine}),
                    "line 2: not an Intel HEX record (it does not start with ':')"},
        // Binary data behind a name that says Intel HEX.
        RefusalCase{"Binary", std::string("\x00\x09\x0F\xF0\x0F\xF0\n:", 8),
                    "line 1: not an Intel HEX record (it does not start with ':')"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(IntelHexRefusal, NamesTheLine) {
    const Decoded decoded = decode(GetParam().text);
    EXPECT_EQ(decoded.result.error, GetParam().error);
    EXPECT_EQ(decoded.result.size, 0u);
}

TEST(IntelHexLimit, NothingPastSixteenMiB) {
    const Decoded last =
        decode(hexLines({hexRecord(kLinear, 0, {0x00, 0xFF}), hexRecord(kData, 0xFFFF, {1}), kEndLine}),
               image::kIntelHexLimit);
    EXPECT_EQ(last.result.size, image::kIntelHexLimit);
    const Decoded past =
        decode(hexLines({hexRecord(kLinear, 0, {0x00, 0xFF}), hexRecord(kData, 0xFFFE, {1, 2, 3}), kEndLine}),
               image::kIntelHexLimit);
    EXPECT_EQ(past.result.error, "line 2: data at 0x01000000 lies beyond the 16 MiB an image may span");
    const Decoded far =
        decode(hexLines({kLine2, hexRecord(kLinear, 0, {0x80, 0x00}), hexRecord(kData, 0, {1}), kEndLine}),
               image::kIntelHexLimit);
    EXPECT_EQ(far.result.error, "line 3: data at 0x80000000 lies beyond the 16 MiB an image may span");
}

// A buffer smaller than 16 MiB is the limit itself.
TEST(IntelHexLimit, SmallerBufferIsTheLimit) {
    const Decoded fits = decode(hexLines({hexRecord(kData, 0x00FF, {1}), kEndLine}), 0x100);
    EXPECT_EQ(fits.result.size, 0x100u);
    const Decoded past = decode(hexLines({hexRecord(kData, 0x0100, {1}), kEndLine}), 0x100);
    EXPECT_EQ(past.result.error, "line 1: data at 0x00000100 lies beyond the 256 bytes an image may span");
}

TEST(IntelHexWriter, LinesAsPromGeneratorsWriteThem) {
    std::string text;
    image::appendIntelHexData(text, 0, Bytes{0xFF, 0xFF, 0xAA, 0x99});
    image::appendIntelHexEnd(text);
    EXPECT_EQ(text, ":020000040000FA\r\n:04000000FFFFAA99BB\r\n:00000001FF\r\n");
}

// Pieces of an image written one after another, as the read command writes
// a flash in chunks, read back as the whole image; records never cross a
// 64 KiB boundary and each 64 KiB gets its address record.
class IntelHexPieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IntelHexPieces, ReadBackAsTheWholeImage) {
    const std::size_t piece = GetParam();
    Bytes image(3 * 0x10000 + 1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::string text;
    for (std::size_t at = 0; at < image.size(); at += piece) {
        const std::size_t length = std::min(piece, image.size() - at);
        image::appendIntelHexData(text, static_cast<std::uint32_t>(at), std::span(image).subspan(at, length));
    }
    image::appendIntelHexEnd(text);
    const Decoded decoded = decode(text);
    ASSERT_EQ(decoded.result.error, "");
    ASSERT_EQ(decoded.result.size, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), decoded.buffer.begin()));
    EXPECT_NE(text.find(":020000040003F7\r\n"), std::string::npos) << "address record for 0x30000";
    EXPECT_EQ(text.find(":10FFF8"), std::string::npos) << "a record crosses 64 KiB";
}

INSTANTIATE_TEST_SUITE_P(Sizes, IntelHexPieces,
                         ::testing::Values(std::size_t{0x10000}, std::size_t{1000}, std::size_t{7}),
                         [](const auto& test) { return "Piece" + std::to_string(test.param); });

}  // namespace
}  // namespace quorbel::imagetest
