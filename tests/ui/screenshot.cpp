// Takes the picture of the main window shown in the README: the dialog on
// the emulated board after a successful run. The file dialog is answered
// through the toolkit's modal-dialog hooks, so the window goes through the
// same handlers as a user's clicks; the screen is then copied and cropped to
// the dialog.
//
// Usage: quorbel_ui_screenshot OUTPUT.png
#include "boardoptions.h"
#include "emulator.h"
#include "quorbelflashconfigDlg.h"
#include "spiextras.h"

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/testing.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

// GTK paints after the events that changed the window: the picture is taken
// once this much time has passed with the run finished (generous for Xvfb
// on a busy machine).
constexpr int kSettleMilliseconds = 800;

class ScreenshotApp : public wxApp {
public:
    bool OnInit() override
    {
        if (argc != 2) {
            std::fprintf(stderr, "usage: quorbel_ui_screenshot OUTPUT.png\n");
            return false;
        }
        m_output = argv[1];
        wxInitAllImageHandlers();

        const auto options = quorbel::emu::parseBoardOptions("boards=1");
        std::string error;
        std::shared_ptr<quorbel::emu::Emulator> emulator =
            options.options ? quorbel::emu::Emulator::create(*options.options, error) : nullptr;
        if (!emulator) {
            std::fprintf(stderr, "emulated board: %s%s\n", options.error.c_str(), error.c_str());
            return false;
        }
        quorbel::spi::useEmulator(emulator);

        std::string directory = (std::filesystem::temp_directory_path() / "quorbel-screenshot-XXXXXX").string();
        if (mkdtemp(directory.data()) == nullptr) {
            std::fprintf(stderr, "cannot create a temporary directory\n");
            return false;
        }
        m_imageDir = directory;
        const std::filesystem::path image = m_imageDir / "quorbel_demo.bin";
        if (!writeImage(image))
            return false;

        // A top-level window: the toolkit deletes it after Destroy().
        m_dialog = new quorbelflashconfigDlg(nullptr);
        SetTopWindow(m_dialog);
        m_dialog->Show(true);
        CallAfter([this, path = wxString(image.string())] { runAndCapture(path); });
        return true;
    }

    int OnExit() override
    {
        if (!m_imageDir.empty()) {
            std::error_code error;
            std::filesystem::remove_all(m_imageDir, error);
            if (error)
                std::fprintf(stderr, "cannot remove %s: %s\n", m_imageDir.c_str(), error.message().c_str());
        }
        return m_status;
    }

    int OnRun() override
    {
        wxApp::OnRun();
        return m_status;
    }

private:
    static bool writeImage(const std::filesystem::path& path)
    {
        // 200 KiB of varied bytes: four sectors, so the bar moves in steps.
        std::vector<char> bytes(200 * 1024);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }

    void runAndCapture(const wxString& imagePath)
    {
        if (!m_dialog)
            return;
        wxTEST_DIALOG(click(quorbelflashconfigDlg::ID_WXBTNLOADFILE),
                      wxExpectModal<wxFileDialog>(imagePath));
        click(quorbelflashconfigDlg::ID_WXBTNDOWNLOADCONFIG);
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { capture(); });
        m_timer.StartOnce(kSettleMilliseconds);
    }

    void click(int id)
    {
        wxWindow* button = m_dialog->FindWindow(id);
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }

    void capture()
    {
        if (m_dialog) {
            m_dialog->Raise();
            m_dialog->Update();
            const wxRect rect = m_dialog->GetScreenRect();
            wxBitmap bitmap(rect.GetSize(), 24);
            {
                wxScreenDC screen;
                wxMemoryDC memory(bitmap);
                memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
            }
            if (bitmap.SaveFile(m_output, wxBITMAP_TYPE_PNG))
                m_status = 0;
            else
                std::fprintf(stderr, "cannot write %s\n", static_cast<const char*>(m_output.utf8_str()));
            m_dialog->Destroy();
        }
    }

    wxString m_output;
    std::filesystem::path m_imageDir;
    wxWeakRef<quorbelflashconfigDlg> m_dialog;
    wxTimer m_timer;
    int m_status = 1;
};

}  // namespace

wxIMPLEMENT_APP(ScreenshotApp);
