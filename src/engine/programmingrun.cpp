#include "programmingrun.h"

#include "enginestatus.h"
#include "quorbelconfig.h"

#include <algorithm>
#include <utility>

namespace quorbel::engine {

std::string_view stageName(RunStage stage) {
    switch (stage) {
    case RunStage::Open: return "open";
    case RunStage::CheckFit: return "check fit";
    case RunStage::Unprotect: return "unprotect";
    case RunStage::CheckProtection: return "check protection";
    case RunStage::CheckBoot: return "check boot";
    case RunStage::Erase: return "erase";
    case RunStage::Program: return "program";
    case RunStage::Verify: return "verify";
    case RunStage::Close: return "close";
    }
    return "";
}

const StageReport* RunResult::report(RunStage stage) const {
    const auto found = std::ranges::find(stages, stage, &StageReport::stage);
    return found == stages.end() ? nullptr : &*found;
}

FlashState RunResult::flashState() const {
    // Without an open channel nothing reached the flash.
    const StageReport* open = report(RunStage::Open);
    if (open == nullptr || open->status != 0) return FlashState::Unchanged;
    const StageReport* erase = report(RunStage::Erase);
    const StageReport* program = report(RunStage::Program);
    if (program != nullptr) {
        // A pass stopped as its last pages completed has written them all.
        const std::vector<bool> holding = sectorsHoldingImage();
        if (program->status == 0 || std::ranges::all_of(holding, [](bool held) { return held; }))
            return FlashState::Programmed;
    }
    // A stop lets the command in flight complete and counts it; a pass the
    // wire failed may have left its last erase or page with the flash
    // unconfirmed, and counts as having changed it.
    const auto unsure = [](const StageReport* pass) {
        return pass != nullptr && pass->status != 0 && pass->status != toInt(EngineStatus::Interrupted);
    };
    const bool erased = erase != nullptr && (erase->tally.sectorsErased != 0 || unsure(erase));
    const bool written = program != nullptr && (program->tally.bytesWritten != 0 || unsure(program));
    if (!erased && !written) return FlashState::Unchanged;
    return erase != nullptr && erase->status != 0 ? FlashState::PartlyErased : FlashState::PartlyProgrammed;
}

std::uint64_t RunResult::firstSector() const {
    const StageReport* erase = report(RunStage::Erase);
    return erase == nullptr ? 0 : erase->tally.start / quorbelConfig::kSectorLength;
}

std::vector<bool> RunResult::sectorsHoldingImage() const {
    const StageReport* erase = report(RunStage::Erase);
    if (erase == nullptr) return {};
    const PassTally& erasing = erase->tally;
    std::vector<bool> holding(erasing.sectors, false);
    std::copy_n(erasing.held.begin(), std::min(erasing.held.size(), holding.size()), holding.begin());
    const StageReport* program = report(RunStage::Program);
    if (program == nullptr) return holding;
    // A sector whose image bytes were all written holds what the run leaves
    // there: the erase pass left the rest of it erased.
    const PassTally& programming = program->tally;
    for (std::size_t sector = 0; sector < holding.size() && sector < programming.written.size(); ++sector) {
        const std::uint64_t from = sector * std::uint64_t{quorbelConfig::kSectorLength};
        const std::uint64_t imageBytesHere =
            imageBytes > from ? std::min<std::uint64_t>(imageBytes - from, quorbelConfig::kSectorLength) : 0;
        if (programming.written[sector] == imageBytesHere) holding[sector] = true;
    }
    return holding;
}

namespace {

class Run {
public:
    Run(quorbelConfig& engine, const RunOptions& options, RunObserver& observer)
        : m_engine(engine), m_options(options), m_observer(observer) {
        m_result.imageBytes = engine.fileSize;
        m_result.imageAddress = options.imageAddress;
        engine.setImageAddress(options.imageAddress);
    }
    // The channel is closed on every way out, whatever a stage left behind.
    ~Run() { m_engine.closeSPI(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    RunResult run() {
        const bool opened = stage(RunStage::Open, [&] { return m_engine.openSPI(m_options.slot); });
        // Without an open channel there is no flash to check: only a front
        // end that goes on regardless sends the passes to fail on their own.
        if (opened ? checks() : m_options.continueAfterFailure) passes();
        stage(RunStage::Close, [&] {
            m_engine.closeSPI();
            return 0;
        });
        return std::move(m_result);
    }

private:
    // False once one of them refused the board, or a stop was asked.
    bool checks() {
        const std::uint64_t length = m_engine.fileSize;
        const bool fits = mayBegin(RunStage::CheckFit) &&
                          stage(RunStage::CheckFit, [&] { return m_engine.checkFlash(length, m_result.identity); });
        if (!fits || m_options.kind == RunKind::Verify) return fits;
        if (m_options.unprotect && !(mayBegin(RunStage::Unprotect) && stage(RunStage::Unprotect, [&] {
                                         return m_engine.clearBlockProtection(m_result.identity);
                                     }))) {
            return false;
        }
        return mayBegin(RunStage::CheckProtection) &&
               stage(RunStage::CheckProtection, [&] { return m_engine.checkErasable(length, m_result.identity); }) &&
               mayBegin(RunStage::CheckBoot) && stage(RunStage::CheckBoot, [&] {
                   return m_engine.checkBootRead(m_result.identity, m_options.strictBoot);
               });
    }

    void passes() {
        if (m_options.kind == RunKind::Program) {
            m_engine.setSectorSkipping(m_options.skipSectors);
            if (!mayBegin(RunStage::Erase)) return;
            if (!stage(RunStage::Erase, [&] { return m_engine.sectorErase(m_engine.fileSize); }) && !goesOn()) return;
            if (!mayBegin(RunStage::Program)) return;
            if (!stage(RunStage::Program, [&] { return m_engine.programFlash(); }) && !goesOn()) return;
        }
        if (!mayBegin(RunStage::Verify)) return;
        stage(RunStage::Verify, [&] {
            const auto& lines = m_options.verifyLines;
            return lines ? m_engine.verify(lines->match, lines->mismatch) : m_engine.verify();
        });
    }

    // Whether the passes go on after one failed.
    [[nodiscard]] bool goesOn() const { return m_options.continueAfterFailure && !m_result.stopped; }

    // False, with the run ended before `next`, once a stop was asked: the
    // stage before has left the flash idle.
    bool mayBegin(RunStage next) {
        if (!m_engine.stopRequested()) return true;
        fail(next, toInt(EngineStatus::Interrupted));
        return false;
    }

    void fail(RunStage stage, int status) {
        if (status == toInt(EngineStatus::Interrupted)) m_result.stopped = true;
        if (m_result.failedStage) return;
        m_result.failedStage = stage;
        m_result.status = status;
    }

    // Runs one stage between its two events; true when it succeeded.
    template <typename Step>
    bool stage(RunStage stage, Step&& step) {
        m_observer.stageBegins(stage);
        StageReport report;
        report.stage = stage;
        report.beganNs = m_engine.clockNanoseconds();
        report.status = step();
        report.endedNs = m_engine.clockNanoseconds();
        if (stage == RunStage::Erase || stage == RunStage::Program) report.tally = m_engine.passTally();
        if (report.status != 0) fail(stage, report.status);
        m_result.stages.push_back(std::move(report));
        m_observer.stageEnds(m_result.stages.back(), m_result);
        return m_result.stages.back().status == 0;
    }

    quorbelConfig& m_engine;
    const RunOptions& m_options;
    RunObserver& m_observer;
    RunResult m_result;
};

}  // namespace

RunResult runProgramming(quorbelConfig& engine, const RunOptions& options, RunObserver& observer) {
    return Run(engine, options, observer).run();
}

}  // namespace quorbel::engine
