// The window from the keyboard, with keys pressed through the display as a
// user's keyboard presses them: the tab order, the names a screen reader
// announces on the way, the buttons' mnemonics and the default button.
#include "uitestsupport.h"

#include <wx/uiaction.h>

#include <algorithm>

#include <gtk/gtk.h>

namespace quorbel::uitest {
namespace {

// The name of the window that has the keyboard focus, or empty.
wxString focusName() {
    const wxWindow* focus = wxWindow::FindFocus();
    return focus != nullptr ? focus->GetName() : wxString();
}

// What a screen reader announces for a widget.
wxString accessibleName(GtkWidget* widget) {
    const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
    return name != nullptr ? wxString::FromUTF8(name) : wxString();
}

class Keyboard : public DialogTest {
protected:
    // Shows the dialog with the keyboard on it: without a window manager the
    // display sends keys to the window under the pointer.
    quorbelflashconfigDlg& startWithKeyboard(std::string_view options, const char* focused) {
        quorbelflashconfigDlg& dlg = start(options);
        m_keys.MouseMove(dlg.GetScreenRect().GetBottomRight() - wxPoint(2, 2));
        control<wxWindow>(dlg, focused).SetFocus();
        EXPECT_TRUE(dispatchUntil([&] { return focusName() == focused; }));
        return dlg;
    }

    // Presses a key and lets the toolkit handle it and what it leads to.
    void press(int key, int modifiers, const std::function<bool()>& handled) {
        m_keys.Char(key, modifiers);
        EXPECT_TRUE(dispatchUntil(handled)) << "key " << key << " had no effect";
    }

    wxUIActionSimulator m_keys;
};

TEST_F(Keyboard, TabFollowsTheLayoutAndEveryStopHasAName) {
    const quorbelflashconfigDlg& dlg = startWithKeyboard("boards=1", "WxBtnScan");
    struct Stop {
        const char* window;
        const char* announced;
    };
    // Once round and back to the start: the log does not keep the Tab key.
    const Stop stops[] = {{"WxComboSelectDev", "Boards"},
                          {"WxBtnLoadFile", "Load Binary File"},
                          {"WxBtnDownloadConfig", "Program Flash"},
                          {"wxEditLog", "Log"},
                          {"WxBtnScan", "Scan For Devices"}};
    for (const Stop& stop : stops) {
        const wxString from = focusName();
        press(WXK_TAB, wxMOD_NONE, [&] { return focusName() != from; });
        EXPECT_EQ(focusName(), wxString(stop.window)) << "after " << from;
        // GTK's own focus: the widget inside a list or log, where there is one.
        GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(dlg.GetHandle()));
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(accessibleName(focused), wxString(stop.announced)) << stop.window;
    }
    EXPECT_EQ(accessibleName(control<wxGauge>(dlg, "WxGaugeProgress").GetHandle()), "Progress");
}

TEST_F(Keyboard, AltDownOpensTheBoardList) {
    const quorbelflashconfigDlg& dlg = startWithKeyboard("boards=2", "WxComboSelectDev");
    auto& list = control<wxComboBox>(dlg, "WxComboSelectDev");
    bool open = false;
    list.Bind(wxEVT_COMBOBOX_DROPDOWN, [&](wxCommandEvent&) { open = true; });
    list.Bind(wxEVT_COMBOBOX_CLOSEUP, [&](wxCommandEvent&) { open = false; });
    press(WXK_DOWN, wxMOD_ALT, [&] { return open; });
    press(WXK_ESCAPE, wxMOD_NONE, [&] { return !open; });
}

struct MnemonicCase {
    const char* name;
    int key;
    bool opensFileDialog;
    const char* line;  // one the action logs
};

void PrintTo(const MnemonicCase& c, std::ostream* os) { *os << c.name; }

class Mnemonic : public Keyboard, public ::testing::WithParamInterface<MnemonicCase> {};

TEST_P(Mnemonic, AltAndTheUnderlinedLetterPressesTheButton) {
    const MnemonicCase& c = GetParam();
    // No board: each action ends at once with a line of its own. The focus is
    // on the log, away from every button.
    const quorbelflashconfigDlg& dlg = startWithKeyboard("boards=0", "wxEditLog");
    const auto path = m_scratch.write("design.bin", pattern(100));
    const std::size_t before = log().size();
    const auto acted = [&] {
        const std::vector<wxString> lines = logAfter(before);
        return std::find(lines.begin(), lines.end(), c.line) != lines.end();
    };
    if (c.opensFileDialog) {
        wxTEST_DIALOG(press(c.key, wxMOD_ALT, acted), wxExpectModal<wxFileDialog>(wxString(path.string())));
    } else {
        // The hook fails the test if a dialog opens.
        GTestModalHook noDialog(__FILE__, __LINE__, "");
        press(c.key, wxMOD_ALT, acted);
    }
    (void)dlg;
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, Mnemonic,
    ::testing::Values(MnemonicCase{"Scan", 's', false,
                                   "No board found: plug the board in and press Scan For Devices..."},
                      MnemonicCase{"Load", 'l', true, "File selected \"design.bin\""},
                      MnemonicCase{"Program", 'p', false, "--------------------------------------------------"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Keyboard, EnterOnTheBoardListProgramsTheFlash) {
    const quorbelflashconfigDlg& dlg = startWithKeyboard("boards=0", "WxComboSelectDev");
    EXPECT_EQ(dlg.GetDefaultItem(), &control<wxWindow>(dlg, "WxBtnDownloadConfig"));
    const std::size_t before = log().size();
    press(WXK_RETURN, wxMOD_NONE, [&] { return log().size() > before && log().back() == kHyphens; });
    // The run held the list off for its length; the focus is back on it.
    EXPECT_TRUE(dispatchUntil([] { return focusName() == "WxComboSelectDev"; })) << focusName();
}

}  // namespace
}  // namespace quorbel::uitest
