// Takes the pictures of the main window shown in the README: the dialog on
// the emulated board after a successful run, and after a run on a board this
// user may not open (the udev rule missing). The file dialog is answered
// through the toolkit's modal-dialog hooks, so the window goes through the
// same handlers as a user's clicks; the screen is then copied and cropped to
// the dialog.
//
// Usage: quorbel_ui_screenshot SUCCESS.png FAILURE.png
#include "boardoptions.h"
#include "emulatedtransport.h"
#include "emulator.h"
#include "imagefixtures.h"
#include "quorbelflashconfigDlg.h"

#include <wx/app.h>
#include <wx/testing.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <stdlib.h>

namespace {

// GTK paints after the events that changed the window: the picture is taken
// once this much time has passed with the run finished (generous for Xvfb
// on a busy machine).
constexpr int kSettleMilliseconds = 800;
// How often to look whether a destroyed dialog is gone.
constexpr int kPollMilliseconds = 50;

struct Shot {
    const char* boardOptions;
    wxString output;
};

class ScreenshotApp : public wxApp {
public:
    bool OnInit() override {
        if (argc != 3) {
            std::fprintf(stderr, "usage: quorbel_ui_screenshot SUCCESS.png FAILURE.png\n");
            return false;
        }
        m_shots = {{"boards=1", argv[1]}, {"boards=1,denied", argv[2]}};

        std::string directory = (std::filesystem::temp_directory_path() / "quorbel-screenshot-XXXXXX").string();
        if (mkdtemp(directory.data()) == nullptr) {
            std::fprintf(stderr, "cannot create a temporary directory\n");
            return false;
        }
        m_imageDir = directory;
        m_image = m_imageDir / "quorbel_demo.bit";
        if (!writeImage(m_image)) return false;
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { capture(); });
        m_nextTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { afterCapture(); });
        // Between two pictures no window is left; the program ends when the
        // last one is taken.
        SetExitOnFrameDelete(false);
        return showNext();
    }

    int OnExit() override {
        if (!m_imageDir.empty()) {
            std::error_code error;
            std::filesystem::remove_all(m_imageDir, error);
            if (error) std::fprintf(stderr, "cannot remove %s: %s\n", m_imageDir.c_str(), error.message().c_str());
        }
        return m_status;
    }

    int OnRun() override {
        wxApp::OnRun();
        return m_status;
    }

private:
    static bool writeImage(const std::filesystem::path& path) {
        // A .bit file as a designer's tools write it, for an LX9: the window
        // names the part and the design. 200 KiB of frame data, four sectors,
        // so that the bar moves in steps.
        namespace imagetest = quorbel::imagetest;
        imagetest::Bytes data = imagetest::bitstream(0x04001093);
        // Frame bytes that are neither erased nor constant, so every page is written.
        for (std::size_t i = 0; i < 200 * 1024; ++i) {
            data.push_back(static_cast<std::uint8_t>((i * 131 + i / 256) ^ 0x5A));
        }
        const imagetest::Bytes file = imagetest::bitFile(imagetest::kAllBitFields, data);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        return static_cast<bool>(out);
    }

    // Shows the dialog for the next picture on its own emulated board; false
    // when that cannot be.
    bool showNext() {
        const Shot& shot = m_shots[m_taken];
        const auto options = quorbel::emu::parseBoardOptions(shot.boardOptions);
        std::string error;
        std::shared_ptr<quorbel::emu::Emulator> emulator =
            options.options ? quorbel::emu::Emulator::create(*options.options, error) : nullptr;
        if (!emulator) {
            std::fprintf(stderr, "emulated board: %s%s\n", options.error.c_str(), error.c_str());
            return false;
        }
        // Before the dialog: its engine initialises the SPI library with it.
        quorbel::spi::useEmulator(emulator);

        // A top-level window: the toolkit deletes it after Destroy().
        m_dialog = new quorbelflashconfigDlg(nullptr);
        SetTopWindow(m_dialog);
        m_dialog->Show(true);
        CallAfter([this] { runThenCapture(); });
        return true;
    }

    void runThenCapture() {
        if (!m_dialog) return;
        wxTEST_DIALOG(click(quorbelflashconfigDlg::ID_WXBTNLOADFILE),
                      wxExpectModal<wxFileDialog>(wxString(m_image.string())));
        click(quorbelflashconfigDlg::ID_WXBTNDOWNLOADCONFIG);
        m_timer.StartOnce(kSettleMilliseconds);
    }

    // As the mouse clicks a button: the focus goes to it first.
    void click(int id) {
        wxWindow* button = m_dialog->FindWindow(id);
        button->SetFocus();
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }

    void capture() {
        if (!m_dialog) return;
        m_dialog->Raise();
        gtk_test_widget_wait_for_draw(m_dialog->GetHandle());
        // The frame as the window manager put it, title bar included, read
        // back from the display.
        GdkRectangle frame;
        gdk_window_get_frame_extents(gtk_widget_get_window(m_dialog->GetHandle()), &frame);
        GdkPixbuf* picture =
            gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.x, frame.y, frame.width, frame.height);
        const wxString& output = m_shots[m_taken].output;
        GError* error = nullptr;
        m_saved = picture != nullptr && gdk_pixbuf_save(picture, output.utf8_str(), "png", &error, nullptr) != FALSE;
        if (!m_saved)
            std::fprintf(stderr, "cannot write %s: %s\n", static_cast<const char*>(output.utf8_str()),
                         error != nullptr ? error->message : "no picture of the screen");
        if (error != nullptr) g_error_free(error);
        if (picture != nullptr) g_object_unref(picture);
        m_dialog->Destroy();
        m_nextTimer.Start(kPollMilliseconds);
    }

    // The next dialog comes once this one, and the engine in it, is gone:
    // each engine initialises the SPI library and releases it at its end.
    void afterCapture() {
        if (m_dialog) return;
        m_nextTimer.Stop();
        if (m_saved && ++m_taken == m_shots.size()) m_status = 0;
        if (!m_saved || m_status == 0 || !showNext()) ExitMainLoop();
    }

    std::vector<Shot> m_shots;
    std::size_t m_taken = 0;
    bool m_saved = false;
    std::filesystem::path m_imageDir;
    std::filesystem::path m_image;
    wxWeakRef<quorbelflashconfigDlg> m_dialog;
    wxTimer m_timer;
    wxTimer m_nextTimer;
    int m_status = 1;
};

}  // namespace

wxIMPLEMENT_APP(ScreenshotApp);
