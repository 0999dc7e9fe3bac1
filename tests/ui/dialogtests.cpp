// The main window on the emulated board: start-up, scans, loading through
// the file dialog, programming runs and their failures, the board choice,
// and input that arrives while a run is in progress.
#include "uitestsupport.h"

#include "accessdiagnostics.h"
#include "imagefixtures.h"

#include <wx/timer.h>
#include <wx/toplevel.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

namespace quorbel::uitest {
namespace {

const wxString kBoardEntry0 = "Quorbel Spartan 6 FPGA Board  0";
const wxString kBoardEntry2 = "Quorbel Spartan 6 FPGA Board  2";
const std::vector<wxString> kBanner = {"QUORBEL FPGA CONFIGURATION TOOL", "https://www.quorbel.com", " "};
// The line that opens a run on emulated board `board`: its entry, serial
// and USB port.
wxString runBoardLine(unsigned board = 0) {
    return wxString::Format("Board \"Quorbel Spartan 6 FPGA Board  %x\", serial QB%06uA, USB port 1-%u", 2 * board,
                            board + 1, board + 1);
}
const std::vector<wxString> kSuccessRun = {runBoardLine(),       "Erasing flash sectors...", "Programming flash...",
                                           "Verifying flash...", "Programming completed...", kHyphens};
// The emulated boards start erased: a run onto them programs without erasing.
std::vector<wxString> successRunOntoErasedFlash(unsigned sectors, unsigned board = 0) {
    return {runBoardLine(board),
            "Erasing flash sectors...",
            wxString::Format("Skipped erasing %u of %u sectors that were already erased...", sectors, sectors),
            "Programming flash...",
            "Verifying flash...",
            "Programming completed...",
            kHyphens};
}
const wxString kNoSyncWarning =
    "; warning: this does not look like a Spartan-6 configuration image (no sync word in its first 1 KiB)";
const wxString kNoBoard = "No board found: plug the board in and press Scan For Devices...";
// What a run holds off, by window name.
constexpr std::array kInputControls{"WxBtnScan", "WxBtnLoadFile", "WxBtnDownloadConfig", "WxComboSelectDev"};

std::vector<wxString> concat(std::vector<wxString> first, const std::vector<wxString>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

bool allErased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// ---- construction ----------------------------------------------------------

using DialogLayout = DialogTest;

TEST_F(DialogLayout, ControlsCarryTheirNamesIdentifiersAndTexts) {
    const quorbelflashconfigDlg& dlg = start("boards=1");
    EXPECT_EQ(dlg.GetName(), "dialog");
    EXPECT_EQ(dlg.GetId(), 1);
    EXPECT_EQ(dlg.GetTitle(), "Quorbel Flash Config Tool");
    EXPECT_EQ(dlg.GetWindowStyleFlag() & kQuorbelDialogStyle, kQuorbelDialogStyle);
    EXPECT_FALSE(dlg.HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(dlg.HasFlag(wxMAXIMIZE_BOX));

    struct Button {
        const char* name;
        int id;
        const char* label;
    };
    for (const Button& b :
         {Button{"WxBtnScan", 1002, "Scan For Devices"}, Button{"WxBtnLoadFile", 1006, "Load Binary File"},
          Button{"WxBtnDownloadConfig", 1007, "Program Flash"}}) {
        const auto& button = control<wxButton>(dlg, b.name);
        EXPECT_EQ(button.GetId(), b.id) << b.name;
        EXPECT_EQ(button.GetLabelText(), b.label) << b.name;
        EXPECT_TRUE(button.IsEnabled()) << b.name;
    }

    const auto& list = control<wxComboBox>(dlg, "WxComboSelectDev");
    EXPECT_EQ(list.GetId(), 1005);
    EXPECT_TRUE(list.HasFlag(wxCB_READONLY));

    const auto& gauge = control<wxGauge>(dlg, "WxGaugeProgress");
    EXPECT_EQ(gauge.GetId(), 1004);
    EXPECT_EQ(gauge.GetRange(), 100);
    EXPECT_EQ(gauge.GetValue(), 0);

    const auto& logControl = control<wxTextCtrl>(dlg, "wxEditLog");
    EXPECT_EQ(logControl.GetId(), 1003);
    EXPECT_FALSE(logControl.IsEditable());
    EXPECT_TRUE(logControl.IsMultiLine());
    EXPECT_EQ(logControl.GetFont().GetPointSize(), 9);
    EXPECT_EQ(logControl.GetFont().GetWeight(), wxFONTWEIGHT_BOLD);

    EXPECT_TRUE(dlg.selectedFilePath.empty());
}

TEST_F(DialogLayout, EveryControlLiesInsideTheWindowWithoutOverlap) {
    const quorbelflashconfigDlg& dlg = start("boards=1");
    const wxRect client(wxPoint(0, 0), dlg.GetClientSize());
    std::vector<wxRect> rects;
    for (const char* name :
         {"wxEditLog", "WxGaugeProgress", "WxBtnScan", "WxComboSelectDev", "WxBtnLoadFile", "WxBtnDownloadConfig"}) {
        const wxRect rect = control<wxWindow>(dlg, name).GetRect();
        EXPECT_TRUE(client.Contains(rect)) << name << " is clipped by the window";
        for (const wxRect& other : rects) EXPECT_FALSE(rect.Intersects(other)) << name << " overlaps another control";
        rects.push_back(rect);
    }
}

TEST_F(DialogLayout, RowsAndColumnsLineUpWithNoBandLeftBelow) {
    const quorbelflashconfigDlg& dlg = start("boards=1");
    const auto rect = [&](const char* name) { return control<wxWindow>(dlg, name).GetRect(); };
    const wxRect log = rect("wxEditLog");
    const wxRect gauge = rect("WxGaugeProgress");
    const wxRect scan = rect("WxBtnScan");
    const wxRect list = rect("WxComboSelectDev");
    const wxRect load = rect("WxBtnLoadFile");
    const wxRect program = rect("WxBtnDownloadConfig");

    // Columns: left edges and widths alike; the right column ends with the log.
    EXPECT_EQ(load.x, scan.x);
    EXPECT_EQ(load.width, scan.width);
    EXPECT_EQ(list.x, program.x);
    for (const wxRect& r : {list, program, gauge}) EXPECT_EQ(r.GetRight(), log.GetRight());
    EXPECT_EQ(gauge.x, log.x);
    EXPECT_EQ(scan.x, log.x);
    // Rows: one top and one height per row, the same height for both.
    EXPECT_EQ(list.y, scan.y);
    EXPECT_EQ(list.height, scan.height) << "the list is not as tall as the buttons";
    EXPECT_EQ(program.y, load.y);
    EXPECT_EQ(program.height, load.height);
    EXPECT_EQ(load.height, scan.height);
    // No control is squeezed below the height its theme needs.
    for (const char* name : {"WxBtnScan", "WxComboSelectDev", "WxBtnLoadFile", "WxBtnDownloadConfig"})
        EXPECT_GE(rect(name).height, control<wxWindow>(dlg, name).GetBestSize().y) << name;
    // The margin on the left is the margin on the right and below.
    const wxSize client = dlg.GetClientSize();
    EXPECT_EQ(client.x - 1 - log.GetRight(), log.x);
    EXPECT_EQ(client.y - 1 - program.GetBottom(), log.x) << "a band is left below the buttons";
}

TEST_F(DialogLayout, BoardEntryIsShownWhole) {
    const quorbelflashconfigDlg& dlg = start("boards=1");
    const auto& list = control<wxComboBox>(dlg, "WxComboSelectDev");
    const int needed = list.GetSizeFromTextSize(list.GetTextExtent(kBoardEntry0).x).x;
    EXPECT_GE(list.GetSize().x, needed) << "the entry is cut off under the drop-down arrow";
    // The right-hand column still ends where the log and the bar end.
    const int rightEdge = list.GetRect().GetRight();
    for (const char* name : {"wxEditLog", "WxGaugeProgress", "WxBtnDownloadConfig"})
        EXPECT_EQ(control<wxWindow>(dlg, name).GetRect().GetRight(), rightEdge) << name;
}

// ---- start-up and scans -----------------------------------------------------

struct StartCase {
    const char* name;
    const char* options;
    std::vector<wxString> logAfterBanner;  // as markedLogAfter shows it
    std::vector<wxString> entries;
    int selection;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUp : public DialogTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUp, LogsBannerAndListsTheBoardsFound) {
    const StartCase& c = GetParam();
    const quorbelflashconfigDlg& dlg = start(c.options);
    EXPECT_EQ(markedLogAfter(0), concat(kBanner, c.logAfterBanner));
    EXPECT_EQ(listEntries(dlg), c.entries);
    EXPECT_EQ(control<wxComboBox>(dlg, "WxComboSelectDev").GetSelection(), c.selection);
}

INSTANTIATE_TEST_SUITE_P(Boards, StartUp,
                         ::testing::Values(StartCase{"OneBoard", "boards=1", {}, {kBoardEntry0}, 0},
                                           StartCase{"NoBoard", "boards=0", {kNoBoard}, {}, wxNOT_FOUND},
                                           // Each bridge has two MPSSE channels: the second board's is 2.
                                           StartCase{"TwoBoards", "boards=2", {}, {kBoardEntry0, kBoardEntry2}, 0},
                                           StartCase{
                                               "ForeignDevicesOnly", "boards=0,extra=3", {kNoBoard}, {}, wxNOT_FOUND},
                                           // Not knowing is not the same as finding nothing.
                                           StartCase{"UnreadableBus",
                                                     "boards=1,nobus",
                                                     {"!SPI_GetNumChannels failed...", "!Initialization failed"},
                                                     {},
                                                     wxNOT_FOUND},
                                           // 2 channels of the board and 31 others.
                                           StartCase{"TooManyChannels",
                                                     "boards=1,extra=31",
                                                     {"!Too many devices connected...", "!Initialization failed"},
                                                     {},
                                                     wxNOT_FOUND}),
                         [](const auto& test) { return std::string(test.param.name); });

using Rescan = DialogTest;

TEST_F(Rescan, AfterTheBoardIsGoneEmptiesTheListAndSaysWhatToDo) {
    const quorbelflashconfigDlg& dlg = start("boards=1");
    m_emulator->setAttached(0, false);
    click(dlg, "WxBtnScan");
    EXPECT_EQ(log(), concat(kBanner, {kNoBoard}));
    EXPECT_TRUE(listEntries(dlg).empty());
    EXPECT_EQ(control<wxComboBox>(dlg, "WxComboSelectDev").GetSelection(), wxNOT_FOUND);
}

TEST_F(Rescan, ReplacesTheListAndSelectsTheFirstBoard) {
    const quorbelflashconfigDlg& dlg = start("boards=2");
    control<wxComboBox>(dlg, "WxComboSelectDev").SetSelection(1);
    m_emulator->setAttached(0, false);
    click(dlg, "WxBtnScan");
    // The remaining board's channels are now the first two.
    EXPECT_EQ(listEntries(dlg), std::vector<wxString>{kBoardEntry0});
    EXPECT_EQ(control<wxComboBox>(dlg, "WxComboSelectDev").GetSelection(), 0);
    m_emulator->setAttached(0, true);
    click(dlg, "WxBtnScan");
    EXPECT_EQ(listEntries(dlg), (std::vector<wxString>{kBoardEntry0, kBoardEntry2}));
    EXPECT_EQ(log(), kBanner);
}

TEST_F(Rescan, BoardWithoutPermissionIsListedWithTheHint) {
    const quorbelflashconfigDlg& dlg = start("boards=1,denied");
    const wxString hint = quorbel::scanAccessHint(dlg);
    ASSERT_FALSE(hint.empty()) << "a board that will be refused needs a word of explanation";
    // A warning: the scan went on past the board, and succeeded.
    EXPECT_EQ(markedLogAfter(0), concat(kBanner, {"?" + hint}));
    EXPECT_NE(hint.find(kBoardEntry0), wxString::npos) << "the hint does not name the board as listed";
    EXPECT_LE(lineRows(dlg, kBanner.size()), 2) << hint;
    click(dlg, "WxBtnScan");
    EXPECT_EQ(markedLogAfter(0), concat(kBanner, {"?" + hint, "?" + hint}));
}

// ---- loading ----------------------------------------------------------------

using Load = DialogTest;

TEST_F(Load, ChosenFileIsLoggedByNameAndLoaded) {
    start("boards=1");
    const std::vector<std::uint8_t> image = pattern(1000);
    const auto path = m_scratch.write("design.bin", image);
    loadThroughDialog(path);
    EXPECT_EQ(logAfter(kBanner.size()), (std::vector<wxString>{"File selected \"design.bin\"",
                                                               "Image: 1,000 bytes of raw data" + kNoSyncWarning}));
    EXPECT_EQ(dialog().selectedFilePath, wxString(path.string()));
    ASSERT_EQ(dialog().fileSize, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), dialog().fileBuffer));
}

TEST_F(Load, CancelChangesNothing) {
    start("boards=1");
    const auto first = m_scratch.write("first.bin", pattern(300));
    loadThroughDialog(first);
    const std::vector<wxString> before = log();
    loadThroughDialog(m_scratch.write("second.bin", pattern(700)), wxID_CANCEL);
    EXPECT_EQ(log(), before);
    EXPECT_EQ(dialog().fileSize, 300U);
    EXPECT_EQ(dialog().selectedFilePath, wxString(first.string()));
}

// What GTK's chooser shows once it is up.
struct ChooserView {
    wxString folder;
    wxString selected;
    std::vector<wxString> filters;
    wxString filter;  // the one in use
    // Which of a few file names each filter lets through.
    std::map<wxString, wxString> passes;
};

const char* const kSampleNames[] = {"top.bit", "TOP.BIT", "top.bin", "prom.mcs", "prom.hex", "notes.txt", "README"};

// The sample names that filter lets through, separated by spaces.
wxString namesPassing(GtkFileFilter* filter) {
    wxString passing;
    for (const char* name : kSampleNames) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        if (gtk_file_filter_filter(filter, &info) != FALSE) passing += (passing.empty() ? "" : " ") + wxString(name);
    }
    return passing;
}

// Opens the file dialog through the Load button for real. Given a file, the
// chooser is pointed at it and answers Open once it shows it selected, as
// after a user's click; otherwise it answers Cancel once it shows a folder
// and a selection in it (or after a few seconds without) and what it showed
// is returned.
ChooserView useChooser(const wxWindow& dialog, const std::filesystem::path& choose = {}) {
    constexpr int kTickMilliseconds = 50;
    int ticksLeft = 5000 / kTickMilliseconds;
    const auto text = [](gchar* owned) {
        const wxString result = owned != nullptr ? wxString::FromUTF8(owned) : wxString();
        g_free(owned);
        return result;
    };
    ChooserView view;
    bool pointed = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // The toolkit does not list its file dialog among the windows it
        // finds by name: look among GTK's own.
        GtkWidget* shown = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            if (GTK_IS_FILE_CHOOSER(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                shown = GTK_WIDGET(item->data);
        }
        g_list_free(windows);
        if (shown == nullptr) return;
        GtkFileChooser* native = GTK_FILE_CHOOSER(shown);
        if (!choose.empty() && !pointed) {
            pointed = gtk_file_chooser_set_filename(native, choose.c_str()) != FALSE;
            return;
        }
        // The chooser reads the folder in the background before it selects.
        view.folder = text(gtk_file_chooser_get_current_folder(native));
        view.selected = text(gtk_file_chooser_get_filename(native));
        if ((view.folder.empty() || view.selected.empty()) && --ticksLeft > 0) return;
        GSList* filters = gtk_file_chooser_list_filters(native);
        for (GSList* item = filters; item != nullptr; item = item->next) {
            GtkFileFilter* filter = GTK_FILE_FILTER(item->data);
            view.filters.push_back(wxString::FromUTF8(gtk_file_filter_get_name(filter)));
            view.passes[view.filters.back()] = namesPassing(filter);
        }
        g_slist_free(filters);
        if (GtkFileFilter* current = gtk_file_chooser_get_filter(native))
            view.filter = wxString::FromUTF8(gtk_file_filter_get_name(current));
        poll.Stop();
        gtk_dialog_response(GTK_DIALOG(shown), pointed ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    });
    poll.Start(kTickMilliseconds);
    click(dialog, "WxBtnLoadFile");
    return view;
}

TEST_F(Load, FileDialogOpensOnThePreviousChoiceWithImagesFirst) {
    start("boards=1");
    const auto first = m_scratch.write("first.bit", pattern(300));
    ASSERT_EQ(useChooser(dialog(), first).selected, wxString(first.string()));
    ASSERT_EQ(dialog().fileSize, 300U) << "the chosen file was not loaded";
    const std::vector<wxString> before = log();

    const ChooserView view = useChooser(dialog());

    EXPECT_EQ(view.folder, wxString(m_scratch.path().string()));
    EXPECT_EQ(view.selected, wxString(first.string()));
    EXPECT_EQ(view.filters, (std::vector<wxString>{"FPGA images (*.bit;*.bin;*.mcs;*.hex)", "All files"}));
    EXPECT_EQ(view.filter, "FPGA images (*.bit;*.bin;*.mcs;*.hex)");
    EXPECT_EQ(view.passes, (std::map<wxString, wxString>{
                               {"FPGA images (*.bit;*.bin;*.mcs;*.hex)", "top.bit TOP.BIT top.bin prom.mcs prom.hex"},
                               {"All files", "top.bit TOP.BIT top.bin prom.mcs prom.hex notes.txt README"}}));
    EXPECT_EQ(log(), before) << "a cancelled dialog logged something";
}

struct BadFileCase {
    const char* name;
    const char* fileName;
    std::optional<imagetest::Bytes> content;  // none: no such file
    const char* message;
    std::uint32_t sizeAfter;  // a 500-byte image was loaded before
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadFile : public DialogTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFile, LogsTheNameThenWhyItFailed) {
    const BadFileCase& c = GetParam();
    start("boards=1");
    loadThroughDialog(m_scratch.write("good.bin", pattern(500)));
    const std::size_t before = log().size();

    const std::filesystem::path path =
        c.content ? m_scratch.write(c.fileName, *c.content) : m_scratch.path() / c.fileName;
    loadThroughDialog(path);
    // No description: nothing was loaded that it could describe.
    EXPECT_EQ(markedLogAfter(before),
              (std::vector<wxString>{"File selected \"" + wxString(c.fileName) + "\"", wxString("!") + c.message}));
    EXPECT_EQ(dialog().fileSize, c.sizeAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFile,
    ::testing::Values(
        BadFileCase{"Empty", "bad.bin", imagetest::Bytes{}, "Failed to read the selected file...", 0},
        BadFileCase{"Missing", "bad.bin", std::nullopt, "Unable to open the selected file...", 500},
        BadFileCase{"TruncatedBit", "top.bit",
                    imagetest::cut(imagetest::bitFile(imagetest::kAllBitFields, imagetest::bitstream(0x04001093)), 20),
                    "Unable to load \"top.bit\": .bit header cut short in field 'a'", 0},
        BadFileCase{"McsWithoutEndRecord", "top.mcs",
                    imagetest::toBytes(imagetest::hexLines({imagetest::hexRecord(0x00, 0, {1, 2, 3})})),
                    "Unable to load \"top.mcs\": line 1: the file ends without an end-of-file record", 0},
        // The window has no way to say "take it raw": the name holds it to Intel HEX.
        BadFileCase{"RawNamedMcs", "top.mcs", imagetest::bitstream(0x04001093),
                    "Unable to load \"top.mcs\": line 1: not an Intel HEX record (it does not start with ':')", 0}),
    [](const auto& test) { return std::string(test.param.name); });

struct FormatCase {
    const char* name;
    const char* fileName;
    imagetest::Bytes content;
    imagetest::Bytes image;
    const char* description;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class LoadFormat : public DialogTest, public ::testing::WithParamInterface<FormatCase> {};

// A sector and a bit of configuration data as a designer's tools give it.
const imagetest::Bytes kBitstream = [] {
    imagetest::Bytes bytes = imagetest::bitstream(0x04001093);
    const std::vector<std::uint8_t> frames = pattern(0x10000, 31);
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    return bytes;
}();

// The line says what the file holds, and a run writes exactly that, not the
// file's header or text, into the flash.
TEST_P(LoadFormat, DescribesTheImageAndProgramsIt) {
    const FormatCase& c = GetParam();
    start("boards=1");
    loadThroughDialog(m_scratch.write(c.fileName, c.content));
    EXPECT_EQ(logAfter(kBanner.size()),
              (std::vector<wxString>{"File selected \"" + wxString(c.fileName) + "\"", c.description}));
    ASSERT_EQ(dialog().fileSize, c.image.size());

    const std::size_t before = log().size();
    click(dialog(), "WxBtnDownloadConfig");
    EXPECT_EQ(logAfter(before), successRunOntoErasedFlash(2));
    EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), flash(0).begin()));
    EXPECT_TRUE(allErased(flash(0).subspan(c.image.size(), 0x20000 - c.image.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LoadFormat,
    ::testing::Values(FormatCase{"Bit", "top.bit", imagetest::bitFile(imagetest::kAllBitFields, kBitstream), kBitstream,
                                 "Image: XC6SLX9 bitstream, design \"top.ncd;UserID=0xFFFFFFFF\", 65,592 bytes"},
                      FormatCase{"Mcs", "top.mcs", imagetest::toBytes(imagetest::hexFile(kBitstream)), kBitstream,
                                 "Image: XC6SLX9 bitstream, 65,592 bytes from Intel HEX"}),
    [](const auto& test) { return std::string(test.param.name); });

// The dialog as built by the application, watched from inside its runs: one
// probe sees each log line as it goes in, another each yield to the toolkit
// (which goes on dispatching events while the passes work).
class ProbedDialog : public quorbelflashconfigDlg {
public:
    using LineProbe = std::function<void(ProbedDialog&, const wxString&)>;
    using YieldProbe = std::function<void(ProbedDialog&)>;

    explicit ProbedDialog(LineProbe onLine, YieldProbe onYield = nullptr)
        : quorbelflashconfigDlg(nullptr), m_onLine(std::move(onLine)), m_onYield(std::move(onYield)) {}

    // Every line the dialog logs, the engine's and its own, comes here.
    void addLogLine(wxString message, LogSeverity severity) override {
        quorbelflashconfigDlg::addLogLine(message, severity);
        if (m_onLine) m_onLine(*this, message);
    }

    void refreshUI() override {
        if (m_onYield) m_onYield(*this);
        quorbelflashconfigDlg::refreshUI();
    }

private:
    LineProbe m_onLine;
    YieldProbe m_onYield;
};

// Records every line into lines (which outlives the dialog) and carries out
// action once, when the programming pass starts.
ProbedDialog::LineProbe whenProgrammingStarts(std::vector<wxString>& lines, std::function<void(ProbedDialog&)> action) {
    return [&lines, action = std::move(action)](ProbedDialog& dialog, const wxString& line) mutable {
        lines.push_back(line);
        if (line == "Programming flash..." && action) std::exchange(action, nullptr)(dialog);
    };
}

// ---- programming runs -------------------------------------------------------

using Program = DialogTest;

// Two sectors and a part page: the run crosses every boundary it has.
constexpr std::size_t kImageSize = 0x10000 + 0x1234;

TEST_F(Program, SuccessfulRunWritesTheImageAndLogsEachStage) {
    start("boards=1");
    const std::vector<std::uint8_t> image = pattern(kImageSize);
    loadThroughDialog(m_scratch.write("design.bin", image));
    const std::size_t before = log().size();

    click(dialog(), "WxBtnDownloadConfig");

    EXPECT_EQ(
        markedLogAfter(before),
        (std::vector<wxString>{runBoardLine(), "Erasing flash sectors...",
                               "Skipped erasing 2 of 2 sectors that were already erased...", "Programming flash...",
                               "Verifying flash...", "+Programming completed...", kHyphens}));
    const std::span<std::uint8_t> contents = flash(0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), contents.begin()));
    // Nothing past the sectors the image needs was touched.
    EXPECT_TRUE(allErased(contents.subspan(image.size())));
    const auto& gauge = control<wxGauge>(dialog(), "WxGaugeProgress");
    EXPECT_EQ(gauge.GetRange(), static_cast<int>(image.size()));
    EXPECT_EQ(gauge.GetValue(), gauge.GetRange());
    EXPECT_EQ(dialog().spiHandle, nullptr) << "the channel is held only for the run";
    for (const char* name : kInputControls) EXPECT_TRUE(control<wxWindow>(dialog(), name).IsEnabled()) << name;
}

TEST_F(Program, SecondRunRepeatsTheWholeSequence) {
    start("boards=1");
    const std::vector<std::uint8_t> image = pattern(3000);
    loadThroughDialog(m_scratch.write("design.bin", image));
    const std::size_t before = log().size();
    click(dialog(), "WxBtnDownloadConfig");
    // Spoil the flash between the runs: the second run must erase and write
    // again; the first found the flash erased.
    std::fill(flash(0).begin(), flash(0).begin() + 100, std::uint8_t{0});
    click(dialog(), "WxBtnDownloadConfig");
    EXPECT_EQ(logAfter(before), concat(successRunOntoErasedFlash(1), kSuccessRun));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash(0).begin()));
}

TEST_F(Program, EveryRunStartsWithAnEmptyBar) {
    m_emulator = attachEmulator("boards=1");
    ASSERT_TRUE(m_emulator);
    // The bar as each run's first pass starts.
    std::vector<int> barAtStart;
    auto& dlg = show(new ProbedDialog([&](ProbedDialog& d, const wxString& line) {
        if (line == "Erasing flash sectors...") barAtStart.push_back(control<wxGauge>(d, "WxGaugeProgress").GetValue());
    }));
    loadThroughDialog(m_scratch.write("design.bin", pattern(3000)));
    click(dlg, "WxBtnDownloadConfig");
    const auto& gauge = control<wxGauge>(dlg, "WxGaugeProgress");
    ASSERT_EQ(gauge.GetValue(), gauge.GetRange()) << "a successful run leaves the bar full";
    click(dlg, "WxBtnDownloadConfig");
    EXPECT_EQ(barAtStart, (std::vector<int>{0, 0}));
}

// Verification says when it starts, and the bar follows it from empty to
// full, a chunk at a time, with the window working between chunks.
TEST_F(Program, VerificationShowsItsStageAndLetsTheToolkitWorkBetweenChunks) {
    m_emulator = attachEmulator("boards=1");
    ASSERT_TRUE(m_emulator);
    // Three whole 32 KiB read-back chunks and a part one.
    constexpr std::size_t kSize = 3 * 0x8000 + 1000;
    constexpr std::array<std::uint64_t, 4> kChunks{0x8000, 0x8000, 0x8000, 1000};
    // At every yield an event is posted; the toolkit dispatching it before
    // the run ends shows that the yield let the window work.
    std::vector<wxString> passes;
    std::uint64_t readBefore = 0;      // bytes the board had sent at the last yield
    std::vector<std::uint64_t> reads;  // bytes sent between the yields of verification
    std::vector<int> bar;              // the bar at each of them
    std::size_t dispatchedDuringRun = 0;
    std::size_t yields = 0;
    std::size_t yieldsAfterVerification = 0;
    auto& dlg = show(new ProbedDialog([&](ProbedDialog&, const wxString& line) { passes.push_back(line); },
                                      [&](ProbedDialog& d) {
                                          ++yields;
                                          const std::uint64_t read = m_emulator->statistics().usbReadBytes;
                                          if (passes.back() == "Verifying flash...") {
                                              reads.push_back(read - readBefore);
                                              const auto& gauge = control<wxGauge>(d, "WxGaugeProgress");
                                              EXPECT_EQ(gauge.GetRange(), static_cast<int>(kSize));
                                              bar.push_back(gauge.GetValue());
                                          }
                                          readBefore = read;
                                          if (passes.back() == "Programming completed...") ++yieldsAfterVerification;
                                          d.CallAfter([&] {
                                              if (passes.back() != kHyphens) ++dispatchedDuringRun;
                                          });
                                      }));
    loadThroughDialog(m_scratch.write("design.bin", pattern(kSize)));
    click(dlg, "WxBtnDownloadConfig");
    ASSERT_EQ(passes.back(), kHyphens);
    EXPECT_EQ(dispatchedDuringRun, yields);
    EXPECT_EQ(yieldsAfterVerification, 0U);
    // Programming filled the bar; verification moves it on from empty after
    // each chunk it read back.
    EXPECT_EQ(bar, (std::vector<int>{0x8000, 0x10000, 0x18000, static_cast<int>(kSize)}));
    ASSERT_EQ(reads.size(), kChunks.size());
    for (std::size_t i = 0; i < kChunks.size(); ++i) EXPECT_GE(reads[i], kChunks[i]) << "chunk " << i;
}

struct FailureCase {
    const char* name;
    const char* options;
    bool loadImage;
    bool reachesFlash;  // the flash saw commands (the identification at least) before things went wrong
    // As markedLogAfter shows it; "HINT" stands for the open-failure hint.
    std::vector<wxString> runLog;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ProgramFailure : public DialogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProgramFailure, LogsTheStagesAndWhatWentWrong) {
    const FailureCase& c = GetParam();
    start(c.options);
    // Byte 0x100 is 0x00 in the image, so a stuck bit there cannot be hidden.
    std::vector<std::uint8_t> image = pattern(kImageSize);
    image[0x100] = 0x00;
    if (c.loadImage) loadThroughDialog(m_scratch.write("design.bin", image));
    const std::size_t before = log().size();

    click(dialog(), "WxBtnDownloadConfig");

    // Every run here is on the one board the list shows, which its first line names.
    std::vector<wxString> expected = concat({runBoardLine()}, c.runLog);
    for (wxString& line : expected) {
        if (line == "!HINT") {
            line = "!" + quorbel::openFailureHint();
            EXPECT_NE(line, "!") << "a refused board needs a word of explanation";
        }
    }
    EXPECT_EQ(markedLogAfter(before), expected);
    EXPECT_EQ(!m_emulator->trace().empty(), c.reachesFlash);
    EXPECT_EQ(dialog().spiHandle, nullptr);
    EXPECT_EQ(control<wxGauge>(dialog(), "WxGaugeProgress").GetValue(), 0) << "a failed run left the bar filled";

    // The first failure line, the reason, and the outcome are on screen
    // once the log has taken in the run's lines.
    const auto isFailure = [](const wxString& line) { return line.StartsWith("!"); };
    const auto reason = std::find_if(expected.begin(), expected.end(), isFailure);
    const auto outcome = std::find_if(expected.rbegin(), expected.rend(), isFailure).base() - 1;
    ASSERT_NE(reason, expected.end());
    settle(dialog());
    for (const auto line : {reason, outcome})
        EXPECT_TRUE(lineInView(dialog(), before + static_cast<std::size_t>(line - expected.begin())))
            << "out of view: " << *line;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramFailure,
    ::testing::Values(
        FailureCase{"NoImage",
                    "boards=1",
                    false,
                    true,
                    {"Erasing flash sectors...", "Programming flash...", "Verifying flash...", "!Bit file not loaded ?", kHyphens}},
        FailureCase{"BoardBusy",
                    "boards=1,busy",
                    true,
                    false,
                    {"!Unable to open handle to device at index  0", "!HINT", "Erasing flash sectors...",
                     "Programming flash...", "Verifying flash...", "!Unable to read from flash device...", kHyphens}},
        FailureCase{"BoardBusyNoImage",
                    "boards=1,busy",
                    false,
                    false,
                    {"!Unable to open handle to device at index  0", "!HINT", "Erasing flash sectors...",
                     "Programming flash...", "Verifying flash...", "!Bit file not loaded ?", kHyphens}},
        FailureCase{"BoardDenied",
                    "boards=1,denied",
                    true,
                    false,
                    {"!Unable to open handle to device at index  0", "!HINT", "Erasing flash sectors...",
                     "Programming flash...", "Verifying flash...", "!Unable to read from flash device...", kHyphens}},
        // Well past the channel set-up, inside the erase pass: the first
        // sector's read-back (a transfer per 4 KiB the chip's transmit buffer
        // holds) has ended, the second's has not.
        FailureCase{"TransferFails",
                    "boards=1,fail-after=60",
                    true,
                    true,
                    {"Erasing flash sectors...", "Programming flash...", "Verifying flash...", "!Unable to read from flash device...",
                     kHyphens}},
        FailureCase{"ReadBackDiffers",
                    "boards=1,stuck=0x100",
                    true,
                    true,
                    {"Erasing flash sectors...", "Skipped erasing 2 of 2 sectors that were already erased...",
                     "Programming flash...", "Verifying flash...", "!Programming failed...",
                     "!First difference at address 0x000100: the flash holds 0xFF, the image 0x00...", kHyphens}},
        // The run ends before anything is erased: no two timeouts waited out.
        FailureCase{"NoFlashAnswers",
                    "boards=1,flash=none",
                    true,
                    false,
                    {"!No flash answers: its identification reads FF FF FF...", kHyphens}},
        // 70,196 bytes on a part the table lacks, 64 KiB by its capacity byte
        FailureCase{"ImageLargerThanTheFlash",
                    "boards=1,id=0xEF4010",
                    true,
                    true,
                    {"?Unknown flash EF 40 10, 64 KiB by its capacity byte",
                     "!70,196 bytes do not fit the flash (64 KiB)...", kHyphens}},
        // Block protection over the image's sectors: the flash would ignore
        // their erases, and the run would end in a verification failure.
        FailureCase{"WriteProtected",
                    "boards=1,protect=0x1C",
                    true,
                    true,
                    {"!The flash is write-protected (status register 0x1C protects 0x000000 to 0x1FFFFF): nothing "
                     "was erased...",
                     kHyphens}}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

// The colour is the line's severity, not its place in the run: a part the
// table lacks is a warning the run goes on past, and the run still succeeds.
TEST_F(Program, UnknownFlashThatHoldsTheImageIsAWarning) {
    start("boards=1,id=0xC84015");
    loadThroughDialog(m_scratch.write("design.bin", pattern(1000)));
    const std::size_t before = log().size();

    click(dialog(), "WxBtnDownloadConfig");

    EXPECT_EQ(
        markedLogAfter(before),
        (std::vector<wxString>{runBoardLine(), "?Unknown flash C8 40 15, 2 MiB by its capacity byte",
                               "Erasing flash sectors...", "Skipped erasing 1 of 1 sectors that were already erased...",
                               "Programming flash...", "Verifying flash...", "+Programming completed...", kHyphens}));
}

TEST_F(Program, WithoutABoardOpensNothing) {
    start("boards=0");
    loadThroughDialog(m_scratch.write("design.bin", pattern(1000)));
    const std::size_t before = log().size();
    click(dialog(), "WxBtnDownloadConfig");
    const std::vector<wxString> run = logAfter(before);
    ASSERT_EQ(run.size(), 6U);
    EXPECT_EQ(std::vector<wxString>(run.begin() + 1, run.end()),
              (std::vector<wxString>{"Erasing flash sectors...", "Programming flash...", "Verifying flash...",
                                     "Unable to read from flash device...", kHyphens}));
    EXPECT_EQ(dialog().spiHandle, nullptr);
}

// After a rescan that found too many channels the list is empty, and no slot
// of the earlier list may be opened: its channel index now names another
// device, which must not receive a single command.
TEST_F(Program, AfterARescanWithTooManyChannelsOpensNothing) {
    start("boards=1,extra=33");
    for (std::size_t device = 1; device < m_emulator->deviceCount(); ++device) m_emulator->setAttached(device, false);
    click(dialog(), "WxBtnScan");
    ASSERT_EQ(listEntries(dialog()), std::vector<wxString>{kBoardEntry0});
    m_emulator->setAttached(0, false);
    for (std::size_t device = 1; device < m_emulator->deviceCount(); ++device) m_emulator->setAttached(device, true);
    click(dialog(), "WxBtnScan");
    EXPECT_TRUE(listEntries(dialog()).empty());
    m_emulator->setAttached(0, true);
    loadThroughDialog(m_scratch.write("design.bin", pattern(1000)));
    const std::size_t before = log().size();

    click(dialog(), "WxBtnDownloadConfig");

    EXPECT_EQ(logAfter(before),
              (std::vector<wxString>{"No device found at index  0", "Erasing flash sectors...", "Programming flash...",
                                     "Verifying flash...", "Unable to read from flash device...", kHyphens}));
    EXPECT_EQ(m_emulator->statistics().usbWrites, 0u);
}

TEST_F(Program, RunAfterTheBoardIsGoneGivesNoHintLeftFromAnEarlierRefusal) {
    start("boards=1,busy");
    loadThroughDialog(m_scratch.write("design.bin", pattern(1000)));
    click(dialog(), "WxBtnDownloadConfig");
    ASSERT_FALSE(quorbel::openFailureHint().empty()) << "the busy board was refused with a hint";

    m_emulator->setAttached(0, false);
    click(dialog(), "WxBtnScan");
    const std::size_t before = log().size();
    click(dialog(), "WxBtnDownloadConfig");
    // No board was opened this time, so no reason for a refusal applies.
    const std::vector<wxString> run = logAfter(before);
    ASSERT_EQ(run.size(), 6U) << (run.size() > 1 ? run[1].utf8_string() : std::string());
    EXPECT_EQ(std::vector<wxString>(run.begin() + 1, run.end()),
              (std::vector<wxString>{"Erasing flash sectors...", "Programming flash...", "Verifying flash...",
                                     "Unable to read from flash device...", kHyphens}));
}

// ---- which board a run writes -------------------------------------------------

struct ChoiceCase {
    const char* name;
    int selection;  // wxNOT_FOUND: nothing selected
    std::size_t writtenBoard;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class BoardChoice : public DialogTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(BoardChoice, RunWritesOnlyTheSelectedBoard) {
    const ChoiceCase& c = GetParam();
    start("boards=2");
    const std::vector<std::uint8_t> image = pattern(5000);
    loadThroughDialog(m_scratch.write("design.bin", image));
    control<wxComboBox>(dialog(), "WxComboSelectDev").SetSelection(c.selection);
    const std::size_t before = log().size();

    click(dialog(), "WxBtnDownloadConfig");

    EXPECT_EQ(logAfter(before), successRunOntoErasedFlash(1, static_cast<unsigned>(c.writtenBoard)));
    const std::size_t other = 1 - c.writtenBoard;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash(c.writtenBoard).begin()));
    EXPECT_TRUE(allErased(flash(other))) << "board " << other << " was written too";
}

INSTANTIATE_TEST_SUITE_P(Selection, BoardChoice,
                         ::testing::Values(ChoiceCase{"First", 0, 0}, ChoiceCase{"Second", 1, 1},
                                           ChoiceCase{"NothingSelected", wxNOT_FOUND, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

// Boards whose entries read alike are told apart by the list's tooltip:
// the selected board's serial and USB port, following the selection and
// gone with the last board.
TEST_F(DialogTest, ListTooltipNamesTheSelectedBoard) {
    start("boards=2");
    auto& list = control<wxComboBox>(dialog(), "WxComboSelectDev");
    EXPECT_EQ(list.GetToolTipText(), "serial QB000001A, USB port 1-1");

    list.SetSelection(1);
    wxCommandEvent selected(wxEVT_COMBOBOX, list.GetId());
    selected.SetEventObject(&list);
    selected.SetInt(1);
    list.GetEventHandler()->ProcessEvent(selected);
    EXPECT_EQ(list.GetToolTipText(), "serial QB000002A, USB port 1-2");

    m_emulator->setAttached(0, false);
    click(dialog(), "WxBtnScan");
    EXPECT_EQ(list.GetToolTipText(), "serial QB000002A, USB port 1-2") << "the one board left, selected by the scan";
    m_emulator->setAttached(1, false);
    click(dialog(), "WxBtnScan");
    EXPECT_EQ(list.GetToolTipText(), "");
}

// ---- input during a run -------------------------------------------------------

void postClick(const wxWindow& dialog, const char* buttonName) {
    auto& button = control<wxButton>(dialog, buttonName);
    wxCommandEvent event(wxEVT_BUTTON, button.GetId());
    event.SetEventObject(&button);
    wxPostEvent(&button, event);
}

using DuringRun = DialogTest;

TEST_F(DuringRun, ButtonsAndListTakeNoInput) {
    m_emulator = attachEmulator("boards=2");
    ASSERT_TRUE(m_emulator);
    std::vector<wxString> lines;
    std::vector<std::pair<const char*, bool>> enabledDuringRun;
    auto& dlg = show(new ProbedDialog(whenProgrammingStarts(lines, [&](ProbedDialog& d) {
        for (const char* name : kInputControls)
            enabledDuringRun.emplace_back(name, control<wxWindow>(d, name).IsEnabled());
        for (const char* name : {"WxBtnScan", "WxBtnLoadFile", "WxBtnDownloadConfig"}) postClick(d, name);
    })));
    const std::vector<std::uint8_t> image = pattern(kImageSize);
    loadThroughDialog(m_scratch.write("design.bin", image));
    lines.clear();

    {
        // No file dialog may open during the run: the hook fails the test if one does.
        GTestModalHook noDialog(__FILE__, __LINE__, "");
        click(dlg, "WxBtnDownloadConfig");
        processIdle();  // anything still queued arrives after the run
    }

    ASSERT_EQ(enabledDuringRun.size(), kInputControls.size()) << "the run never reached the programming pass";
    for (const auto& [name, enabled] : enabledDuringRun) EXPECT_FALSE(enabled) << name << " took input during the run";
    // One run only; no rescan, load or second run started inside it.
    EXPECT_EQ(lines, successRunOntoErasedFlash(2));
    EXPECT_EQ(listEntries(dlg), (std::vector<wxString>{kBoardEntry0, kBoardEntry2}));
    EXPECT_EQ(control<wxComboBox>(dlg, "WxComboSelectDev").GetSelection(), 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash(0).begin()));
    for (const char* name : kInputControls)
        EXPECT_TRUE(control<wxWindow>(dlg, name).IsEnabled()) << name << " stayed disabled";
}

TEST_F(DuringRun, CloseSaysItWaitsForTheRunThenCloses) {
    m_emulator = attachEmulator("boards=1");
    ASSERT_TRUE(m_emulator);
    std::vector<wxString> lines;
    auto& dlg = show(new ProbedDialog(whenProgrammingStarts(lines, [](ProbedDialog& d) {
        // As the window manager's close button arrives, pressed twice:
        // queued, then dispatched.
        for (int press = 0; press < 2; ++press) {
            wxCloseEvent close(wxEVT_CLOSE_WINDOW, d.GetId());
            close.SetEventObject(&d);
            close.SetCanVeto(true);
            wxPostEvent(&d, close);
        }
    })));
    const std::vector<std::uint8_t> image = pattern(kImageSize);
    loadThroughDialog(m_scratch.write("design.bin", image));
    lines.clear();

    click(dlg, "WxBtnDownloadConfig");

    EXPECT_EQ(lines, (std::vector<wxString>{runBoardLine(), "Erasing flash sectors...",
                                            "Skipped erasing 2 of 2 sectors that were already erased...",
                                            "Programming flash...", "The window will close when this run ends...",
                                            "Verifying flash...", "Programming completed...", kHyphens}))
        << "the run was cut short, or the close was announced other than once";
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash(0).begin()));
    ASSERT_TRUE(m_dialog);
    EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(m_dialog.get())) << "the close was lost";
    processIdle();
    EXPECT_FALSE(m_dialog) << "the window did not close after the run";
}

}  // namespace
}  // namespace quorbel::uitest
