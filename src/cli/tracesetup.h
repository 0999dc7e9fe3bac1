// The trace a run writes (-v, -vv, --log) and the transport the engine uses.
#pragma once

#include "commands.h"
#include "tracelog.h"

#include <memory>
#include <string>

namespace quorbel::cli {

// The trace the request asks for, or null without -v, -vv and --log; false
// with `error` when its file cannot be written, before the run begins.
[[nodiscard]] bool openTrace(const Request& request, const Streams& streams, std::shared_ptr<spi::TraceLog>& trace,
                             std::string& error);

// Whether the trace shares standard error with the log and progress bar.
[[nodiscard]] bool traceOnStandardError(const Request& request);

}  // namespace quorbel::cli
