// How the window is drawn, measured on what GTK draws: the log's rows, the
// bar's height, the outcome colours on light and dark themes (and what a
// screen reader learns of them), and where a window manager places it.
#include "uitestsupport.h"

#include "outcomecolours.h"

#include <wx/display.h>

#include <gtk/gtk.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::uitest {
namespace {

// What a widget draws by itself, on a transparent picture of its size.
class Drawing {
public:
    explicit Drawing(GtkWidget* widget)
        : m_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(widget),
                                               gtk_widget_get_allocated_height(widget)),
                    cairo_surface_destroy) {
        cairo_t* cr = cairo_create(m_surface.get());
        gtk_widget_draw(widget, cr);
        cairo_destroy(cr);
        cairo_surface_flush(m_surface.get());
    }
    [[nodiscard]] int width() const { return cairo_image_surface_get_width(m_surface.get()); }
    [[nodiscard]] int height() const { return cairo_image_surface_get_height(m_surface.get()); }
    // 0xAARRGGBB; alpha 0 where the widget drew nothing.
    [[nodiscard]] std::uint32_t pixel(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(m_surface.get()) +
                                   static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(m_surface.get());
        std::uint32_t value = 0;
        std::memcpy(&value, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof value);
        return value;
    }
    // The colour most of the picture has: a text area's background.
    [[nodiscard]] wxColour commonest() const {
        std::map<std::uint32_t, int> counts;
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x) ++counts[pixel(x, y)];
        const auto most = std::max_element(counts.begin(), counts.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        const std::uint32_t value = most->first;
        return {static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                static_cast<unsigned char>(value)};
    }

private:
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> m_surface;
};

GtkTextView* logView(const wxWindow& dialog) {
    return GTK_TEXT_VIEW(gtk_bin_get_child(GTK_BIN(control<wxTextCtrl>(dialog, "wxEditLog").GetHandle())));
}

// The display row of the log's text at a height of its view (buffer
// coordinates): its top and height.
GdkRectangle rowAt(GtkTextView* view, int y) {
    GtkTextIter at;
    gtk_text_view_get_iter_at_location(view, &at, 0, y);
    GdkRectangle row{};
    gtk_text_view_get_iter_location(view, &at, &row);
    return row;
}

using Drawn = DialogTest;

TEST_F(Drawn, LogShowsWholeRowsOnceItHasScrolled) {
    quorbelflashconfigDlg& dlg = start("boards=1");
    // Short lines and lines that wrap, well past what the log shows.
    for (int i = 0; i < 30; ++i)
        dlg.addLog(i % 4 == 0 ? wxString::Format("line %d, long enough to wrap onto a second row of the log, which "
                                                 "is narrower than this",
                                                 i)
                              : wxString::Format("line %d", i));
    settle(dlg);
    GtkTextView* view = logView(dlg);
    GdkRectangle visible{};
    gtk_text_view_get_visible_rect(view, &visible);
    ASSERT_GT(visible.y, 0) << "the log did not scroll";
    const GdkRectangle top = rowAt(view, visible.y);
    const GdkRectangle bottom = rowAt(view, visible.y + visible.height - 1);
    EXPECT_EQ(top.y, visible.y) << "the top row is cut";
    EXPECT_EQ(bottom.y + bottom.height, visible.y + visible.height) << "the bottom row is cut";
}

TEST_F(Drawn, BarIsAsTallAsItsPlace) {
    const quorbelflashconfigDlg& dlg = start("boards=1");
    auto& gauge = control<wxGauge>(dlg, "WxGaugeProgress");
    settle(dlg);
    const Drawing empty(gauge.GetHandle());
    gauge.SetValue(gauge.GetRange());
    settle(dlg);
    const Drawing full(gauge.GetHandle());
    ASSERT_EQ(full.height(), gauge.GetSize().y);
    // Down the middle: the trough fills the place, and the progress fills
    // the trough but for what the theme draws around it.
    const int middle = full.width() / 2;
    int trough = 0;
    int progress = 0;
    for (int y = 0; y < full.height(); ++y) {
        if (empty.pixel(middle, y) >> 24 != 0) ++trough;
        if (full.pixel(middle, y) != empty.pixel(middle, y)) ++progress;
    }
    EXPECT_EQ(trough, full.height());
    EXPECT_GE(progress, full.height() - 4);
}

// ---- outcome colours -----------------------------------------------------------

struct BackgroundCase {
    const char* name;
    wxColour background;
};

void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }

class OutcomeColours : public ::testing::TestWithParam<BackgroundCase> {};

const wxColour kFailureRed(0xC0, 0x1C, 0x28);
const wxColour kSuccessGreen(0x1A, 0x7F, 0x37);
const wxColour kWarningAmber(0x9A, 0x67, 0x00);

TEST_P(OutcomeColours, StayReadableAndKeepTheirHue) {
    const wxColour& background = GetParam().background;
    const wxColour failure = ui::readableOn(kFailureRed, background);
    const wxColour success = ui::readableOn(kSuccessGreen, background);
    EXPECT_GE(ui::contrastRatio(failure, background), ui::kMinimumContrast);
    const wxColour warning = ui::readableOn(kWarningAmber, background);
    EXPECT_GE(ui::contrastRatio(success, background), ui::kMinimumContrast);
    EXPECT_GE(ui::contrastRatio(warning, background), ui::kMinimumContrast);
    EXPECT_GT(failure.Red(), std::max(failure.Green(), failure.Blue())) << "no longer red";
    EXPECT_GT(success.Green(), std::max(success.Red(), success.Blue())) << "no longer green";
    EXPECT_GT(std::min(warning.Red(), warning.Green()), warning.Blue()) << "no longer amber";
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, OutcomeColours,
    ::testing::Values(BackgroundCase{"White", {255, 255, 255}}, BackgroundCase{"LightGrey", {0xF6, 0xF5, 0xF4}},
                      BackgroundCase{"LightYellow", {0xFF, 0xFF, 0xE0}},
                      BackgroundCase{"MiddleGrey", {0x76, 0x76, 0x76}}, BackgroundCase{"DarkGrey", {0x2D, 0x2D, 0x2D}},
                      BackgroundCase{"NavyBlue", {0x00, 0x00, 0x80}}, BackgroundCase{"Black", {0, 0, 0}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(OutcomeColourContrast, AsWcagComputesIt) {
    EXPECT_DOUBLE_EQ(ui::contrastRatio(*wxBLACK, *wxWHITE), 21.0);
    EXPECT_DOUBLE_EQ(ui::contrastRatio(*wxWHITE, *wxWHITE), 1.0);
    // The figures of the dark theme that made these colours adapt.
    EXPECT_NEAR(ui::contrastRatio(kSuccessGreen, {0x2D, 0x2D, 0x2D}), 2.7, 0.05);
    EXPECT_NEAR(ui::contrastRatio(kFailureRed, {0x2D, 0x2D, 0x2D}), 2.3, 0.1);
    // Already readable: left as they are.
    EXPECT_EQ(ui::readableOn(kFailureRed, *wxWHITE), kFailureRed);
    EXPECT_EQ(ui::readableOn(kSuccessGreen, *wxWHITE), kSuccessGreen);
}

struct ThemeCase {
    const char* name;
    const char* theme;
    bool preferDark;
    bool darkBackground;
};

void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }

// The window under one of GTK's own themes, set as a desktop would set it.
class Themed : public DialogTest, public ::testing::WithParamInterface<ThemeCase> {
protected:
    void SetUp() override {
        GtkSettings* settings = gtk_settings_get_default();
        gchar* theme = nullptr;
        g_object_get(settings, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &m_preferDark, nullptr);
        m_theme = theme != nullptr ? theme : "";
        g_free(theme);
        g_object_set(settings, "gtk-theme-name", GetParam().theme, "gtk-application-prefer-dark-theme",
                     GetParam().preferDark ? TRUE : FALSE, nullptr);
    }
    void TearDown() override {
        DialogTest::TearDown();
        g_object_set(gtk_settings_get_default(), "gtk-theme-name", m_theme.c_str(), "gtk-application-prefer-dark-theme",
                     m_preferDark, nullptr);
    }

private:
    std::string m_theme;
    gboolean m_preferDark = FALSE;
};

// What a screen reader is told of the text at a place in the log: the run
// of text with the same attributes around it, and whether a colour of its
// own is among them. (GTK 3 converts the colour's channels to integers
// before scaling them, so the value it gives is 0 or 65535 per channel: a
// flaw of the toolkit that the window cannot mend.)
struct AccessibleRun {
    long start = 0;
    long end = 0;
    bool coloured = false;
};

AccessibleRun accessibleRun(const wxWindow& dialog, long position) {
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(logView(dialog)));
    gint start = 0;
    gint end = 0;
    AtkAttributeSet* attributes =
        atk_text_get_run_attributes(ATK_TEXT(accessible), static_cast<gint>(position), &start, &end);
    AccessibleRun run{start, end, false};
    const std::string colour = atk_text_attribute_get_name(ATK_TEXT_ATTR_FG_COLOR);
    for (GSList* item = attributes; item != nullptr; item = item->next)
        run.coloured = run.coloured || static_cast<const AtkAttribute*>(item->data)->name == colour;
    atk_attribute_set_free(attributes);
    return run;
}

TEST_P(Themed, OutcomeLinesReadWellOnTheLogAndTellScreenReadersTheirColour) {
    quorbelflashconfigDlg& dlg = start("boards=1");
    loadThroughDialog(m_scratch.write("empty.bin", {}));
    loadThroughDialog(m_scratch.write("design.bin", pattern(3000)));
    click(dlg, "WxBtnDownloadConfig");
    const std::vector<wxString> lines = markedLogAfter(0);
    settle(dlg);

    const wxColour background = Drawing(GTK_WIDGET(logView(dlg))).commonest();
    EXPECT_EQ(ui::contrastRatio(background, *wxBLACK) < ui::contrastRatio(background, *wxWHITE),
              GetParam().darkBackground)
        << "the theme did not take: " << background.GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
    std::size_t outcomes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The words carry the outcome; the colour only repeats it.
        if (!lines[i].StartsWith("!") && !lines[i].StartsWith("+")) continue;
        ++outcomes;
        const wxColour colour = lineColour(dlg, i);
        EXPECT_GE(ui::contrastRatio(colour, background), ui::kMinimumContrast) << lines[i];
        // The line is a run of its own, coloured: the colour is a text
        // attribute, not paint alone.
        const AccessibleRun run = accessibleRun(dlg, lineStart(dlg, i));
        EXPECT_EQ(run.start, lineStart(dlg, i)) << lines[i];
        EXPECT_EQ(run.end, lineStart(dlg, i + 1)) << lines[i];
        EXPECT_TRUE(run.coloured) << lines[i];
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "!Failed to read the selected file..."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "+Programming completed..."), lines.end());
    EXPECT_EQ(outcomes, 2u);
}

INSTANTIATE_TEST_SUITE_P(GtkThemes, Themed,
                         ::testing::Values(ThemeCase{"Adwaita", "Adwaita", false, false},
                                           ThemeCase{"AdwaitaDark", "Adwaita", true, true},
                                           ThemeCase{"HighContrast", "HighContrast", false, false},
                                           ThemeCase{"HighContrastInverse", "HighContrastInverse", false, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- placement ---------------------------------------------------------------

// Whether a window manager has taken the display (it names itself on the
// root window, as the Extended Window Manager Hints ask).
bool windowManagerRunning() {
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    const gboolean found =
        gdk_property_get(gdk_get_default_root_window(), gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK"),
                         GDK_NONE, 0, 1, FALSE, &type, &format, &length, &data);
    g_free(data);
    return found != FALSE && length > 0;
}

// Run by the test below on a display of its own with openbox managing it:
// not part of a normal run, where no window manager may be started.
TEST_F(Drawn, DISABLED_OpensCentredUnderTheWindowManager) {
    ASSERT_TRUE(dispatchUntil(windowManagerRunning)) << "no window manager took the display";
    const quorbelflashconfigDlg& dlg = start("boards=1");
    const wxRect area = wxDisplay(&dlg).GetClientArea();
    GdkRectangle frame{};
    const auto centred = [&] {
        GdkWindow* window = gtk_widget_get_window(dlg.GetHandle());
        if (window == nullptr || !gdk_window_is_viewable(window)) return false;
        gdk_window_get_frame_extents(window, &frame);
        return std::abs(2 * frame.x + frame.width - (2 * area.x + area.width)) <= 2 &&
               std::abs(2 * frame.y + frame.height - (2 * area.y + area.height)) <= 2;
    };
    EXPECT_TRUE(dispatchUntil(centred)) << "the window's frame is at " << frame.x << "," << frame.y << ", "
                                        << frame.width << "x" << frame.height << " on a " << area.width << "x"
                                        << area.height << " screen";
}

TEST(WindowManager, PlacesTheWindowInTheMiddleOfTheScreen) {
    if (std::system("command -v openbox >/dev/null && command -v xvfb-run >/dev/null") != 0)
        GTEST_SKIP() << "needs openbox and xvfb-run";
    // A display of its own, so that the window manager manages nothing else.
    const std::string command =
        "xvfb-run -a -s '-screen 0 1024x768x24' sh -c 'openbox >/dev/null 2>&1 & exec \"$0\" "
        "--gtest_also_run_disabled_tests --gtest_filter=Drawn.DISABLED_OpensCentredUnderTheWindowManager' '" +
        std::filesystem::read_symlink("/proc/self/exe").string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
}  // namespace quorbel::uitest
