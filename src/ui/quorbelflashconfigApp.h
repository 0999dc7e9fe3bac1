// The application object, which creates and shows the main dialog, and the
// command line read before it starts.
#pragma once

#include "boardoptions.h"

#include <wx/app.h>

#include <memory>
#include <optional>
#include <string>

namespace quorbel::spi {
class TraceLog;
}

namespace quorbel::ui {

// What the command line asks of the program. It is read before the toolkit
// starts, which needs a display: the help, the version and a usage error
// need none.
struct StartRequest {
    enum class Outcome { Run, Help, Version, UsageError };
    Outcome outcome = Outcome::UsageError;
    std::optional<emu::BoardOptions> emulate;  // set: the emulated board instead of real ones
    std::string text;                          // the help, or the line saying what was wrong
};

// The arguments as the bytes they are: a file name in --emulate's options
// reaches the file system as given, whatever the locale.
[[nodiscard]] StartRequest readCommandLine(int argc, const char* const* argv);

// The variable naming the file the window traces into (every flash command
// and USB call, as quorbel-flash -vv --log FILE writes them): a user's failing
// run, to send in.
inline constexpr const char* kLogVariable = "QUORBEL_FLASH_LOG";

// Puts the boards a request asks for behind the SPI library, before any
// engine initialises it: the emulated board or real ones, inside the trace
// `logPath` names when it is neither null nor empty (`trace` then holds it,
// for the caller to finish once the window is gone). Returns 0, or the exit
// status with `error` saying why: 2 when the emulated board's options cannot
// be set up (an image file of the wrong size, say), 1 when the trace file
// cannot be written.
[[nodiscard]] int useRequestedBoard(const StartRequest& request, const char* logPath,
                                    std::shared_ptr<spi::TraceLog>& trace, std::string& error);

}  // namespace quorbel::ui

class quorbelflashconfigDlgApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;
};
