#include "runner.h"

#include "emulatedtransport.h"
#include "emulator.h"
#include "fileio.h"
#include "programmingrun.h"
#include "quorbelconfig.h"
#include "spiflash.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quorbel::bench {

namespace {

void setError(ChildResult& result, const std::string& text) {
    const std::size_t length = std::min(text.size(), result.error.size() - 1);
    std::memcpy(result.error.data(), text.data(), length);
    result.error[length] = '\0';
}

[[nodiscard]] std::uint64_t processCpuNs() {
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// The engine as a front end sees it: the log is kept so the run's outcome can
// be read from it, as a user would.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): final, so never deleted through a base
class BenchEngine final : public quorbelConfig {
public:
    void addLog(wxString message) override { m_log.push_back(message.ToStdString()); }

    [[nodiscard]] bool logged(std::string_view line) const {
        return std::find(m_log.begin(), m_log.end(), line) != m_log.end();
    }
    [[nodiscard]] std::string lastLine() const { return m_log.empty() ? std::string{} : m_log.back(); }

private:
    std::vector<std::string> m_log;
};

// Watches the run: marks its stage boundaries on the virtual clock and the
// emulator's counters.
class StageMeter final : public quorbel::engine::RunObserver {
public:
    StageMeter(quorbel::emu::Emulator& emulator, ChildResult& result)
        : m_emulator(emulator), m_result(result), m_start(snapshot()) {}

    void stageEnds(const quorbel::engine::StageReport& report, const quorbel::engine::RunResult& run) override {
        (void)run;
        using quorbel::engine::RunStage;
        switch (report.stage) {
        case RunStage::Open: finish(Stage::Open); break;
        case RunStage::CheckFit:
        case RunStage::Unprotect:
        case RunStage::CheckProtection:
        case RunStage::CheckBoot: finish(Stage::Check); break;
        case RunStage::Erase: finish(Stage::Erase); break;
        case RunStage::Program: finish(Stage::Program); break;
        case RunStage::Verify: finish(Stage::Verify); break;
        case RunStage::Close: finish(Stage::Close); break;
        }
    }

private:
    // Adds what was counted since the last stage ended: the checks are
    // several of the run's stages.
    void finish(Stage stage) {
        const StageFigures now = snapshot();
        StageFigures& figures = m_result.stages[static_cast<std::size_t>(stage)];
        figures = figures.combine(now.combine(m_start, std::minus<>{}), std::plus<>{});
        m_start = now;
    }

    [[nodiscard]] StageFigures snapshot() const {
        const quorbel::emu::Statistics& stats = m_emulator.statistics();
        StageFigures figures;
        figures.virtualNs = m_emulator.clock(0).now();
        figures.usbWrites = stats.usbWrites;
        figures.usbWriteBytes = stats.usbWriteBytes;
        figures.usbReads = stats.usbReads;
        figures.usbReadBytes = stats.usbReadBytes;
        figures.usbEmptyReads = stats.usbEmptyReads;
        figures.sckCycles = stats.sckCycles;
        figures.sckNs = stats.sckNs;
        figures.flashBusyNs = stats.flashBusyNs;
        figures.chipSelectCycles = stats.chipSelectCycles;
        figures.traceRecords = m_emulator.trace().size();
        return figures;
    }

    quorbel::emu::Emulator& m_emulator;
    ChildResult& m_result;
    StageFigures m_start;
};

// Whether the traced reads cover [0, bytes).
[[nodiscard]] bool readsCover(std::span<const quorbel::emu::TraceRecord> records, std::uint32_t bytes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& record : records) {
        if (record.opcode == static_cast<std::uint8_t>(quorbel::emu::FlashOpcode::ReadData) && record.address)
            ranges.emplace_back(*record.address, *record.address + record.dataLength);
    }
    std::ranges::sort(ranges);
    std::uint64_t covered = 0;
    for (const auto& [from, to] : ranges) {
        if (from > covered) break;
        covered = std::max(covered, to);
    }
    return covered >= bytes;
}

// Runs one scenario in this (child) process.
[[nodiscard]] ChildResult runScenario(const Scenario& scenario) {
    ChildResult result;
    const quorbel::flash::FlashChip* chip = quorbel::flash::findFlashChip(scenario.flash);
    if (chip == nullptr) {
        setError(result, "flash chip table has no " + std::string(scenario.flash));
        return result;
    }
    const std::uint32_t imageBytes = scenario.imageBytes == kWholeFlash ? chip->sizeBytes : scenario.imageBytes;
    result.imageBytes = imageBytes;
    result.pages = (imageBytes + chip->pageBytes - 1) / chip->pageBytes;
    result.sectors = (imageBytes + chip->sectorBytes - 1) / chip->sectorBytes;

    const quorbel::emu::ParsedBoardOptions parsed = quorbel::emu::parseBoardOptions(scenario.boardOptions);
    if (!parsed.options) {
        setError(result, "board options: " + parsed.error);
        return result;
    }
    quorbel::emu::BoardOptions options = *parsed.options;
    options.chip = scenario.chip;
    options.flash = std::string(scenario.flash);
    std::string error;
    std::shared_ptr<quorbel::emu::Emulator> emulator = quorbel::emu::Emulator::create(options, error);
    if (!emulator) {
        setError(result, "emulated board: " + error);
        return result;
    }
    quorbel::emu::SpiFlash* flash = emulator->flash(0);
    if (flash == nullptr) {
        setError(result, "emulated board has no flash");
        return result;
    }
    const std::vector<std::uint8_t> image = randomImage(imageBytes, kImageSeed);
    switch (scenario.before) {
    case FlashBefore::Erased: break;
    case FlashBefore::OtherImage:
        std::ranges::copy(randomImage(chip->sizeBytes, kOtherImageSeed), flash->contents().begin());
        break;
    case FlashBefore::SameImage:
        // What the first run left: the image, erased bytes to its last sector's end.
        std::ranges::copy(image, flash->contents().begin());
        break;
    }
    result.needed = neededFor(flash->contents(), image, *chip, scenario.skip);
    result.limitNs = limitOf(result.needed, imageBytes, *chip);
    const Needed fullRun{result.sectors, result.pages, imageBytes};
    result.fullRunLimitNs = limitOf(fullRun, imageBytes, *chip);

    quorbel::spi::useEmulator(emulator);
    BenchEngine engine;
    if (engine.fileBuffer == nullptr) {
        setError(result, "engine has no image buffer");
        return result;
    }
    std::ranges::copy(image, engine.fileBuffer);
    engine.fileSize = imageBytes;

    // A front end scans once when it starts, before any run.
    if (const int status = engine.scanDevices(); status != 0 || engine.deviceCount == 0) {
        setError(result, "scan found no board (status " + std::to_string(status) + ")");
        return result;
    }

    // The programming run as the Program Flash button runs it (with
    // skipping as the scenario says: off, it is program --no-skip).
    quorbel::engine::RunOptions asTheButton;
    asTheButton.skipSectors = scenario.skip;
    asTheButton.continueAfterFailure = true;
    const std::uint64_t cpuStart = processCpuNs();
    StageMeter meter(*emulator, result);
    const quorbel::engine::RunResult run = quorbel::engine::runProgramming(engine, asTheButton, meter);
    result.cpuNs = processCpuNs() - cpuStart;

    const quorbel::engine::StageReport* verified = run.report(quorbel::engine::RunStage::Verify);
    if (verified != nullptr) result.verifyStatus = verified->status;
    if (verified == nullptr || run.report(quorbel::engine::RunStage::Close) == nullptr ||
        (!run.succeeded() && run.failedStage != quorbel::engine::RunStage::Verify)) {
        const std::string stage =
            run.failedStage ? std::string(quorbel::engine::stageName(*run.failedStage)) : std::string("none");
        setError(result, "run failed: " + stage + " returned " + std::to_string(run.status) + "; last log line \"" +
                             engine.lastLine() + "\"");
        return result;
    }
    result.completed = true;
    result.loggedCompleted = engine.logged("Programming completed...");
    result.loggedFailed = engine.logged("Programming failed...");
    result.flashHoldsImage = std::ranges::equal(flash->contents().first(imageBytes), image);

    const quorbel::emu::Statistics& stats = emulator->statistics();
    Checks& checks = result.checks;
    checks.protocolFaults = stats.protocolFaults;
    checks.badCommands = stats.badCommands;
    checks.neededErases = result.needed.sectors;
    checks.neededPages = result.needed.pages;
    // What the flash actually erased, programmed and read back, from the
    // emulator's own record of chip-select cycles (accepted: it acted on it).
    const std::vector<quorbel::emu::TraceRecord>& trace = emulator->trace();
    const auto accepted = [&trace](quorbel::emu::FlashOpcode opcode) {
        return static_cast<std::uint32_t>(
            std::ranges::count_if(trace, [opcode](const quorbel::emu::TraceRecord& record) {
                return record.opcode == static_cast<std::uint8_t>(opcode) && record.accepted;
            }));
    };
    checks.eraseCommands = accepted(quorbel::emu::FlashOpcode::SectorErase);
    checks.pagePrograms = accepted(quorbel::emu::FlashOpcode::PageProgram);
    // With jittered times the flash took what it drew, not its typical
    // times: the limit is what it really spent erasing and programming (the
    // checks make sure that was no more than needed) plus the wire.
    result.limitNs = result.stages[static_cast<std::size_t>(Stage::Erase)].flashBusyNs +
                     result.stages[static_cast<std::size_t>(Stage::Program)].flashBusyNs +
                     wireNsOf(result.needed, imageBytes);
    std::size_t verifyFrom = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(Stage::Verify); ++i)
        verifyFrom += result.stages[i].traceRecords;
    const StageFigures& verifyStage = result.stages[static_cast<std::size_t>(Stage::Verify)];
    checks.verifySckCycles = verifyStage.sckCycles;
    checks.verifyReadsCoverImage =
        readsCover(std::span(trace).subspan(verifyFrom, verifyStage.traceRecords), imageBytes);
    if (!result.loggedCompleted && !result.loggedFailed) {
        setError(result, "verification said neither: \"" + engine.lastLine() + "\"");
    }
    return result;
}

}  // namespace

Result runInChild(const Scenario& scenario) {
    Result result;
    result.scenario = &scenario;
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) {
        result.failure = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    files::FileDescriptor readEnd(fds[0]);
    files::FileDescriptor writeEnd(fds[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.failure = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        readEnd.reset();
        const ChildResult child = runScenario(scenario);
        const bool sent = files::writeAll(writeEnd.get(), std::as_bytes(std::span(&child, 1))) == 0;
        // _exit: the parent's buffered output and exit handlers are not ours to run.
        ::_exit(sent ? 0 : 3);
    }
    writeEnd.reset();
    const files::ReadResult read = files::readAll(readEnd.get(), std::as_writable_bytes(std::span(&result.child, 1)));
    const bool received = read.error == 0 && read.bytes == sizeof result.child;
    int status = 0;
    rusage usage{};
    pid_t waited = -1;
    do {
        waited = ::wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        result.failure = std::string("wait4: ") + std::strerror(errno);
        return result;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !received) {
        result.failure = WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                                             : "child exited with status " + std::to_string(WEXITSTATUS(status));
        return result;
    }
    result.ran = true;
    result.peakRssBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;  // KiB on Linux
    if (!result.succeeded()) result.failure = result.child.error.data();
    return result;
}

}  // namespace quorbel::bench
