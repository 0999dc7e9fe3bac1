// The programming run every front end starts: its stages in order and what
// an observer learns of each, where it stops after a failure or a stop
// asked, and whether what it says the flash holds is what the flash holds.
#include "bootfixtures.h"
#include "enginetestsupport.h"
#include "programmingrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

using engine::FlashState;
using engine::RunKind;
using engine::RunOptions;
using engine::RunResult;
using engine::RunStage;
using engine::StageReport;

constexpr std::uint32_t kSector = 0x10000;
// Three sectors, the last one in part.
constexpr std::uint32_t kImageSize = 2 * kSector + 0x1234;
constexpr std::uint32_t kImageSectors = 3;

// The events as they came: "begin erase", "end erase", "end erase failed".
class EventLog final : public engine::RunObserver {
public:
    void stageBegins(RunStage stage) override {
        events.push_back("begin " + std::string(engine::stageName(stage)));
        current = stage;
        if (onBegin) onBegin(stage);
    }
    void stageEnds(const StageReport& report, const RunResult& run) override {
        events.push_back("end " + std::string(engine::stageName(report.stage)) + (report.status != 0 ? " failed" : ""));
        // The report is the run's last, and the run so far already knows
        // a failure.
        handedTheLast = handedTheLast && !run.stages.empty() && &run.stages.back() == &report;
        failureKnown = failureKnown && (report.status == 0 || run.failedStage.has_value());
        if (onEnd) onEnd(report);
    }

    std::vector<std::string> events;
    std::optional<RunStage> current;
    bool handedTheLast = true;
    bool failureKnown = true;
    std::function<void(RunStage)> onBegin;
    std::function<void(const StageReport&)> onEnd;
};

// What the flash holds before the run, sector by sector.
enum class Before { Erased, Image, OtherData };

// A board with the run's image in the engine and the flash as `before` says,
// scanned but not opened: the run opens it.
class RunRig {
public:
    RunRig(const std::string& boardOptions, Before before) {
        const emu::ParsedBoardOptions parsed = emu::parseBoardOptions(boardOptions);
        if (!parsed.options) {
            ADD_FAILURE() << parsed.error;
            return;
        }
        m_rig = std::make_unique<EngineRig>(*parsed.options);
        if (!m_rig->ready()) return;
        image = pattern(kImageSize, 61);
        leaves.assign(std::size_t{kImageSectors} * kSector, 0xFF);
        std::ranges::copy(image, leaves.begin());
        if (emu::SpiFlash* flash = m_rig->board().flash(0); flash != nullptr) {
            std::span<std::uint8_t> contents = flash->contents();
            if (before == Before::OtherData) std::ranges::copy(pattern(contents.size(), 62), contents.begin());
            if (before == Before::Image) std::ranges::copy(leaves, contents.begin());
            initial.assign(contents.begin(), contents.end());
        }
        m_rig->setImage(image);
        m_scanned = m_rig->engine().scanDevices() == 0;
    }

    [[nodiscard]] bool ready() const { return m_rig && m_rig->ready() && m_scanned; }
    [[nodiscard]] EngineRig& rig() { return *m_rig; }
    [[nodiscard]] RecordingEngine& engine() { return m_rig->engine(); }
    [[nodiscard]] std::span<const std::uint8_t> sector(std::uint32_t index) {
        return m_rig->flash().contents().subspan(std::size_t{index} * kSector, kSector);
    }
    [[nodiscard]] std::span<const std::uint8_t> leftThere(std::uint32_t index) const {
        return std::span(leaves).subspan(std::size_t{index} * kSector, kSector);
    }

    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> leaves;  // what a whole run leaves in the image's sectors
    std::vector<std::uint8_t> initial;

private:
    std::unique_ptr<EngineRig> m_rig;
    bool m_scanned = false;
};

// ---- stages and policies ------------------------------------------------------

struct StageCase {
    const char* name;
    std::string board;  // --emulate options
    Before before;
    RunKind kind;
    bool unprotect;
    bool continueAfterFailure;
    // The stages in order, "!" after one that failed.
    std::vector<std::string> stages;
    std::optional<RunStage> failed;
    FlashState state;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kWholeRun = {"open",  "check fit", "check protection", "check boot",
                                            "erase", "program",   "verify",           "close"};

// clang-format off
const StageCase kStageCases[] = {
    {"ProgramOntoAnErasedFlash", "", Before::Erased, RunKind::Program, false, false, kWholeRun, std::nullopt,
     FlashState::Programmed},
    {"ProgramTheSameImageAgain", "", Before::Image, RunKind::Program, false, false, kWholeRun, std::nullopt,
     FlashState::Programmed},
    {"ProgramOverOtherData", "", Before::OtherData, RunKind::Program, false, false, kWholeRun, std::nullopt,
     FlashState::Programmed},
    {"VerifyOnly", "", Before::Image, RunKind::Verify, false, false, {"open", "check fit", "verify", "close"},
     std::nullopt, FlashState::Unchanged},
    {"VerifyADifferentFlash", "", Before::OtherData, RunKind::Verify, false, false,
     {"open", "check fit", "verify!", "close"}, RunStage::Verify, FlashState::Unchanged},
    {"UnprotectFirst", "protect=0x1C", Before::Erased, RunKind::Program, true, false,
     {"open", "check fit", "unprotect", "check protection", "check boot", "erase", "program", "verify", "close"}, std::nullopt,
     FlashState::Programmed},
    {"WriteProtected", "protect=0x1C", Before::OtherData, RunKind::Program, false, true,
     {"open", "check fit", "check protection!", "close"}, RunStage::CheckProtection, FlashState::Unchanged},
    {"ProtectionThatStays", "protect=0x9C,wp-low", Before::OtherData, RunKind::Program, true, true,
     {"open", "check fit", "unprotect!", "close"}, RunStage::Unprotect, FlashState::Unchanged},
    {"NoFlashAnswers", "flash=none", Before::Erased, RunKind::Program, false, true,
     {"open", "check fit!", "close"}, RunStage::CheckFit, FlashState::Unchanged},
    // The window goes on after a failed open: every pass fails on its own.
    {"BusyBoardGoingOn", "busy", Before::OtherData, RunKind::Program, false, true,
     {"open!", "erase!", "program!", "verify!", "close"}, RunStage::Open, FlashState::Unchanged},
    {"BusyBoardStopping", "busy", Before::OtherData, RunKind::Program, false, false, {"open!", "close"},
     RunStage::Open, FlashState::Unchanged},
    // The board stops answering inside the first sector's erase.
    {"UnpluggedWhileErasingGoingOn", "fail-after=14", Before::OtherData, RunKind::Program, false, true,
     {"open", "check fit", "check protection", "check boot", "erase!", "program!", "verify!", "close"}, RunStage::Erase,
     FlashState::PartlyErased},
    {"UnpluggedWhileErasingStopping", "fail-after=14", Before::OtherData, RunKind::Program, false, false,
     {"open", "check fit", "check protection", "check boot", "erase!", "close"}, RunStage::Erase, FlashState::PartlyErased},
};
// clang-format on

class RunStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(RunStages, ComeInOrderWithWhatEachDid) {
    const StageCase& c = GetParam();
    RunRig run(c.board, c.before);
    ASSERT_TRUE(run.ready());
    RunOptions options;
    options.kind = c.kind;
    options.unprotect = c.unprotect;
    options.continueAfterFailure = c.continueAfterFailure;
    EventLog log;

    const RunResult result = engine::runProgramming(run.engine(), options, log);

    std::vector<std::string> events;
    std::vector<std::string> stages;
    for (std::string stage : c.stages) {
        const bool failed = stage.ends_with('!');
        if (failed) stage.pop_back();
        events.push_back("begin " + stage);
        events.push_back("end " + stage + (failed ? " failed" : ""));
        stages.push_back(stage);
    }
    EXPECT_EQ(log.events, events);
    EXPECT_TRUE(log.handedTheLast);
    EXPECT_TRUE(log.failureKnown);
    std::vector<std::string> reported;
    for (const StageReport& report : result.stages) {
        reported.emplace_back(engine::stageName(report.stage));
        EXPECT_LE(report.beganNs, report.endedNs) << reported.back();
    }
    EXPECT_EQ(reported, stages);
    EXPECT_EQ(result.failedStage, c.failed);
    EXPECT_EQ(result.succeeded(), !c.failed);
    EXPECT_EQ(result.status != 0, c.failed.has_value());
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.flashState(), c.state);
    EXPECT_EQ(run.engine().spiHandle, nullptr) << "the channel is held only for the run";

    // What the passes did, counted, as a record of the run needs it.
    const StageReport* erase = result.report(RunStage::Erase);
    const StageReport* program = result.report(RunStage::Program);
    if (c.failed || c.kind == RunKind::Verify) {
        if (c.state == FlashState::Unchanged && run.rig().board().flash(0) != nullptr) {
            EXPECT_TRUE(std::ranges::equal(run.rig().flash().contents(), run.initial));
        }
        return;
    }
    ASSERT_NE(erase, nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(erase->tally.sectors, kImageSectors);
    EXPECT_EQ(erase->tally.sectorsErased, c.before == Before::OtherData ? kImageSectors : 0u);
    EXPECT_EQ(erase->tally.sectorsHeld, c.before == Before::Image ? kImageSectors : 0u);
    EXPECT_EQ(erase->tally.sectorsBlank, c.before == Before::Erased ? kImageSectors : 0u);
    EXPECT_EQ(program->tally.bytesWritten, c.before == Before::Image ? 0u : kImageSize);
    EXPECT_EQ(program->tally.bytesSkipped, c.before == Before::Image ? kImageSize : 0u);
    EXPECT_EQ(result.sectorsHoldingImage(), std::vector<bool>(kImageSectors, true));
    EXPECT_TRUE(std::ranges::equal(run.rig().flash().contents().first(run.leaves.size()), run.leaves));
}

INSTANTIATE_TEST_SUITE_P(Runs, RunStages, ::testing::ValuesIn(kStageCases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- an image at an address other than 0 ----------------------------------------

struct OffsetCase {
    const char* name;
    std::string board;  // --emulate options (the M25P16: 32 sectors)
    RunKind kind;
    std::uint32_t address;
    bool imageThere;  // the flash holds what the run leaves, at `address`
    std::optional<RunStage> failed;
    int status;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const OffsetCase kOffsetCases[] = {
    {"ProgramAtASector", "", RunKind::Program, 3 * kSector, false, std::nullopt, 0},
    {"ProgramAgainSkipsEverySector", "", RunKind::Program, 3 * kSector, true, std::nullopt, 0},
    // The erase would clear the bytes before the image in its first sector.
    {"ProgramInsideASector", "", RunKind::Program, 3 * kSector + 0x1000, false, RunStage::Erase,
     quorbelConfig::kStatusAddressRange},
    {"VerifyAnywhere", "", RunKind::Verify, 0x12345, true, std::nullopt, 0},
    {"VerifyWhereTheImageIsNot", "", RunKind::Verify, 0x12346, false, RunStage::Verify,
     quorbelConfig::kStatusVerifyMismatch},
    // Three sectors from sector 30 end past the 2 MiB.
    {"PastTheFlashsEnd", "", RunKind::Program, 30 * kSector, false, RunStage::CheckFit,
     quorbelConfig::kStatusImageTooLarge},
    // BP0 protects the top sector (31) of the M25P16: an image in 29-31 is
    // refused, one in 28-30 is not.
    {"ProtectedWhereItGoes", "protect=0x04", RunKind::Program, 29 * kSector, false, RunStage::CheckProtection,
     quorbelConfig::kStatusWriteProtected},
    {"ProtectedOnlyAboveIt", "protect=0x04", RunKind::Program, 28 * kSector, false, std::nullopt, 0},
};
// clang-format on

class RunOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(RunOffset, CoversTheImagesOwnSectorsAndNoOthers) {
    const OffsetCase& c = GetParam();
    RunRig run(c.board, Before::OtherData);
    ASSERT_TRUE(run.ready());
    std::span<std::uint8_t> contents = run.rig().flash().contents();
    std::vector<std::uint8_t> expected(contents.begin(), contents.end());
    if (c.imageThere) {
        // At an address inside a sector only the image is placed there.
        const std::span<const std::uint8_t> placed =
            c.address % kSector == 0 ? std::span<const std::uint8_t>(run.leaves) : std::span(run.image);
        std::ranges::copy(placed, contents.begin() + c.address);
        expected.assign(contents.begin(), contents.end());
    }
    const std::vector<std::uint8_t> before = expected;
    RunOptions options;
    options.kind = c.kind;
    options.imageAddress = c.address;
    EventLog log;

    const RunResult result = engine::runProgramming(run.engine(), options, log);

    EXPECT_EQ(result.failedStage, c.failed);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.imageAddress, c.address);
    if (c.kind == RunKind::Program && !c.failed) {
        std::ranges::copy(run.leaves, expected.begin() + c.address);
        const StageReport* erase = result.report(RunStage::Erase);
        ASSERT_NE(erase, nullptr);
        EXPECT_EQ(erase->tally.start, c.address);
        EXPECT_EQ(erase->tally.sectorsHeld, c.imageThere ? kImageSectors : 0u);
        EXPECT_EQ(erase->tally.sectorsErased, c.imageThere ? 0u : kImageSectors);
        EXPECT_EQ(result.firstSector(), c.address / kSector);
        EXPECT_EQ(result.sectorsHoldingImage(), std::vector<bool>(kImageSectors, true));
    }
    // Every byte outside the image's sectors as it was; a run that failed
    // or only compared changed nothing.
    const auto differs = std::ranges::mismatch(run.rig().flash().contents(), expected);
    EXPECT_EQ(differs.in1, run.rig().flash().contents().end())
        << "first difference at 0x" << std::hex << (differs.in1 - run.rig().flash().contents().begin());
    if (c.failed) {
        EXPECT_TRUE(std::ranges::equal(run.rig().flash().contents(), before));
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, RunOffset, ::testing::ValuesIn(kOffsetCases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- the boot check -----------------------------------------------------------

// A design that reads its flash four bits wide, on the M25P16 that has no quad
// read: one warning line before the erase, which every front end shows; a
// strict run ends there instead, with nothing erased.
TEST(RunBootCheck, WarnsBeforeErasingOrEndsTheStrictRun) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "warning");
        RunRig run("", Before::OtherData);
        ASSERT_TRUE(run.ready());
        const std::vector<std::uint8_t> design = imagetest::bootStream(imagetest::Reboot{4, 0x6B});
        run.rig().setImage(design);
        RunOptions options;
        options.strictBoot = strict;
        EventLog log;

        const RunResult result = engine::runProgramming(run.engine(), options, log);

        const std::vector<std::string>& lines = run.engine().logLines;
        const auto warned = std::ranges::find_if(lines, [](const std::string& line) {
            return line.starts_with("This design reads the flash four bits wide");
        });
        ASSERT_NE(warned, lines.end());
        const auto at = static_cast<std::size_t>(warned - lines.begin());
        ASSERT_EQ(run.engine().severities.size(), lines.size()) << "every line comes with its severity";
        EXPECT_EQ(run.engine().severities[at],
                  strict ? quorbelConfig::LogSeverity::Failure : quorbelConfig::LogSeverity::Warning);
        const auto erasing = std::ranges::find(lines, "Erasing flash sectors...");
        if (strict) {
            EXPECT_EQ(result.failedStage, RunStage::CheckBoot);
            EXPECT_EQ(result.status, quorbelConfig::kStatusBootReadUnserved);
            EXPECT_EQ(erasing, lines.end());
            EXPECT_TRUE(std::ranges::equal(run.rig().flash().contents(), run.initial)) << "the flash changed";
        } else {
            EXPECT_TRUE(result.succeeded());
            EXPECT_LT(warned, erasing);
            EXPECT_TRUE(std::ranges::equal(run.rig().flash().contents().first(design.size()), design));
        }
    }
}

// ---- a stop asked at each stage -------------------------------------------------

struct StopCase {
    const char* name;
    Before before;
    RunStage during;  // the stage in which the stop is asked
    // How far into it: the stage's first progress at or past this position,
    // or (nullopt) as it begins, before the stage's own first check.
    std::optional<std::uint32_t> atProgress;
    bool atItsEnd;  // instead: as it ends, so that the next stage never begins
    RunStage stoppedIn;
    FlashState state;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const StopCase kStopCases[] = {
    {"BeforeTheBootCheck", Before::OtherData, RunStage::CheckProtection, std::nullopt, true, RunStage::CheckBoot,
     FlashState::Unchanged},
    {"BeforeErasing", Before::OtherData, RunStage::CheckBoot, std::nullopt, true, RunStage::Erase,
     FlashState::Unchanged},
    // Asked while the first sector is read for the comparison: no erase starts.
    {"WhileComparing", Before::OtherData, RunStage::Erase, std::nullopt, false, RunStage::Erase, FlashState::Unchanged},
    {"AfterTheFirstErase", Before::OtherData, RunStage::Erase, kSector, false, RunStage::Erase,
     FlashState::PartlyErased},
    {"BeforeProgramming", Before::OtherData, RunStage::Erase, std::nullopt, true, RunStage::Program,
     FlashState::PartlyProgrammed},
    {"WhileProgrammingTheFirstSector", Before::Erased, RunStage::Program, 0x4000, false, RunStage::Program,
     FlashState::PartlyProgrammed},
    {"WhileProgrammingTheSecondSector", Before::OtherData, RunStage::Program, kSector + 0x4000, false,
     RunStage::Program, FlashState::PartlyProgrammed},
    {"BeforeVerifying", Before::Erased, RunStage::Program, std::nullopt, true, RunStage::Verify,
     FlashState::Programmed},
    {"WhileVerifying", Before::Erased, RunStage::Verify, std::nullopt, false, RunStage::Verify,
     FlashState::Programmed},
};
// clang-format on

class RunStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RunStop, SaysTruthfullyWhatTheFlashHolds) {
    const StopCase& c = GetParam();
    RunRig run("", c.before);
    ASSERT_TRUE(run.ready());
    RecordingEngine& engine = run.engine();
    EventLog log;
    bool stop = false;
    // Outlives the branches below: the observers read it during the run.
    unsigned refreshesBefore = 0;
    engine.stopWhen = [&] { return stop; };
    if (c.atItsEnd) {
        log.onEnd = [&](const StageReport& report) { stop = stop || report.stage == c.during; };
    } else if (!c.atProgress) {
        // Once the stage has read from the flash: its first refresh.
        log.onBegin = [&](RunStage stage) {
            if (stage == c.during) refreshesBefore = engine.refreshes;
        };
        engine.stopWhen = [&] { return log.current == c.during && engine.refreshes > refreshesBefore; };
    } else {
        engine.onProgress = [&](std::uint32_t position) {
            stop = stop || (log.current == c.during && position >= *c.atProgress);
        };
    }

    const RunResult result = engine::runProgramming(engine, RunOptions{}, log);

    ASSERT_EQ(result.failedStage, c.stoppedIn);
    EXPECT_EQ(result.status, quorbelConfig::kStatusInterrupted);
    EXPECT_TRUE(result.stopped);
    // A stage stopped before it began has no report.
    EXPECT_EQ(result.report(c.stoppedIn) != nullptr, !c.atItsEnd);
    EXPECT_NE(result.report(RunStage::Close), nullptr);
    EXPECT_EQ(engine.spiHandle, nullptr);
    EXPECT_EQ(result.flashState(), c.state);

    const std::span<const std::uint8_t> flash = run.rig().flash().contents();
    switch (c.state) {
    case FlashState::Unchanged: EXPECT_TRUE(std::ranges::equal(flash, run.initial)); break;
    case FlashState::PartlyErased: {
        unsigned erased = 0;
        for (std::uint32_t s = 0; s < kImageSectors; ++s)
            if (std::ranges::all_of(run.sector(s), [](std::uint8_t b) { return b == 0xFF; })) ++erased;
        EXPECT_EQ(result.report(RunStage::Erase)->tally.sectorsErased, erased);
        EXPECT_GT(erased, 0u);
        EXPECT_LT(erased, kImageSectors);
        break;
    }
    case FlashState::PartlyProgrammed:
    case FlashState::Programmed: {
        // Each sector it says holds the image does, and each it says does
        // not, does not.
        const std::vector<bool> holding = result.sectorsHoldingImage();
        ASSERT_EQ(holding.size(), kImageSectors);
        EXPECT_EQ(result.firstSector(), 0u);
        for (std::uint32_t s = 0; s < kImageSectors; ++s)
            EXPECT_EQ(holding[s], std::ranges::equal(run.sector(s), run.leftThere(s))) << "sector " << s;
        EXPECT_EQ(std::ranges::all_of(holding, [](bool held) { return held; }), c.state == FlashState::Programmed);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, RunStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::enginetest
