// Runs one command of the command line against the engine.
#pragma once

#include "cliarguments.h"

#include <cstdio>

namespace quorbel::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool errIsTerminal = false;  // draw the progress bar there
};

// Returns the process exit status.
[[nodiscard]] int runRequest(const Request& request, const Streams& streams);

}  // namespace quorbel::cli
