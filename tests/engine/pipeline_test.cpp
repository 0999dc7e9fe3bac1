// The program pass's batches of pages: a page sent while the flash is still
// busy is redone and never counted, program times may change from page to
// page, and a transfer that fails or comes short in the middle of a batch
// leaves whole pages behind and none counted that the flash does not hold.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

constexpr std::uint32_t kPage = 0x100;
constexpr std::uint8_t kPageProgram = 0x02;
using Nanos = emu::VirtualClock::Nanos;

[[nodiscard]] std::span<const std::uint8_t> pageOf(std::span<const std::uint8_t> bytes, std::uint32_t address) {
    return bytes.subspan(address, std::min<std::size_t>(kPage, bytes.size() - address));
}

// Bytes of image pages the flash holds and is done with (the page it is
// still programming does not count).
std::uint64_t bytesHeld(EngineRig& rig, const std::vector<std::uint8_t>& image) {
    std::optional<std::uint32_t> programming;
    if (rig.flash().busy()) {
        const std::vector<emu::TraceRecord> programs = rig.records(kPageProgram);
        const auto last =
            std::find_if(programs.rbegin(), programs.rend(), [](const emu::TraceRecord& r) { return r.accepted; });
        if (last != programs.rend()) programming = last->address;
    }
    const std::span<const std::uint8_t> flash = rig.flash().contents();
    std::uint64_t held = 0;
    for (std::uint32_t address = 0; address < image.size(); address += kPage) {
        const std::span<const std::uint8_t> want = pageOf(image, address);
        if (address != programming && std::ranges::equal(want, flash.subspan(address, want.size())))
            held += want.size();
    }
    return held;
}

// At every progress report: the pass counts no byte the flash does not hold.
void auditProgress(EngineRig& rig, const std::vector<std::uint8_t>& image) {
    rig.engine().onProgress = [&rig, &image](std::uint32_t position) {
        EXPECT_LE(position, bytesHeld(rig, image)) << "progress counts a page the flash does not hold";
    };
}

// Page programs the flash took, per address.
std::map<std::uint32_t, unsigned> acceptedPrograms(const EngineRig& rig) {
    std::map<std::uint32_t, unsigned> taken;
    for (const emu::TraceRecord& record : rig.records(kPageProgram)) {
        if (record.accepted && record.address) ++taken[*record.address];
    }
    return taken;
}

void expectEveryPageTakenOnce(const EngineRig& rig, std::size_t imageSize) {
    const std::map<std::uint32_t, unsigned> taken = acceptedPrograms(rig);
    EXPECT_EQ(taken.size(), (imageSize + kPage - 1) / kPage);
    for (const auto& [address, times] : taken) {
        EXPECT_LT(address, imageSize);
        EXPECT_EQ(times, 1U) << "page 0x" << std::hex << address << " programmed more than once";
    }
}

class PipelineTest : public ChipTest {
protected:
    // Page program time as a function of the page's index; the chip's
    // typical time is passed in.
    using PageTime = std::function<Nanos(std::uint32_t page, Nanos typical)>;

    // Programs an image of `pages` pages into the erased flash with the
    // given page times; returns programFlash's status.
    int program(std::uint32_t pages, const PageTime& time) {
        m_image = pattern(pages * kPage - 17, 31);  // a short last page too
        rig().setImage(m_image);
        const Nanos typical = rig().flash().chip().typical.pageProgramNs;
        rig().flash().setPageProgramTime(
            [time, typical](std::uint32_t address) { return time(address / kPage, typical); });
        auditProgress(rig(), m_image);
        return engine().programFlash();
    }

    void expectImageWritten() {
        const std::span<const std::uint8_t> flash = rig().flash().contents();
        EXPECT_TRUE(std::ranges::equal(m_image, flash.first(m_image.size())));
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(m_image.size()), flash.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
        ASSERT_FALSE(engine().positions.empty());
        EXPECT_EQ(engine().positions.back(), m_image.size());
        expectEveryPageTakenOnce(rig(), m_image.size());
        EXPECT_EQ(engine().logLines, std::vector<std::string>{"Programming flash..."});
        EXPECT_EQ(rig().board().statistics().protocolFaults, 0U);
    }

    std::vector<std::uint8_t> m_image;
};

// A page that takes three times as long: the page after it went out while
// the flash was busy, was refused by the flash, and was sent again.
TEST_P(PipelineTest, APageSentWhileTheFlashIsBusyIsRedoneNeverCounted) {
    for (const std::uint32_t slowPage : {8U, 38U}) {  // within a batch; the one before the last page
        SCOPED_TRACE("slow page " + std::to_string(slowPage));
        ASSERT_EQ(engine().bulkErase(), 0);
        rig().board().clearTrace();
        engine().forget();
        ASSERT_EQ(program(40, [slowPage](std::uint32_t page,
                                         Nanos typical) { return page == slowPage ? 3 * typical : typical; }),
                  0);
        expectImageWritten();
        const std::vector<emu::TraceRecord> programs = rig().records(kPageProgram);
        const auto refused =
            std::find_if(programs.begin(), programs.end(), [](const emu::TraceRecord& r) { return !r.accepted; });
        ASSERT_NE(refused, programs.end()) << "no page was sent while the flash was busy";
        EXPECT_EQ(refused->address, (slowPage + 1) * kPage);
    }
}

// Block protection over the whole array: the flash takes the write enable
// but programs nothing. Sending the pages again could not help.
TEST_P(PipelineTest, AWriteProtectedFlashRefusesEveryPageOnce) {
    ASSERT_EQ(engine().flashWriteEnable(), 0);
    ASSERT_EQ(engine().flashWriteStatus(rig().flash().chip().blockProtectBits), 0);  // every BP bit set
    unsigned char status = 0x01;
    while ((status & 0x01) != 0) ASSERT_EQ(engine().flashReadStatus(&status), 0);
    rig().board().clearTrace();
    const std::vector<std::uint8_t> image = pattern(20 * kPage, 34);
    rig().setImage(image);
    EXPECT_EQ(engine().programFlash(), quorbelConfig::kStatusPageRefused);
    EXPECT_TRUE(engine().positions.empty()) << "progress for pages the flash never took";
    const std::span<const std::uint8_t> flash = rig().flash().contents();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(rig().records(kPageProgram).size(), 20U);
    EXPECT_TRUE(acceptedPrograms(rig()).empty());
}

struct JumpCase {
    const char* name;
    std::function<Nanos(std::uint32_t page, Nanos typical)> time;
};

void PrintTo(const JumpCase& c, std::ostream* out) { *out << c.name; }

constexpr Nanos kMs = 1'000'000;

const JumpCase kJumps[] = {
    {"FiveTimesSlowerFromTheTenthPage",
     [](std::uint32_t page, Nanos typical) { return page < 10 ? typical : 5 * typical; }},
    {"FastThenSlowThenFast",
     [](std::uint32_t page, Nanos typical) { return page >= 20 && page < 30 ? 4 * kMs : typical / 2; }},
    {"AlternatingShortAndLong",
     [](std::uint32_t page, Nanos typical) { return page % 2 == 0 ? typical / 3 : 3 * typical; }},
    {"LongerWithEveryPage", [](std::uint32_t page, Nanos typical) { return typical + page * typical / 10; }},
};

class ProgramTimeJumpTest : public ::testing::TestWithParam<std::tuple<const char*, JumpCase>> {};

TEST_P(ProgramTimeJumpTest, EveryPageIsWrittenOnceWhateverItTakes) {
    const auto& [chip, jump] = GetParam();
    emu::BoardOptions options;
    options.flash = chip;
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    const std::vector<std::uint8_t> image = pattern(60 * kPage, 32);
    rig.setImage(image);
    rig.flash().setPageProgramTime([time = jump.time, typical = rig.flash().chip().typical.pageProgramNs](
                                       std::uint32_t address) { return time(address / kPage, typical); });
    auditProgress(rig, image);
    EXPECT_EQ(rig.engine().programFlash(), 0);
    EXPECT_TRUE(std::ranges::equal(image, rig.flash().contents().first(image.size())));
    ASSERT_FALSE(rig.engine().positions.empty());
    EXPECT_EQ(rig.engine().positions.back(), image.size());
    expectEveryPageTakenOnce(rig, image.size());
    EXPECT_EQ(rig.board().statistics().protocolFaults, 0U);
}

INSTANTIATE_TEST_SUITE_P(Chips, ProgramTimeJumpTest,
                         ::testing::Combine(::testing::ValuesIn(testchips::kSuiteChips), ::testing::ValuesIn(kJumps)),
                         [](const ::testing::TestParamInfo<ProgramTimeJumpTest::ParamType>& test) {
                             return std::string(std::get<0>(test.param)) + "_" + std::get<1>(test.param).name;
                         });

// ---- faults in the middle of a batch ----------------------------------------

enum class Fault { Fail, Short };

struct BatchFaultCase {
    const char* name;
    Fault fault;
    unsigned afterReport;  // the USB transfer this many after a progress report: 1 a batch's write, 2 a read of answers
    int status;
};

void PrintTo(const BatchFaultCase& c, std::ostream* out) { *out << c.name; }

const BatchFaultCase kBatchFaults[] = {
    {"BatchWriteFails", Fault::Fail, 1, quorbelConfig::kStatusBoardGone},
    {"AnswersCannotBeRead", Fault::Fail, 2, quorbelConfig::kStatusBoardGone},
    {"BatchWriteComesShort", Fault::Short, 1, quorbelConfig::kStatusShortTransfer},
};

class BatchFaultTest : public ::testing::TestWithParam<BatchFaultCase> {};

constexpr std::uint32_t kFaultImagePages = 100;

std::uint64_t transfers(const emu::Emulator& board) {
    return board.statistics().usbWrites + board.statistics().usbReads;
}

// USB transfers since the channel opened at the third progress report of an
// undisturbed program pass, by when batches go out two at a time.
std::uint64_t transfersAtThirdReport(const std::vector<std::uint8_t>& image) {
    EngineRig rig(emu::BoardOptions{});
    if (!rig.ready() || !rig.openFirstBoard()) return 0;
    rig.setImage(image);
    std::vector<std::uint64_t> marks;
    rig.engine().onProgress = [&](std::uint32_t) { marks.push_back(transfers(rig.board())); };
    EXPECT_EQ(rig.engine().programFlash(), 0);
    return marks.size() >= 3 ? marks[2] : 0;
}

TEST_P(BatchFaultTest, LeavesWholePagesAndCountsNoneThatAreNotHeld) {
    const BatchFaultCase& c = GetParam();
    const std::vector<std::uint8_t> image = pattern(kFaultImagePages * kPage, 33);
    const std::uint64_t mark = transfersAtThirdReport(image);
    ASSERT_GT(mark, 0U);
    emu::BoardOptions options;
    (c.fault == Fault::Fail ? options.failAfter : options.shortAfter) = static_cast<unsigned>(mark + c.afterReport);
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    rig.setImage(image);
    auditProgress(rig, image);
    EXPECT_EQ(rig.engine().programFlash(), c.status);
    rig.engine().closeSPI();  // a cut-off command ends as the chip's pins are released

    // Whole image pages up to some page, erased pages after it; the page at
    // the cut holds a part of its bytes at most.
    const std::span<const std::uint8_t> flash = rig.flash().contents();
    std::uint32_t whole = 0;
    while (whole < image.size() && std::ranges::equal(pageOf(image, whole), pageOf(flash, whole))) whole += kPage;
    ASSERT_GT(whole, 0U) << "the fault came before any batch";
    ASSERT_LT(whole, image.size()) << "the fault came after the last batch";
    const std::span<const std::uint8_t> cut = pageOf(flash, whole);
    const std::span<const std::uint8_t> wanted = pageOf(image, whole);
    for (std::size_t i = 0; i < cut.size(); ++i) {
        EXPECT_TRUE(cut[i] == 0xFF || (c.fault == Fault::Short && cut[i] == wanted[i])) << "byte " << whole + i;
    }
    EXPECT_TRUE(std::all_of(flash.begin() + whole + kPage, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    ASSERT_FALSE(rig.engine().positions.empty());
    EXPECT_LE(rig.engine().positions.back(), whole);
}

INSTANTIATE_TEST_SUITE_P(Faults, BatchFaultTest, ::testing::ValuesIn(kBatchFaults),
                         [](const ::testing::TestParamInfo<BatchFaultCase>& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(Chips, PipelineTest, ::testing::ValuesIn(testchips::kSuiteChips));

}  // namespace
}  // namespace quorbel::enginetest
