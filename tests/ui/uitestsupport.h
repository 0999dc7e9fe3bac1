// Shared pieces of the window tests: the emulated board behind the SPI
// library, a dialog shown on the real display, access to its controls by
// window name, and the modal-dialog hook that answers the file dialog.
#pragma once

#include "emulator.h"
#include "quorbelflashconfigDlg.h"
#include "testfiles.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Failure messages show a wxString as text, not as a list of characters,
// and a colour as its hexadecimal triple.
inline void PrintTo(const wxString& text, std::ostream* os) { *os << '"' << text.utf8_string() << '"'; }
inline void PrintTo(const wxColour& colour, std::ostream* os) {
    *os << (colour.IsOk() ? colour.GetAsString(wxC2S_HTML_SYNTAX).utf8_string() : std::string("no colour"));
}

class GTestModalHook;
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>

// Reports unmet or unexpected modal dialogs as test failures, and answers an
// unexpected one with Cancel instead of showing it (which would wait forever
// for a user).
class GTestModalHook : public wxTestingModalHook {
public:
    explicit GTestModalHook(const char* file = nullptr, int line = 0, const char* func = nullptr)
        : wxTestingModalHook(file, line, func) {}

protected:
    int Enter(wxDialog* dialog) override {
        const int result = wxTestingModalHook::Enter(dialog);
        return result == wxID_NONE ? wxID_CANCEL : result;
    }
    void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_string(); }
};

namespace quorbel::uitest {

inline const wxString kHyphens(50, '-');

// Builds the emulated board set from option text and puts it behind the SPI
// library, as --emulate does; null (with a test failure) on bad options.
std::shared_ptr<emu::Emulator> attachEmulator(std::string_view options);

// The log, one entry per line.
std::vector<wxString> logLines(const wxWindow& dialog);
// Where a log line starts, in characters from the start of the log.
long lineStart(const wxWindow& dialog, std::size_t line);
// The colour of a log line's text (the control's default when none was set).
wxColour lineColour(const wxWindow& dialog, std::size_t line);
// Whether a log line's first row lies wholly inside the log's view.
bool lineInView(const wxWindow& dialog, std::size_t line);
// Rows of the log's view that a line takes: more than one when it wraps.
int lineRows(const wxWindow& dialog, std::size_t line);
// The entries of the board list.
std::vector<wxString> listEntries(const wxWindow& dialog);

template <typename Control>
Control& control(const wxWindow& dialog, const char* name) {
    auto* window = dynamic_cast<Control*>(wxWindow::FindWindowByName(name, &dialog));
    if (window == nullptr) throw std::runtime_error(std::string("no control named ") + name);
    return *window;
}

// A click as the button sends it to the dialog.
void click(const wxWindow& dialog, const char* buttonName);

// Runs one idle pass: the toolkit deletes windows that were destroyed.
void processIdle();

// Lets the toolkit dispatch events (input from the display, layout, repaints)
// until condition holds; false if it still does not after a few seconds, or
// after `milliseconds` (for what must not happen).
bool dispatchUntil(const std::function<bool()>& condition, int milliseconds = 5000);
// Lets the toolkit finish what the last changes to a window set off, its
// layout and the scrolling of its text.
void settle(const wxWindow& window);

// A directory of its own for a test's image files. All of them live until
// the test program ends: GTK's file chooser keeps reading the folder it was
// pointed at after the dialog is gone, and a folder removed under it makes it
// open a modal error box.
class ScratchDir {
public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::filesystem::path m_path;
};

using testsupport::pattern;

// A dialog shown on the display, deleted at the end of the test.
class DialogTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Builds and shows the dialog on the emulated board described by options.
    quorbelflashconfigDlg& start(std::string_view options);
    // Shows an already built dialog (for test subclasses).
    quorbelflashconfigDlg& show(quorbelflashconfigDlg* dialog);

    // Loads a file through the Load Binary File button, answering the file
    // dialog with path (or Cancel).
    void loadThroughDialog(const std::filesystem::path& path, int answer = wxID_OK);

    [[nodiscard]] quorbelflashconfigDlg& dialog() { return *m_dialog; }
    [[nodiscard]] std::vector<wxString> log() const { return logLines(*m_dialog); }
    // Log lines after the first count.
    [[nodiscard]] std::vector<wxString> logAfter(std::size_t count) const;
    // The same, each line marked with how it is shown: "!" before a line in
    // the failure colour, "+" before one in the success colour, "?" before
    // one in the warning colour ("*" before any other colour).
    [[nodiscard]] std::vector<wxString> markedLogAfter(std::size_t count) const;
    [[nodiscard]] std::span<std::uint8_t> flash(std::size_t board);

    std::shared_ptr<emu::Emulator> m_emulator;
    wxWeakRef<quorbelflashconfigDlg> m_dialog;
    ScratchDir m_scratch;
};

}  // namespace quorbel::uitest
