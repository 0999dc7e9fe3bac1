// Ctrl-C (SIGINT) and SIGTERM during a command. The first signal only asks
// the run to stop where that is safe: the flash commands sent are completed,
// the flash is left idle and the channel closed, so that the bridge releases
// the pins the FPGA configures through. A second signal ends the process at
// once, as the default action would.
#pragma once

#include <string>

namespace quorbel::cli {

// Installs the handlers for its lifetime; the previous ones come back after.
class InterruptHandlers {
public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// The first signal received (SIGINT or SIGTERM), or 0.
[[nodiscard]] int interruptSignal();

// A file that a second signal removes before the process ends: a partial
// output under its temporary name. Registered for the guard's lifetime.
class RemoveOnAbort {
public:
    explicit RemoveOnAbort(const std::string& path);
    ~RemoveOnAbort();
    RemoveOnAbort(const RemoveOnAbort&) = delete;
    RemoveOnAbort& operator=(const RemoveOnAbort&) = delete;
};

}  // namespace quorbel::cli
