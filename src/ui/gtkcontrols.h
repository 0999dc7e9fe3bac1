// What the window needs from GTK that wxWidgets 3.2 has no call for: names
// for screen readers (its accessibility classes exist on Windows only), one
// Tab stop for a combo box and Enter kept in it, a line of a text control
// brought to the top, the measures of its text, a progress bar as tall as
// its place, and a window centred where the window manager lets it be.
#pragma once

#include <wx/colour.h>
#include <wx/string.h>

class wxGauge;
class wxTextCtrl;
class wxWindow;

namespace quorbel::ui {

// Names a control that has no label of its own, for screen readers.
void setAccessibleName(wxWindow& control, const wxString& name);

// A combo box with an entry stops the Tab key twice, at the entry and at its
// drop-down button, which has no name a screen reader could announce: makes
// the entry its only stop. The button still opens the list for the mouse, as
// Alt+Down does from the entry.
void focusEntryOnly(wxWindow& comboBox);

// Enter in a combo box's entry activates the window's default button: a
// user who confirms the board chosen in the list would start a run. Keeps
// Enter in the entry.
void keepEnterFromDefault(wxWindow& comboBox);

// The background a multi-line text control draws its text on, as its theme
// gives it.
[[nodiscard]] wxColour textBackground(const wxTextCtrl& text);

// The height of one row of a multi-line text control's text, in its font.
[[nodiscard]] int textRowHeight(const wxTextCtrl& text);

// The height of a multi-line text control that shows `rows` whole rows of
// its text: the rows and what its theme puts around them (frame, margins).
[[nodiscard]] int heightForRows(const wxTextCtrl& text, int rows);

// GTK draws a progress bar as a thin trough at the foot of its place: asks
// the theme for a trough of the control's own height.
void fillHeight(wxGauge& gauge);

// Centres a top-level window on its screen once the window manager has
// mapped it. A manager that places new windows by a policy of its own
// (openbox) ignores the position asked for before; one asked for later, of
// a window it manages, it honours.
void centreWhenMapped(wxWindow& window);

// Scrolls a multi-line text control, once it has laid out the text it was
// given, so that the line holding position is the first one shown, as far as
// the text below it allows.
void scrollToTop(wxTextCtrl& text, long position);

}  // namespace quorbel::ui
