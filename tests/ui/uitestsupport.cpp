#include "uitestsupport.h"

#include "boardoptions.h"
#include "emulatedboards.h"
#include "emulatedtransport.h"
#include "spiflash.h"
#include "testfiles.h"

#include <wx/time.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <gtk/gtk.h>
#include <unistd.h>

namespace quorbel::uitest {

std::shared_ptr<emu::Emulator> attachEmulator(std::string_view options) {
    std::shared_ptr<emu::Emulator> emulator = testsupport::makeBoard(options);
    if (emulator) spi::useEmulator(emulator);
    return emulator;
}

namespace {
std::vector<wxString> splitLines(const wxString& text) {
    std::vector<wxString> lines;
    wxStringTokenizer tokens(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (tokens.HasMoreTokens()) lines.push_back(tokens.GetNextToken());
    // Every message ends in a newline: the piece after the last is empty.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}
}  // namespace

std::vector<wxString> logLines(const wxWindow& dialog) {
    return splitLines(control<wxTextCtrl>(dialog, "wxEditLog").GetValue());
}

namespace {
long lineStart(const wxTextCtrl& log, std::size_t line) { return log.XYToPosition(0, static_cast<long>(line)); }
}  // namespace

long lineStart(const wxWindow& dialog, std::size_t line) {
    return lineStart(control<wxTextCtrl>(dialog, "wxEditLog"), line);
}

wxColour lineColour(const wxWindow& dialog, std::size_t line) {
    auto& log = control<wxTextCtrl>(dialog, "wxEditLog");
    wxTextAttr style;
    if (!log.GetStyle(lineStart(log, line), style) || !style.HasTextColour()) return wxNullColour;
    return style.GetTextColour();
}

bool lineInView(const wxWindow& dialog, std::size_t line) {
    const auto& log = control<wxTextCtrl>(dialog, "wxEditLog");
    const long start = lineStart(log, line);
    const int top = log.PositionToCoords(start).y;
    const int rowHeight = log.GetCharHeight();
    return top >= 0 && top + rowHeight <= log.GetClientSize().y;
}

int lineRows(const wxWindow& dialog, std::size_t line) {
    const auto& log = control<wxTextCtrl>(dialog, "wxEditLog");
    const long start = lineStart(log, line);
    const long last = start + log.GetLineLength(static_cast<long>(line)) - 1;
    // Rows are as tall as the log's font; the last character's row counts.
    const int span = log.PositionToCoords(last).y - log.PositionToCoords(start).y;
    return span / log.GetCharHeight() + 1;
}

std::vector<wxString> listEntries(const wxWindow& dialog) {
    const wxArrayString strings = control<wxComboBox>(dialog, "WxComboSelectDev").GetStrings();
    return {strings.begin(), strings.end()};
}

void click(const wxWindow& dialog, const char* buttonName) {
    auto& button = control<wxButton>(dialog, buttonName);
    wxCommandEvent event(wxEVT_BUTTON, button.GetId());
    event.SetEventObject(&button);
    button.ProcessWindowEvent(event);
}

void processIdle() {
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

void settle(const wxWindow& window) {
    // GTK lays text out, and the window scrolls it, in idle time: run
    // everything that is ready (bounded, in case something keeps asking for
    // idle time), then one frame to draw the result.
    for (int step = 0; step < 10000 && g_main_context_pending(nullptr); ++step)
        g_main_context_iteration(nullptr, FALSE);
    gtk_test_widget_wait_for_draw(window.GetHandle());
}

bool dispatchUntil(const std::function<bool()>& condition, int milliseconds) {
    // Generous for Xvfb on a loaded machine; a condition that holds ends the
    // wait at once.
    const wxLongLong deadline = wxGetLocalTimeMillis() + milliseconds;
    while (!condition()) {
        if (wxGetLocalTimeMillis() > deadline) return false;
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
    return true;
}

namespace {

std::filesystem::path makeTemporaryDirectory(const std::filesystem::path& parent) {
    std::string pattern = (parent / "quorbel-ui-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a scratch directory in " + parent.string());
    return pattern;
}

// Holds every test's directory; removed when the program ends, after the
// toolkit has shut down.
class ScratchRoot {
public:
    ScratchRoot() : m_path(makeTemporaryDirectory(std::filesystem::temp_directory_path())) {}
    ~ScratchRoot() {
        std::error_code ignored;  // a leftover temporary directory harms no test
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

const std::filesystem::path& scratchRoot() {
    static const ScratchRoot root;
    return root.path();
}

}  // namespace

ScratchDir::ScratchDir() : m_path(makeTemporaryDirectory(scratchRoot())) {}

std::filesystem::path ScratchDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::filesystem::path file = m_path / name;
    testsupport::writeBytes(file, bytes);
    return file;
}

void DialogTest::TearDown() {
    if (m_dialog) m_dialog->Destroy();
    processIdle();
    EXPECT_FALSE(m_dialog) << "the dialog outlived its test";
}

quorbelflashconfigDlg& DialogTest::start(std::string_view options) {
    m_emulator = attachEmulator(options);
    if (!m_emulator) throw std::runtime_error("no emulated board");
    // A top-level window: the toolkit deletes it after Destroy().
    return show(new quorbelflashconfigDlg(nullptr));
}

quorbelflashconfigDlg& DialogTest::show(quorbelflashconfigDlg* dialog) {
    m_dialog = dialog;
    dialog->Show(true);
    return *dialog;
}

void DialogTest::loadThroughDialog(const std::filesystem::path& path, int answer) {
    wxTEST_DIALOG(click(*m_dialog, "WxBtnLoadFile"), wxExpectModal<wxFileDialog>(wxString(path.string()), answer));
}

std::vector<wxString> DialogTest::logAfter(std::size_t count) const {
    std::vector<wxString> lines = log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())));
    return lines;
}

std::vector<wxString> DialogTest::markedLogAfter(std::size_t count) const {
    std::vector<wxString> lines = logAfter(count);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const wxColour colour = lineColour(*m_dialog, count + i);
        if (colour == m_dialog->failureColour())
            lines[i].Prepend("!");
        else if (colour == m_dialog->successColour())
            lines[i].Prepend("+");
        else if (colour == m_dialog->warningColour())
            lines[i].Prepend("?");
        else if (colour.IsOk())
            lines[i].Prepend("*");  // a colour that is none of the log's
    }
    return lines;
}

std::span<std::uint8_t> DialogTest::flash(std::size_t board) {
    emu::SpiFlash* chip = m_emulator->flash(board);
    if (chip == nullptr) throw std::runtime_error("board without flash");
    return chip->contents();
}

}  // namespace quorbel::uitest
