#include "tracesetup.h"

#include <cstdio>

namespace quorbel::cli {

bool traceOnStandardError(const Request& request) { return request.verbosity > 0 && request.logFile.empty(); }

bool openTrace(const Request& request, const Streams& streams, std::shared_ptr<spi::TraceLog>& trace,
               std::string& error) {
    trace.reset();
    if (request.verbosity == 0 && request.logFile.empty()) return true;
    const spi::TraceLevel level = request.verbosity >= 2 ? spi::TraceLevel::Bytes : spi::TraceLevel::Commands;
    // The first line says what the times are, so that a trace read alone
    // (sent in by a user) still says how to read it.
    const std::string header = std::string("# quorbel-flash " QUORBEL_VERSION " trace at ") +
                               (level == spi::TraceLevel::Bytes ? "-vv" : "-v") +
                               ": times in nanoseconds since the run began, on " +
                               (request.emulate ? "the emulated board's virtual clock" : "the host's steady clock");
    if (request.logFile.empty()) {
        trace = spi::TraceLog::onDescriptor(::fileno(streams.err), level, header, error);
        if (!trace) error = "cannot write the trace: " + error;
    } else {
        trace = spi::TraceLog::create(request.logFile, level, header, error);
        if (!trace) error = "--log " + request.logFile + ": " + error;
    }
    return trace != nullptr;
}

}  // namespace quorbel::cli
