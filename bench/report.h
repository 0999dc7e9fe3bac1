// The benchmark's report: the results table, where each stage's virtual time
// goes, and the same figures as JSON.
#pragma once

#include "runner.h"

#include <string>
#include <vector>

namespace quorbel::bench {

// One line per scenario: stage times, limits, ratios, targets and the verdict.
void printTable(const std::vector<Result>& results);
// Where the virtual time of each stage goes, from the emulator's counters.
void printBreakdown(const std::vector<Result>& results);
// Every figure of every scenario, for tools that follow the benchmark over time.
[[nodiscard]] std::string toJson(const std::vector<Result>& results);

}  // namespace quorbel::bench
