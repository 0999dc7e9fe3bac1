// Loading image files into the engine's buffer: .bit, Intel HEX and raw
// data, and the line that tells the user what was loaded.
#include "enginetestsupport.h"
#include "imagefixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::enginetest {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;
using testsupport::writeBytes;

constexpr std::uint32_t kLimit = quorbelConfig::kFileBufferSize;

const std::string kNoSyncWarning =
    "; warning: this does not look like a Spartan-6 configuration image (no sync word in its first 1 KiB)";

class LoadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_rig = std::make_unique<EngineRig>(emu::BoardOptions{});
        ASSERT_TRUE(m_rig->ready());
        // An earlier image, to show what a failed load leaves alone.
        m_earlier = pattern(1000, 11);
        writeBytes(m_dir / "earlier.bin", m_earlier);
        ASSERT_EQ(engine().LoadFile(wxString::FromUTF8((m_dir / "earlier.bin").string())), 0);
        ASSERT_EQ(engine().fileSize, 1000u);
        engine().forget();
    }
    RecordingEngine& engine() { return m_rig->engine(); }
    [[nodiscard]] bool earlierImageKept() {
        return engine().fileSize == m_earlier.size() &&
               std::equal(m_earlier.begin(), m_earlier.end(), engine().fileBuffer);
    }

    TempDir m_dir;
    std::unique_ptr<EngineRig> m_rig;
    std::vector<std::uint8_t> m_earlier;
};

struct LoadFailureCase {
    const char* name;
    const char* file;  // in the scratch folder, which holds "folder"; null: an empty name
    int status;
    const char* line;
};

void PrintTo(const LoadFailureCase& param, std::ostream* os) { *os << param.name; }

class LoadFailures : public LoadFileTest, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(LoadFailures, ReportOnceAndKeepTheEarlierImage) {
    const LoadFailureCase& c = GetParam();
    fs::create_directory(m_dir / "folder");
    const fs::path path = c.file != nullptr ? m_dir / c.file : fs::path();
    engine().forget();
    EXPECT_EQ(engine().LoadFile(wxString::FromUTF8(path.string())), c.status);
    EXPECT_EQ(engine().logLines, std::vector<std::string>{c.line});
    EXPECT_TRUE(earlierImageKept());
}

INSTANTIATE_TEST_SUITE_P(Files, LoadFailures,
                         ::testing::Values(LoadFailureCase{"Missing", "missing.bin", quorbelConfig::kStatusFileNotFound,
                                                           "Unable to open the selected file..."},
                                           LoadFailureCase{"MissingFolder", "none/x.bin",
                                                           quorbelConfig::kStatusFileNotFound,
                                                           "Unable to open the selected file..."},
                                           LoadFailureCase{"EmptyName", nullptr, quorbelConfig::kStatusFileNotFound,
                                                           "Unable to open the selected file..."},
                                           LoadFailureCase{"Directory", "folder", quorbelConfig::kStatusFileIsFolder,
                                                           "Unable to read the selected file..."}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LoadFileTest, EmptyFileLeavesNoImage) {
    writeBytes(m_dir / "empty.bin", {});
    EXPECT_EQ(engine().LoadFile(wxString::FromUTF8((m_dir / "empty.bin").string())), 0);
    EXPECT_EQ(engine().fileSize, 0u);
    EXPECT_EQ(engine().logLines, std::vector<std::string>{"Failed to read the selected file..."});
}

// A named pipe with no writer reads as empty instead of blocking the open.
TEST_F(LoadFileTest, PipeWithoutWriterDoesNotHang) {
    const fs::path path = m_dir / "pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ::alarm(10);  // a hang ends the test program instead of the CI run
    EXPECT_EQ(engine().LoadFile(wxString::FromUTF8(path.string())), 0);
    ::alarm(0);
    EXPECT_EQ(engine().fileSize, 0u);
    EXPECT_EQ(engine().logLines, std::vector<std::string>{"Failed to read the selected file..."});
}

// Bytes past a shorter image keep what the longer one left; no pass reads them.
TEST_F(LoadFileTest, ShorterAfterLongerReplacesOnlyItsOwnLength) {
    const std::vector<std::uint8_t> shorter = pattern(10, 12);
    writeBytes(m_dir / "short.bin", shorter);
    EXPECT_EQ(engine().LoadFile(wxString::FromUTF8((m_dir / "short.bin").string())), 0);
    EXPECT_EQ(engine().fileSize, 10u);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), engine().fileBuffer));
    EXPECT_TRUE(std::equal(m_earlier.begin() + 10, m_earlier.end(), engine().fileBuffer + 10));
    EXPECT_EQ(engine().logLines, std::vector<std::string>{"Image: 10 bytes of raw data" + kNoSyncWarning});
}

TEST_F(LoadFileTest, WideNameReachesTheSameFile) {
    const std::vector<std::uint8_t> image = pattern(4097, 13);
    const fs::path path = m_dir / "wide name.bin";
    writeBytes(path, image);
    const std::wstring wide = wxString::FromUTF8(path.string()).ToStdWstring();
    EXPECT_EQ(engine().LoadFile(wide.c_str()), 0);
    EXPECT_EQ(engine().fileSize, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), engine().fileBuffer));

    engine().forget();
    EXPECT_EQ(engine().LoadFile(static_cast<const wchar_t*>(nullptr)), quorbelConfig::kStatusFileNotFound);
    EXPECT_EQ(engine().logLines, std::vector<std::string>{"Unable to open the selected file..."});
}

// A file longer than the buffer loads its first 128 MiB without a word about
// the rest. The file is sparse, so it costs no disk space.
TEST_F(LoadFileTest, LongerThanTheLimitLoadsTheLimit) {
    const fs::path path = m_dir / "huge.bin";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{kLimit} + 1), 0);
        const unsigned char markers[] = {0x11, 0x22, 0x33};
        ASSERT_EQ(::pwrite(fd, &markers[0], 1, 0), 1);
        ASSERT_EQ(::pwrite(fd, &markers[1], 1, off_t{kLimit} - 1), 1);
        ASSERT_EQ(::pwrite(fd, &markers[2], 1, off_t{kLimit}), 1);
        ASSERT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(engine().LoadFile(wxString::FromUTF8(path.string())), 0);
    EXPECT_EQ(engine().fileSize, kLimit);
    EXPECT_EQ(engine().fileBuffer[0], 0x11);
    EXPECT_EQ(engine().fileBuffer[kLimit - 1], 0x22);
    EXPECT_EQ(engine().fileBuffer[1000], 0x00) << "the earlier image's bytes must be overwritten";
    EXPECT_EQ(engine().logLines, std::vector<std::string>{"Image: 134,217,728 bytes of raw data" + kNoSyncWarning});
}

// Without a buffer (its reservation failed at start) a load must fail as a
// read failure instead of writing through a null pointer.
TEST_F(LoadFileTest, MissingBufferFailsAsAReadFailure) {
    writeBytes(m_dir / "image.bin", pattern(100, 14));
    unsigned char* const buffer = engine().fileBuffer;
    engine().fileBuffer = nullptr;
    const int status = engine().LoadFile(wxString::FromUTF8((m_dir / "image.bin").string()));
    engine().fileBuffer = buffer;
    EXPECT_EQ(status, quorbelConfig::kStatusNoMemory);
    EXPECT_EQ(engine().logLines, std::vector<std::string>{"Unable to read the selected file..."});
    EXPECT_TRUE(earlierImageKept());
}

// ---- formats ------------------------------------------------------------------

using imagetest::bitFile;
using imagetest::bitstream;
using imagetest::Bytes;
using imagetest::cut;
using imagetest::hexLines;
using imagetest::hexRecord;
using imagetest::kAllBitFields;
using imagetest::toBytes;

Bytes withBytes(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct FormatCase {
    const char* name;
    const char* fileName;
    Bytes file;
    Bytes image;
    std::string line;
    image::FormatRequest format = image::FormatRequest::Detect;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class LoadFormatTest : public LoadFileTest, public ::testing::WithParamInterface<FormatCase> {};

// An Intel HEX file with an extended linear address record, an extended
// segment address record and a gap: an XC6SLX25 bitstream at 0 and a 2-byte
// marker at 0x10002 (segment 0x1000, offset 2).
const Bytes kLx25 = bitstream(0x04004093);
std::string lx25Hex() {
    return imagetest::hexDataLines(kLx25) +
           hexLines({hexRecord(0x02, 0, {0x10, 0x00}), hexRecord(0x00, 0x0002, {0xC0, 0xDE}), hexRecord(0x01, 0, {})});
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LoadFormatTest,
    ::testing::Values(
        FormatCase{"BitFile", "top.bit", bitFile(kAllBitFields, bitstream(0x04001093)), bitstream(0x04001093),
                   "Image: XC6SLX9 bitstream, design \"top.ncd;UserID=0xFFFFFFFF\", 56 bytes"},
        FormatCase{"IntelHex", "top.mcs", toBytes(lx25Hex()),
                   withBytes(withBytes(kLx25, Bytes(0x10002 - kLx25.size(), 0xFF)), Bytes{0xC0, 0xDE}),
                   "Image: XC6SLX25 bitstream, 65,540 bytes from Intel HEX"},
        FormatCase{"RawBitstream", "top.bin", bitstream(0x04002093), bitstream(0x04002093),
                   "Image: XC6SLX16 bitstream, 56 bytes of raw data"},
        // What the user says overrides the name and the content.
        FormatCase{"RawNamedMcsTakenRaw", "named.mcs", Bytes(3000, 0x00), Bytes(3000, 0x00),
                   "Image: 3,000 bytes of raw data" + kNoSyncWarning, image::FormatRequest::Raw},
        FormatCase{"BitFileTakenRaw", "top.bit", bitFile({}, bitstream(0x04001093)), bitFile({}, bitstream(0x04001093)),
                   "Image: XC6SLX9 bitstream, 74 bytes of raw data", image::FormatRequest::Raw},
        FormatCase{"IntelHexAskedFor", "top.bin", toBytes(lx25Hex()),
                   withBytes(withBytes(kLx25, Bytes(0x10002 - kLx25.size(), 0xFF)), Bytes{0xC0, 0xDE}),
                   "Image: XC6SLX25 bitstream, 65,540 bytes from Intel HEX", image::FormatRequest::IntelHex}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(LoadFormatTest, LoadsTheImageAndDescribesIt) {
    const FormatCase& c = GetParam();
    writeBytes(m_dir / c.fileName, c.file);
    EXPECT_EQ(engine().LoadFile(wxString::FromUTF8((m_dir / c.fileName).string()), c.format), 0);
    ASSERT_EQ(engine().fileSize, c.image.size());
    EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), engine().fileBuffer));
    EXPECT_EQ(engine().logLines, std::vector<std::string>{c.line});
}

struct DamagedCase {
    const char* name;
    const char* fileName;
    Bytes file;
    std::string line;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class LoadDamagedTest : public LoadFileTest, public ::testing::WithParamInterface<DamagedCase> {};

INSTANTIATE_TEST_SUITE_P(
    Formats, LoadDamagedTest,
    ::testing::Values(
        DamagedCase{"TruncatedBit", "cut.bit", cut(bitFile(kAllBitFields, bitstream(0x04001093)), 50),
                    "Unable to load \"cut.bit\": .bit header cut short in field 'b'"},
        DamagedCase{"BitDataCutShort", "short.bit", cut(bitFile(kAllBitFields, bitstream(0x04001093)), 120),
                    "Unable to load \"short.bit\": .bit header announces 56 bytes of configuration data, the "
                    "file holds 32"},
        DamagedCase{"HexChecksum", "bad.mcs",
                    toBytes(hexLines({hexRecord(0x00, 0, {1, 2}), ":0100020003FB", hexRecord(0x01, 0, {})})),
                    "Unable to load \"bad.mcs\": line 2: bad checksum 0xFB (the record's bytes need 0xFA)"},
        DamagedCase{
            "HexPastSixteenMiB", "big.hex",
            toBytes(hexLines({hexRecord(0x04, 0, {0x01, 0x00}), hexRecord(0x00, 0, {1}), hexRecord(0x01, 0, {})})),
            "Unable to load \"big.hex\": line 2: data at 0x01000000 lies beyond the 16 MiB an image may "
            "span"},
        // The name says Intel HEX, the content is not: refused, never written as it is.
        DamagedCase{"RawNamedMcs", "named.mcs", Bytes(3000, 0x00),
                    "Unable to load \"named.mcs\": line 1: not an Intel HEX record (it does not start with ':')"}),
    [](const auto& test) { return std::string(test.param.name); });

// A damaged file is refused with its name and the reason, and the buffer it
// was read into holds no image any more.
TEST_P(LoadDamagedTest, RefusedAndNothingLoaded) {
    const DamagedCase& c = GetParam();
    writeBytes(m_dir / c.fileName, c.file);
    EXPECT_EQ(engine().LoadFile(wxString::FromUTF8((m_dir / c.fileName).string())), quorbelConfig::kStatusBadImage);
    EXPECT_EQ(engine().fileSize, 0u);
    EXPECT_EQ(engine().logLines, std::vector<std::string>{c.line});
}

}  // namespace
}  // namespace quorbel::enginetest
