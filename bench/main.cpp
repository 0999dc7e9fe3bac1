// quorbel-bench: a whole programming run (erase, program, verify) through the
// real engine and SPI library on the emulated board, measured on its virtual
// clock and compared with what the flash itself allows.
//
// Every scenario runs in a child process of its own, so that its peak
// resident memory is its own and one scenario's heap cannot flatter the next.
// Images come from fixed seeds and time from the virtual clock, so every
// figure except host CPU time is the same on every machine and every run.

#include "report.h"
#include "runner.h"
#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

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
    using namespace quorbel::bench;
    std::vector<const Scenario*> selected;
    std::string jsonPath = "bench-results.json";
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--scenario" && hasValue) {
            const Scenario* found = findScenario(argv[++i]);
            if (found == nullptr) {
                std::fprintf(stderr, "quorbel-bench: unknown scenario %s (see --list)\n", argv[i]);
                return 2;
            }
            selected.push_back(found);
        } else if (arg == "--json" && hasValue) {
            jsonPath = argv[++i];
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--list") {
            for (const Scenario& s : allScenarios()) {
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
        for (const Scenario& s : allScenarios()) selected.push_back(&s);
    }
    // A scenario measured against another needs that one too, run first.
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const std::string_view baseline = selected[i]->baseline;
        if (baseline.empty() || std::ranges::any_of(selected, [&](const Scenario* s) { return s->name == baseline; }))
            continue;
        selected.insert(selected.begin() + static_cast<std::ptrdiff_t>(i), findScenario(baseline));
    }

    std::vector<Result> results;
    results.reserve(selected.size());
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
        std::printf(
            "\nAddressSanitizer build: peak memory is the instrumented process's; "
            "the memory target is not checked\n");
    }
    std::printf("\nresults written to %s\n", jsonPath.c_str());

    const bool sound = std::ranges::all_of(results, [](const Result& r) { return r.succeeded() && r.checksMet(); });
    if (!sound) return 1;
    if (check && !std::ranges::all_of(results, &Result::allMet)) return 1;
    return 0;
}
