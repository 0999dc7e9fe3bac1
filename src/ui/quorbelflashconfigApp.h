// The application object: reads the command line, chooses real or emulated
// boards, and creates and shows the main dialog.
#pragma once

#include <wx/app.h>
#include <wx/cmdline.h>

#include <memory>
#include <optional>
#include <string>

namespace quorbel::spi {
class TraceLog;
}

class quorbelflashconfigDlgApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;
    int OnRun() override;

    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

private:
    // Set when the command line ends the program before any window exists
    // (help, or a bad option): the exit status to return instead of running.
    std::optional<int> m_exitWithoutWindow;
    // The trace QUORBEL_FLASH_LOG asks for, and its file's name.
    std::shared_ptr<quorbel::spi::TraceLog> m_trace;
    std::string m_tracePath;
};
