// End-to-end tests of the installed quorbel-flash on emulated boards: what a
// user types, what the terminal shows, what the board's flash holds after.
#include "clifixture.h"
#include "flashchips.h"
#include "imagefixtures.h"
#include "testchips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorbel::clitest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t kSector = 0x10000;
const std::string kRunEnd(50, '-');
// The line loading one of the pattern designs prints first: raw data that no
// Spartan-6 would take, e.g. imageLine("1 byte").
std::string imageLine(const std::string& size) {
    return "Image: " + size +
           " of raw data; warning: this does not look like a Spartan-6 configuration image (no sync word in its first "
           "1 KiB)";
}

// The line that opens a run on the first emulated board, naming it.
const std::string kBoardLine = "Board \"Quorbel Spartan 6 FPGA Board  0\", serial QB000001A, USB port 1-1";

// A successful program run after the line that describes its image. The
// summary line's own form is tested in summary_test.cpp.
auto successfulRun(const std::string& image, const std::string& board = kBoardLine) {
    return ElementsAre(image, board, "Erasing flash sectors...", "Programming flash...", "Verifying flash...",
                       "Programming completed...", StartsWith("Programmed "), kRunEnd);
}

bool allErased(const Bytes& bytes, std::size_t from, std::size_t to) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == 0xFF; });
}

bool sameRange(const Bytes& a, const Bytes& b, std::size_t from, std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

std::size_t countLinesWith(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// ---- program ---------------------------------------------------------------

struct ProgramCase {
    const char* name;
    std::size_t imageSize;
    const char* sizeText;
    std::size_t erasedEnd;  // end of the last sector the run erases
};

void PrintTo(const ProgramCase& param, std::ostream* os) { *os << param.name; }

// Suites that depend on the chip run over several: the chip's key, then the case.
template <typename Case>
class CliOnChips : public Cli, public ::testing::WithParamInterface<std::tuple<const char*, Case>> {
protected:
    void SetUp() override { useChip(std::get<0>(this->GetParam())); }
    [[nodiscard]] const Case& param() const { return std::get<1>(this->GetParam()); }
};

using testchips::chipAndRow;

class CliProgram : public CliOnChips<ProgramCase> {};

TEST_P(CliProgram, WritesTheImageErasesOnlyTheSectorsItNeeds) {
    const auto& param = this->param();
    const Bytes before = prefill();
    const auto file = design(param.imageSize);

    const auto result = run({emulate(), "program", file.string()});

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.outLines(), successfulRun(imageLine(param.sizeText)));
    EXPECT_EQ(result.err, "");  // not a terminal: no progress bar
    const Bytes after = readBytes(flash());
    ASSERT_EQ(after.size(), chip().sizeBytes);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(param.imageSize),
                           readBytes(file).begin()));
    EXPECT_TRUE(allErased(after, param.imageSize, param.erasedEnd));
    EXPECT_TRUE(sameRange(after, before, param.erasedEnd, after.size())) << "bytes past the erased sectors changed";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CliProgram,
    ::testing::Combine(::testing::ValuesIn(testchips::kSuiteChips),
                       ::testing::Values(ProgramCase{"OneByte", 1, "1 byte", kSector},
                                         ProgramCase{"PartialLastPage", 100'000, "100,000 bytes", 2 * kSector},
                                         // the sector right after an image that fills whole sectors keeps its data
                                         ProgramCase{"WholeSectors", 2 * kSector, "131,072 bytes", 2 * kSector})),
    chipAndRow<ProgramCase>);

// --board takes the number the scan shows at the end of a board's entry:
// each FT2232H has two MPSSE channels, so six boards are listed as 0, 2, 4,
// 6, 8 and a.
struct BoardCase {
    const char* name;
    std::vector<std::string> option;
    unsigned writtenBoard;
};

void PrintTo(const BoardCase& param, std::ostream* os) { *os << param.name; }

class CliBoard : public Cli, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(CliBoard, ProgramWritesOnlyTheBoardListedWithThatNumber) {
    constexpr unsigned kBoards = 6;
    std::vector<Bytes> before;
    for (unsigned board = 0; board < kBoards; ++board) before.push_back(prefill(board));
    const auto file = design(70'000);
    std::vector<std::string> arguments{emulate("boards=" + std::to_string(kBoards))};
    arguments.insert(arguments.end(), GetParam().option.begin(), GetParam().option.end());
    arguments.insert(arguments.end(), {"program", file.string()});

    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const unsigned written = GetParam().writtenBoard;
    // The run names the board it writes, by its list entry, serial and port.
    const std::string boardLine = "Board \"Quorbel Spartan 6 FPGA Board  " + std::string(1, "02468a"[written]) +
                                  "\", serial QB00000" + std::to_string(written + 1) + "A, USB port 1-" +
                                  std::to_string(written + 1);
    EXPECT_THAT(result.outLines(), successfulRun(imageLine("70,000 bytes"), boardLine));
    const Bytes image = readBytes(file);
    for (unsigned board = 0; board < kBoards; ++board) {
        const Bytes after = readBytes(flash(board));
        if (board == GetParam().writtenBoard)
            EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
        else
            EXPECT_EQ(after, before[board]) << "board " << board;
    }
}

INSTANTIATE_TEST_SUITE_P(Numbers, CliBoard,
                         ::testing::Values(BoardCase{"Default", {}, 0}, BoardCase{"Two", {"--board", "2"}, 1},
                                           BoardCase{"Four", {"--board=4"}, 2},
                                           BoardCase{"HexadecimalA", {"--board", "a"}, 5},
                                           BoardCase{"UpperCaseA", {"--board", "A"}, 5},
                                           // as the scan prints them after the board's name
                                           BoardCase{"Serial", {"--board", "serial:QB000004A"}, 3},
                                           BoardCase{"UsbPort", {"--board=usb:1-6"}, 5}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Cli, ProgressBarGoesToATerminalOnlyAndIsClearedAfterward) {
    prefill();
    const auto file = design(150'000);
    const auto result = runProgram({installedTool().string(), emulate(), "program", file.string()}, m_dir.path(),
                                   ErrorStream::Terminal);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.outLines(), successfulRun(imageLine("150,000 bytes"))) << "the bar must stay out of the log";
    // one bar for each pass, erase, programming and verification, each
    // reaching its end
    std::size_t full = 0;
    for (auto at = result.err.find("] 100%"); at != std::string::npos; at = result.err.find("] 100%", at + 1)) ++full;
    EXPECT_EQ(full, 3u) << result.err;
    EXPECT_EQ(result.err.find('\n'), std::string::npos) << "redrawn in place, never scrolled";
    EXPECT_TRUE(result.err.ends_with("\r\x1b[K")) << "left on screen";
}

// What the trace file says the flash was asked to do: accepted commands with
// this opcode.
std::size_t tracedCommands(const std::filesystem::path& trace, const std::string& opcode) {
    std::ifstream in(trace);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(" opcode=" + opcode + " ") != std::string::npos && line.find("accepted=yes") != std::string::npos)
            ++count;
    return count;
}

// The same image twice: the second run finds both sectors holding it and
// leaves them alone, unless told not to skip; an erased flash is programmed
// without erasing.
TEST_F(Cli, ProgramSkipsWhatTheFlashHoldsUnlessToldNotTo) {
    const auto file = design(100'000);
    const auto trace = m_dir / "trace.txt";
    struct Step {
        const char* name;
        std::vector<std::string> options;
        const char* skipped;  // the line after "Erasing flash sectors...", or null
        std::size_t erases;
        std::size_t pagePrograms;
    };
    const Step steps[] = {
        {"onto the erased flash", {}, "Skipped erasing 2 of 2 sectors that were already erased...", 0, 391},
        {"the same image again", {}, "Skipped 2 of 2 sectors that already held the image...", 0, 0},
        {"again with --no-skip", {"--no-skip"}, nullptr, 2, 391},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<std::string> arguments{emulate("trace=" + trace.string()), "program", file.string()};
        arguments.insert(arguments.end() - 1, step.options.begin(), step.options.end());
        const auto result = run(arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        std::vector<::testing::Matcher<std::string>> out{::testing::Eq(imageLine("100,000 bytes")),
                                                         ::testing::Eq(kBoardLine),
                                                         ::testing::Eq("Erasing flash sectors..."),
                                                         ::testing::Eq("Programming flash..."),
                                                         ::testing::Eq("Verifying flash..."),
                                                         ::testing::Eq("Programming completed..."),
                                                         StartsWith("Programmed "),
                                                         ::testing::Eq(kRunEnd)};
        if (step.skipped != nullptr) out.insert(out.begin() + 3, ::testing::Eq(std::string(step.skipped)));
        EXPECT_THAT(result.outLines(), ::testing::ElementsAreArray(out));
        EXPECT_EQ(tracedCommands(trace, "0xD8"), step.erases);
        EXPECT_EQ(tracedCommands(trace, "0x02"), step.pagePrograms);
        const Bytes image = readBytes(file);
        const Bytes after = readBytes(flash());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
        EXPECT_TRUE(allErased(after, image.size(), kFlashSize));
    }
}

// A Spartan-6 MultiBoot layout, two commands: the golden design at 0 and
// the update at 1 MiB, each with the flash around it as it was; then the
// other commands at that offset.
TEST_F(Cli, OffsetPutsAnImageBesideAnotherAndFindsItThere) {
    constexpr std::size_t kAt = 0x100000;
    constexpr std::size_t kSize = 100'000;  // two sectors
    const Bytes before = prefill();
    const Bytes golden = readBytes(design(kSize, 7, "golden.bin"));
    const Bytes update = readBytes(design(kSize, 9, "update.bin"));
    Bytes expected = before;
    const auto place = [&](const Bytes& image, std::size_t at) {
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(at), 2 * kSector, std::uint8_t{0xFF});
        std::ranges::copy(image, expected.begin() + static_cast<std::ptrdiff_t>(at));
    };
    struct Step {
        const char* name;
        std::vector<std::string> arguments;
        int exitStatus;
        const char* line;  // a line of the log, or of the failure
        std::function<void()> changes;
    };
    const Step steps[] = {
        {"golden at 0", {"program", "golden.bin"}, 0, "Programmed 100,000 bytes in ", [&] { place(golden, 0); }},
        {"update at 1 MiB",
         {"program", "--offset", "0x100000", "update.bin"},
         0,
         "Programmed 100,000 bytes from 0x100000 in ",
         [&] { place(update, kAt); }},
        {"the update again",
         {"program", "--offset=1M", "update.bin"},
         0,
         "Skipped 2 of 2 sectors that already held the image...",
         nullptr},
        {"verify the update",
         {"verify", "--offset", "1024K", "update.bin"},
         0,
         "Verified 100,000 bytes from 0x100000 in ",
         nullptr},
        {"verify the golden design there",
         {"verify", "--offset", "0x100000", "golden.bin"},
         1,
         "First difference at address 0x100000",
         nullptr},
        // read and verify start anywhere
        {"verify from inside a sector",
         {"verify", "--offset", "0x100001", "tail.bin"},
         0,
         "Verified 99,999 bytes from ",
         nullptr},
        {"erase the update's first sector",
         {"erase", "--offset", "0x100000", "--length", "1"},
         0,
         "Erased 65,536 bytes from 0x100000 in ",
         [&] { std::fill_n(expected.begin() + kAt, kSector, std::uint8_t{0xFF}); }},
    };
    writeBytes(m_dir / "tail.bin", Bytes(update.begin() + 1, update.end()));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<std::string> arguments{emulate()};
        arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
        const auto result = run(arguments);
        EXPECT_EQ(result.exitStatus, step.exitStatus) << result.err;
        EXPECT_THAT(result.out + result.err, HasSubstr(step.line));
        if (step.changes) step.changes();
        const Bytes after = readBytes(flash());
        const auto differs = std::ranges::mismatch(after, expected);
        EXPECT_EQ(differs.in1, after.end()) << "first difference at 0x" << std::hex << (differs.in1 - after.begin());
    }

    const auto read = run({emulate(), "read", "--offset", "0x110000", "--length", "1000", "out.bin"});
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_THAT(read.outLines(), Contains(StartsWith("Read 1,000 bytes from 0x110000 in ")));
    EXPECT_EQ(readBytes(m_dir / "out.bin"), Bytes(update.begin() + kSector, update.begin() + kSector + 1000));
    // Without --length, to the flash's end.
    const auto rest = run({emulate(), "read", "--offset", "0x1F0000", "rest.bin"});
    EXPECT_EQ(rest.exitStatus, 0) << rest.err;
    EXPECT_EQ(readBytes(m_dir / "rest.bin"), Bytes(expected.begin() + 0x1F0000, expected.end()));
}

TEST_F(Cli, QuietProgramPrintsNothingAndStillPrograms) {
    const auto file = design(5000);
    const auto result = run({emulate(), "--quiet", "program", file.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const Bytes image = readBytes(file);
    const Bytes after = readBytes(flash());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
}

// ---- verify ----------------------------------------------------------------

struct VerifyCase {
    const char* name;
    bool corrupt;  // one flash byte differs from the image
    bool quiet;
    int exitStatus;
    ::testing::Matcher<std::vector<std::string>> out;
    std::string emulateExtra = "";
    const char* failure = "the flash does not hold";  // in the one error line
};

void PrintTo(const VerifyCase& param, std::ostream* os) { *os << param.name; }

class CliVerify : public CliOnChips<VerifyCase> {};

TEST_P(CliVerify, ExitStatusFollowsTheComparison) {
    const auto& param = this->param();
    const auto file = design(40'000);
    Bytes flashBytes = pattern(chip().sizeBytes, 3);
    const Bytes image = readBytes(file);
    std::copy(image.begin(), image.end(), flashBytes.begin());
    if (param.corrupt) flashBytes[39'999] ^= 0x01;
    writeBytes(flash(), flashBytes);

    std::vector<std::string> arguments{emulate(param.emulateExtra), "verify", file.string()};
    if (param.quiet) arguments.insert(arguments.begin(), "--quiet");
    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, param.exitStatus);
    EXPECT_THAT(result.outLines(), param.out);
    EXPECT_EQ(readBytes(flash()), flashBytes) << "verify changed the flash";
    if (param.exitStatus != 0) {
        ASSERT_EQ(result.errLines().size(), 1u) << result.err;
        EXPECT_THAT(result.errLines()[0], HasSubstr(param.failure));
    }
}

// The last byte, as the engine names it.
const auto kLastByteDiffers = StartsWith("First difference at address 0x009C3F: ");
const auto kMatchesTheDesign =
    ::testing::AllOf(StartsWith("The flash matches /"), ::testing::EndsWith("/design.bin..."));

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CliVerify,
    ::testing::Combine(
        ::testing::ValuesIn(testchips::kSuiteChips),
        ::testing::Values(
            // nothing was programmed: the flash matches the file
            VerifyCase{"Match", false, false, 0,
                       ElementsAre(imageLine("40,000 bytes"), kBoardLine, "Verifying flash...", kMatchesTheDesign,
                                   StartsWith("Verified 40,000 bytes in "), kRunEnd)},
            VerifyCase{
                "LastByteDiffers", true, false, 1,
                ElementsAre(imageLine("40,000 bytes"), kBoardLine, "Verifying flash...", kLastByteDiffers, kRunEnd)},
            VerifyCase{"QuietMatch", false, true, 0, ::testing::IsEmpty()},
            // quiet still shows what went wrong
            VerifyCase{
                "QuietMismatch", true, true, 1,
                ElementsAre(imageLine("40,000 bytes"), kBoardLine, "Verifying flash...", kLastByteDiffers, kRunEnd)},
            // a flash that cannot be read is not a flash that differs
            VerifyCase{"ReadBackFails", false, false, 1,
                       ElementsAre(imageLine("40,000 bytes"), kBoardLine, "Verifying flash...",
                                   "Unable to read from flash device...", kRunEnd),
                       "fail-after=8",
                       "unable to read the flash back (status 1011: the board stopped answering: unplugged?)"})),
    chipAndRow<VerifyCase>);

// ---- read, erase, id, scan -------------------------------------------------

struct ReadCase {
    const char* name;
    std::vector<std::string> options;
    std::size_t expectedLength;  // 0: the whole flash
    // The flash answers an id the table lacks, with its own capacity byte:
    // the tool reads as much as that byte says, after one line naming it.
    bool unknownId = false;
};

void PrintTo(const ReadCase& param, std::ostream* os) { *os << param.name; }

class CliRead : public CliOnChips<ReadCase> {};

TEST_P(CliRead, CopiesTheFlashIntoAFile) {
    const auto& param = this->param();
    const Bytes contents = prefill();
    writeBytes(m_dir / "out.bin", Bytes(10, 0x11));  // replaced, not appended to
    const std::size_t length = param.expectedLength != 0 ? param.expectedLength : chip().sizeBytes;
    char id[16];
    std::snprintf(id, sizeof id, "C8 40 %02X", chip().jedecId[2]);

    std::vector<std::string> arguments{emulate(param.unknownId ? "id=0xC840" + std::string(id + 6) : std::string()),
                                       "read", "out.bin"};
    arguments.insert(arguments.end(), param.options.begin(), param.options.end());
    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<::testing::Matcher<std::string>> lines{"Reading flash...", "Read completed...",
                                                       StartsWith("Read " + grouped(length) + " bytes in ")};
    if (param.unknownId) {
        lines.insert(lines.begin(), "Unknown flash " + std::string(id) + ", " + std::to_string(chip().sizeBytes >> 20) +
                                        " MiB by its capacity byte");
    }
    EXPECT_THAT(result.outLines(), ElementsAreArray(lines));
    const Bytes out = readBytes(m_dir / "out.bin");
    ASSERT_EQ(out.size(), length);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), contents.begin()));
    EXPECT_EQ(readBytes(flash()), contents);
    // nothing left behind beside the output
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()), {}), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CliRead,
    ::testing::Combine(::testing::ValuesIn(testchips::kSuiteChips),
                       ::testing::Values(ReadCase{"WholeFlashByIdentification", {}, 0},
                                         ReadCase{"Decimal", {"--length", "1000"}, 1000},
                                         ReadCase{"HexAcrossAChunk", {"--length=0x10001"}, 0x10001},
                                         ReadCase{"Kibibytes", {"--length", "3K"}, 3072},
                                         ReadCase{"MebibyteInLowerCase", {"--length", "1m"}, 0x100000},
                                         ReadCase{"WholeFlashByCapacityByte", {}, 0, true})),
    chipAndRow<ReadCase>);

struct EraseCase {
    const char* name;
    std::vector<std::string> options;
    const char* start;      // the first line
    std::size_t erasedEnd;  // 0: the whole flash
};

void PrintTo(const EraseCase& param, std::ostream* os) { *os << param.name; }

class CliErase : public CliOnChips<EraseCase> {};

TEST_P(CliErase, ErasesTheSectorsAskedForAndNoMore) {
    const auto& param = this->param();
    const Bytes before = prefill();
    const std::size_t erasedEnd = param.erasedEnd != 0 ? param.erasedEnd : chip().sizeBytes;
    std::vector<std::string> arguments{emulate(), "erase"};
    arguments.insert(arguments.end(), param.options.begin(), param.options.end());

    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.outLines(), ElementsAre(param.start, "Reading the erased flash back...", "Erase completed...",
                                               StartsWith("Erased " + grouped(erasedEnd) + " bytes in ")));
    const Bytes after = readBytes(flash());
    EXPECT_TRUE(allErased(after, 0, erasedEnd));
    EXPECT_TRUE(sameRange(after, before, erasedEnd, after.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Extents, CliErase,
    ::testing::Combine(
        ::testing::ValuesIn(testchips::kSuiteChips),
        ::testing::Values(EraseCase{"OneByte", {"--length", "1"}, "Erasing flash sectors...", kSector},
                          EraseCase{
                              "IntoTheSecondSector", {"--length", "70000"}, "Erasing flash sectors...", 2 * kSector},
                          EraseCase{"All", {"--all"}, "Erasing the whole flash...", 0})),
    chipAndRow<EraseCase>);

// What id prints for each chip of the table, as the datasheets give its
// JEDEC id, name and size.
struct IdCase {
    const char* key;
    const char* identification;
    const char* flash;
};

void PrintTo(const IdCase& param, std::ostream* os) { *os << param.key; }

const IdCase kIdCases[] = {
    {"m25p16", "Identification: 20 20 15", "Flash: M25P16, 2 MiB"},
    {"m25p32", "Identification: 20 20 16", "Flash: M25P32, 4 MiB"},
    {"m25p64", "Identification: 20 20 17", "Flash: M25P64, 8 MiB"},
    {"n25q032", "Identification: 20 BA 16", "Flash: N25Q032A, 4 MiB"},
    {"n25q064", "Identification: 20 BA 17", "Flash: N25Q064A, 8 MiB"},
    {"n25q128", "Identification: 20 BA 18", "Flash: N25Q128A, 16 MiB"},
    {"w25q16", "Identification: EF 40 15", "Flash: W25Q16JV, 2 MiB"},
    {"w25q32", "Identification: EF 40 16", "Flash: W25Q32JV, 4 MiB"},
    {"w25q64", "Identification: EF 40 17", "Flash: W25Q64JV, 8 MiB"},
    {"w25q128", "Identification: EF 40 18", "Flash: W25Q128JV, 16 MiB"},
    {"mx25l16", "Identification: C2 20 15", "Flash: MX25L1606E, 2 MiB"},
    {"mx25l32", "Identification: C2 20 16", "Flash: MX25L3233F, 4 MiB"},
    {"mx25l64", "Identification: C2 20 17", "Flash: MX25L6433F, 8 MiB"},
    {"mx25l128", "Identification: C2 20 18", "Flash: MX25L12835F, 16 MiB"},
    {"s25fl116", "Identification: 01 40 15", "Flash: S25FL116K, 2 MiB"},
    {"s25fl132", "Identification: 01 40 16", "Flash: S25FL132K, 4 MiB"},
    {"s25fl164", "Identification: 01 40 17", "Flash: S25FL164K, 8 MiB"},
    {"is25lp016", "Identification: 9D 60 15", "Flash: IS25LP016D, 2 MiB"},
    {"is25lp032", "Identification: 9D 60 16", "Flash: IS25LP032D, 4 MiB"},
    {"is25lp064", "Identification: 9D 60 17", "Flash: IS25LP064A, 8 MiB"},
    {"is25lp128", "Identification: 9D 60 18", "Flash: IS25LP128F, 16 MiB"},
};

class CliId : public Cli, public ::testing::WithParamInterface<IdCase> {};

TEST_P(CliId, NamesTheChip) {
    const auto result = run({"--emulate=flash=" + std::string(GetParam().key), "id"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Then the reads it offers, from the table (boot_test.cpp has their words).
    EXPECT_THAT(result.outLines(),
                ElementsAre(GetParam().identification, GetParam().flash, StartsWith("Reads: READ 0x03 to ")));
}

INSTANTIATE_TEST_SUITE_P(Chips, CliId, ::testing::ValuesIn(kIdCases),
                         [](const auto& test) { return std::string(test.param.key); });

TEST(CliIdCases, CoverEveryChipInTheTable) {
    std::set<std::string_view> keys;
    for (const IdCase& row : kIdCases) keys.insert(row.key);
    for (const flash::FlashChip& chip : flash::flashChips()) EXPECT_TRUE(keys.contains(chip.key)) << chip.key;
    EXPECT_EQ(keys.size(), flash::flashChips().size());
}

struct UnknownIdCase {
    const char* name;
    std::string options;
    std::vector<std::string> commandLine;  // after --emulate=OPTIONS
    int exitStatus;
    std::vector<std::string> out;
    std::string err;  // part of standard error; empty: nothing there
};

void PrintTo(const UnknownIdCase& param, std::ostream* os) { *os << param.name; }

class CliUnknownId : public Cli, public ::testing::WithParamInterface<UnknownIdCase> {};

// A part the table lacks is named once, by its id and the size its capacity
// byte gives when that is plausible.
TEST_P(CliUnknownId, NamesTheIdOnce) {
    const auto& param = GetParam();
    std::vector<std::string> argv{"--emulate=" + param.options};
    argv.insert(argv.end(), param.commandLine.begin(), param.commandLine.end());
    const auto result = run(argv);
    EXPECT_EQ(result.exitStatus, param.exitStatus) << result.err;
    EXPECT_EQ(result.outLines(), param.out);
    if (param.err.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_THAT(result.err, HasSubstr(param.err));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ids, CliUnknownId,
    ::testing::Values(
        UnknownIdCase{"PlausibleCapacity", "flash=w25q16,id=0xC84015", {"id"}, 0,
                      {"Unknown flash C8 40 15, 2 MiB by its capacity byte", "Identification: C8 40 15"}, ""},
        UnknownIdCase{"NoCapacity", "id=0xBF2541", {"id"}, 0,
                      {"Unknown flash BF 25 41, size unknown", "Identification: BF 25 41"}, ""},
        UnknownIdCase{"ReadNeedsALengthWithoutACapacity", "id=0xBF2541", {"read", "dump.bin"}, 1,
                      {"Unknown flash BF 25 41, size unknown"},
                      "cannot tell the flash size from its identification BF 25 41; give --length"},
        // one line for the failure, not the engine's and the command's
        UnknownIdCase{"NothingAnswers", "id=0", {"id"}, 1, {}, "no flash answers (identification 00 00 00)"}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

struct ScanCase {
    const char* name;
    std::string options;
    int exitStatus;
    std::vector<std::string> out;
};

void PrintTo(const ScanCase& param, std::ostream* os) { *os << param.name; }

class CliScan : public Cli, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(CliScan, ListsTheBoardsAsTheWindowDoes) {
    const auto& param = GetParam();
    const auto result = run({"--emulate=" + param.options, "scan"});
    EXPECT_EQ(result.exitStatus, param.exitStatus) << result.err;
    EXPECT_EQ(result.outLines(), param.out);
    if (param.exitStatus != 0) {
        EXPECT_THAT(result.err, HasSubstr("no board found"));
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, CliScan,
                         ::testing::Values(
                             // each FT2232H has two MPSSE channels: board 1's channel A is channel 2
                             // each line ends in what tells alike boards apart: serial and USB port
                             ScanCase{"TwoBoards",
                                      "boards=2",
                                      0,
                                      {"Quorbel Spartan 6 FPGA Board  0  serial QB000001A, USB port 1-1",
                                       "Quorbel Spartan 6 FPGA Board  2  serial QB000002A, USB port 1-2"}},
                             ScanCase{"ForeignDevicesAreSkipped",
                                      "boards=1,extra=2",
                                      0,
                                      {"Quorbel Spartan 6 FPGA Board  0  serial QB000001A, USB port 1-1"}},
                             ScanCase{"NoBoard", "boards=0,extra=1", 1, {}}),
                         [](const auto& test) { return std::string(test.param.name); });

// wxWidgets' parser knows no optional values: a bare --emulate must not
// swallow the command after it.
TEST_F(Cli, BareEmulateGivesTheDefaultBoard) {
    const auto result = run({"--emulate", "scan"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.outLines(),
              std::vector<std::string>{"Quorbel Spartan 6 FPGA Board  0  serial QB000001A, USB port 1-1"});
}

TEST_F(Cli, HelpAndVersion) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: quorbel-flash"));
    for (const char* command : {"scan", "program FILE", "verify FILE", "read FILE", "erase", "id", "--emulate"})
        EXPECT_THAT(help.out, HasSubstr(command));

    const auto version = run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.outLines(), std::vector<std::string>{"quorbel-flash " QUORBEL_VERSION});
}

// ---- bad input: one line, never a flash touched ----------------------------

struct BadInputCase {
    const char* name;
    std::vector<std::string> arguments;  // "{emulate}", "{dir}" are replaced
    int exitStatus;
    const char* message;  // part of the one error line
};

void PrintTo(const BadInputCase& param, std::ostream* os) { *os << param.name; }

class CliBadInput : public Cli, public ::testing::WithParamInterface<BadInputCase> {
protected:
    void SetUp() override {
        design(3000, 5, "design.bin");
        writeBytes(m_dir / "empty.bin", {});
        std::filesystem::create_directory(m_dir / "folder");
        design(kFlashSize + 1, 6, "huge.bin");
        ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
        // larger than any image file: sparse, so it costs no disk space
        std::ofstream(m_dir / "enormous.bin").close();
        std::filesystem::resize_file(m_dir / "enormous.bin", 200 * 1024 * 1024);
        writeBytes(m_dir / "short-image.bin", Bytes(1000, 0x00));
        writeBytes(m_dir / "damaged.mcs", imagetest::toBytes(":0100000042BD\r\n"));  // no end record
    }
};

TEST_P(CliBadInput, OneClearLineAndTheFlashUntouched) {
    const auto& param = GetParam();
    const Bytes before = prefill();
    std::vector<std::string> arguments;
    for (std::string argument : param.arguments) {
        if (argument == "{emulate}") argument = emulate();
        if (const auto at = argument.find("{dir}"); at != std::string::npos)
            argument.replace(at, 5, m_dir.path().string());
        arguments.push_back(argument);
    }

    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, param.exitStatus);
    const auto errLines = result.errLines();
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    // Said once: the log does not say it too.
    EXPECT_THAT(result.out, Not(HasSubstr(param.message)));
    EXPECT_THAT(errLines[0], HasSubstr(param.message));
    EXPECT_THAT(errLines[0], ::testing::StartsWith("quorbel-flash: "));
    EXPECT_EQ(readBytes(flash()), before);
    EXPECT_EQ(readBytes(m_dir / "short-image.bin").size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Usage, CliBadInput,
    ::testing::Values(
        BadInputCase{"NoCommand", {"{emulate}"}, 2, "no command"},
        BadInputCase{"UnknownCommand", {"{emulate}", "flash"}, 2, "unknown command 'flash'"},
        BadInputCase{"ProgramWithoutFile", {"{emulate}", "program"}, 2, "needs a FILE"},
        BadInputCase{"TwoFiles", {"{emulate}", "program", "design.bin", "design.bin"}, 2, "unexpected argument"},
        BadInputCase{"ScanWithFile", {"{emulate}", "scan", "design.bin"}, 2, "unexpected argument"},
        BadInputCase{"EraseWithoutExtent", {"{emulate}", "erase"}, 2, "--length N or --all"},
        BadInputCase{
            "EraseWithBothExtents", {"{emulate}", "erase", "--all", "--length", "10"}, 2, "--length N or --all"},
        BadInputCase{"ZeroLength", {"{emulate}", "erase", "--length", "0"}, 2, "--length"},
        BadInputCase{"MalformedLength", {"{emulate}", "erase", "--length", "12Q"}, 2, "12Q"},
        BadInputCase{"LengthTooLarge", {"{emulate}", "read", "out.bin", "--length", "4097M"}, 2, "--length"},
        BadInputCase{"LengthForProgram", {"{emulate}", "program", "design.bin", "--length", "10"}, 2, "--length"},
        BadInputCase{
            "JsonForProgram", {"{emulate}", "--json", "program", "design.bin"}, 2, "--json applies to scan and id"},
        BadInputCase{
            "NoSkipForVerify", {"{emulate}", "verify", "--no-skip", "design.bin"}, 2, "--no-skip applies to program"},
        BadInputCase{"NegativeBoard", {"{emulate}", "--board", "-1", "program", "design.bin"}, 2, "--board"},
        BadInputCase{"WordBoard", {"{emulate}", "--board=one", "program", "design.bin"}, 2, "'one'"},
        BadInputCase{"UnknownOption", {"{emulate}", "--force", "program", "design.bin"}, 2, "force"},
        BadInputCase{"MalformedEmulate", {"--emulate=boards=two", "program", "design.bin"}, 2, "boards=two"},
        BadInputCase{"UnknownEmulateKey", {"--emulate=colour=red", "scan"}, 2, "colour"},
        BadInputCase{"InfoWithoutFile", {"info"}, 2, "info needs a FILE"},
        BadInputCase{"FormatForErase",
                     {"{emulate}", "erase", "--all", "--format", "mcs"},
                     2,
                     "--format applies to program, verify, read and info only"},
        BadInputCase{"UnknownFormat", {"{emulate}", "read", "out.bin", "--format=srec"}, 2, "'srec'"},
        BadInputCase{"UnknownFormatForProgram", {"{emulate}", "program", "design.bin", "--format=bit"}, 2, "'bit'"},
        // The last of a repeated option is not quietly the one that counts.
        BadInputCase{"LengthTwice",
                     {"{emulate}", "read", "out.bin", "--length", "1k", "--length=2k"},
                     2,
                     "--length given more than once"},
        BadInputCase{"FormatTwice",
                     {"{emulate}", "read", "out.bin", "--format", "bin", "--format", "bin"},
                     2,
                     "--format given more than once"},
        BadInputCase{"BoardTwice",
                     {"{emulate}", "--board", "0", "--board", "2", "erase", "--all"},
                     2,
                     "--board given more than once"},
        BadInputCase{"EmulateTwice", {"{emulate}", "--emulate", "scan"}, 2, "--emulate given more than once"},
        // Erasing clears whole sectors: the nearest boundaries are named.
        BadInputCase{"ProgramOffsetInsideASector",
                     {"{emulate}", "program", "--offset", "0x1234", "design.bin"},
                     2,
                     "--offset 0x1234 is not on a 64 KiB sector boundary; the nearest are 0x000000 and 0x010000"},
        BadInputCase{"EraseOffsetInsideASector",
                     {"{emulate}", "erase", "--offset", "96K", "--length", "1"},
                     2,
                     "--offset 0x18000 is not on a 64 KiB sector boundary; the nearest are 0x010000 and 0x020000"},
        BadInputCase{"OffsetForId",
                     {"{emulate}", "id", "--offset", "0"},
                     2,
                     "--offset applies to program, verify, read and erase only"},
        BadInputCase{"OffsetWithEraseAll",
                     {"{emulate}", "erase", "--all", "--offset", "64K"},
                     2,
                     "--offset needs --length with erase"},
        BadInputCase{"MalformedOffset", {"{emulate}", "read", "out.bin", "--offset", "1G"}, 2, "'1G'"},
        BadInputCase{"OffsetPastThreeAddressBytes",
                     {"{emulate}", "read", "out.bin", "--offset", "16M"},
                     2,
                     "--offset is below 16M"},
        BadInputCase{"OffsetTwice",
                     {"{emulate}", "read", "out.bin", "--offset", "0", "--offset", "0"},
                     2,
                     "--offset given more than once"}),
    [](const auto& test) { return std::string(test.param.name); });

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, CliBadInput,
    ::testing::Values(
        BadInputCase{"MissingImage", {"{emulate}", "program", "missing.bin"}, 1, "No such file"},
        BadInputCase{"ImageIsAFolder", {"{emulate}", "program", "folder"}, 1, "directory"},
        BadInputCase{"EmptyImage", {"{emulate}", "program", "empty.bin"}, 1, "empty"},
        BadInputCase{"MissingImageForVerify", {"{emulate}", "verify", "{dir}/missing.bin"}, 1, "No such file"},
        BadInputCase{"ImageLargerThanTheFlash", {"{emulate}", "program", "huge.bin"}, 1,
                     "2,097,153 bytes do not fit the flash (2 MiB)"},
        // reads past the flash's end would wrap and compare its first bytes
        BadInputCase{"VerifyImageLargerThanTheFlash", {"{emulate}", "verify", "huge.bin"}, 1,
                     "2,097,153 bytes do not fit the flash (2 MiB)"},
        // the fit check counts from the offset
        BadInputCase{"ImagePastTheFlashsEndAtAnOffset", {"{emulate}", "program", "--offset", "0x1F0000", "huge.bin"}, 1,
                     "2,097,153 bytes from 0x1F0000 do not fit the flash (2 MiB)"},
        BadInputCase{"VerifyPastTheFlashsEnd", {"{emulate}", "verify", "--offset", "0x1FF800", "design.bin"}, 1,
                     "3,000 bytes from 0x1FF800 do not fit the flash (2 MiB)"},
        BadInputCase{"ReadFromPastTheFlashsEnd", {"{emulate}", "read", "--offset", "2M", "out.bin"}, 1,
                     "--offset 0x200000 is past the end of the flash (2 MiB)"},
        // it must not wait for a writer
        BadInputCase{"EmulatedImageIsANamedPipe", {"--emulate=image={dir}/pipe", "id"}, 1,
                     "/pipe\" is not a regular file"},
        BadInputCase{"FileLargerThanAnyImage", {"{emulate}", "program", "enormous.bin"}, 1,
                     "enormous.bin: 209,715,200 bytes, more than the 128 MiB an image file can hold"},
        BadInputCase{"InfoOfAFileLargerThanAnyImage", {"info", "enormous.bin"}, 1,
                     "enormous.bin: 209,715,200 bytes, more than the 128 MiB an image file can hold"},
        BadInputCase{"DamagedImage", {"{emulate}", "program", "damaged.mcs"}, 1,
                     "cannot load damaged.mcs: line 1: the file ends without an end-of-file record"},
        BadInputCase{"ReadIntoMissingFolder", {"{emulate}", "read", "nowhere/out.bin"}, 1, "No such file"},
        BadInputCase{"ReadOntoAFolder", {"{emulate}", "read", "folder"}, 1, "directory"},
        BadInputCase{"EmulatedImageOfWrongSize", {"--emulate=image=short-image.bin", "id"}, 1, "--emulate"},
        // opened, but no line of the trace reaches it
        BadInputCase{"TraceFileFull", {"--emulate=trace=/dev/full", "id"}, 1,
                     "--emulate: cannot write the trace file \"/dev/full\": No space left on device"}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    Boards, CliBadInput,
    ::testing::Values(BadInputCase{"BoardNumberNotListed",
                                   {"--emulate=boards=3", "--board", "1", "erase", "--all"},
                                   2,
                                   "--board 1: no board is listed with that number; the scan lists 0, 2, 4"},
                      // what the scan found of the kind given, so the user sees the typo
                      BadInputCase{"SerialNotFound",
                                   {"--emulate=boards=2", "--board", "serial:QB000003A", "id"},
                                   2,
                                   "--board serial:QB000003A: no board has that serial; the scan found QB000001A, "
                                   "QB000002A"},
                      BadInputCase{"PortNotFound",
                                   {"--emulate=boards=2", "--board", "usb:2-1", "verify", "design.bin"},
                                   2,
                                   "--board usb:2-1: no board is on that USB port; the scan found 1-1, 1-2"},
                      BadInputCase{"EmptySerial", {"{emulate}", "--board", "serial:", "id"}, 2, "--board needs"},
                      BadInputCase{
                          "NoBoardAtAll", {"--emulate=boards=0", "program", "design.bin"}, 1, "no board found"},
                      BadInputCase{"UnreadableBus", {"--emulate=nobus", "scan"}, 1, "cannot read the USB bus"},
                      BadInputCase{"NoFlashAnswers", {"--emulate=flash=none", "id"}, 1, "no flash answers"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Cli, UnreadableImageIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const Bytes before = prefill();
    const auto file = design(3000);
    std::filesystem::permissions(file, std::filesystem::perms::none);
    const auto result = run({emulate(), "program", file.string()});
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Permission denied"));
    EXPECT_EQ(readBytes(flash()), before);
}

// ---- image files -------------------------------------------------------------

// An XC6SLX9 bitstream's start and a little more than a sector after it.
const Bytes kBitstream = [] {
    Bytes bytes = imagetest::bitstream(0x04001093);
    const Bytes frames = pattern(70'000, 9);
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    return bytes;
}();

struct ImageFormatCase {
    const char* name;
    const char* fileName;
    Bytes content;
    const char* description;
};

void PrintTo(const ImageFormatCase& param, std::ostream* os) { *os << param.name; }

class CliImageFormat : public Cli, public ::testing::WithParamInterface<ImageFormatCase> {};

// `info` needs no board and says what `program` then says and writes: the
// configuration data, never a header or text.
TEST_P(CliImageFormat, InfoDescribesItAndProgramWritesTheImage) {
    const auto& param = GetParam();
    writeBytes(m_dir / param.fileName, param.content);

    const auto info = run({"info", param.fileName});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    // Each is a Spartan-6 design: then what it asks of its flash at power-up.
    EXPECT_THAT(info.outLines(), ElementsAre(param.description, StartsWith("Boot: the design reads its flash ")));
    EXPECT_EQ(info.err, "");

    const Bytes before = prefill();
    const auto result = run({emulate(), "program", param.fileName});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.outLines(), successfulRun(param.description));
    const Bytes written = readBytes(flash());
    EXPECT_TRUE(std::equal(kBitstream.begin(), kBitstream.end(), written.begin()));
    EXPECT_TRUE(allErased(written, kBitstream.size(), 2 * kSector));
    EXPECT_TRUE(sameRange(written, before, 2 * kSector, kFlashSize));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CliImageFormat,
    ::testing::Values(ImageFormatCase{"Bit", "top.bit", imagetest::bitFile(imagetest::kAllBitFields, kBitstream),
                                      "Image: XC6SLX9 bitstream, design \"top.ncd;UserID=0xFFFFFFFF\", 70,056 bytes"},
                      ImageFormatCase{"Mcs", "top.mcs", imagetest::toBytes(imagetest::hexFile(kBitstream)),
                                      "Image: XC6SLX9 bitstream, 70,056 bytes from Intel HEX"},
                      // the name does not decide: a .bit that holds raw data is raw data
                      ImageFormatCase{"RawNamedBit", "top.bit", kBitstream,
                                      "Image: XC6SLX9 bitstream, 70,056 bytes of raw data"},
                      // text as an editor may save it
                      ImageFormatCase{"McsWithAByteOrderMark", "top.mcs",
                                      imagetest::toBytes("\xEF\xBB\xBF" + imagetest::hexFile(kBitstream)),
                                      "Image: XC6SLX9 bitstream, 70,056 bytes from Intel HEX"},
                      ImageFormatCase{"HexAfterBlankLinesAndSpaces", "top.hex",
                                      imagetest::toBytes("\r\n\r\n  " + imagetest::hexFile(kBitstream)),
                                      "Image: XC6SLX9 bitstream, 70,056 bytes from Intel HEX"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Cli, InfoOfADamagedFileSaysWhy) {
    writeBytes(m_dir / "top.bit", imagetest::cut(imagetest::bitFile(imagetest::kAllBitFields, kBitstream), 50));
    const auto result = run({"info", "top.bit"});
    EXPECT_EQ(result.exitStatus, 1);
    // One line, with the reason.
    EXPECT_EQ(result.outLines(), std::vector<std::string>{});
    EXPECT_EQ(result.errLines(),
              std::vector<std::string>{"quorbel-flash: cannot load top.bit: .bit header cut short in field 'b'"});
}

// A file named as Intel HEX must be Intel HEX, unless --format bin says to
// take it as it is; --format mcs holds any file to Intel HEX.
struct NamedFormatCase {
    const char* name;
    const char* fileName;
    Bytes content;
    std::vector<std::string> options;
    const char* line;  // what info and program say of the file: its description, or why it is refused
    bool programs;     // else refused, on standard error alone: the flash untouched
};

void PrintTo(const NamedFormatCase& param, std::ostream* os) { *os << param.name; }

class CliNamedFormat : public Cli, public ::testing::WithParamInterface<NamedFormatCase> {};

TEST_P(CliNamedFormat, RefusedUnlessTheContentOrTheFormatAsked) {
    const auto& param = GetParam();
    writeBytes(m_dir / param.fileName, param.content);
    std::vector<std::string> info{"info"};
    info.insert(info.end(), param.options.begin(), param.options.end());
    info.push_back(param.fileName);
    const auto described = run(info);
    EXPECT_EQ(described.exitStatus, param.programs ? 0 : 1) << described.err;
    // A Spartan-6 design's line is followed by what it asks of its flash;
    // a refused file is one line on standard error.
    if (param.programs) {
        ASSERT_FALSE(described.outLines().empty()) << described.err;
        EXPECT_EQ(described.outLines().front(), param.line);
    } else {
        EXPECT_EQ(described.errLines(), std::vector<std::string>{param.line});
    }

    const Bytes before = prefill();
    std::vector<std::string> program{emulate(), "program"};
    program.insert(program.end(), param.options.begin(), param.options.end());
    program.push_back(param.fileName);
    const auto result = run(program);
    EXPECT_EQ(result.exitStatus, param.programs ? 0 : 1) << result.err;
    if (param.programs) {
        ASSERT_FALSE(result.outLines().empty()) << result.err;
        EXPECT_EQ(result.outLines().front(), param.line);
    } else {
        EXPECT_EQ(result.errLines(), std::vector<std::string>{param.line});
    }
    const Bytes written = readBytes(flash());
    if (param.programs)
        EXPECT_TRUE(std::equal(param.content.begin(), param.content.end(), written.begin()));
    else
        EXPECT_EQ(written, before);
}

const Bytes kHexText = imagetest::toBytes(imagetest::hexFile(pattern(100, 3)));

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Formats, CliNamedFormat,
    ::testing::Values(
        NamedFormatCase{"RawNamedMcs", "top.mcs", kBitstream, {},
                        "quorbel-flash: cannot load top.mcs: line 1: not an Intel HEX record (it does not start with ':')",
                        false},
        NamedFormatCase{"BitNamedHex", "TOP.HEX", imagetest::bitFile(imagetest::kAllBitFields, kBitstream), {},
                        "quorbel-flash: cannot load TOP.HEX: line 1: not an Intel HEX record (it does not start with ':')",
                        false},
        // text whose first record comes after other lines
        NamedFormatCase{"NotesBeforeTheRecords", "top.mcs", imagetest::toBytes("PROM file\r\n" + imagetest::hexFile(kBitstream)),
                        {}, "quorbel-flash: cannot load top.mcs: line 1: not an Intel HEX record (it does not start with ':')",
                        false},
        NamedFormatCase{"RawNamedMcsTakenRaw", "top.mcs", kBitstream, {"--format", "bin"},
                        "Image: XC6SLX9 bitstream, 70,056 bytes of raw data", true},
        // taken as it is, text and all, and still warned about
        NamedFormatCase{"IntelHexTakenRaw", "top.hex", kHexText, {"--format=bin"},
                        "Image: 321 bytes of raw data; warning: this does not look like a Spartan-6 configuration "
                        "image (no sync word in its first 1 KiB)", true},
        NamedFormatCase{"RawHeldToIntelHex", "top.bin", kBitstream, {"--format", "mcs"},
                        "quorbel-flash: cannot load top.bin: line 1: not an Intel HEX record (it does not start with ':')",
                        false}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

struct ReadFormatCase {
    const char* name;
    const char* output;
    std::vector<std::string> options;
    bool intelHex;
};

void PrintTo(const ReadFormatCase& param, std::ostream* os) { *os << param.name; }

class CliReadFormat : public Cli, public ::testing::WithParamInterface<ReadFormatCase> {};

TEST_P(CliReadFormat, ByOptionOrByTheOutputName) {
    const auto& param = GetParam();
    const Bytes contents = prefill();
    std::vector<std::string> arguments{emulate(), "read", param.output, "--length", "1000"};
    arguments.insert(arguments.end(), param.options.begin(), param.options.end());
    const auto result = run(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    const Bytes out = readBytes(m_dir / param.output);
    if (!param.intelHex) {
        EXPECT_EQ(out, Bytes(contents.begin(), contents.begin() + 1000));
        return;
    }
    const std::string text(out.begin(), out.end());
    EXPECT_TRUE(text.starts_with(":020000040000FA\r\n:10000000")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("\r\n:00000001FF\r\n"));
    const auto info = run({"info", param.output});
    EXPECT_EQ(info.outLines(),
              std::vector<std::string>{"Image: 1,000 bytes from Intel HEX; warning: this does not look like a "
                                       "Spartan-6 configuration image (no sync word in its first 1 KiB)"});
}

INSTANTIATE_TEST_SUITE_P(Formats, CliReadFormat,
                         ::testing::Values(ReadFormatCase{"McsName", "dump.mcs", {}, true},
                                           ReadFormatCase{"HexNameInCapitals", "DUMP.HEX", {}, true},
                                           ReadFormatCase{"OtherName", "dump.img", {}, false},
                                           ReadFormatCase{"BinOverTheName", "dump.mcs", {"--format", "bin"}, false},
                                           ReadFormatCase{"McsOverTheName", "dump.bin", {"--format=mcs"}, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Two sectors read as Intel HEX program back into exactly what they were
// read from: the whole flash is unchanged.
TEST_F(Cli, IntelHexReadThenProgramLeavesTheFlashUnchanged) {
    const Bytes before = prefill();
    const auto read = run({emulate(), "read", "--format", "mcs", "--length", "128K", "dump.txt"});
    ASSERT_EQ(read.exitStatus, 0) << read.err;

    const auto program = run({emulate(), "program", "dump.txt"});
    EXPECT_EQ(program.exitStatus, 0) << program.err;
    // The decoded image matches the flash byte for byte, so both sectors are
    // found holding it already.
    EXPECT_THAT(program.outLines(),
                ElementsAre("Image: 131,072 bytes from Intel HEX; warning: this does not look like a Spartan-6 "
                            "configuration image (no sync word in its first 1 KiB)",
                            kBoardLine, "Erasing flash sectors...",
                            "Skipped 2 of 2 sectors that already held the image...", "Programming flash...",
                            "Verifying flash...", "Programming completed...", StartsWith("Programmed "), kRunEnd));
    EXPECT_EQ(readBytes(flash()), before);
}

// What must fit the flash is the image, not the text that describes it.
TEST_F(Cli, IntelHexTextLargerThanTheFlashPrograms) {
    const Bytes image = pattern(150'000, 12);
    writeBytes(m_dir / "long.hex", imagetest::toBytes(imagetest::hexFile(image, 1)));
    ASSERT_GT(readBytes(m_dir / "long.hex").size(), kFlashSize);
    const auto result = run({emulate(), "program", "long.hex"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const Bytes written = readBytes(flash());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
}

// ---- faults and access -----------------------------------------------------

class CliFailAfter : public Cli, public ::testing::WithParamInterface<unsigned> {};

// Wherever the board goes away (opening, erasing, programming, reading
// back), the run fails and never claims success.
TEST_P(CliFailAfter, FailsAndNeverReportsCompletion) {
    prefill();
    const auto file = design(20'000);
    const auto result = run({emulate("fail-after=" + std::to_string(GetParam())), "program", file.string()});

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.out, Not(HasSubstr("Programming completed...")));
    EXPECT_THAT(result.out, Not(HasSubstr("Programmed ")));
    ASSERT_FALSE(result.outLines().empty());
    EXPECT_EQ(result.outLines().back(), kRunEnd);
    EXPECT_EQ(result.errLines().size(), 1u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Transfers, CliFailAfter, ::testing::Values(1u, 4u, 12u, 40u, 150u, 400u));

TEST_F(Cli, StuckBitFailsTheRun) {
    prefill();
    const auto file = design(20'000);
    const auto result = run({emulate("stuck=12345"), "program", file.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.outLines(), ElementsAre(imageLine("20,000 bytes"), kBoardLine, "Erasing flash sectors...",
                                               "Programming flash...", "Verifying flash...", "Programming failed...",
                                               StartsWith("First difference at address 0x003039: "), kRunEnd));
    EXPECT_THAT(result.err, HasSubstr("does not hold the image"));
}

struct AccessCase {
    const char* name;
    const char* option;
    std::vector<std::string> command;
    const char* hint;  // in exactly one output line
    int exitStatus;
};

void PrintTo(const AccessCase& param, std::ostream* os) { *os << param.name; }

class CliAccess : public Cli, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(CliAccess, SaysWhyTheBoardCannotBeOpenedOnce) {
    const auto& param = GetParam();
    const Bytes before = prefill();
    design(3000);
    std::vector<std::string> arguments{emulate(param.option)};
    arguments.insert(arguments.end(), param.command.begin(), param.command.end());

    const auto result = run(arguments);

    EXPECT_EQ(result.exitStatus, param.exitStatus);
    EXPECT_EQ(countLinesWith(result.outLines(), param.hint), 1u) << result.out;
    EXPECT_EQ(readBytes(flash()), before);
}

INSTANTIATE_TEST_SUITE_P(Problems, CliAccess,
                         ::testing::Values(
                             // the scan itself worked: it lists the board, and says it will be refused
                             AccessCase{"DeniedScan", "denied", {"scan"}, "udev rule", 0},
                             AccessCase{"DeniedProgram", "denied", {"program", "design.bin"}, "udev rule", 1},
                             AccessCase{"DeniedId", "denied", {"id"}, "udev rule", 1},
                             AccessCase{"BusyProgram", "busy", {"program", "design.bin"}, "busy", 1},
                             AccessCase{"BusyErase", "busy", {"erase", "--all"}, "busy", 1}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::clitest
