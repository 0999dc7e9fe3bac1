// One programming run, written once for every front end: open the board,
// check that the flash answers, holds the image and is not write-protected
// where it goes, clear its protection when asked, erase, program, verify and
// close. The window's Program Flash button, the command line's program and
// verify and the benchmark all start this run and watch it through a
// RunObserver; progress inside a stage still reaches the engine's own hooks
// (setMaxStatusValue, updateStatus), and every line the user reads is still
// logged by the engine's operations.
#pragma once

#include "flashid.h"
#include "passtally.h"

#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class quorbelConfig;

namespace quorbel::engine {

enum class RunKind {
    Program,  // erase, program, verify
    Verify,   // compare only: nothing is written
};

// In the order a run goes through them; a run skips those it has no use for.
enum class RunStage {
    Open,             // the board's channel
    CheckFit,         // the flash answers and can hold the image
    Unprotect,        // only when asked: clear the block protection
    CheckProtection,  // no block protection over the sectors to erase
    CheckBoot,        // the flash serves the read a Spartan-6 design boots with
    Erase,
    Program,
    Verify,
    Close,
};

// "open", "check fit", ..., as a record or a live line names the stage.
[[nodiscard]] std::string_view stageName(RunStage stage);

struct RunOptions {
    RunKind kind = RunKind::Program;
    std::uint32_t slot = 0;  // the board: a slot of the engine's last scan
    // The flash address of the image's first byte: for a program run the
    // first of a sector (the erase pass refuses any other), for a verify
    // run anywhere.
    std::uint32_t imageAddress = 0;
    // Leave alone the sectors that hold what the run leaves there, and do
    // not erase erased ones.
    bool skipSectors = true;
    bool unprotect = false;
    // A flash that cannot serve the read the design configures with ends
    // the run before anything is erased, instead of one warning line.
    bool strictBoot = false;
    // Whether the passes go on after a step failed. The window's button runs
    // every pass whatever the one before returned, after a failed open too,
    // so that verification states the outcome; the command line stops at the
    // first failure. Either way a flash that does not answer, does not fit
    // the image or is write-protected ends the run before anything is
    // erased, and so does a stop the engine's stopRequested asked for.
    bool continueAfterFailure = false;
    // What verification logs on a match and on a difference (empty: nothing)
    // instead of the programming run's "Programming completed..." and
    // "Programming failed...": a run that only compares programmed nothing.
    struct VerifyLines {
        wxString match;
        wxString mismatch;
    };
    std::optional<VerifyLines> verifyLines;
};

// What one stage did. Times are on the SPI library's clock: the board's
// virtual time on the emulated board, the wall clock on real hardware.
struct StageReport {
    RunStage stage = RunStage::Open;
    int status = 0;  // the engine operation's status
    std::uint64_t beganNs = 0;
    std::uint64_t endedNs = 0;
    PassTally tally;  // Erase and Program: what the pass did, as far as it got
};

// What the flash holds once the run has ended, as far as the run can tell:
// a stop lets the flash command in flight complete, and counts it; after a
// pass the wire failed, its last command may have reached the flash
// unconfirmed, and the flash counts as changed.
enum class FlashState {
    Unchanged,         // nothing was erased or written
    PartlyErased,      // the erase pass erased some sectors, and stopped
    PartlyProgrammed,  // erased where needed; not every page written yet
    Programmed,        // every page written or found in place (verified or not)
};

struct RunResult {
    std::vector<StageReport> stages;  // in the order they ran
    // The first step that failed, and its status; a run stopped before a
    // stage began names that stage with EngineStatus::Interrupted, and has no
    // report of it.
    std::optional<RunStage> failedStage;
    int status = 0;
    bool stopped = false;            // a stop the engine's stopRequested asked ended it
    std::uint64_t imageBytes = 0;    // from the start of the run's range
    std::uint32_t imageAddress = 0;  // where that range starts
    // As the fit check read it: valid once that stage has run.
    flash::FlashIdentity identity;

    [[nodiscard]] bool succeeded() const { return !failedStage; }
    [[nodiscard]] const StageReport* report(RunStage stage) const;
    [[nodiscard]] FlashState flashState() const;
    // The sectors the run covers, from the first, and whether each holds
    // what the run leaves there: for telling which ones a stopped run left
    // done.
    [[nodiscard]] std::uint64_t firstSector() const;
    [[nodiscard]] std::vector<bool> sectorsHoldingImage() const;
};

// Watches a run: each stage's beginning and end, in order, on the thread
// that runs it.
class RunObserver {
public:
    RunObserver() = default;
    virtual ~RunObserver() = default;
    RunObserver(const RunObserver&) = default;
    RunObserver(RunObserver&&) = default;
    RunObserver& operator=(const RunObserver&) = default;
    RunObserver& operator=(RunObserver&&) = default;

    virtual void stageBegins(RunStage stage) { (void)stage; }
    // `run`: the run so far, `report` its last stage.
    virtual void stageEnds(const StageReport& report, const RunResult& run) {
        (void)report;
        (void)run;
    }
};

// Runs the image in the engine's buffer onto the board of `options.slot`, at
// `options.imageAddress` (which the engine keeps for its next operations),
// opening its channel for the run and closing it after, whatever happened.
[[nodiscard]] RunResult runProgramming(quorbelConfig& engine, const RunOptions& options, RunObserver& observer);

}  // namespace quorbel::engine
