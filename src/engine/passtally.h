// What an erase or program pass did, counted as it goes, so that a pass that
// stopped early (a failed transfer, a stop asked) still says what it changed.
#pragma once

#include <cstdint>
#include <vector>

namespace quorbel::engine {

struct PassTally {
    std::uint64_t start = 0;          // flash address of the pass's first sector
    std::uint32_t sectors = 0;        // 64 KiB sectors the pass covers
    std::uint32_t sectorsErased = 0;  // erases the flash completed
    std::uint32_t sectorsHeld = 0;    // left alone: they held what the run leaves there
    std::uint32_t sectorsBlank = 0;   // not erased: they were erased already
    std::uint64_t bytesWritten = 0;   // image bytes in pages the flash confirmed
    std::uint64_t bytesSkipped = 0;   // image bytes in sectors that held them already
    // By sector from `start`, as far as the pass got: whether the erase pass
    // found it holding what the run leaves there; how many image bytes the
    // program pass wrote into it.
    std::vector<bool> held;
    std::vector<std::uint32_t> written;
};

}  // namespace quorbel::engine
