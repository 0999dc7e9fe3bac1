// The engine's hooks for a terminal: log lines on standard output, the board
// list on demand, a progress bar on standard error when it is a terminal.
#pragma once

#include "progressbar.h"
#include "quorbelconfig.h"

#include <wx/string.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorbel::cli {

struct TerminalSettings {
    bool quiet = false;           // hold every line back; show them only on failure
    bool showDeviceList = false;  // print the board list entries of a scan
    bool progress = false;        // draw the bar (standard error is a terminal)
};

// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): final, so never deleted through a base
class TerminalFrontEnd final : public quorbelConfig {
public:
    TerminalFrontEnd(std::FILE* out, std::FILE* err, TerminalSettings settings);

    void clearLog() override;
    void addLog(wxString message) override;
    void addDeviceToList(wxString entry) override;
    void updateStatus(std::uint32_t value) override;
    void setMaxStatusValue(std::uint32_t value) override;
    void refreshUI() override {}
    // A first Ctrl-C or SIGTERM (see interrupts.h).
    bool stopRequested() override;

    // A failure line of the front end itself, on standard error, even when
    // quiet; in quiet mode the lines held back come out first so that the
    // failure has its context.
    void reportFailure(const wxString& message);
    // The message of the last reportFailure, or empty (for the record).
    [[nodiscard]] const wxString& lastFailure() const { return m_lastFailure; }
    // Quiet mode only: prints the lines held back (the run failed).
    void releaseHeldLines();

    // The engine's lines of a step whose failure the front end states in a
    // line of its own, with the status: from holdStep on they wait, and
    // endStep prints them, without the engine's last one when `failed` (its
    // own words for what the failure line says), so that a failure takes
    // one line.
    void holdStep();
    void endStep(bool failed);

    // The error of the first line that could not be written to standard
    // output (a full disk, a closed pipe), or 0.
    [[nodiscard]] int outputError() const { return m_outputError; }

    // The board list entries of the scans so far, as the window lists them.
    [[nodiscard]] const std::vector<wxString>& deviceEntries() const { return m_deviceEntries; }

private:
    void logLine(std::string line);
    void printLine(const wxString& line);
    void writeOut(const std::string& line);

    std::FILE* m_out;
    std::FILE* m_err;
    TerminalSettings m_settings;
    ProgressBar m_progress;
    std::vector<std::string> m_heldLines;
    bool m_holdingStep = false;
    std::vector<std::string> m_stepLines;
    int m_outputError = 0;
    std::vector<wxString> m_deviceEntries;
    wxString m_lastFailure;
};

}  // namespace quorbel::cli
