// quorbel-bench: a whole programming run (erase, program, verify) through the
// real engine and SPI library on the emulated board, measured on its virtual
// clock and compared with what the flash itself allows.
//
// Every scenario runs in a child process of its own, so that its peak
// resident memory is its own and one scenario's heap cannot flatter the next.
// Images come from fixed seeds and time from the virtual clock, so every
// figure except host CPU time is the same on every machine and every run.

#include "emulator.h"
#include "flashchips.h"
#include "quorbelconfig.h"
#include "spiextras.h"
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
constexpr std::uint32_t kPreviousImageSeed = 0x0BAD'F1A5;

struct Scenario {
    std::string_view name;
    std::string_view description;
    ChipType chip;
    std::uint32_t imageBytes;  // kWholeFlash: the flash's size
    bool previousImage;        // flash holds another image instead of being erased
    double targetRatio;        // 0: no time target
};

constexpr std::array kScenarios{
    Scenario{"lx9-ft2232h", "LX9 image into an erased M25P16, FT2232H", ChipType::Ft2232h,
             kLx9ImageBytes, false, 1.10},
    Scenario{"lx9-ft2232d", "LX9 image into an erased M25P16, FT2232D", ChipType::Ft2232d,
             kLx9ImageBytes, false, 1.5},
    Scenario{"lx9-overwrite-ft2232h", "LX9 image over a different image, FT2232H",
             ChipType::Ft2232h, kLx9ImageBytes, true, 1.10},
    Scenario{"lx45-ft2232h", "LX45 image into an erased M25P16, FT2232H", ChipType::Ft2232h,
             kLx45ImageBytes, false, 0.0},
    Scenario{"full-ft2232h", "full-size image into an erased M25P16, FT2232H", ChipType::Ft2232h,
             kWholeFlash, false, 0.0},
};

constexpr std::string_view kFlashKey = "m25p16";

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
    std::uint64_t flashBusyNs = 0;
    std::uint64_t chipSelectCycles = 0;

    // Field by field: a stage's figures are the difference of two snapshots,
    // a run's the sum of its stages.
    template <typename Op>
    [[nodiscard]] StageFigures combine(const StageFigures& other, Op op) const {
        return {op(virtualNs, other.virtualNs),         op(usbWrites, other.usbWrites),
                op(usbWriteBytes, other.usbWriteBytes), op(usbReads, other.usbReads),
                op(usbReadBytes, other.usbReadBytes),   op(usbEmptyReads, other.usbEmptyReads),
                op(sckCycles, other.sckCycles),         op(flashBusyNs, other.flashBusyNs),
                op(chipSelectCycles, other.chipSelectCycles)};
    }
};

// Sent from the child to the parent through a pipe, as plain bytes.
struct ChildResult {
    bool completed = false;     // the run went through every stage
    bool verified = false;      // the engine logged success and the flash holds the image
    std::array<StageFigures, kStageCount> stages{};
    std::uint64_t cpuNs = 0;    // host CPU time of the run itself
    std::uint32_t imageBytes = 0;
    std::uint32_t pages = 0;
    std::uint32_t sectors = 0;
    std::uint32_t eraseCommands = 0;
    std::uint64_t limitNs = 0;
    std::array<char, 256> error{};
};
static_assert(std::is_trivially_copyable_v<ChildResult>);

struct Result {
    const Scenario* scenario = nullptr;
    ChildResult child;
    std::uint64_t peakRssBytes = 0;
    bool ran = false;  // the child exited normally and sent its result
    std::string failure;

    [[nodiscard]] StageFigures totals() const {
        StageFigures sum;
        for (const StageFigures& stage : child.stages) sum = sum.combine(stage, std::plus<>{});
        return sum;
    }
    [[nodiscard]] std::uint64_t totalNs() const { return totals().virtualNs; }
    [[nodiscard]] double ratio() const {
        return child.limitNs == 0 ? 0.0
                                  : static_cast<double>(totalNs()) / static_cast<double>(child.limitNs);
    }
    [[nodiscard]] std::uint64_t memoryLimitBytes() const {
        return kMemoryAllowanceBytes + 2ull * child.imageBytes;
    }
    [[nodiscard]] bool timeMet() const {
        return scenario->targetRatio == 0.0 || ratio() <= scenario->targetRatio;
    }
    [[nodiscard]] bool memoryMet() const { return !kMemoryMeasurable || peakRssBytes < memoryLimitBytes(); }
    [[nodiscard]] bool succeeded() const { return ran && child.completed && child.verified; }
    [[nodiscard]] bool allMet() const { return succeeded() && timeMet() && memoryMet(); }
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
        figures.flashBusyNs = stats.flashBusyNs;
        figures.chipSelectCycles = stats.chipSelectCycles;
        return figures;
    }

    quorbel::emu::Emulator& m_emulator;
    StageFigures m_start;
};

// Runs one scenario in this (child) process.
[[nodiscard]] ChildResult runScenario(const Scenario& scenario) {
    ChildResult result;
    const quorbel::flash::FlashChip* chip = quorbel::flash::findFlashChip(kFlashKey);
    if (chip == nullptr) {
        setError(result, "flash chip table has no " + std::string(kFlashKey));
        return result;
    }
    const std::uint32_t imageBytes =
        scenario.imageBytes == kWholeFlash ? chip->sizeBytes : scenario.imageBytes;
    result.imageBytes = imageBytes;
    result.pages = (imageBytes + chip->pageBytes - 1) / chip->pageBytes;
    // The sectors that hold image bytes: the least any erase must clear.
    result.sectors = (imageBytes + chip->sectorBytes - 1) / chip->sectorBytes;
    // The flash's own busy time plus the wire time of the image, once out
    // for programming and once back for verification.
    const double wireNs = 2.0 * imageBytes * 8.0 / kSckHz * 1e9;
    result.limitNs = result.sectors * chip->typical.sectorEraseNs +
                     result.pages * chip->typical.pageProgramNs + static_cast<std::uint64_t>(wireNs);

    quorbel::emu::BoardOptions options;
    options.chip = scenario.chip;
    options.flash = std::string(kFlashKey);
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
    if (scenario.previousImage) {
        const std::vector<std::uint8_t> previous = randomImage(chip->sizeBytes, kPreviousImageSeed);
        std::ranges::copy(previous, flash->contents().begin());
    }
    const std::vector<std::uint8_t> image = randomImage(imageBytes, kImageSeed);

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

    // The programming run, stage by stage, as the Program Flash button runs it.
    const std::uint64_t cpuStart = processCpuNs();
    StageMeter meter(*emulator);
    const int openStatus = engine.openSPI(0);
    meter.finish(Stage::Open, result);
    const int eraseStatus = engine.sectorErase(engine.fileSize);
    meter.finish(Stage::Erase, result);
    const int programStatus = engine.programFlash();
    meter.finish(Stage::Program, result);
    static_cast<void>(engine.verify());  // its outcome is the log line checked below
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
    // What the flash was actually asked to erase, from the emulator's own
    // record of chip-select cycles.
    result.eraseCommands = static_cast<std::uint32_t>(
        std::ranges::count_if(emulator->trace(), [](const quorbel::emu::TraceRecord& record) {
            return record.opcode == static_cast<std::uint8_t>(quorbel::emu::FlashOpcode::SectorErase) &&
                   record.accepted;
        }));
    const std::span<const std::uint8_t> written = flash->contents().first(imageBytes);
    const bool flashHoldsImage = std::ranges::equal(written, image);
    result.verified = engine.logged("Programming completed...") && flashHoldsImage;
    if (!result.verified) {
        setError(result, flashHoldsImage ? "engine did not report success: \"" + engine.lastLine() + "\""
                                         : std::string("flash does not hold the image after the run"));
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
    if (!result.child.completed || !result.child.verified) result.failure = result.child.error.data();
    return result;
}

[[nodiscard]] double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }
[[nodiscard]] double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
[[nodiscard]] double perPage(std::uint64_t count, std::uint32_t pages) {
    return pages == 0 ? 0.0 : static_cast<double>(count) / pages;
}

void printTable(const std::vector<Result>& results) {
    std::printf("%-22s %8s %8s %8s %8s %8s %8s %6s %7s %7s %6s %6s %7s %8s %8s  %s\n", "scenario", "erase",
                "program", "verify", "total", "limit", "ratio", "target", "usb-w", "usb-r", "w/page",
                "r/page", "cpu", "peak", "mem-max", "result");
    std::printf("%-22s %8s %8s %8s %8s %8s %8s %6s %7s %7s %6s %6s %7s %8s %8s\n", "", "s", "s", "s",
                "s", "s", "", "", "", "", "", "", "s", "MiB", "MiB");
    for (const Result& r : results) {
        if (!r.ran) {
            std::printf("%-22s  failed: %s\n", std::string(r.scenario->name).c_str(), r.failure.c_str());
            continue;
        }
        const auto stageNs = [&](Stage s) { return r.child.stages[static_cast<std::size_t>(s)].virtualNs; };
        const StageFigures total = r.totals();
        char target[16] = "-";
        if (r.scenario->targetRatio > 0) std::snprintf(target, sizeof target, "%.2f", r.scenario->targetRatio);
        std::string verdict;
        if (!r.succeeded()) {
            verdict = "FAILED: " + r.failure;
        } else if (r.allMet()) {
            verdict = "ok";
        } else {
            if (!r.timeMet()) verdict = "time target missed";
            if (!r.memoryMet()) verdict += verdict.empty() ? "memory target missed" : ", memory target missed";
        }
        std::printf("%-22s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %6s %7" PRIu64 " %7" PRIu64
                    " %6.2f %6.2f %7.3f %8.1f %8.1f  %s\n",
                    std::string(r.scenario->name).c_str(), seconds(stageNs(Stage::Erase)),
                    seconds(stageNs(Stage::Program)), seconds(stageNs(Stage::Verify)),
                    seconds(r.totalNs()), seconds(r.child.limitNs), r.ratio(), target, total.usbWrites,
                    total.usbReads, perPage(total.usbWrites, r.child.pages),
                    perPage(total.usbReads, r.child.pages), seconds(r.child.cpuNs), mib(r.peakRssBytes),
                    mib(r.memoryLimitBytes()), verdict.c_str());
    }
}

// Where the virtual time of each stage goes, from the emulator's counters.
void printBreakdown(const std::vector<Result>& results) {
    std::printf("\n%-22s %-8s %9s %8s %8s %6s %6s %8s %8s %9s %9s %6s\n", "scenario", "stage", "virtual",
                "usb-w", "usb-r", "w/page", "r/page", "empty-r", "cs", "sck", "flash", "idle");
    std::printf("%-22s %-8s %9s %8s %8s %6s %6s %8s %8s %9s %9s %6s\n", "", "", "s", "", "", "", "", "", "", "s",
                "s", "%");
    for (const Result& r : results) {
        if (!r.ran) continue;
        for (std::size_t i = 0; i < kStageCount; ++i) {
            const StageFigures& s = r.child.stages[i];
            const double sckNs = static_cast<double>(s.sckCycles) / kSckHz * 1e9;
            // Time neither the wire nor the flash accounts for: USB round
            // trips, latency waits, polls.
            const double busy = sckNs + static_cast<double>(s.flashBusyNs);
            const double idle = s.virtualNs == 0 ? 0.0
                                                 : std::max(0.0, static_cast<double>(s.virtualNs) - busy) /
                                                       static_cast<double>(s.virtualNs) * 100.0;
            std::printf("%-22s %-8s %9.4f %8" PRIu64 " %8" PRIu64 " %6.2f %6.2f %8" PRIu64 " %8" PRIu64
                        " %9.4f %9.4f %6.1f\n",
                        i == 0 ? std::string(r.scenario->name).c_str() : "",
                        std::string(kStageNames[i]).c_str(), seconds(s.virtualNs), s.usbWrites, s.usbReads,
                        perPage(s.usbWrites, r.child.pages), perPage(s.usbReads, r.child.pages),
                        s.usbEmptyReads, s.chipSelectCycles, sckNs / 1e9, seconds(s.flashBusyNs), idle);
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

[[nodiscard]] std::string toJson(const std::vector<Result>& results) {
    std::ostringstream out;
    out << "{\n  \"flash\": " << jsonString(kFlashKey) << ",\n  \"sck_hz\": " << fixed(kSckHz, 0)
        << ",\n  \"scenarios\": [";
    bool first = true;
    for (const Result& r : results) {
        out << (first ? "\n" : ",\n") << "    {\n";
        first = false;
        out << "      \"name\": " << jsonString(r.scenario->name) << ",\n";
        out << "      \"description\": " << jsonString(r.scenario->description) << ",\n";
        out << "      \"succeeded\": " << (r.succeeded() ? "true" : "false") << ",\n";
        if (!r.failure.empty()) out << "      \"failure\": " << jsonString(r.failure) << ",\n";
        const ChildResult& c = r.child;
        out << "      \"image_bytes\": " << c.imageBytes << ",\n";
        out << "      \"pages\": " << c.pages << ",\n";
        out << "      \"sectors\": " << c.sectors << ",\n";
        out << "      \"erase_commands\": " << c.eraseCommands << ",\n";
        out << "      \"stages\": {";
        for (std::size_t i = 0; i < kStageCount; ++i) {
            const StageFigures& s = c.stages[i];
            out << (i == 0 ? "\n" : ",\n") << "        " << jsonString(kStageNames[i]) << ": {"
                << "\"virtual_s\": " << fixed(seconds(s.virtualNs), 9) << ", \"usb_writes\": " << s.usbWrites
                << ", \"usb_write_bytes\": " << s.usbWriteBytes << ", \"usb_reads\": " << s.usbReads
                << ", \"usb_read_bytes\": " << s.usbReadBytes << ", \"usb_empty_reads\": " << s.usbEmptyReads
                << ", \"chip_select_cycles\": " << s.chipSelectCycles << ", \"sck_cycles\": " << s.sckCycles
                << ", \"flash_busy_s\": " << fixed(seconds(s.flashBusyNs), 9) << "}";
        }
        out << "\n      },\n";
        const StageFigures total = r.totals();
        out << "      \"total_s\": " << fixed(seconds(r.totalNs()), 9) << ",\n";
        out << "      \"limit_s\": " << fixed(seconds(c.limitNs), 9) << ",\n";
        out << "      \"ratio\": " << fixed(r.ratio(), 4) << ",\n";
        out << "      \"target_ratio\": "
            << (r.scenario->targetRatio > 0 ? fixed(r.scenario->targetRatio, 2) : std::string("null")) << ",\n";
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
                std::printf("%-22s %s\n", std::string(s.name).c_str(), std::string(s.description).c_str());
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

    std::vector<Result> results;
    for (const Scenario* scenario : selected) results.push_back(runInChild(*scenario));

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

    const bool allRan = std::ranges::all_of(results, &Result::succeeded);
    if (!allRan) return 1;
    if (check && !std::ranges::all_of(results, &Result::allMet)) return 1;
    return 0;
}
