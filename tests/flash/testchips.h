// The chips that the suites depending on the flash run over: three families
// and three sizes, page programs from 0.2 ms (IS25LP) to the board's own
// M25P16 at 0.64 ms, so that neither a family's habits, its pace nor 2 MiB
// pass for all. (The 16 MiB parts run in the all-chip tests and the
// benchmark; a whole suite over one costs minutes under the sanitizers.)
#pragma once

#include "flashchips.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace quorbel::testchips {

inline constexpr const char* kSuiteChips[] = {"m25p16", "w25q32", "is25lp064"};

// Every chip of the table, for what is cheap enough to check on all of them.
// The keys are string literals, so data() ends in '\0'.
inline std::vector<const char*> allChips() {
    std::vector<const char*> keys;
    for (const flash::FlashChip& chip : flash::flashChips()) keys.push_back(chip.key.data());
    return keys;
}

// A suite's parameter is a chip's key, or the key and a row of a table that
// runs on every chip; the chip's key in either case.
inline const char* chipKeyOf(const char* key) { return key; }
template <typename Row>
const char* chipKeyOf(const std::tuple<const char*, Row>& param) {
    return std::get<0>(param);
}

// "m25p16_OneByte": a row's test name on one chip.
template <typename Row>
std::string chipAndRow(const ::testing::TestParamInfo<std::tuple<const char*, Row>>& info) {
    return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

}  // namespace quorbel::testchips
