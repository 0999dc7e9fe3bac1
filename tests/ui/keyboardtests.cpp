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

TEST_F(Keyboard, KeysOnTheClosedBoardListChangeTheBoardAndSaySoButNeverStartARun) {
    const quorbelflashconfigDlg& dlg = startWithKeyboard("boards=2", "WxComboSelectDev");
    // Program Flash stays the default button for the rest of the window.
    EXPECT_EQ(dlg.GetDefaultItem(), &control<wxWindow>(dlg, "WxBtnDownloadConfig"));
    const auto& list = control<wxComboBox>(dlg, "WxComboSelectDev");
    ASSERT_EQ(list.GetSelection(), 0);
    const std::size_t before = log().size();
    const auto lines = [&] { return logAfter(before).size(); };

    // Enter confirms the choice. GTK shows an activated button pressed for
    // a quarter of a second before it clicks it: a second is long enough.
    m_keys.Char(WXK_RETURN, wxMOD_NONE);
    EXPECT_FALSE(dispatchUntil([&] { return lines() != 0; }, 1000)) << logAfter(before).front();

    press(WXK_DOWN, wxMOD_NONE, [&] { return lines() == 1; });
    EXPECT_EQ(list.GetSelection(), 1);
    press(WXK_UP, wxMOD_NONE, [&] { return lines() == 2; });
    EXPECT_EQ(list.GetSelection(), 0);
    // At the top already: nothing changes, and the log says nothing; keys
    // are handled in order, so once Down has had its effect, Up has had its.
    m_keys.Char(WXK_UP, wxMOD_NONE);
    press(WXK_DOWN, wxMOD_NONE, [&] { return lines() == 3; });

    EXPECT_EQ(logAfter(before), (std::vector<wxString>{"Board selected \"Quorbel Spartan 6 FPGA Board  2\"",
                                                       "Board selected \"Quorbel Spartan 6 FPGA Board  0\"",
                                                       "Board selected \"Quorbel Spartan 6 FPGA Board  2\""}));
    EXPECT_TRUE(m_emulator->trace().empty()) << "a run reached the flash";
    EXPECT_EQ(focusName(), "WxComboSelectDev");
}

// GTK's own focus in the window, whether or not the display has given the
// window the keyboard.
wxString windowFocus(const wxWindow& dialog) {
    GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(dialog.GetHandle()));
    for (const char* name : {"WxBtnScan", "WxComboSelectDev", "WxBtnLoadFile", "WxBtnDownloadConfig", "wxEditLog"}) {
        GtkWidget* widget = control<wxWindow>(dialog, name).GetHandle();
        if (focused != nullptr && (focused == widget || gtk_widget_is_ancestor(focused, widget))) return name;
    }
    return focused != nullptr ? wxString::FromUTF8(G_OBJECT_TYPE_NAME(focused)) : wxString("nothing");
}

TEST_F(Keyboard, FocusStartsOnLoadAndMovesToProgramOnceAnImageIsLoaded) {
    const quorbelflashconfigDlg& dlg = start("boards=1");
    settle(dlg);
    EXPECT_EQ(windowFocus(dlg), "WxBtnLoadFile");
    // A file that cannot be loaded leaves it where it is.
    loadThroughDialog(m_scratch.write("empty.bin", {}));
    settle(dlg);
    EXPECT_EQ(windowFocus(dlg), "WxBtnLoadFile");
    loadThroughDialog(m_scratch.write("design.bin", pattern(100)));
    settle(dlg);
    EXPECT_EQ(windowFocus(dlg), "WxBtnDownloadConfig");
}

}  // namespace
}  // namespace quorbel::uitest
