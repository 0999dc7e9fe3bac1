// The application object, which creates and shows the main dialog, and the
// command line read before it starts.
#pragma once

#include "boardoptions.h"

#include <wx/app.h>

#include <optional>
#include <string>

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

// Puts the emulated board a request asks for behind the SPI library, before
// any engine initialises it; false, with `error` set, when its options
// cannot be set up (an image file of the wrong size, say).
[[nodiscard]] bool useRequestedBoard(const StartRequest& request, std::string& error);

}  // namespace quorbel::ui

class quorbelflashconfigDlgApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;
};
