// Runs a scenario in a child process of its own, so that its peak resident
// memory is its own and one scenario's heap cannot flatter the next, and
// holds what the run measured against what its scenario expects.
#pragma once

#include "scenarios.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorbel::bench {

// Allowance for the process itself (libraries, emulator, engine), on top of
// the image and its read-back copy; the engine's 128 MiB buffer must not count
// beyond the image it actually holds.
constexpr std::uint64_t kMemoryAllowanceBytes = 64ull << 20;

// AddressSanitizer's shadow memory and quarantine inflate the resident size
// of an instrumented build several-fold; its figure says nothing about the
// tool, so only an uninstrumented build is held to the memory target.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// The run's stages as the tables show them: "check" holds the fit and
// protection checks, the flash's identification and its status register.
enum class Stage : std::size_t { Open, Check, Erase, Program, Verify, Close, Count };
constexpr std::size_t kStageCount = static_cast<std::size_t>(Stage::Count);
constexpr std::array<std::string_view, kStageCount> kStageNames{"open", "check", "erase", "program", "verify", "close"};

// What the emulator counted during one stage.
struct StageFigures {
    std::uint64_t virtualNs = 0;
    std::uint64_t usbWrites = 0;
    std::uint64_t usbWriteBytes = 0;
    std::uint64_t usbReads = 0;
    std::uint64_t usbReadBytes = 0;
    std::uint64_t usbEmptyReads = 0;
    std::uint64_t sckCycles = 0;
    std::uint64_t sckNs = 0;
    std::uint64_t flashBusyNs = 0;
    std::uint64_t chipSelectCycles = 0;
    std::uint64_t traceRecords = 0;

    // Field by field: a stage's figures are the difference of two snapshots,
    // a run's the sum of its stages.
    template <typename Op>
    [[nodiscard]] StageFigures combine(const StageFigures& other, Op op) const {
        return {op(virtualNs, other.virtualNs),         op(usbWrites, other.usbWrites),
                op(usbWriteBytes, other.usbWriteBytes), op(usbReads, other.usbReads),
                op(usbReadBytes, other.usbReadBytes),   op(usbEmptyReads, other.usbEmptyReads),
                op(sckCycles, other.sckCycles),         op(sckNs, other.sckNs),
                op(flashBusyNs, other.flashBusyNs),     op(chipSelectCycles, other.chipSelectCycles),
                op(traceRecords, other.traceRecords)};
    }
};

// Checks that hold in every scenario, whatever its timing.
struct Checks {
    std::uint64_t protocolFaults = 0;
    std::uint64_t badCommands = 0;  // MPSSE opcodes answered 0xFA, the synchronisation probe included
    std::uint64_t verifySckCycles = 0;
    bool verifyReadsCoverImage = false;
    std::uint32_t eraseCommands = 0;  // accepted by the flash
    std::uint32_t neededErases = 0;
    std::uint32_t pagePrograms = 0;  // accepted by the flash
    std::uint32_t neededPages = 0;
};

// Sent from the child to the parent through a pipe, as plain bytes.
struct ChildResult {
    bool completed = false;  // every stage ran (whatever it returned)
    int verifyStatus = -1;
    bool loggedCompleted = false;
    bool loggedFailed = false;
    bool flashHoldsImage = false;
    std::array<StageFigures, kStageCount> stages{};
    std::uint64_t cpuNs = 0;  // host CPU time of the run itself
    std::uint32_t imageBytes = 0;
    std::uint32_t pages = 0;
    std::uint32_t sectors = 0;
    Needed needed;
    Checks checks;
    std::uint64_t limitNs = 0;         // what the flash had to do, at the times it took, and the wire
    std::uint64_t fullRunLimitNs = 0;  // the same for the full run: every sector erased, every page programmed
    std::array<char, 256> error{};
};
static_assert(std::is_trivially_copyable_v<ChildResult>);

struct Result {
    const Scenario* scenario = nullptr;
    ChildResult child;
    std::uint64_t peakRssBytes = 0;
    bool ran = false;  // the child exited normally and sent its result
    std::string failure;
    const Result* baseline = nullptr;

    [[nodiscard]] StageFigures totals() const {
        StageFigures sum;
        for (const StageFigures& stage : child.stages) sum = sum.combine(stage, std::plus<>{});
        return sum;
    }
    [[nodiscard]] std::uint64_t totalNs() const { return totals().virtualNs; }
    [[nodiscard]] static double ratio(std::uint64_t ns, std::uint64_t limitNs) {
        return limitNs == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(limitNs);
    }
    [[nodiscard]] double ratio() const { return ratio(totalNs(), child.limitNs); }
    [[nodiscard]] double fullRunRatio() const { return ratio(totalNs(), child.fullRunLimitNs); }
    [[nodiscard]] double baselineRatio() const {
        return baseline == nullptr ? 0.0 : ratio(totalNs(), baseline->totalNs());
    }
    [[nodiscard]] std::uint64_t memoryLimitBytes() const { return kMemoryAllowanceBytes + 2ull * child.imageBytes; }
    [[nodiscard]] bool timeMet() const {
        const Scenario& s = *scenario;
        return (s.targetRatio == 0.0 || ratio() <= s.targetRatio) &&
               (s.fullRunTarget == 0.0 || fullRunRatio() <= s.fullRunTarget) &&
               (s.baseline.empty() || (baseline != nullptr && baselineRatio() <= s.baselineTarget));
    }
    [[nodiscard]] bool memoryMet() const { return !kMemoryMeasurable || peakRssBytes < memoryLimitBytes(); }
    // Every scenario: no protocol fault, no bad MPSSE command but the one
    // synchronisation probe of the open, a verification that clocked and
    // traced the whole image back, and no more sector erases or page
    // programs than needed (the limit counts the flash's time for them).
    [[nodiscard]] bool checksMet() const {
        const Checks& c = child.checks;
        return c.protocolFaults == 0 && c.badCommands == 1 && c.verifySckCycles >= 8ull * child.imageBytes &&
               c.verifyReadsCoverImage && c.eraseCommands == c.neededErases && c.pagePrograms == c.neededPages;
    }
    [[nodiscard]] bool outcomeMet() const {
        if (scenario->expected == Outcome::Programmed)
            return child.verifyStatus == 0 && child.loggedCompleted && child.flashHoldsImage;
        return child.verifyStatus != 0 && child.loggedFailed && !child.flashHoldsImage;
    }
    [[nodiscard]] bool succeeded() const { return ran && child.completed && outcomeMet(); }
    [[nodiscard]] bool allMet() const { return succeeded() && checksMet() && timeMet() && memoryMet(); }
};

// Runs the scenario in a child process and collects what it sent back and
// its peak resident memory; a failure to run it is in Result::failure.
[[nodiscard]] Result runInChild(const Scenario& scenario);

}  // namespace quorbel::bench
