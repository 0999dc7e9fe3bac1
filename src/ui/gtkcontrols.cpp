#include "gtkcontrols.h"

#include <wx/textctrl.h>
#include <wx/window.h>

#include <gtk/gtk.h>

namespace quorbel::ui {

void setAccessibleName(wxWindow& control, const wxString& name) {
    const wxScopedCharBuffer utf8 = name.utf8_str();
    GtkWidget* widget = control.GetHandle();
    atk_object_set_name(gtk_widget_get_accessible(widget), utf8.data());
    // A multi-line text control is a text view inside a scrolled window, and a
    // combo box an entry inside the box: the inner widget takes the focus, and
    // a screen reader announces the name of what has the focus.
    if (GTK_IS_BIN(widget)) {
        if (GtkWidget* inner = gtk_bin_get_child(GTK_BIN(widget)))
            atk_object_set_name(gtk_widget_get_accessible(inner), utf8.data());
    }
}

namespace {

// Takes the focus from every widget inside container except keep.
void removeFocusStops(GtkWidget* container, GtkWidget* keep) {
    // The box's own inner widgets, the button among them, are reached by
    // forall only, not by foreach.
    gtk_container_forall(
        GTK_CONTAINER(container),
        [](GtkWidget* inner, gpointer kept) {
            if (inner == kept) return;
            gtk_widget_set_can_focus(inner, FALSE);
            if (GTK_IS_CONTAINER(inner)) removeFocusStops(inner, static_cast<GtkWidget*>(kept));
        },
        keep);
}

const char* const kTopMark = "quorbel-top";

gboolean scrollWhenLaidOut(gpointer data) {
    GtkTextView* view = GTK_TEXT_VIEW(data);
    // Gone with its window in the meantime.
    if (!gtk_widget_get_realized(GTK_WIDGET(view))) return G_SOURCE_REMOVE;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(buffer, &at, gtk_text_buffer_get_mark(buffer, kTopMark));
    gint top = 0;
    gint height = 0;
    gtk_text_view_get_line_yrange(view, &at, &top, &height);
    // Set at once, not animated like GTK's own scrolling; the adjustment
    // keeps the value within the text.
    gtk_adjustment_set_value(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view)), top);
    return G_SOURCE_REMOVE;
}

}  // namespace

void focusEntryOnly(wxWindow& comboBox) {
    GtkWidget* widget = comboBox.GetHandle();
    if (GTK_IS_COMBO_BOX(widget)) removeFocusStops(widget, gtk_bin_get_child(GTK_BIN(widget)));
}

void scrollToTop(wxTextCtrl& text, long position) {
    GtkWidget* inner = gtk_bin_get_child(GTK_BIN(text.GetHandle()));
    if (!GTK_IS_TEXT_VIEW(inner)) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner));
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(buffer, &at, static_cast<gint>(position));
    if (GtkTextMark* mark = gtk_text_buffer_get_mark(buffer, kTopMark))
        gtk_text_buffer_move_mark(buffer, mark, &at);
    else
        gtk_text_buffer_create_mark(buffer, kTopMark, &at, TRUE);
    // GTK lays new text out in idle time, and the toolkit scrolls to the
    // end of text appended at the end once that is done, one priority step
    // below: this comes after both.
    g_idle_add_full(GTK_TEXT_VIEW_PRIORITY_VALIDATE + 2, scrollWhenLaidOut, g_object_ref(inner), g_object_unref);
}

}  // namespace quorbel::ui
