#include "quorbelflashconfigDlg.h"

#include "accessdiagnostics.h"
#include "gtkcontrols.h"
#include "outcomecolours.h"
#include "programmingrun.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/icon.h>
#include <wx/weakref.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>

wxBEGIN_EVENT_TABLE(quorbelflashconfigDlg, wxDialog)
    EVT_CLOSE(quorbelflashconfigDlg::OnClose)
    EVT_INIT_DIALOG(quorbelflashconfigDlg::quorbelflashconfigDlgInitDialog)
    EVT_BUTTON(ID_WXBTNSCAN, quorbelflashconfigDlg::WxBtnScanClick)
    EVT_BUTTON(ID_WXBTNDOWNLOADCONFIG, quorbelflashconfigDlg::WxBtnDownloadConfigClick)
    EVT_BUTTON(ID_WXBTNLOADFILE, quorbelflashconfigDlg::WxBtnLoadFileClick)
    EVT_COMBOBOX(ID_WXCOMBOSELECTDEV, quorbelflashconfigDlg::WxComboSelectDevSelected)
wxEND_EVENT_TABLE()

namespace {

// GTK's chooser only reports a path for a selection made in its own view; a
// path handed to it beforehand (a preselected file, or one filled in by the
// modal-dialog hooks) is known to wx only as directory plus name.
wxString chosenPath(const wxFileDialog& dialog) {
    wxString path = dialog.GetPath();
    if (path.empty() && !dialog.GetFilename().empty())
        path = wxFileName(dialog.GetDirectory(), dialog.GetFilename()).GetFullPath();
    return path;
}

int clampToInt(std::uint32_t value) { return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX)); }

}  // namespace

// Marks a programming run: input is held off while it lasts, the focus goes
// back where it was when it is over, and a close that came in during it is
// carried out then.
class quorbelflashconfigDlg::RunGuard {
public:
    explicit RunGuard(quorbelflashconfigDlg& dialog) : m_dialog(dialog), m_focus(wxWindow::FindFocus()) {
        m_dialog.m_running = true;
        m_dialog.setInputEnabled(false);
    }
    ~RunGuard() {
        m_dialog.m_running = false;
        m_dialog.setInputEnabled(true);
        // Disabled, the control with the focus lost it; a keyboard user finds
        // it where they left it.
        if (m_focus) m_focus->SetFocus();
        if (m_dialog.m_closeAfterRun) m_dialog.Destroy();
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    quorbelflashconfigDlg& m_dialog;
    wxWeakRef<wxWindow> m_focus;
};

// What the window adds to the log of a programming run: the reason a board
// was refused after the open's own failure line, and an empty bar after a
// failed verification, so that a full bar never stands for a failed run.
// Each line is coloured by its severity as it comes in (addLogLine).
class quorbelflashconfigDlg::RunLog final : public quorbel::engine::RunObserver {
public:
    explicit RunLog(quorbelflashconfigDlg& dialog) : m_dialog(dialog) {}

    void stageEnds(const quorbel::engine::StageReport& report, const quorbel::engine::RunResult& run) override {
        (void)run;
        using quorbel::engine::RunStage;
        if (report.status == 0) return;
        // The library remembers why its last open failed; for a slot that
        // holds no board, or no longer the board listed, no open was tried,
        // and that reason would belong to another.
        if (report.stage == RunStage::Open && report.status != kStatusDeviceNotFound) {
            const wxString hint = quorbel::openFailureHint();
            if (!hint.empty()) m_dialog.addLogLine(hint, LogSeverity::Failure);
        }
        if (report.stage == RunStage::Verify) m_dialog.WxGaugeProgress->SetValue(0);
    }

private:
    quorbelflashconfigDlg& m_dialog;
};

quorbelflashconfigDlg::quorbelflashconfigDlg(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                             const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxGetTranslation("dialog")) {
    CreateGUIControls();
}

// The file dialog goes first, while its parent still exists; then the engine
// base closes a channel left open and releases the SPI library, and the
// toolkit destroys the child controls with the dialog base.
quorbelflashconfigDlg::~quorbelflashconfigDlg() = default;

void quorbelflashconfigDlg::CreateGUIControls() {
    // GTK matches patterns case by case, and a file copied from a FAT stick
    // may well be DESIGN.BIT; "*" and not "*.*", which would hide names
    // without a dot.
    WxOpenFileDialog = std::make_unique<wxFileDialog>(
        this, wxGetTranslation("Please select a file"), wxGetTranslation(""), wxGetTranslation(""),
        wxGetTranslation("FPGA images (*.bit;*.bin;*.mcs;*.hex)|*.bit;*.bin;*.mcs;*.hex;*.BIT;*.BIN;*.MCS;*.HEX|"
                         "All files|*"),
        wxFD_OPEN, wxDefaultPosition, wxDefaultSize, wxGetTranslation("filedlg"));
    // wxGTK names its file dialog itself.
    WxOpenFileDialog->SetName(wxGetTranslation("filedlg"));

    // The controls are the dialog's children: the toolkit deletes them with it.
    WxBtnDownloadConfig =
        new wxButton(this, ID_WXBTNDOWNLOADCONFIG, wxGetTranslation("&Program Flash"), wxPoint(225, 208),
                     wxSize(196, 29), 0, wxDefaultValidator, wxGetTranslation("WxBtnDownloadConfig"));

    WxBtnLoadFile = new wxButton(this, ID_WXBTNLOADFILE, wxGetTranslation("&Load Binary File"), wxPoint(10, 208),
                                 wxSize(197, 29), 0, wxDefaultValidator, wxGetTranslation("WxBtnLoadFile"));

    WxComboSelectDev =
        new wxComboBox(this, ID_WXCOMBOSELECTDEV, wxGetTranslation("Select Device"), wxPoint(225, 168), wxSize(196, 23),
                       wxArrayString(), wxCB_READONLY, wxDefaultValidator, wxGetTranslation("WxComboSelectDev"));

    WxGaugeProgress = new wxGauge(this, ID_WXGAUGEPROGRESS, 100, wxPoint(12, 129), wxSize(409, 26), wxGA_HORIZONTAL,
                                  wxDefaultValidator, wxGetTranslation("WxGaugeProgress"));
    WxGaugeProgress->SetRange(100);
    WxGaugeProgress->SetValue(0);

    wxEditLog =
        new wxTextCtrl(this, ID_WXEDITLOG, wxGetTranslation(""), wxPoint(12, 8), wxSize(409, 115),
                       wxTE_READONLY | wxTE_MULTILINE | wxTE_RICH2, wxDefaultValidator, wxGetTranslation("wxEditLog"));
    wxEditLog->SetFont(wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                              wxGetTranslation("Tahoma"), wxFONTENCODING_DEFAULT));

    WxBtnScan = new wxButton(this, ID_WXBTNSCAN, wxGetTranslation("&Scan For Devices"), wxPoint(12, 167),
                             wxSize(196, 29), 0, wxDefaultValidator, wxGetTranslation("WxBtnScan"));

    // Tab goes through the controls as they are laid out, row by row, rather
    // than in the order they were made; the log comes last.
    WxComboSelectDev->MoveAfterInTabOrder(WxBtnScan);
    WxBtnLoadFile->MoveAfterInTabOrder(WxComboSelectDev);
    WxBtnDownloadConfig->MoveAfterInTabOrder(WxBtnLoadFile);
    wxEditLog->MoveAfterInTabOrder(WxBtnDownloadConfig);
    quorbel::ui::focusEntryOnly(*WxComboSelectDev);
    quorbel::ui::keepEnterFromDefault(*WxComboSelectDev);
    WxBtnDownloadConfig->SetDefault();
    quorbel::ui::setAccessibleName(*WxComboSelectDev, wxGetTranslation("Boards"));
    quorbel::ui::setAccessibleName(*WxGaugeProgress, wxGetTranslation("Progress"));
    quorbel::ui::setAccessibleName(*wxEditLog, wxGetTranslation("Log"));

    SetTitle(wxGetTranslation("Quorbel Flash Config Tool"));
    SetIcon(wxNullIcon);
    SetSize(8, 8, 446, 291, wxSIZE_AUTO);
    Center(wxBOTH);
    quorbel::ui::centreWhenMapped(*this);
}

void quorbelflashconfigDlg::fitLayout() {
    // The log as tall as whole rows of its text, the nearest to the height
    // it was drawn with: once it has scrolled to its end, a row cut at the
    // top would show half its letters. What lies below moves with its end.
    const wxRect log = wxEditLog->GetRect();
    const int rowHeight = quorbel::ui::textRowHeight(*wxEditLog);
    const int rows = std::max(
        1, static_cast<int>(
               std::lround(static_cast<double>(log.height - quorbel::ui::heightForRows(*wxEditLog, 0)) / rowHeight)));
    const int logHeight = quorbel::ui::heightForRows(*wxEditLog, rows);
    wxEditLog->SetSize(log.x, log.y, log.width, logHeight);
    for (wxWindow* below : std::initializer_list<wxWindow*>{WxGaugeProgress, WxBtnScan, WxComboSelectDev, WxBtnLoadFile,
                                                            WxBtnDownloadConfig})
        below->Move(below->GetPosition() + wxPoint(0, logHeight - log.height));

    // The right-hand column, the log and the bar grow together, so that
    // their right edges stay in line.
    const int widen = entryWidthShortfall();
    for (wxWindow* control : std::initializer_list<wxWindow*>{WxGaugeProgress, wxEditLog}) {
        const wxRect rect = control->GetRect();
        control->SetSize(rect.x, rect.y, rect.width + widen, rect.height);
    }

    // Two rows of two: each row as tall as its tallest control wants (the
    // drawn 29 pixels at least), the list as tall as the buttons beside it,
    // and the load button in the column of the scan button above it.
    const wxRect scan = WxBtnScan->GetRect();
    const wxRect program = WxBtnDownloadConfig->GetRect();
    const int gap = WxBtnLoadFile->GetPosition().y - scan.GetBottom() - 1;
    const int buttonHeight = std::max({scan.height, WxBtnScan->GetBestSize().y, WxComboSelectDev->GetBestSize().y,
                                       WxBtnLoadFile->GetBestSize().y, WxBtnDownloadConfig->GetBestSize().y});
    const int secondRow = scan.y + buttonHeight + gap;
    const int rightWidth = program.width + widen;
    WxBtnScan->SetSize(scan.x, scan.y, scan.width, buttonHeight);
    WxComboSelectDev->SetSize(program.x, scan.y, rightWidth, buttonHeight);
    WxBtnLoadFile->SetSize(scan.x, secondRow, scan.width, buttonHeight);
    WxBtnDownloadConfig->SetSize(program.x, secondRow, rightWidth, buttonHeight);

    // The window fits the controls with the log's left margin on the right
    // and below: the size the layout was drawn with counts a Windows frame,
    // which GTK leaves to the window manager, and would leave a band.
    const int margin = wxEditLog->GetPosition().x;
    SetClientSize(program.x + rightWidth + margin, secondRow + buttonHeight + margin);
    // The bar fills the slot it was given, not a thin line at its foot.
    quorbel::ui::fillHeight(*WxGaugeProgress);
    Center(wxBOTH);
}

int quorbelflashconfigDlg::entryWidthShortfall() const {
    // The layout was drawn for a small 8-point dialog font. GTK's default
    // font is wider, and a board entry would be cut off under the drop-down
    // arrow of a 196-pixel list. The widest entry a scan can produce (the
    // cut description, two spaces, a two-digit channel index) decides.
    // Measured once the dialog is shown: only then does the list know the
    // padding its theme puts around the text.
    const wxString widestEntry = "Quorbel Spartan 6 FPGA Board  1f";
    const int needed = WxComboSelectDev->GetSizeFromTextSize(WxComboSelectDev->GetTextExtent(widestEntry).x).x;
    return std::max(0, needed - WxComboSelectDev->GetSize().x);
}

void quorbelflashconfigDlg::clearLog() { wxEditLog->Clear(); }

void quorbelflashconfigDlg::addLog(wxString message) { addLogLine(message, LogSeverity::Information); }

void quorbelflashconfigDlg::addLogLine(wxString message, LogSeverity severity) {
    const long from = wxEditLog->GetLastPosition();
    wxEditLog->AppendText(message + "\n");
    wxColour colour;
    switch (severity) {
    case LogSeverity::Information: return;
    case LogSeverity::Success: colour = successColour(); break;
    case LogSeverity::Warning: colour = warningColour(); break;
    case LogSeverity::Failure:
        colour = failureColour();
        if (m_running && m_runFirstFailure < 0) m_runFirstFailure = from;
        break;
    }
    wxEditLog->SetStyle(from, wxEditLog->GetLastPosition(), wxTextAttr(colour));
}

void quorbelflashconfigDlg::addDeviceToList(wxString entry) { WxComboSelectDev->Append(entry); }

void quorbelflashconfigDlg::updateStatus(std::uint32_t value) {
    // The erase pass steps by whole sectors and may pass the range: show a
    // full bar then (the gauge itself refuses positions beyond its range).
    WxGaugeProgress->SetValue(std::min(clampToInt(value), WxGaugeProgress->GetRange()));
}

void quorbelflashconfigDlg::setMaxStatusValue(std::uint32_t value) { WxGaugeProgress->SetRange(clampToInt(value)); }

void quorbelflashconfigDlg::refreshUI() {
    if (wxTheApp != nullptr) wxTheApp->Yield(false);
}

int quorbelflashconfigDlg::scanAndHint() {
    const int status = scanDevices();
    // Why a listed board will be refused: a failure of its own only when the
    // scan failed too; otherwise the scan goes on past that board.
    const wxString hint = quorbel::scanAccessHint(*this);
    if (!hint.empty()) addLogLine(hint, status != 0 ? LogSeverity::Failure : LogSeverity::Warning);
    // An empty list alone looks the same as a scan that never ran. A hint
    // has said already why a board may be missing.
    else if (status == 0 && deviceCount == 0)
        addLog("No board found: plug the board in and press Scan For Devices...");
    return status;
}

void quorbelflashconfigDlg::setInputEnabled(bool enabled) {
    WxBtnScan->Enable(enabled);
    WxBtnLoadFile->Enable(enabled);
    WxBtnDownloadConfig->Enable(enabled);
    WxComboSelectDev->Enable(enabled);
}

// As they are, all three read on a light theme's white background at a contrast
// above 4.5:1; a dark theme gets them lighter.
wxColour quorbelflashconfigDlg::failureColour() const {
    return quorbel::ui::readableOn({0xC0, 0x1C, 0x28}, quorbel::ui::textBackground(*wxEditLog));
}

wxColour quorbelflashconfigDlg::successColour() const {
    return quorbel::ui::readableOn({0x1A, 0x7F, 0x37}, quorbel::ui::textBackground(*wxEditLog));
}

wxColour quorbelflashconfigDlg::warningColour() const {
    return quorbel::ui::readableOn({0x9A, 0x67, 0x00}, quorbel::ui::textBackground(*wxEditLog));
}

void quorbelflashconfigDlg::OnClose(wxCloseEvent& event) {
    if (m_running) {
        // Deleting the dialog would delete the engine under the running pass.
        if (!m_closeAfterRun) addLog("The window will close when this run ends...");
        m_closeAfterRun = true;
        if (event.CanVeto()) event.Veto();
        return;
    }
    Destroy();
}

void quorbelflashconfigDlg::quorbelflashconfigDlgInitDialog(wxInitDialogEvent& event) {
    (void)event;
    fitLayout();
    addLog("QUORBEL FPGA CONFIGURATION TOOL");
    addLog("https://www.quorbel.com");
    addLog(" ");
    // The scan logs its own failures; only "too many channels" stops start-up.
    if (scanAndHint() != 0) {
        addLogLine("Initialization failed", LogSeverity::Failure);
    } else {
        WxComboSelectDev->Select(0);
    }
    m_knownSelection = WxComboSelectDev->GetSelection();
    // The first thing to do is to choose an image; the log takes no input.
    WxBtnLoadFile->SetFocus();
}

void quorbelflashconfigDlg::WxBtnScanClick(wxCommandEvent& event) {
    (void)event;
    if (m_running) return;
    WxComboSelectDev->Clear();
    // Whatever went wrong has been logged by the scan; the list shows the rest.
    static_cast<void>(scanAndHint());
    WxComboSelectDev->Select(0);
    m_knownSelection = WxComboSelectDev->GetSelection();
}

void quorbelflashconfigDlg::WxBtnLoadFileClick(wxCommandEvent& event) {
    (void)event;
    // A load replaces the image that a run in progress is writing.
    if (m_running) return;
    // GTK's chooser forgets where it was each time it closes: open it on the
    // previous choice, its folder shown and the file selected.
    if (!selectedFilePath.empty()) WxOpenFileDialog->SetPath(selectedFilePath);
    if (WxOpenFileDialog->ShowModal() != wxID_OK) return;
    selectedFilePath = chosenPath(*WxOpenFileDialog);
    addLog("File selected \"" + WxOpenFileDialog->GetFilename() + "\"");
    // LoadFile logs its own failures, an empty file among them, each in the
    // failure colour.
    if (LoadFile(selectedFilePath) != 0 || fileSize == 0) return;
    // With an image loaded, the next thing to do is to program it.
    WxBtnDownloadConfig->SetFocus();
}

void quorbelflashconfigDlg::WxComboSelectDevSelected(wxCommandEvent& event) {
    (void)event;
    // The keys that move through the list change the board a run writes
    // even while it is closed: the log says which one it is now.
    const int selection = WxComboSelectDev->GetSelection();
    if (selection == m_knownSelection || selection == wxNOT_FOUND) return;
    m_knownSelection = selection;
    addLog("Board selected \"" + WxComboSelectDev->GetString(static_cast<unsigned int>(selection)) + "\"");
}

void quorbelflashconfigDlg::WxBtnDownloadConfigClick(wxCommandEvent& event) {
    (void)event;
    if (m_running) return;
    const RunGuard guard(*this);
    // Left as the last run ended, the bar would pass for this run's progress.
    WxGaugeProgress->SetValue(0);

    // The board the user picked; with nothing picked, the first one found.
    const int selection = WxComboSelectDev->GetSelection();
    const unsigned int slot = selection == wxNOT_FOUND ? 0U : static_cast<unsigned int>(selection);

    // Every pass runs whatever the one before returned, after a failed open
    // too. An erase or program pass that fails on the wire returns its
    // status without a line of its own: verification, which reads the flash
    // back, states the outcome of the whole run. Except on an open board
    // whose flash does not answer, cannot hold the image or is
    // write-protected where the image goes: the run ends before anything is
    // erased. Program Flash leaves alone the sectors that already hold the
    // image and does not erase those that are erased.
    quorbel::engine::RunOptions options;
    options.slot = slot;
    options.skipSectors = true;
    options.continueAfterFailure = true;
    RunLog log(*this);
    m_runFirstFailure = -1;
    // Whatever went wrong is in the log, in its colour.
    static_cast<void>(quorbel::engine::runProgramming(*this, options, log));
    addLog("--------------------------------------------------");
    // The first failure line holds the reason (a refused board, say): on
    // screen once the run's last line is in, as the log scrolls to its end
    // while lines come in.
    if (m_runFirstFailure >= 0) quorbel::ui::scrollToTop(*wxEditLog, m_runFirstFailure);
}
