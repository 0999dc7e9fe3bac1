// The main window: a fixed-size dialog with the log, the progress bar, the
// list of boards and the three buttons. It is the engine's front end: it
// derives from the engine and shows its hooks on the controls.
#pragma once

#include "quorbelconfig.h"

#include <wx/button.h>
#include <wx/colour.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <cstdint>
#include <memory>

// Title bar with system menu, minimise and close boxes; no resize border and
// no maximise box, since the layout is fixed.
inline constexpr long kQuorbelDialogStyle =
    wxCAPTION | wxSYSTEM_MENU | wxDIALOG_NO_PARENT | wxMINIMIZE_BOX | wxCLOSE_BOX;
static_assert(kQuorbelDialogStyle == 0x20001C20);

class quorbelflashconfigDlg : public wxDialog, public quorbelConfig {
public:
    quorbelflashconfigDlg(wxWindow* parent, wxWindowID id = 1,
                          const wxString& title = wxGetTranslation("Quorbel Flash Config Tool"),
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                          long style = kQuorbelDialogStyle);
    ~quorbelflashconfigDlg() override;
    quorbelflashconfigDlg(const quorbelflashconfigDlg&) = delete;
    quorbelflashconfigDlg& operator=(const quorbelflashconfigDlg&) = delete;

    enum {
        ID_WXBTNSCAN = 1002,
        ID_WXEDITLOG = 1003,
        ID_WXGAUGEPROGRESS = 1004,
        ID_WXCOMBOSELECTDEV = 1005,
        ID_WXBTNLOADFILE = 1006,
        ID_WXBTNDOWNLOADCONFIG = 1007,
    };

    // Engine hooks.
    void clearLog() override;
    void addLog(wxString message) override;
    void addLogLine(wxString message, LogSeverity severity) override;
    void addDeviceToList(wxString entry) override;
    void updateStatus(std::uint32_t value) override;
    void setMaxStatusValue(std::uint32_t value) override;
    void refreshUI() override;

    // Event handlers.
    void OnClose(wxCloseEvent& event);
    void quorbelflashconfigDlgInitDialog(wxInitDialogEvent& event);
    void WxBtnScanClick(wxCommandEvent& event);
    void WxBtnLoadFileClick(wxCommandEvent& event);
    void WxBtnDownloadConfigClick(wxCommandEvent& event);
    void WxComboSelectDevSelected(wxCommandEvent& event);

    // The colours of log lines by their severity: failures, a run's good
    // outcome, warnings (information keeps the log's own colour), each as
    // light or dark as the log's background needs for a contrast of at least
    // 4.5:1.
    [[nodiscard]] wxColour failureColour() const;
    [[nodiscard]] wxColour successColour() const;
    [[nodiscard]] wxColour warningColour() const;

    // True while a programming run is in progress.
    [[nodiscard]] bool isRunning() const { return m_running; }

private:
    void CreateGUIControls();
    // Pixels the board list lacks to show a whole entry in this system's font.
    [[nodiscard]] int entryWidthShortfall() const;
    // Fits the layout to this system's font and theme: the board list wide
    // enough for an entry, rows and columns in line, the window around them.
    void fitLayout();
    // Scan and log, when a listed board will be refused, why, or when none
    // was found, what to do.
    [[nodiscard]] int scanAndHint();
    // Holds off the buttons and the list for the length of a run.
    void setInputEnabled(bool enabled);
    // The list's tooltip: the selected board's serial and USB port, which
    // tell apart boards whose entries read alike.
    void showSelectedBoard();

    class RunGuard;
    class RunLog;

    // wxGTK does not list a file dialog among its parent's children, so the
    // toolkit would never delete it: the dialog owns it itself.
    std::unique_ptr<wxFileDialog> WxOpenFileDialog;
    wxButton* WxBtnDownloadConfig = nullptr;
    wxButton* WxBtnLoadFile = nullptr;
    wxComboBox* WxComboSelectDev = nullptr;
    wxGauge* WxGaugeProgress = nullptr;
    wxTextCtrl* wxEditLog = nullptr;
    wxButton* WxBtnScan = nullptr;

public:
    // Full path of the last image chosen in the file dialog.
    wxString selectedFilePath;

private:
    // refreshUI lets the toolkit dispatch user input in the middle of a run;
    // these keep that input from starting a second run or deleting the
    // dialog (and the engine inside it) under the running pass.
    bool m_running = false;
    bool m_closeAfterRun = false;
    // Where the first failure line of the run in progress begins in the log
    // (-1: none yet), to bring it into view when the run ends.
    long m_runFirstFailure = -1;
    // The board list's selection as the log last knew it: a scan's choice,
    // or the board a log line named.
    int m_knownSelection = wxNOT_FOUND;

    wxDECLARE_EVENT_TABLE();
};
