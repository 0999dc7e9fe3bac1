#include "gtkcontrols.h"

#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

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

void keepEnterFromDefault(wxWindow& comboBox) {
    GtkWidget* widget = comboBox.GetHandle();
    if (!GTK_IS_COMBO_BOX(widget)) return;
    if (GtkWidget* entry = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ENTRY(entry))
        gtk_entry_set_activates_default(GTK_ENTRY(entry), FALSE);
}

namespace {

GtkWidget* textView(const wxTextCtrl& text) {
    GtkWidget* inner = gtk_bin_get_child(GTK_BIN(text.GetHandle()));
    return GTK_IS_TEXT_VIEW(inner) ? inner : nullptr;
}

wxColour fromRgba(const GdkRGBA& rgba) {
    const auto channel = [](double value) {
        return static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
    };
    return {channel(rgba.red), channel(rgba.green), channel(rgba.blue)};
}

// Vertical border and padding a widget's theme puts inside its allocation.
int verticalChrome(GtkWidget* widget) {
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    const GtkStateFlags state = gtk_style_context_get_state(context);
    GtkBorder border{};
    GtkBorder padding{};
    gtk_style_context_get_border(context, state, &border);
    gtk_style_context_get_padding(context, state, &padding);
    return border.top + border.bottom + padding.top + padding.bottom;
}

}  // namespace

wxColour textBackground(const wxTextCtrl& text) {
    GtkWidget* view = textView(text);
    if (view == nullptr) return text.GetBackgroundColour();
    // Themes draw the text area as a view (".view" and "textview text" in
    // their style sheets share the colour), not the text view's own node.
    GtkStyleContext* context = gtk_widget_get_style_context(view);
    gtk_style_context_save(context);
    gtk_style_context_add_class(context, GTK_STYLE_CLASS_VIEW);
    GdkRGBA* colour = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour,
                          nullptr);
    gtk_style_context_restore(context);
    wxColour result = text.GetBackgroundColour();
    if (colour != nullptr) {
        // A theme that leaves it transparent shows the window behind.
        if (colour->alpha > 0.5) result = fromRgba(*colour);
        gdk_rgba_free(colour);
    }
    return result;
}

int textRowHeight(const wxTextCtrl& text) {
    GtkWidget* view = textView(text);
    if (view == nullptr) return text.GetCharHeight();
    // The text view lays out each row as a Pango layout in its own context.
    PangoLayout* layout = gtk_widget_create_pango_layout(view, "Xg");
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return height + gtk_text_view_get_pixels_above_lines(GTK_TEXT_VIEW(view)) +
           gtk_text_view_get_pixels_below_lines(GTK_TEXT_VIEW(view));
}

int heightForRows(const wxTextCtrl& text, int rows) {
    GtkWidget* view = textView(text);
    if (view == nullptr) return rows * text.GetCharHeight();
    // The scrolled window's frame, then the text view's padding and margins.
    GtkTextView* textView = GTK_TEXT_VIEW(view);
    return verticalChrome(text.GetHandle()) + verticalChrome(view) + gtk_text_view_get_top_margin(textView) +
           gtk_text_view_get_bottom_margin(textView) + rows * textRowHeight(text);
}

namespace {

const char* const kBarStyle = "quorbel-bar-style";

// A style context for a part of a widget that has no widget of its own (a
// progress bar's trough), as GTK's guide to CSS nodes builds one: the path
// of the part's parent and the part's node name.
GtkStyleContext* partContext(GtkStyleContext* parent, const char* name) {
    GtkWidgetPath* path = gtk_widget_path_copy(gtk_style_context_get_path(parent));
    gtk_widget_path_append_type(path, G_TYPE_NONE);
    gtk_widget_path_iter_set_object_name(path, -1, name);
    GtkStyleContext* context = gtk_style_context_new();
    gtk_style_context_set_path(context, path);
    gtk_style_context_set_parent(context, parent);
    gtk_widget_path_unref(path);
    return context;
}

// Vertical margin, border and padding the theme gives a style context.
int verticalBox(GtkStyleContext* context) {
    GtkBorder margin{};
    GtkBorder border{};
    GtkBorder padding{};
    gtk_style_context_get_margin(context, GTK_STATE_FLAG_NORMAL, &margin);
    gtk_style_context_get_border(context, GTK_STATE_FLAG_NORMAL, &border);
    gtk_style_context_get_padding(context, GTK_STATE_FLAG_NORMAL, &padding);
    return margin.top + margin.bottom + border.top + border.bottom + padding.top + padding.bottom;
}

}  // namespace

void fillHeight(wxGauge& gauge) {
    GtkWidget* bar = gauge.GetHandle();
    if (!GTK_IS_PROGRESS_BAR(bar)) return;
    // GTK puts the trough at the foot of the bar, as tall as its theme says,
    // and the progress in the middle of the trough: both are asked to be as
    // tall as the bar leaves them, inside what the theme draws around them.
    GtkStyleContext* trough = partContext(gtk_widget_get_style_context(bar), "trough");
    GtkStyleContext* progress = partContext(trough, "progress");
    const int troughHeight = std::max(0, gauge.GetSize().y - verticalBox(trough));
    const int progressHeight = std::max(0, troughHeight - verticalBox(progress));
    g_object_unref(progress);
    g_object_unref(trough);

    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(bar), kBarStyle));
    if (provider == nullptr) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context holds a reference of its own; this one goes with the bar.
        g_object_set_data_full(G_OBJECT(bar), kBarStyle, provider, g_object_unref);
    }
    const std::string css = "progressbar trough { min-height: " + std::to_string(troughHeight) +
                            "px; } progressbar progress { min-height: " + std::to_string(progressHeight) + "px; }";
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

namespace {

const char* const kCentreHandler = "quorbel-centre-handler";

gboolean centreOnMap(GtkWidget* widget, GdkEvent* event, gpointer data) {
    (void)event;
    (void)data;
    // Once: a window mapped again (restored from an icon) stays where the
    // user left it.
    g_signal_handler_disconnect(widget, GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kCentreHandler)));
    // The frame the manager put around the window counts, as the user sees
    // it; a move places the frame's top left corner.
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(window), window), &area);
    gtk_window_move(GTK_WINDOW(widget), area.x + (area.width - frame.width) / 2,
                    area.y + (area.height - frame.height) / 2);
    return FALSE;
}

}  // namespace

void centreWhenMapped(wxWindow& window) {
    GtkWidget* widget = window.GetHandle();
    // GCallback is the one function type that any handler converts to.
    const gulong handler = g_signal_connect(widget, "map-event", reinterpret_cast<GCallback>(centreOnMap), nullptr);
    g_object_set_data(G_OBJECT(widget), kCentreHandler, GSIZE_TO_POINTER(handler));
}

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
