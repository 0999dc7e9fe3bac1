// Erase, program and verify over the emulated flashes: what ends up in the
// flash, which commands reached it, and what the front end was told.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace quorbel::enginetest {
namespace {

constexpr std::uint32_t kSector = 0x10000;
constexpr std::uint32_t kPage = 0x100;
constexpr std::uint32_t kTwoMebibytes = 0x200000;  // the smallest chip of the suites

struct ExpectedCommand {
    std::uint8_t opcode;
    std::optional<std::uint32_t> address;
    std::size_t dataLength;
};

std::string describe(const std::vector<emu::TraceRecord>& records, std::size_t at) {
    if (at >= records.size()) {
        return "(none)";
    }
    const emu::TraceRecord& r = records[at];
    return "opcode " + std::to_string(r.opcode) + " address " +
           (r.address ? std::to_string(*r.address) : std::string("-")) + " length " + std::to_string(r.dataLength) +
           (r.accepted ? "" : " (refused)");
}

// Compares the trace (status polls left out) with what is expected, naming
// the first difference instead of dumping thousands of records.
void expectCommands(const std::vector<emu::TraceRecord>& actual, const std::vector<ExpectedCommand>& expected) {
    const std::size_t common = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i) {
        const emu::TraceRecord& got = actual[i];
        const ExpectedCommand& want = expected[i];
        if (got.opcode != want.opcode || got.address != want.address || got.dataLength != want.dataLength ||
            !got.accepted) {
            ADD_FAILURE() << "command " << i << ": got " << describe(actual, i) << ", want opcode " << int(want.opcode)
                          << " address " << (want.address ? std::to_string(*want.address) : std::string("-"))
                          << " length " << want.dataLength;
            return;
        }
    }
    EXPECT_EQ(actual.size(), expected.size()) << "first extra command: " << describe(actual, common);
}

void expectFlash(std::span<const std::uint8_t> flash, const std::vector<std::uint8_t>& expected) {
    ASSERT_EQ(flash.size(), expected.size());
    const auto [got, want] = std::mismatch(flash.begin(), flash.end(), expected.begin());
    EXPECT_TRUE(got == flash.end()) << "first difference at 0x" << std::hex << (got - flash.begin()) << ": 0x"
                                    << int(*got) << " instead of 0x" << int(*want);
}

// One image size, with what it must cost: sectors erased, pages programmed
// and the length of the last page.
struct SizeCase {
    const char* name;
    std::uint32_t size;
    unsigned sectors;
    unsigned pages;
    unsigned lastPage;
};

// Readable names in failure messages.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

constexpr SizeCase kSizes[] = {
    {"Empty", 0, 0, 0, 0},
    {"OneByte", 1, 1, 1, 1},
    {"PageLessOne", 255, 1, 1, 255},
    {"OnePage", 256, 1, 1, 256},
    {"PagePlusOne", 257, 1, 2, 1},
    {"SectorLessOne", 65535, 1, 256, 255},
    {"OneSector", 65536, 1, 256, 256},
    {"SectorPlusOne", 65537, 2, 257, 1},
    {"TwoHundredThousand", 200000, 4, 782, 64},
    {"Bitstream", 342816, 6, 1340, 32},
    {"TwoMebibytes", kTwoMebibytes, 32, 8192, 256},
};

class PassTest : public ::testing::TestWithParam<std::tuple<const char*, SizeCase>> {};

// The programming run as the front ends make it: erase, program, verify.
TEST_P(PassTest, WritesExactlyTheImageAndKeepsTheRest) {
    const auto& [chip, size] = GetParam();
    emu::BoardOptions options;
    options.flash = chip;
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    RecordingEngine& engine = rig.engine();

    const std::vector<std::uint8_t> initial = pattern(rig.flash().contents().size(), 1);
    std::copy(initial.begin(), initial.end(), rig.flash().contents().begin());
    const std::vector<std::uint8_t> image = pattern(size.size, 2);
    rig.setImage(image);

    EXPECT_EQ(engine.sectorErase(size.size), 0);
    EXPECT_EQ(engine.programFlash(), 0);
    const int verification = engine.verify();

    // Flash: the image, erased bytes to the end of its last sector, and the
    // user's data beyond untouched.
    std::vector<std::uint8_t> expected = initial;
    std::fill_n(expected.begin(), std::size_t{size.sectors} * kSector, std::uint8_t{0xFF});
    std::copy(image.begin(), image.end(), expected.begin());
    expectFlash(rig.flash().contents(), expected);

    std::vector<ExpectedCommand> commands;
    for (unsigned s = 0; s < size.sectors; ++s) {
        commands.push_back({0x06, std::nullopt, 0});
        commands.push_back({0xD8, s * kSector, 0});
    }
    for (unsigned p = 0; p < size.pages; ++p) {
        commands.push_back({0x06, std::nullopt, 0});
        commands.push_back({0x02, p * kPage, p + 1 == size.pages ? size.lastPage : kPage});
    }
    if (size.size != 0) {
        // The read clocks one byte more than the image to release chip select.
        commands.push_back({0x03, 0u, std::size_t{size.size} + 1});
    }
    expectCommands(rig.commandsWithoutPolls(), commands);

    // Progress: the range is the image size for the three passes, and each
    // bar ends exactly full. Erasing moves it once per sector; programming
    // once per batch of pages, by whole pages, never backwards;
    // verification starts it empty and moves it once per chunk read.
    EXPECT_EQ(engine.maxima, (std::vector<std::uint32_t>{size.size, size.size, size.size}));
    std::vector<std::uint32_t> erasing;
    for (unsigned s = 0; s < size.sectors; ++s) {
        erasing.push_back(std::min((s + 1) * kSector, size.size));
    }
    std::vector<std::uint32_t> verifying{0};
    for (std::uint32_t read = 0x8000; read - 0x8000 < size.size; read += 0x8000) {
        verifying.push_back(std::min(read, size.size));
    }
    ASSERT_GE(engine.positions.size(), erasing.size() + verifying.size());
    const std::span<const std::uint32_t> positions(engine.positions);
    const auto erased = positions.first(erasing.size());
    EXPECT_EQ(std::vector<std::uint32_t>(erased.begin(), erased.end()), erasing);
    const auto verified = positions.last(verifying.size());
    EXPECT_EQ(std::vector<std::uint32_t>(verified.begin(), verified.end()), verifying);
    const auto programming = positions.subspan(erasing.size(), positions.size() - erasing.size() - verifying.size());
    EXPECT_EQ(programming.empty(), size.pages == 0);
    EXPECT_EQ(std::ranges::adjacent_find(programming, std::greater_equal<>{}), programming.end())
        << "progress must rise at every step";
    if (!programming.empty()) {
        EXPECT_EQ(programming.back(), size.size);
        EXPECT_TRUE(
            std::all_of(programming.begin(), programming.end() - 1, [](std::uint32_t p) { return p % kPage == 0; }));
    }

    if (size.size == 0) {
        EXPECT_EQ(verification, quorbelConfig::kStatusNoImage);
        EXPECT_EQ(engine.logLines, (std::vector<std::string>{"Erasing flash sectors...", "Programming flash...",
                                                             "Verifying flash...", "Bit file not loaded ?"}));
    } else {
        EXPECT_EQ(verification, 0);
        EXPECT_EQ(engine.logLines, (std::vector<std::string>{"Erasing flash sectors...", "Programming flash...",
                                                             "Verifying flash...", "Programming completed..."}));
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, PassTest,
                         ::testing::Combine(::testing::ValuesIn(testchips::kSuiteChips), ::testing::ValuesIn(kSizes)),
                         [](const ::testing::TestParamInfo<PassTest::ParamType>& test) {
                             return std::string(std::get<0>(test.param)) + "_" + std::get<1>(test.param).name;
                         });

// ---- single passes --------------------------------------------------------

template <typename Param>
class PassDetail : public BoardTest<Param> {
protected:
    void SetUp() override {
        BoardTest<Param>::SetUp();
        if (this->HasFatalFailure()) {
            return;
        }
        m_initial = pattern(flash().size(), 7);
        std::copy(m_initial.begin(), m_initial.end(), flash().begin());
    }
    std::span<std::uint8_t> flash() { return this->m_rig->flash().contents(); }

    std::vector<std::uint8_t> m_initial;
};

using PassDetailTest = PassDetail<const char*>;

TEST_P(PassDetailTest, SectorEraseYieldsAfterEveryStatusPollBeforeReportingProgress) {
    ASSERT_EQ(engine().sectorErase(kSector + 1), 0);
    const std::size_t polls = rig().records(0x05).size();
    // An erase takes far longer than one poll: the window must have been
    // kept alive many times per sector.
    EXPECT_GT(polls, 2u);
    EXPECT_EQ(engine().refreshes, polls);
    // Every sector's progress comes after that sector's polls.
    std::vector<std::string> expected{"log:Erasing flash sectors...", "max:65537"};
    const std::vector<std::string>& events = engine().events;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2), expected);
    EXPECT_EQ(events.back(), "pos:65537");
    EXPECT_EQ(events[events.size() - 2], "refresh");
}

// The window is refreshed as each batch of pages is done, right after the
// bar has moved to the bytes written so far.
TEST_P(PassDetailTest, ProgramFlashYieldsAfterEveryBatch) {
    const std::vector<std::uint8_t> image = pattern(40 * kPage + 44, 3);
    rig().setImage(image);
    ASSERT_EQ(engine().bulkErase(), 0);
    engine().forget();
    ASSERT_EQ(engine().programFlash(), 0);
    const std::vector<std::string>& events = engine().events;
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "log:Programming flash...");
    EXPECT_EQ(events[1], "max:" + std::to_string(image.size()));
    EXPECT_EQ(events[events.size() - 2], "pos:" + std::to_string(image.size()));
    EXPECT_EQ(events.back(), "refresh");
    for (std::size_t i = 2; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i].rfind("pos:", 0), 0u) << i;
        EXPECT_EQ(events[i + 1], "refresh") << i;
    }
    EXPECT_GT(engine().refreshes, 1u);
    EXPECT_LT(engine().refreshes, 41u) << "pages go out in batches";
}

TEST_P(PassDetailTest, OverlongPageIsCutToOnePage) {
    ASSERT_EQ(engine().bulkErase(), 0);
    rig().board().clearTrace();
    std::vector<std::uint8_t> data = pattern(300, 4);
    EXPECT_EQ(engine().pageProgram(data.data(), 0x1000, 300), 0);
    EXPECT_EQ(engine().logLines, std::vector<std::string>{"Incorrect length requested for page program..."});
    expectCommands(rig().commandsWithoutPolls(), {{0x06, std::nullopt, 0}, {0x02, 0x1000u, 256}});
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 256, flash().begin() + 0x1000));
    EXPECT_TRUE(
        std::all_of(flash().begin() + 0x1100, flash().begin() + 0x1200, [](std::uint8_t b) { return b == 0xFF; }));
}

// Three address bytes reach 16 MiB; a smaller part ignores the upper ones.
// Past 16 MiB the address would wrap to the start of the flash, where the
// FPGA boots from: such a read or page is refused and nothing is sent.
struct ReadCase {
    const char* name;
    long address;
    unsigned length;
    int status;
};

void PrintTo(const ReadCase& param, std::ostream* os) { *os << param.name; }

const ReadCase kReadCases[] = {
    {"TwoChunks", 0, 70000, 0},
    {"FlashEnd", 0x1FFF00, 0x100, 0},
    {"NothingAsked", 0x1234, 0, 0},
    {"LastBytesThreeAddressBytesReach", 0xFFFFF0, 0x10, 0},
    {"OneBytePastThreeAddressBytes", 0xFFFFF0, 0x11, quorbelConfig::kStatusAddressRange},
    {"StartPastThreeAddressBytes", 0x3000010, 5, quorbelConfig::kStatusAddressRange},
    {"NegativeAddress", -1, 1, quorbelConfig::kStatusAddressRange},
};

using DataReadTest = PassDetail<std::tuple<const char*, ReadCase>>;

TEST_P(DataReadTest, ClocksOneExtraByteAndNeverWrapsPastThreeAddressBytes) {
    const ReadCase& c = row();
    std::vector<std::uint8_t> data(c.length + 1, 0x5A);
    EXPECT_EQ(engine().dataRead(data.data(), c.address, c.length), c.status);
    EXPECT_TRUE(engine().logLines.empty());
    EXPECT_EQ(engine().refreshes, 0u);
    if (c.status != 0) {
        EXPECT_TRUE(rig().board().trace().empty());
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0x5A; }));
        return;
    }
    expectCommands(rig().board().trace(), {{0x03, static_cast<std::uint32_t>(c.address), std::size_t{c.length} + 1}});
    const std::size_t inFlash = static_cast<std::size_t>(c.address) % flash().size();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.length, flash().subspan(inFlash).begin()));
    EXPECT_EQ(data[c.length], 0x5A) << "wrote past the requested length";
}

INSTANTIATE_TEST_SUITE_P(Reads, DataReadTest,
                         ::testing::Combine(::testing::ValuesIn(testchips::kSuiteChips),
                                            ::testing::ValuesIn(kReadCases)),
                         chipAndRow<ReadCase>);

TEST_P(PassDetailTest, NoPassSendsAnAddressPastThreeBytes) {
    std::vector<std::uint8_t> page = pattern(256, 5);
    EXPECT_EQ(engine().pageProgram(page.data(), 0xFFFF80, 256), quorbelConfig::kStatusAddressRange);
    EXPECT_EQ(engine().pageProgram(page.data(), 0xFFFF00, 256), 0) << "the last page three bytes reach";
    // An image of more than 16 MiB: the buffer holds it, no flash command
    // can place it.
    engine().fileSize = 0x1000001;
    EXPECT_EQ(engine().sectorErase(engine().fileSize), quorbelConfig::kStatusAddressRange);
    EXPECT_EQ(engine().programFlash(), quorbelConfig::kStatusAddressRange);
    EXPECT_EQ(engine().verify(), quorbelConfig::kStatusAddressRange);
    expectCommands(rig().commandsWithoutPolls(), {{0x06, std::nullopt, 0}, {0x02, 0xFFFF00u, 256}});
}

TEST_P(PassDetailTest, BulkEraseClearsTheWholeFlash) {
    const auto before = rig().board().clock(0).now();
    EXPECT_EQ(engine().bulkErase(), 0);
    expectCommands(rig().commandsWithoutPolls(), {{0x06, std::nullopt, 0}, {0xC7, std::nullopt, 0}});
    EXPECT_TRUE(std::all_of(flash().begin(), flash().end(), [](std::uint8_t b) { return b == 0xFF; }));
    // It returned only once the flash was idle again.
    EXPECT_FALSE(rig().flash().busy());
    EXPECT_GT(rig().board().clock(0).now() - before, rig().flash().chip().typical.bulkEraseNs / 2);
    EXPECT_EQ(engine().refreshes, 0u);
}

// A 1000-byte image against a flash that holds it, or holds it but for bit 0
// of two neighbouring bytes.
struct VerifyCase {
    const char* name;
    std::optional<std::uint32_t> differingByte;  // the first of the two, or none
    int status;
    std::vector<std::string> lines;
};

void PrintTo(const VerifyCase& param, std::ostream* os) { *os << param.name; }

// clang-format off
const VerifyCase kVerifyCases[] = {
    {"Match", std::nullopt, 0, {"Verifying flash...", "Programming completed..."}},
    {"EarlyByte", 0x2A, quorbelConfig::kStatusVerifyMismatch,
     {"Verifying flash...", "Programming failed...",
      "First difference at address 0x00002A: the flash holds 0x2F, the image 0x2E..."}},
    {"LastByte", 999, quorbelConfig::kStatusVerifyMismatch,
     {"Verifying flash...", "Programming failed...",
      "First difference at address 0x0003E7: the flash holds 0x1F, the image 0x1E..."}},
};
// clang-format on

using VerifyOutcomeTest = PassDetail<std::tuple<const char*, VerifyCase>>;

TEST_P(VerifyOutcomeTest, ReportsEachOutcomeWithItsOwnStatus) {
    const VerifyCase& c = row();
    std::vector<std::uint8_t> image(m_initial.begin(), m_initial.begin() + 1000);
    // Known values where the rows differ, for the lines that name them.
    image[0x2A] = 0x2E;
    image[999] = 0x1E;
    std::copy(image.begin(), image.end(), flash().begin());
    if (c.differingByte) {
        flash()[*c.differingByte] ^= 0x01;
        flash()[*c.differingByte + 1] ^= 0x01;  // only the first difference is named
    }
    rig().setImage(image);
    engine().forget();
    EXPECT_EQ(engine().verify(), c.status);
    EXPECT_EQ(engine().logLines, c.lines);
    EXPECT_EQ(engine().maxima, std::vector<std::uint32_t>{1000});
    EXPECT_EQ(engine().positions, (std::vector<std::uint32_t>{0, 1000}));
}

// A run that only compares wrote nothing: its own lines, or none.
TEST_P(PassDetailTest, VerifyStatesTheOutcomeInTheLinesItIsGiven) {
    const std::vector<std::uint8_t> image(m_initial.begin(), m_initial.begin() + 1000);
    rig().setImage(image);
    engine().forget();
    EXPECT_EQ(engine().verify("The flash matches design.bin...", ""), 0);
    flash()[500] ^= 0x01;
    EXPECT_EQ(engine().verify("The flash matches design.bin...", ""), quorbelConfig::kStatusVerifyMismatch);
    EXPECT_EQ(engine().logLines,
              (std::vector<std::string>{
                  "Verifying flash...", "The flash matches design.bin...", "Verifying flash...",
                  wxString::Format("First difference at address 0x0001F4: the flash holds "
                                   "0x%02X, the image 0x%02X...",
                                   static_cast<unsigned>(flash()[500]), static_cast<unsigned>(image[500]))
                      .utf8_string()}));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, VerifyOutcomeTest,
                         ::testing::Combine(::testing::ValuesIn(testchips::kSuiteChips),
                                            ::testing::ValuesIn(kVerifyCases)),
                         chipAndRow<VerifyCase>);

TEST_P(PassDetailTest, VerifyLetsTheWindowRepaintBetweenChunks) {
    // Two whole 32 KiB chunks and a part one, read as one command.
    const std::vector<std::uint8_t> image(m_initial.begin(), m_initial.begin() + 70000);
    rig().setImage(image);
    rig().board().clearTrace();
    engine().forget();
    EXPECT_EQ(engine().verify(), 0);
    expectCommands(rig().board().trace(), {{0x03, 0, 70001}});
    // Its own stage line and bar: empty at the start, moving with each chunk.
    EXPECT_EQ(engine().events, (std::vector<std::string>{"log:Verifying flash...", "max:70000", "pos:0", "pos:32768",
                                                         "refresh", "pos:65536", "refresh", "pos:70000", "refresh",
                                                         "log:Programming completed..."}));
}

TEST_P(PassDetailTest, VerifyWithoutImageSendsNothing) {
    rig().board().clearTrace();
    EXPECT_EQ(engine().verify(), quorbelConfig::kStatusNoImage);
    EXPECT_EQ(engine().logLines, (std::vector<std::string>{"Verifying flash...", "Bit file not loaded ?"}));
    EXPECT_TRUE(rig().board().trace().empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, PassDetailTest, ::testing::ValuesIn(testchips::kSuiteChips));

// ---- skipping what the flash already holds ---------------------------------

enum class Before { HoldsImage, Erased, OtherData, ImageButLastByte, ImageThenOtherData };

// What a sector holds before the run, relative to what the run leaves there.
struct SkipCase {
    const char* name;
    std::vector<Before> sectors;  // the image covers them all, ending 1000 bytes into the last
    const char* line;             // logged after the erase pass, or null
};

void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

const SkipCase kSkips[] = {
    {"SameImageAgain",
     {Before::HoldsImage, Before::HoldsImage, Before::HoldsImage},
     "Skipped 3 of 3 sectors that already held the image..."},
    {"ErasedFlash",
     {Before::Erased, Before::Erased, Before::Erased},
     "Skipped erasing 3 of 3 sectors that were already erased..."},
    {"OtherDataEverywhere", {Before::OtherData, Before::OtherData, Before::OtherData}, nullptr},
    {"EveryCase",
     {Before::HoldsImage, Before::Erased, Before::OtherData, Before::ImageButLastByte, Before::ImageThenOtherData},
     "Skipped 1 of 5 sectors that already held the image, and erasing 1 that were already erased..."},
};

class SkipTest : public ::testing::TestWithParam<std::tuple<const char*, SkipCase>> {};

// Runs erase, program and verify as the front ends do and returns the flash.
std::vector<std::uint8_t> programmingRun(const char* chip, const std::vector<std::uint8_t>& initial,
                                         const std::vector<std::uint8_t>& image, bool skipping,
                                         std::vector<emu::TraceRecord>* commands = nullptr,
                                         std::vector<std::string>* log = nullptr) {
    emu::BoardOptions options;
    options.flash = chip;
    EngineRig rig(options);
    if (!rig.ready() || !rig.openFirstBoard()) {
        ADD_FAILURE() << "no board";
        return {};
    }
    std::copy(initial.begin(), initial.end(), rig.flash().contents().begin());
    rig.setImage(image);
    rig.engine().setSectorSkipping(skipping);
    EXPECT_EQ(rig.engine().sectorErase(rig.engine().fileSize), 0);
    EXPECT_EQ(rig.engine().programFlash(), 0);
    EXPECT_EQ(rig.engine().verify(), 0);
    if (commands != nullptr) *commands = rig.commandsWithoutPolls();
    if (log != nullptr) *log = rig.engine().logLines;
    EXPECT_EQ(rig.engine().positions.back(), image.size());
    const std::span<const std::uint8_t> flash = rig.flash().contents();
    return {flash.begin(), flash.end()};
}

TEST_P(SkipTest, LeavesTheFlashAsTheFullRunDoesWithOnlyTheWorkItNeeds) {
    const auto& [chip, c] = GetParam();
    const auto sectors = static_cast<std::uint32_t>(c.sectors.size());
    const std::vector<std::uint8_t> image = pattern((sectors - 1) * kSector + 1000, 41);
    std::vector<std::uint8_t> leaves(std::size_t{sectors} * kSector, 0xFF);  // what the run leaves there
    std::copy(image.begin(), image.end(), leaves.begin());
    // Other data everywhere.
    std::vector<std::uint8_t> initial = pattern(flash::findFlashChip(chip)->sizeBytes, 42);
    for (std::uint32_t s = 0; s < sectors; ++s) {
        const auto sector = std::span(initial).subspan(s * kSector, kSector);
        const auto wanted = std::span<const std::uint8_t>(leaves).subspan(s * kSector, kSector);
        switch (c.sectors[s]) {
        case Before::HoldsImage: std::ranges::copy(wanted, sector.begin()); break;
        case Before::Erased: std::ranges::fill(sector, 0xFF); break;
        case Before::OtherData: break;
        case Before::ImageButLastByte:
            std::ranges::copy(wanted, sector.begin());
            sector.back() ^= 0x01;
            break;
        case Before::ImageThenOtherData: std::ranges::copy(wanted.first(3000), sector.begin()); break;
        }
    }

    std::vector<emu::TraceRecord> commands;
    std::vector<std::string> log;
    const std::vector<std::uint8_t> skipped = programmingRun(chip, initial, image, true, &commands, &log);
    const std::vector<std::uint8_t> full = programmingRun(chip, initial, image, false);
    std::vector<std::uint8_t> expected = initial;
    std::ranges::copy(leaves, expected.begin());
    expectFlash(full, expected);
    expectFlash(skipped, expected);

    // Per sector: a look at it (16 bytes when the first byte already tells,
    // the whole sector when it holds the image or is erased, more than the
    // 3000 matching bytes otherwise), then its erase where it needs one; then
    // the pages of the sectors that do not hold the image; then verification.
    std::vector<ExpectedCommand> wanted;
    for (std::uint32_t s = 0; s < sectors; ++s) {
        // Read lengths count the byte that releases chip select.
        const Before before = c.sectors[s];
        if (before == Before::OtherData) {
            wanted.push_back({0x03, s * kSector, 17});
        } else if (before == Before::ImageThenOtherData) {
            wanted.push_back({0x03, s * kSector, 16 + 64 + 256 + 1024 + 4096 + 1});
        } else {
            wanted.push_back({0x03, s * kSector, kSector + 1});
        }
        if (before != Before::HoldsImage && before != Before::Erased) {
            wanted.push_back({0x06, std::nullopt, 0});
            wanted.push_back({0xD8, s * kSector, 0});
        }
    }
    for (std::uint32_t address = 0; address < image.size(); address += kPage) {
        if (c.sectors[address / kSector] == Before::HoldsImage) continue;
        wanted.push_back({0x06, std::nullopt, 0});
        wanted.push_back({0x02, address, std::min<std::size_t>(kPage, image.size() - address)});
    }
    wanted.push_back({0x03, 0u, image.size() + 1});
    expectCommands(commands, wanted);

    std::vector<std::string> lines{"Erasing flash sectors..."};
    if (c.line != nullptr) lines.push_back(c.line);
    lines.insert(lines.end(), {"Programming flash...", "Verifying flash...", "Programming completed..."});
    EXPECT_EQ(log, lines);
}

INSTANTIATE_TEST_SUITE_P(Chips, SkipTest,
                         ::testing::Combine(::testing::ValuesIn(testchips::kSuiteChips), ::testing::ValuesIn(kSkips)),
                         [](const ::testing::TestParamInfo<SkipTest::ParamType>& test) {
                             return std::string(std::get<0>(test.param)) + "_" + std::get<1>(test.param).name;
                         });

// What the erase pass found holds for the program pass of the same run with
// the same image only: an image changed in between, or a program pass with
// no erase pass before it, programs every page.
TEST_P(PassDetailTest, WhatTheErasePassFoundHoldsOnlyForTheSameImage) {
    std::vector<std::uint8_t> image = pattern(3 * kPage, 43);
    std::fill_n(flash().begin(), kSector, std::uint8_t{0xFF});
    std::copy(image.begin(), image.end(), flash().begin());
    rig().setImage(image);
    engine().setSectorSkipping(true);
    ASSERT_EQ(engine().sectorErase(engine().fileSize), 0);
    EXPECT_EQ(engine().logLines.back(), "Skipped 1 of 1 sectors that already held the image...");
    image[5] ^= 0x01;
    rig().setImage(image);
    rig().board().clearTrace();
    ASSERT_EQ(engine().programFlash(), 0);
    EXPECT_EQ(rig().records(0x02).size(), 3u) << "pages skipped for an image the erase pass never saw";
    rig().board().clearTrace();
    ASSERT_EQ(engine().programFlash(), 0);
    EXPECT_EQ(rig().records(0x02).size(), 3u) << "pages skipped with no erase pass before";
}

}  // namespace
}  // namespace quorbel::enginetest
