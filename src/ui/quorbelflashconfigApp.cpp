#include "quorbelflashconfigApp.h"

#include "boardoptions.h"
#include "emulatedtransport.h"
#include "emulator.h"
#include "quorbelflashconfigDlg.h"

#include <wx/msgout.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kExitUsage = 2;

const char* const kEmulateOption = "emulate";

// wx's parser knows no option whose value may be left out: a bare
// "--emulate" becomes "--emulate=" (the default board), as getopt treats an
// optional argument, which must then be joined with "=".
std::vector<wxString> withEmulateValue(const wxArrayString& arguments) {
    std::vector<wxString> result(arguments.begin(), arguments.end());
    for (std::size_t i = 1; i < result.size(); ++i) {
        if (result[i] == "--") break;
        if (result[i] == wxString("--") + kEmulateOption) result[i] += "=";
    }
    return result;
}

void printError(const wxString& message) { wxMessageOutputStderr().Printf("%s\n", message); }

}  // namespace

bool quorbelflashconfigDlgApp::OnInit() {
    m_exitWithoutWindow.reset();
    // Parses the command line through the hooks below.
    if (!wxApp::OnInit()) return false;
    if (m_exitWithoutWindow) return true;

    // A top-level window: the toolkit owns it and deletes it after Destroy().
    auto* dialog = new quorbelflashconfigDlg(nullptr, 1, wxGetTranslation("Quorbel Flash Config Tool"),
                                             wxDefaultPosition, wxDefaultSize, kQuorbelDialogStyle);
    SetTopWindow(dialog);
    dialog->Show(true);
    return true;
}

int quorbelflashconfigDlgApp::OnExit() { return 0; }

int quorbelflashconfigDlgApp::OnRun() {
    // With no window the event loop would never end.
    if (m_exitWithoutWindow) return *m_exitWithoutWindow;
    return wxApp::OnRun();
}

void quorbelflashconfigDlgApp::OnInitCmdLine(wxCmdLineParser& parser) {
    // Only our own options: the toolkit's (--verbose and the like) are not
    // part of this program's interface.
    parser.AddSwitch("h", "help", "show this help and exit", wxCMD_LINE_OPTION_HELP);
    parser.AddLongOption(kEmulateOption,
                         "work on an emulated board instead of real ones; OPTIONS are key=value items "
                         "separated by commas (boards, chip, flash, extra, image, fail-after, short-after, "
                         "interrupt-after, terminate-after, "
                         "busy, denied, nobus, stuck, protect, wp-low, realtime, trace)",
                         wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
    parser.SetLogo(
        "quorbel-flash-config: writes FPGA configuration images into the SPI flash of Quorbel "
        "Spartan-6 boards.\n"
        "A bare --emulate attaches one default emulated board; options follow an equals sign, "
        "for example --emulate=boards=2,image=flash.bin\n");

    // Rebuild the parser's arguments with a bare --emulate given its value.
    std::vector<wxString> arguments = withEmulateValue(argv.GetArguments());
    std::vector<const wxChar*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const wxString& argument : arguments) pointers.push_back(argument.wc_str());
    pointers.push_back(nullptr);
    parser.SetCmdLine(static_cast<int>(arguments.size()), const_cast<wxChar**>(pointers.data()));
}

bool quorbelflashconfigDlgApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    wxString text;
    if (!parser.Found(kEmulateOption, &text)) return true;

    const quorbel::emu::ParsedBoardOptions parsed = quorbel::emu::parseBoardOptions(text.utf8_string());
    std::string error = parsed.error;
    std::unique_ptr<quorbel::emu::Emulator> emulator;
    if (parsed.options) emulator = quorbel::emu::Emulator::create(*parsed.options, error);
    if (!emulator) {
        printError("quorbel-flash-config: --emulate: " + wxString::FromUTF8(error));
        m_exitWithoutWindow = kExitUsage;
        return true;
    }
    // The transport the dialog's scans find boards on.
    quorbel::spi::useEmulator(std::move(emulator));
    return true;
}

bool quorbelflashconfigDlgApp::OnCmdLineHelp(wxCmdLineParser& parser) {
    parser.Usage();
    m_exitWithoutWindow = 0;
    return true;
}

bool quorbelflashconfigDlgApp::OnCmdLineError(wxCmdLineParser& parser) {
    // The parser has printed what was wrong.
    (void)parser;
    printError("Run quorbel-flash-config --help for the options.");
    m_exitWithoutWindow = kExitUsage;
    return true;
}
