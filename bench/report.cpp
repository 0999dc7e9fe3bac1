#include "report.h"

#include "textformat.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace quorbel::bench {

namespace {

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

}  // namespace

void printTable(const std::vector<Result>& results) {
    std::printf("%-25s %7s %7s %7s %7s %7s %6s %6s %7s %6s %6s %6s %6s %6s %6s %6s  %s\n", "scenario", "erase",
                "program", "verify", "total", "limit", "ratio", "target", "full", "ratio", "target", "erased", "pages",
                "w/page", "cpu", "peak", "result");
    std::printf("%-25s %7s %7s %7s %7s %7s %6s %6s %7s %6s %6s %6s %6s %6s %6s %6s\n", "", "s", "s", "s", "s", "s", "",
                "", "s", "", "", "", "", "", "s", "MiB");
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

void printBreakdown(const std::vector<Result>& results) {
    std::printf("\n%-25s %-8s %9s %8s %8s %6s %6s %8s %8s %9s %9s %6s\n", "scenario", "stage", "virtual", "usb-w",
                "usb-r", "w/page", "r/page", "empty-r", "cs", "sck", "flash", "idle");
    std::printf("%-25s %-8s %9s %8s %8s %6s %6s %8s %8s %9s %9s %6s\n", "", "", "s", "", "", "", "", "", "", "s", "s",
                "%");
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
                        i == 0 ? std::string(r.scenario->name).c_str() : "", std::string(kStageNames[i]).c_str(),
                        seconds(s.virtualNs), s.usbWrites, s.usbReads, perPage(s.usbWrites, r.child.pages),
                        perPage(s.usbReads, r.child.pages), s.usbEmptyReads, s.chipSelectCycles, seconds(s.sckNs),
                        seconds(s.flashBusyNs), idle);
        }
    }
}

std::string toJson(const std::vector<Result>& results) {
    std::ostringstream out;
    out << "{\n  \"sck_hz\": " << fixed(kSckHz, 0) << ",\n  \"scenarios\": [";
    bool first = true;
    for (const Result& r : results) {
        out << (first ? "\n" : ",\n") << "    {\n";
        first = false;
        const Scenario& sc = *r.scenario;
        out << "      \"name\": " << text::jsonString(sc.name) << ",\n";
        out << "      \"description\": " << text::jsonString(sc.description) << ",\n";
        out << "      \"flash\": " << text::jsonString(sc.flash) << ",\n";
        out << "      \"flash_before\": " << text::jsonString(nameOf(sc.before)) << ",\n";
        out << "      \"skip\": " << (sc.skip ? "true" : "false") << ",\n";
        out << "      \"board_options\": " << text::jsonString(sc.boardOptions) << ",\n";
        out << "      \"expected\": "
            << text::jsonString(sc.expected == Outcome::Programmed ? "Programming completed..."
                                                                   : "Programming failed...")
            << ",\n";
        out << "      \"succeeded\": " << (r.succeeded() ? "true" : "false") << ",\n";
        if (!r.failure.empty()) out << "      \"failure\": " << text::jsonString(r.failure) << ",\n";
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
            out << (i == 0 ? "\n" : ",\n") << "        " << text::jsonString(kStageNames[i]) << ": {"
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
            out << "      \"baseline\": " << text::jsonString(sc.baseline) << ",\n";
            out << "      \"baseline_ratio\": " << fixed(r.baselineRatio(), 4) << ",\n";
            out << "      \"baseline_target\": " << jsonTarget(sc.baselineTarget) << ",\n";
        }
        out << "      \"usb_writes\": " << total.usbWrites << ",\n";
        out << "      \"usb_reads\": " << total.usbReads << ",\n";
        out << "      \"usb_writes_per_page\": " << fixed(perPage(total.usbWrites, c.pages), 3) << ",\n";
        out << "      \"usb_reads_per_page\": " << fixed(perPage(total.usbReads, c.pages), 3) << ",\n";
        const StageFigures& program = c.stages[static_cast<std::size_t>(Stage::Program)];
        out << "      \"program_usb_writes_per_page\": " << fixed(perPage(program.usbWrites, c.pages), 3) << ",\n";
        out << "      \"program_usb_reads_per_page\": " << fixed(perPage(program.usbReads, c.pages), 3) << ",\n";
        out << "      \"cpu_s\": " << fixed(seconds(c.cpuNs), 6) << ",\n";
        out << "      \"peak_rss_bytes\": " << r.peakRssBytes << ",\n";
        out << "      \"memory_limit_bytes\": " << r.memoryLimitBytes() << ",\n";
        out << "      \"time_target_met\": " << (r.timeMet() ? "true" : "false") << ",\n";
        out << "      \"memory_target_met\": " << (kMemoryMeasurable ? (r.memoryMet() ? "true" : "false") : "null")
            << "\n";
        out << "    }";
    }
    out << "\n  ]\n}\n";
    return out.str();
}

}  // namespace quorbel::bench
