// quorbel-bench: a whole programming run (erase, program, verify) through the
// real engine and SPI library on the emulated board, measured on its virtual
// clock and compared with what the flash itself allows.
//
// Every scenario runs in a child process of its own, so that its peak
// resident memory is its own and one scenario's heap cannot flatter the next.
// Images come from fixed seeds and time from the virtual clock, so every
// figure except host CPU time is the same on every machine and every run.

#include "emulatedtransport.h"
#include "emulator.h"
#include "flashchips.h"
#include "quorbelconfig.h"
#include "spiflash.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using quorbel::emu::ChipType;

// Sizes of the images the board is used with: the configuration bitstreams of
// the two Spartan-6 parts it is built with, and the whole flash.
constexpr std::uint32_t kLx9ImageBytes = 342'816;
constexpr std::uint32_t kLx45ImageBytes = 1'492'412;
constexpr std::uint32_t kWholeFlash = 0;  // the flash's own size

// The run's SPI clock; the wire time of the limit is counted at this rate.
constexpr double kSckHz = 6'000'000.0;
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

constexpr std::uint32_t kImageSeed = 0x51A7'0009;
constexpr std::uint32_t kOtherImageSeed = 0x0BAD'F1A5;

enum class FlashBefore {
    Erased,      // as it leaves the factory, or after an erase
    OtherImage,  // another design in every sector
    SameImage,   // what a run with this image left: the same image a second time
};

enum class Outcome {
    Programmed,         // "Programming completed..." and the flash holds the image
    ProgrammingFailed,  // "Programming failed..." and a non-zero status
};

struct Scenario {
    std::string_view name;
    std::string_view description;
    ChipType chip;
    std::string_view flash;  // the emulated flash, a key of the chip table
    std::uint32_t imageBytes;  // kWholeFlash: the flash's size
    FlashBefore before;
    // The front ends skip what the flash already holds unless told
    // otherwise (quorbel-flash program --no-skip); off is the full run.
    bool skip;
    std::string_view boardOptions;  // more emulated board options, as --emulate takes them
    Outcome expected;
    double targetRatio;    // total / its own limit, at most; 0: none
    double fullRunTarget;  // total / the limit of the full run of this image, at most; 0: none
    std::string_view baseline;  // another scenario: total / its total at most baselineTarget
    double baselineTarget;
};

constexpr std::array kScenarios{
    Scenario{"lx9-ft2232h", "LX9 image, full run into an erased flash, FT2232H", ChipType::Ft2232h, "m25p16",
             kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-ft2232d", "LX9 image, full run into an erased flash, FT2232D", ChipType::Ft2232d, "m25p16",
             kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.15, 0, "", 0},
    // Page and erase times drawn up to 5 % either side of the typical time:
    // the pipeline's hold follows what each page really took.
    Scenario{"lx9-jitter-ft2232h", "LX9 image, full run, page and erase times jittered by 5 %, FT2232H",
             ChipType::Ft2232h, "m25p16", kLx9ImageBytes, FlashBefore::Erased, false, "jitter=5,seed=7",
             Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-jitter-ft2232d", "LX9 image, full run, page and erase times jittered by 5 %, FT2232D",
             ChipType::Ft2232d, "m25p16", kLx9ImageBytes, FlashBefore::Erased, false, "jitter=5,seed=7",
             Outcome::Programmed, 1.15, 0, "", 0},
    Scenario{"lx45-ft2232h", "LX45 image, full run into an erased flash, FT2232H", ChipType::Ft2232h, "m25p16",
             kLx45ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"full-ft2232h", "the whole flash, full run into an erased flash, FT2232H", ChipType::Ft2232h,
             "m25p16", kWholeFlash, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-again-ft2232h", "LX9 image a second time: the flash holds it already, FT2232H",
             ChipType::Ft2232h, "m25p16", kLx9ImageBytes, FlashBefore::SameImage, true, "", Outcome::Programmed, 0,
             0.20, "", 0},
    Scenario{"lx9-erased-ft2232h", "LX9 image into an erased flash, erasing skipped, FT2232H", ChipType::Ft2232h,
             "m25p16", kLx9ImageBytes, FlashBefore::Erased, true, "", Outcome::Programmed, 0, 0.55, "", 0},
    Scenario{"lx9-other-noskip-ft2232h", "LX9 image over another design, full run (--no-skip), FT2232H",
             ChipType::Ft2232h, "m25p16", kLx9ImageBytes, FlashBefore::OtherImage, false, "", Outcome::Programmed,
             1.03, 0, "", 0},
    Scenario{"lx9-other-ft2232h", "LX9 image over another design, every sector compared first, FT2232H",
             ChipType::Ft2232h, "m25p16", kLx9ImageBytes, FlashBefore::OtherImage, true, "", Outcome::Programmed,
             1.03, 0, "lx9-other-noskip-ft2232h", 1.005},
    Scenario{"lx9-stuck-ft2232h", "LX9 image, a flash byte that does not program, FT2232H", ChipType::Ft2232h,
             "m25p16", kLx9ImageBytes, FlashBefore::Erased, false, "stuck=0x12345", Outcome::ProgrammingFailed, 0,
             0, "", 0},
    // The full run on other families' parts, whose own page program and
    // erase times set the limit.
    Scenario{"lx9-w25q32-ft2232h", "LX9 image, full run into an erased W25Q32JV, FT2232H", ChipType::Ft2232h,
             "w25q32", kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-is25lp064-ft2232h", "LX9 image, full run into an erased IS25LP064A, FT2232H", ChipType::Ft2232h,
             "is25lp064", kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
    Scenario{"lx9-mx25l128-ft2232h", "LX9 image, full run into an erased MX25L12835F, FT2232H", ChipType::Ft2232h,
             "mx25l128", kLx9ImageBytes, FlashBefore::Erased, false, "", Outcome::Programmed, 1.03, 0, "", 0},
};

enum class Stage : std::size_t { Open, Erase, Program, Verify, Close, Count };
constexpr std::size_t kStageCount = static_cast<std::size_t>(Stage::Count);
constexpr std::array<std::string_view, kStageCount> kStageNames{"open", "erase", "program",
                                                                "verify", "close"};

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
        return {op(virtualNs, other.virtualNs),           op(usbWrites, other.usbWrites),
                op(usbWriteBytes, other.usbWriteBytes),   op(usbReads, other.usbReads),
                op(usbReadBytes, other.usbReadBytes),     op(usbEmptyReads, other.usbEmptyReads),
                op(sckCycles, other.sckCycles),           op(sckNs, other.sckNs),
                op(flashBusyNs, other.flashBusyNs),       op(chipSelectCycles, other.chipSelectCycles),
                op(traceRecords, other.traceRecords)};
    }
};

// What the flash had to do for the run, from its contents before it: the
// sectors to erase and the pages to program. The limit is computed from it.
struct Needed {
    std::uint32_t sectors = 0;  // to erase
    std::uint32_t pages = 0;    // to program
    std::uint64_t programBytes = 0;
};

// Checks that hold in every scenario, whatever its timing.
struct Checks {
    std::uint64_t protocolFaults = 0;
    std::uint64_t badCommands = 0;  // MPSSE opcodes answered 0xFA, the synchronisation probe included
    std::uint64_t verifySckCycles = 0;
    bool verifyReadsCoverImage = false;
    std::uint32_t eraseCommands = 0;  // accepted by the flash
    std::uint32_t neededErases = 0;
    std::uint32_t pagePrograms = 0;   // accepted by the flash
    std::uint32_t neededPages = 0;
};

// Sent from the child to the parent through a pipe, as plain bytes.
struct ChildResult {
    bool completed = false;     // every stage ran (whatever it returned)
    int verifyStatus = -1;
    bool loggedCompleted = false;
    bool loggedFailed = false;
    bool flashHoldsImage = false;
    std::array<StageFigures, kStageCount> stages{};
    std::uint64_t cpuNs = 0;    // host CPU time of the run itself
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
    [[nodiscard]] std::uint64_t memoryLimitBytes() const {
        return kMemoryAllowanceBytes + 2ull * child.imageBytes;
    }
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

void setError(ChildResult& result, const std::string& text) {
    const std::size_t length = std::min(text.size(), result.error.size() - 1);
    std::memcpy(result.error.data(), text.data(), length);
    result.error[length] = '\0';
}

[[nodiscard]] std::vector<std::uint8_t> randomImage(std::uint32_t bytes, std::uint32_t seed) {
    // mt19937's sequence is fixed by the language standard, so the image is
    // the same with every compiler and library.
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> image(bytes);
    std::size_t i = 0;
    while (i < image.size()) {
        std::uint32_t word = generator();
        for (int b = 0; b < 4 && i < image.size(); ++b, ++i) {
            image[i] = static_cast<std::uint8_t>(word);
            word >>= 8;
        }
    }
    return image;
}

[[nodiscard]] std::uint64_t processCpuNs() {
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The engine as a front end sees it: the log is kept so the run's outcome can
// be read from it, as a user would.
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

// Marks stage boundaries on the virtual clock and the emulator's counters.
class StageMeter {
public:
    explicit StageMeter(quorbel::emu::Emulator& emulator)
        : m_emulator(emulator), m_start(snapshot()) {}

    void finish(Stage stage, ChildResult& result) {
        const StageFigures now = snapshot();
        result.stages[static_cast<std::size_t>(stage)] = now.combine(m_start, std::minus<>{});
        m_start = now;
    }

private:
    [[nodiscard]] StageFigures snapshot() const {
        const quorbel::emu::Statistics& stats = m_emulator.statistics();
        StageFigures figures;
        figures.virtualNs = m_emulator.clock().now();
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
    StageFigures m_start;
};

// The wire time of the bytes programmed and of the image read back.
[[nodiscard]] std::uint64_t wireNsOf(const Needed& needed, std::uint32_t imageBytes) {
    return static_cast<std::uint64_t>(static_cast<double>(needed.programBytes + imageBytes) * 8.0 / kSckHz * 1e9);
}

// The flash's own time for what it had to do, at its typical times, plus the wire.
[[nodiscard]] std::uint64_t limitOf(const Needed& needed, std::uint32_t imageBytes,
                                    const quorbel::flash::FlashChip& chip) {
    return needed.sectors * chip.typical.sectorEraseNs + needed.pages * chip.typical.pageProgramNs +
           wireNsOf(needed, imageBytes);
}

// What the run had to do, sector by sector, from the flash before it: a
// sector that holds what the run leaves there needs nothing, an erased one
// its pages programmed, any other an erase as well. Without skipping every
// sector the image covers is erased and programmed.
[[nodiscard]] Needed neededFor(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image,
                               const quorbel::flash::FlashChip& chip, bool skip) {
    Needed needed;
    for (std::uint32_t sector = 0; sector < image.size(); sector += chip.sectorBytes) {
        bool holds = true;
        bool erased = true;
        for (std::uint32_t i = sector; i < sector + chip.sectorBytes; ++i) {
            const std::uint8_t wanted = i < image.size() ? image[i] : 0xFF;
            holds = holds && flash[i] == wanted;
            erased = erased && flash[i] == 0xFF;
        }
        if (skip && holds) continue;
        if (!skip || !erased) ++needed.sectors;
        const std::uint32_t end = std::min<std::uint32_t>(sector + chip.sectorBytes, static_cast<std::uint32_t>(image.size()));
        needed.pages += (end - sector + chip.pageBytes - 1) / chip.pageBytes;
        needed.programBytes += end - sector;
    }
    return needed;
}

// Whether the traced reads cover [0, bytes).
[[nodiscard]] bool readsCover(std::span<const quorbel::emu::TraceRecord> records, std::uint32_t bytes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& record : records) {
        if (record.opcode == static_cast<std::uint8_t>(quorbel::emu::FlashOpcode::Read) && record.address)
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
    const std::uint32_t imageBytes =
        scenario.imageBytes == kWholeFlash ? chip->sizeBytes : scenario.imageBytes;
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
    engine.setSectorSkipping(scenario.skip);

    // A front end scans once when it starts, before any run.
    if (const int status = engine.scanDevices(); status != 0 || engine.deviceCount == 0) {
        setError(result, "scan found no board (status " + std::to_string(status) + ")");
        return result;
    }

    // The programming run, stage by stage, as the Program Flash button runs it.
    const std::uint64_t cpuStart = processCpuNs();
    StageMeter meter(*emulator);
    const int openStatus = engine.openSPI(0);
    meter.finish(Stage::Open, result);
    const int eraseStatus = engine.sectorErase(engine.fileSize);
    meter.finish(Stage::Erase, result);
    const int programStatus = engine.programFlash();
    meter.finish(Stage::Program, result);
    result.verifyStatus = engine.verify();
    meter.finish(Stage::Verify, result);
    engine.closeSPI();
    meter.finish(Stage::Close, result);
    result.cpuNs = processCpuNs() - cpuStart;

    if (openStatus != 0 || eraseStatus != 0 || programStatus != 0) {
        setError(result, "run failed: open " + std::to_string(openStatus) + ", erase " +
                             std::to_string(eraseStatus) + ", program " +
                             std::to_string(programStatus) + "; last log line \"" +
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
    // What the flash was actually asked to erase and read back, from the
    // emulator's own record of chip-select cycles.
    const std::vector<quorbel::emu::TraceRecord>& trace = emulator->trace();
    checks.eraseCommands = static_cast<std::uint32_t>(
        std::ranges::count_if(trace, [](const quorbel::emu::TraceRecord& record) {
            return record.opcode == static_cast<std::uint8_t>(quorbel::emu::FlashOpcode::SectorErase) &&
                   record.accepted;
        }));
    checks.pagePrograms = static_cast<std::uint32_t>(
        std::ranges::count_if(trace, [](const quorbel::emu::TraceRecord& record) {
            return record.opcode == static_cast<std::uint8_t>(quorbel::emu::FlashOpcode::PageProgram) &&
                   record.accepted;
        }));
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

[[nodiscard]] bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

[[nodiscard]] bool readAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Owns one end of a pipe.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

[[nodiscard]] Result runInChild(const Scenario& scenario) {
    Result result;
    result.scenario = &scenario;
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) {
        result.failure = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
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
        const bool sent = writeAll(writeEnd.get(), &child, sizeof child);
        // _exit: the parent's buffered output and exit handlers are not ours to run.
        ::_exit(sent ? 0 : 3);
    }
    writeEnd.reset();
    const bool received = readAll(readEnd.get(), &result.child, sizeof result.child);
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
        result.failure = WIFSIGNALED(status)
                             ? "child killed by signal " + std::to_string(WTERMSIG(status))
                             : "child exited with status " + std::to_string(WEXITSTATUS(status));
        return result;
    }
    result.ran = true;
    result.peakRssBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;  // KiB on Linux
    if (!result.succeeded()) result.failure = result.child.error.data();
    return result;
}

[[nodiscard]] double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }
[[nodiscard]] double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
[[nodiscard]] double perPage(std::uint64_t count, std::uint32_t pages) {
    return pages == 0 ? 0.0 : static_cast<double>(count) / pages;
}

// "1.03", or "-" for no target.
[[nodiscard]] std::string targetText(double target) {
    if (target == 0.0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.4g", target);
    return text;
}

[[nodiscard]] std::string verdictOf(const Result& r) {
    if (!r.succeeded()) return "FAILED: " + (r.failure.empty() ? std::string("not the expected outcome") : r.failure);
    std::string verdict;
    const auto add = [&](const char* what) { verdict += verdict.empty() ? what : std::string(", ") + what; };
    if (!r.checksMet()) add("check failed");
    if (!r.timeMet()) add("time target missed");
    if (!r.memoryMet()) add("memory target missed");
    return verdict.empty() ? "ok" : verdict;
}

void printTable(const std::vector<Result>& results) {
    std::printf("%-25s %7s %7s %7s %7s %7s %6s %6s %7s %6s %6s %6s %6s %6s %6s %6s  %s\n", "scenario", "erase",
                "program", "verify", "total", "limit", "ratio", "target", "full", "ratio", "target", "erased",
                "pages", "w/page", "cpu", "peak", "result");
    std::printf("%-25s %7s %7s %7s %7s %7s %6s %6s %7s %6s %6s %6s %6s %6s %6s %6s\n", "", "s", "s", "s", "s", "s",
                "", "", "s", "", "", "", "", "", "s", "MiB");
    for (const Result& r : results) {
        if (!r.ran) {
            std::printf("%-25s  failed: %s\n", std::string(r.scenario->name).c_str(), r.failure.c_str());
            continue;
        }
        const auto stageNs = [&](Stage s) { return r.child.stages[static_cast<std::size_t>(s)].virtualNs; };
        std::string verdict = verdictOf(r);
        if (!r.scenario->baseline.empty()) {
            char text[96];
            std::snprintf(text, sizeof text, " (%.4f x %s, at most %.4g)", r.baselineRatio(),
                          std::string(r.scenario->baseline).c_str(), r.scenario->baselineTarget);
            verdict += text;
        }
        std::printf("%-25s %7.3f %7.3f %7.3f %7.3f %7.3f %6.3f %6s %7.3f %6.3f %6s %6u %6u %6.2f %6.3f %6.1f  %s\n",
                    std::string(r.scenario->name).c_str(), seconds(stageNs(Stage::Erase)),
                    seconds(stageNs(Stage::Program)), seconds(stageNs(Stage::Verify)), seconds(r.totalNs()),
                    seconds(r.child.limitNs), r.ratio(), targetText(r.scenario->targetRatio).c_str(),
                    seconds(r.child.fullRunLimitNs), r.fullRunRatio(), targetText(r.scenario->fullRunTarget).c_str(),
                    r.child.checks.eraseCommands, r.child.needed.pages,
                    perPage(r.child.stages[static_cast<std::size_t>(Stage::Program)].usbWrites, r.child.pages),
                    seconds(r.child.cpuNs), mib(r.peakRssBytes), verdict.c_str());
    }
}

// Where the virtual time of each stage goes, from the emulator's counters.
void printBreakdown(const std::vector<Result>& results) {
    std::printf("\n%-25s %-8s %9s %8s %8s %6s %6s %8s %8s %9s %9s %6s\n", "scenario", "stage", "virtual",
                "usb-w", "usb-r", "w/page", "r/page", "empty-r", "cs", "sck", "flash", "idle");
    std::printf("%-25s %-8s %9s %8s %8s %6s %6s %8s %8s %9s %9s %6s\n", "", "", "s", "", "", "", "", "", "", "s",
                "s", "%");
    for (const Result& r : results) {
        if (!r.ran) continue;
        for (std::size_t i = 0; i < kStageCount; ++i) {
            const StageFigures& s = r.child.stages[i];
            // Time neither the wire nor the flash accounts for: USB round
            // trips, latency waits, polls. While the flash is busy the wire
            // may be clocking status samples, so the larger of the two counts.
            const double busy = static_cast<double>(std::max(s.sckNs, s.flashBusyNs));
            const double idle = s.virtualNs == 0 ? 0.0
                                                 : std::max(0.0, static_cast<double>(s.virtualNs) - busy) /
                                                       static_cast<double>(s.virtualNs) * 100.0;
            std::printf("%-25s %-8s %9.4f %8" PRIu64 " %8" PRIu64 " %6.2f %6.2f %8" PRIu64 " %8" PRIu64
                        " %9.4f %9.4f %6.1f\n",
                        i == 0 ? std::string(r.scenario->name).c_str() : "",
                        std::string(kStageNames[i]).c_str(), seconds(s.virtualNs), s.usbWrites, s.usbReads,
                        perPage(s.usbWrites, r.child.pages), perPage(s.usbReads, r.child.pages),
                        s.usbEmptyReads, s.chipSelectCycles, seconds(s.sckNs), seconds(s.flashBusyNs), idle);
        }
    }
}

[[nodiscard]] std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

[[nodiscard]] std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

[[nodiscard]] std::string jsonTarget(double target) { return target > 0 ? fixed(target, 3) : std::string("null"); }

[[nodiscard]] std::string_view nameOf(FlashBefore before) {
    switch (before) {
    case FlashBefore::Erased: return "erased";
    case FlashBefore::OtherImage: return "other image";
    case FlashBefore::SameImage: return "same image";
    }
    return "";
}

[[nodiscard]] std::string toJson(const std::vector<Result>& results) {
    std::ostringstream out;
    out << "{\n  \"sck_hz\": " << fixed(kSckHz, 0)
        << ",\n  \"scenarios\": [";
    bool first = true;
    for (const Result& r : results) {
        out << (first ? "\n" : ",\n") << "    {\n";
        first = false;
        const Scenario& sc = *r.scenario;
        out << "      \"name\": " << jsonString(sc.name) << ",\n";
        out << "      \"description\": " << jsonString(sc.description) << ",\n";
        out << "      \"flash\": " << jsonString(sc.flash) << ",\n";
        out << "      \"flash_before\": " << jsonString(nameOf(sc.before)) << ",\n";
        out << "      \"skip\": " << (sc.skip ? "true" : "false") << ",\n";
        out << "      \"board_options\": " << jsonString(sc.boardOptions) << ",\n";
        out << "      \"expected\": "
            << jsonString(sc.expected == Outcome::Programmed ? "Programming completed..." : "Programming failed...")
            << ",\n";
        out << "      \"succeeded\": " << (r.succeeded() ? "true" : "false") << ",\n";
        if (!r.failure.empty()) out << "      \"failure\": " << jsonString(r.failure) << ",\n";
        const ChildResult& c = r.child;
        out << "      \"verify_status\": " << c.verifyStatus << ",\n";
        out << "      \"image_bytes\": " << c.imageBytes << ",\n";
        out << "      \"pages\": " << c.pages << ",\n";
        out << "      \"sectors\": " << c.sectors << ",\n";
        out << "      \"needed\": {\"sectors_to_erase\": " << c.needed.sectors
            << ", \"pages_to_program\": " << c.needed.pages << ", \"bytes_to_program\": " << c.needed.programBytes
            << "},\n";
        const Checks& k = c.checks;
        out << "      \"checks\": {\"met\": " << (r.checksMet() ? "true" : "false")
            << ", \"protocol_faults\": " << k.protocolFaults << ", \"bad_commands\": " << k.badCommands
            << ", \"verify_sck_cycles\": " << k.verifySckCycles
            << ", \"verify_reads_cover_image\": " << (k.verifyReadsCoverImage ? "true" : "false")
            << ", \"erase_commands\": " << k.eraseCommands << ", \"erases_needed\": " << k.neededErases << "},\n";
        out << "      \"stages\": {";
        for (std::size_t i = 0; i < kStageCount; ++i) {
            const StageFigures& s = c.stages[i];
            out << (i == 0 ? "\n" : ",\n") << "        " << jsonString(kStageNames[i]) << ": {"
                << "\"virtual_s\": " << fixed(seconds(s.virtualNs), 9) << ", \"usb_writes\": " << s.usbWrites
                << ", \"usb_write_bytes\": " << s.usbWriteBytes << ", \"usb_reads\": " << s.usbReads
                << ", \"usb_read_bytes\": " << s.usbReadBytes << ", \"usb_empty_reads\": " << s.usbEmptyReads
                << ", \"chip_select_cycles\": " << s.chipSelectCycles << ", \"sck_cycles\": " << s.sckCycles
                << ", \"sck_s\": " << fixed(seconds(s.sckNs), 9)
                << ", \"flash_busy_s\": " << fixed(seconds(s.flashBusyNs), 9) << "}";
        }
        out << "\n      },\n";
        const StageFigures total = r.totals();
        out << "      \"total_s\": " << fixed(seconds(r.totalNs()), 9) << ",\n";
        out << "      \"limit_s\": " << fixed(seconds(c.limitNs), 9) << ",\n";
        out << "      \"ratio\": " << fixed(r.ratio(), 4) << ",\n";
        out << "      \"target_ratio\": " << jsonTarget(sc.targetRatio) << ",\n";
        out << "      \"full_run_limit_s\": " << fixed(seconds(c.fullRunLimitNs), 9) << ",\n";
        out << "      \"full_run_ratio\": " << fixed(r.fullRunRatio(), 4) << ",\n";
        out << "      \"full_run_target\": " << jsonTarget(sc.fullRunTarget) << ",\n";
        if (!sc.baseline.empty()) {
            out << "      \"baseline\": " << jsonString(sc.baseline) << ",\n";
            out << "      \"baseline_ratio\": " << fixed(r.baselineRatio(), 4) << ",\n";
            out << "      \"baseline_target\": " << jsonTarget(sc.baselineTarget) << ",\n";
        }
        out << "      \"usb_writes\": " << total.usbWrites << ",\n";
        out << "      \"usb_reads\": " << total.usbReads << ",\n";
        out << "      \"usb_writes_per_page\": " << fixed(perPage(total.usbWrites, c.pages), 3) << ",\n";
        out << "      \"usb_reads_per_page\": " << fixed(perPage(total.usbReads, c.pages), 3) << ",\n";
        const StageFigures& program = c.stages[static_cast<std::size_t>(Stage::Program)];
        out << "      \"program_usb_writes_per_page\": " << fixed(perPage(program.usbWrites, c.pages), 3)
            << ",\n";
        out << "      \"program_usb_reads_per_page\": " << fixed(perPage(program.usbReads, c.pages), 3)
            << ",\n";
        out << "      \"cpu_s\": " << fixed(seconds(c.cpuNs), 6) << ",\n";
        out << "      \"peak_rss_bytes\": " << r.peakRssBytes << ",\n";
        out << "      \"memory_limit_bytes\": " << r.memoryLimitBytes() << ",\n";
        out << "      \"time_target_met\": " << (r.timeMet() ? "true" : "false") << ",\n";
        out << "      \"memory_target_met\": "
            << (kMemoryMeasurable ? (r.memoryMet() ? "true" : "false") : "null") << "\n";
        out << "    }";
    }
    out << "\n  ]\n}\n";
    return out.str();
}

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: quorbel-bench [--scenario NAME]... [--json PATH] [--check] [--list]\n"
                 "  --scenario NAME  run only this scenario (repeatable; default: all)\n"
                 "  --json PATH      write the results as JSON (default: bench-results.json)\n"
                 "  --check          exit with status 1 when a time or memory target is missed\n"
                 "                   (a failed run or a failed check always gives 1)\n"
                 "  --list           list the scenarios and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const Scenario*> selected;
    std::string jsonPath = "bench-results.json";
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--scenario" && hasValue) {
            const std::string_view name = argv[++i];
            const auto found = std::ranges::find(kScenarios, name, &Scenario::name);
            if (found == kScenarios.end()) {
                std::fprintf(stderr, "quorbel-bench: unknown scenario %s (see --list)\n", argv[i]);
                return 2;
            }
            selected.push_back(&*found);
        } else if (arg == "--json" && hasValue) {
            jsonPath = argv[++i];
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--list") {
            for (const Scenario& s : kScenarios) {
                std::printf("%-25s %s\n", std::string(s.name).c_str(), std::string(s.description).c_str());
            }
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "quorbel-bench: bad argument %s\n", argv[i]);
            printUsage(stderr);
            return 2;
        }
    }
    if (selected.empty()) {
        for (const Scenario& s : kScenarios) selected.push_back(&s);
    }
    // A scenario measured against another needs that one too, run first.
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const std::string_view baseline = selected[i]->baseline;
        if (baseline.empty() || std::ranges::any_of(selected, [&](const Scenario* s) { return s->name == baseline; }))
            continue;
        selected.insert(selected.begin() + static_cast<std::ptrdiff_t>(i),
                        &*std::ranges::find(kScenarios, baseline, &Scenario::name));
    }

    std::vector<Result> results;
    for (const Scenario* scenario : selected) results.push_back(runInChild(*scenario));
    for (Result& result : results) {
        const auto baseline = std::ranges::find_if(
            results, [&](const Result& other) { return other.scenario->name == result.scenario->baseline; });
        if (baseline != results.end()) result.baseline = &*baseline;
    }

    printTable(results);
    printBreakdown(results);

    std::ofstream json(jsonPath, std::ios::trunc);
    json << toJson(results);
    json.close();
    if (!json) {
        std::fprintf(stderr, "quorbel-bench: cannot write %s\n", jsonPath.c_str());
        return 1;
    }
    if (!kMemoryMeasurable) {
        std::printf("\nAddressSanitizer build: peak memory is the instrumented process's; "
                    "the memory target is not checked\n");
    }
    std::printf("\nresults written to %s\n", jsonPath.c_str());

    const bool sound = std::ranges::all_of(results, [](const Result& r) { return r.succeeded() && r.checksMet(); });
    if (!sound) return 1;
    if (check && !std::ranges::all_of(results, &Result::allMet)) return 1;
    return 0;
}
