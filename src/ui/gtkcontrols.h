// What the window needs from GTK that wxWidgets 3.2 has no call for: names
// for screen readers (its accessibility classes exist on Windows only), one
// Tab stop for a combo box, and a line of a text control brought to the top.
#pragma once

#include <wx/string.h>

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

// Scrolls a multi-line text control, once it has laid out the text it was
// given, so that the line holding position is the first one shown, as far as
// the text below it allows.
void scrollToTop(wxTextCtrl& text, long position);

}  // namespace quorbel::ui
