// GoogleTest entry for the window tests: the toolkit is started once (a real
// GTK display, Xvfb under ctest) with the tool's own application object, and
// every toolkit assertion counts as a test failure.
#include "quorbelflashconfigApp.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <cstdlib>

wxIMPLEMENT_APP_NO_MAIN(quorbelflashconfigDlgApp);

namespace {

void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "toolkit assertion in " << func.utf8_string() << ": " << cond.utf8_string() << " " << msg.utf8_string();
}

// Starts the toolkit for the whole run and shuts it down at the end.
class ToolkitSession {
public:
    ToolkitSession(int& argc, char** argv) : m_started(wxEntryStart(argc, argv)) {
        if (m_started) wxSetAssertHandler(failOnAssert);
    }
    ~ToolkitSession() {
        if (m_started) wxEntryCleanup();
    }
    ToolkitSession(const ToolkitSession&) = delete;
    ToolkitSession& operator=(const ToolkitSession&) = delete;
    [[nodiscard]] bool started() const { return m_started; }

private:
    bool m_started;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // GTK's file chooser saves its settings when it closes: keep them in
    // memory, away from the settings of whoever runs the tests.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    const ToolkitSession session(argc, argv);
    if (!session.started()) {
        std::fprintf(stderr, "the toolkit could not start (no display?)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
