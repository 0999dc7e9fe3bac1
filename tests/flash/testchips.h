// The chips that the suites depending on the flash run over: three families
// and three sizes, page programs from 0.2 ms (IS25LP) to the board's own
// M25P16 at 0.64 ms, so that neither a family's habits, its pace nor 2 MiB
// pass for all. (The 16 MiB parts run in the all-chip tests and the
// benchmark; a whole suite over one costs minutes under the sanitizers.)
#pragma once

#include "flashchips.h"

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

}  // namespace quorbel::testchips
