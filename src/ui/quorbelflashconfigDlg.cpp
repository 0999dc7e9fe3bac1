#include "quorbelflashconfigDlg.h"

#include "accessdiagnostics.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/icon.h>

#include <algorithm>
#include <climits>
#include <initializer_list>

wxBEGIN_EVENT_TABLE(quorbelflashconfigDlg, wxDialog)
    EVT_CLOSE(quorbelflashconfigDlg::OnClose)
    EVT_INIT_DIALOG(quorbelflashconfigDlg::quorbelflashconfigDlgInitDialog)
    EVT_BUTTON(ID_WXBTNSCAN, quorbelflashconfigDlg::WxBtnScanClick)
    EVT_BUTTON(ID_WXBTNDOWNLOADCONFIG, quorbelflashconfigDlg::WxBtnDownloadConfigClick)
    EVT_BUTTON(ID_WXBTNLOADFILE, quorbelflashconfigDlg::WxBtnLoadFileClick)
wxEND_EVENT_TABLE()

namespace {

// GTK's chooser only reports a path for a selection made in its own view; a
// path handed to it beforehand (a preselected file, or one filled in by the
// modal-dialog hooks) is known to wx only as directory plus name.
wxString chosenPath(const wxFileDialog& dialog)
{
    wxString path = dialog.GetPath();
    if (path.empty() && !dialog.GetFilename().empty())
        path = wxFileName(dialog.GetDirectory(), dialog.GetFilename()).GetFullPath();
    return path;
}

int clampToInt(std::uint32_t value)
{
    return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX));
}

}  // namespace

// Marks a programming run: input is held off while it lasts, and a close that
// came in during it is carried out once it is over.
class quorbelflashconfigDlg::RunGuard {
public:
    explicit RunGuard(quorbelflashconfigDlg& dialog) : m_dialog(dialog)
    {
        m_dialog.m_running = true;
        m_dialog.setInputEnabled(false);
    }
    ~RunGuard()
    {
        m_dialog.m_running = false;
        m_dialog.setInputEnabled(true);
        if (m_dialog.m_closeAfterRun)
            m_dialog.Destroy();
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    quorbelflashconfigDlg& m_dialog;
};

quorbelflashconfigDlg::quorbelflashconfigDlg(wxWindow* parent, wxWindowID id, const wxString& title,
                                             const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxGetTranslation("dialog"))
{
    CreateGUIControls();
}

// The file dialog goes first, while its parent still exists; then the engine
// base closes a channel left open and releases the SPI library, and the
// toolkit destroys the child controls with the dialog base.
quorbelflashconfigDlg::~quorbelflashconfigDlg() = default;

void quorbelflashconfigDlg::CreateGUIControls()
{
    WxOpenFileDialog = std::make_unique<wxFileDialog>(
        this, wxGetTranslation("Please select a file"), wxGetTranslation(""), wxGetTranslation(""),
        wxGetTranslation("Binary Files (*.bin)|*.bin|All Files (*.*)|*.*"), wxFD_OPEN, wxDefaultPosition,
        wxDefaultSize, wxGetTranslation("filedlg"));
    // wxGTK names its file dialog itself.
    WxOpenFileDialog->SetName(wxGetTranslation("filedlg"));

    // The controls are the dialog's children: the toolkit deletes them with it.
    WxBtnDownloadConfig =
        new wxButton(this, ID_WXBTNDOWNLOADCONFIG, wxGetTranslation("Program Flash"), wxPoint(225, 208),
                     wxSize(196, 29), 0, wxDefaultValidator, wxGetTranslation("WxBtnDownloadConfig"));

    WxBtnLoadFile =
        new wxButton(this, ID_WXBTNLOADFILE, wxGetTranslation("Load Binary File"), wxPoint(10, 208),
                     wxSize(197, 29), 0, wxDefaultValidator, wxGetTranslation("WxBtnLoadFile"));

    WxComboSelectDev = new wxComboBox(this, ID_WXCOMBOSELECTDEV, wxGetTranslation("Select Device"),
                                      wxPoint(225, 168), wxSize(196, 23), wxArrayString(), wxCB_READONLY,
                                      wxDefaultValidator, wxGetTranslation("WxComboSelectDev"));

    WxGaugeProgress = new wxGauge(this, ID_WXGAUGEPROGRESS, 100, wxPoint(12, 129), wxSize(409, 26),
                                  wxGA_HORIZONTAL, wxDefaultValidator, wxGetTranslation("WxGaugeProgress"));
    WxGaugeProgress->SetRange(100);
    WxGaugeProgress->SetValue(0);

    wxEditLog = new wxTextCtrl(this, ID_WXEDITLOG, wxGetTranslation(""), wxPoint(12, 8), wxSize(409, 115),
                               wxTE_READONLY | wxTE_MULTILINE, wxDefaultValidator,
                               wxGetTranslation("wxEditLog"));
    wxEditLog->SetFont(wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                              wxGetTranslation("Tahoma"), wxFONTENCODING_DEFAULT));

    WxBtnScan = new wxButton(this, ID_WXBTNSCAN, wxGetTranslation("Scan For Devices"), wxPoint(12, 167),
                             wxSize(196, 29), 0, wxDefaultValidator, wxGetTranslation("WxBtnScan"));

    SetTitle(wxGetTranslation("Quorbel Flash Config Tool"));
    SetIcon(wxNullIcon);
    SetSize(8, 8, 446, 291, wxSIZE_AUTO);
    Center(wxBOTH);
}

void quorbelflashconfigDlg::fitBoardList()
{
    // The right-hand column, the log and the bar grow together, so that
    // their right edges stay in line, and the window with them.
    const int widen = entryWidthShortfall();
    if (widen <= 0)
        return;
    for (wxWindow* control :
         std::initializer_list<wxWindow*>{WxBtnDownloadConfig, WxComboSelectDev, WxGaugeProgress, wxEditLog}) {
        const wxRect rect = control->GetRect();
        control->SetSize(rect.x, rect.y, rect.width + widen, rect.height);
    }
    SetSize(GetSize().x + widen, GetSize().y);
    Center(wxBOTH);
}

int quorbelflashconfigDlg::entryWidthShortfall() const
{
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

void quorbelflashconfigDlg::clearLog()
{
    wxEditLog->Clear();
}

void quorbelflashconfigDlg::addLog(wxString message)
{
    wxEditLog->AppendText(message + "\n");
}

void quorbelflashconfigDlg::addDeviceToList(wxString entry)
{
    WxComboSelectDev->Append(entry);
}

void quorbelflashconfigDlg::updateStatus(std::uint32_t value)
{
    // The erase pass steps by whole sectors and may pass the range: show a
    // full bar then (the gauge itself refuses positions beyond its range).
    WxGaugeProgress->SetValue(std::min(clampToInt(value), WxGaugeProgress->GetRange()));
}

void quorbelflashconfigDlg::setMaxStatusValue(std::uint32_t value)
{
    WxGaugeProgress->SetRange(clampToInt(value));
}

void quorbelflashconfigDlg::refreshUI()
{
    if (wxTheApp != nullptr)
        wxTheApp->Yield(false);
}

int quorbelflashconfigDlg::scanAndHint()
{
    const int status = scanDevices();
    const wxString hint = quorbel::scanAccessHint(*this);
    if (!hint.empty())
        addLog(hint);
    return status;
}

void quorbelflashconfigDlg::setInputEnabled(bool enabled)
{
    WxBtnScan->Enable(enabled);
    WxBtnLoadFile->Enable(enabled);
    WxBtnDownloadConfig->Enable(enabled);
    WxComboSelectDev->Enable(enabled);
}

void quorbelflashconfigDlg::OnClose(wxCloseEvent& event)
{
    if (m_running) {
        // Deleting the dialog would delete the engine under the running pass.
        m_closeAfterRun = true;
        if (event.CanVeto())
            event.Veto();
        return;
    }
    Destroy();
}

void quorbelflashconfigDlg::quorbelflashconfigDlgInitDialog(wxInitDialogEvent& event)
{
    (void)event;
    fitBoardList();
    addLog("QUORBEL FPGA CONFIGURATION TOOL");
    addLog("https://www.quorbel.com");
    addLog(" ");
    // The scan logs its own failures; only "too many channels" stops start-up.
    if (scanAndHint() != 0)
        addLog("Initialization failed");
    else
        WxComboSelectDev->Select(0);
}

void quorbelflashconfigDlg::WxBtnScanClick(wxCommandEvent& event)
{
    (void)event;
    if (m_running)
        return;
    WxComboSelectDev->Clear();
    // Whatever went wrong has been logged by the scan; the list shows the rest.
    static_cast<void>(scanAndHint());
    WxComboSelectDev->Select(0);
}

void quorbelflashconfigDlg::WxBtnLoadFileClick(wxCommandEvent& event)
{
    (void)event;
    // A load replaces the image that a run in progress is writing.
    if (m_running)
        return;
    if (WxOpenFileDialog->ShowModal() != wxID_OK)
        return;
    selectedFilePath = chosenPath(*WxOpenFileDialog);
    addLog("File selected \"" + WxOpenFileDialog->GetFilename() + "\"");
    // LoadFile logs its own failures.
    static_cast<void>(LoadFile(selectedFilePath));
}

void quorbelflashconfigDlg::WxBtnDownloadConfigClick(wxCommandEvent& event)
{
    (void)event;
    if (m_running)
        return;
    const RunGuard guard(*this);

    // The board the user picked; with nothing picked, the first one found.
    const int selection = WxComboSelectDev->GetSelection();
    const unsigned int slot = selection == wxNOT_FOUND ? 0U : static_cast<unsigned int>(selection);

    // Every step runs whatever the one before returned: each logs its own
    // failure, and verification reports the outcome of the whole run.
    // The library remembers why its last open failed; for a slot that holds
    // no board, or no longer the board listed, no open was tried, and that
    // reason would belong to another.
    if (const int opened = openSPI(slot); opened != 0 && opened != kStatusDeviceNotFound) {
        const wxString hint = quorbel::openFailureHint();
        if (!hint.empty())
            addLog(hint);
    }
    static_cast<void>(sectorErase(fileSize));
    static_cast<void>(programFlash());
    static_cast<void>(verify());
    closeSPI();
    addLog("--------------------------------------------------");
}
