#include "quorbelflashconfigApp.h"

#include "boardoptions.h"
#include "emulatedtransport.h"
#include "emulator.h"
#include "quorbelflashconfigDlg.h"
#include "tracelog.h"

#include <wx/msgout.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Where the window writes its trace (every flash command and USB call, as
// quorbel-flash -vv --log FILE does): a user's failing run, to send in.
const char* const kLogVariable = "QUORBEL_FLASH_LOG";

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
    int status = wxApp::OnRun();
    // The window and its engine are gone, the board closed: the trace is
    // complete, or says here why not.
    if (m_trace) {
        if (const int error = m_trace->finish(); error != 0) {
            printError(wxString::Format("quorbel-flash-config: cannot write the trace to %s: ",
                                        wxString(m_tracePath.c_str(), wxConvFile)) +
                       wxString(std::strerror(error), wxConvLocal));
            status = kExitFailure;
        }
    }
    return status;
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
        "for example --emulate=boards=2,image=flash.bin\n"
        "With QUORBEL_FLASH_LOG=FILE in the environment, every command sent to a board, every USB call "
        "and every byte each way is traced into FILE.\n");

    // Rebuild the parser's arguments with a bare --emulate given its value.
    std::vector<wxString> arguments = withEmulateValue(argv.GetArguments());
    std::vector<const wxChar*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const wxString& argument : arguments) pointers.push_back(argument.wc_str());
    pointers.push_back(nullptr);
    parser.SetCmdLine(static_cast<int>(arguments.size()), const_cast<wxChar**>(pointers.data()));
}

bool quorbelflashconfigDlgApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    m_trace.reset();
    m_tracePath.clear();
    wxString text;
    std::shared_ptr<quorbel::emu::Emulator> emulator;
    if (parser.Found(kEmulateOption, &text)) {
        const quorbel::emu::ParsedBoardOptions parsed = quorbel::emu::parseBoardOptions(text.utf8_string());
        std::string error = parsed.error;
        if (parsed.options) emulator = quorbel::emu::Emulator::create(*parsed.options, error);
        if (!emulator) {
            printError("quorbel-flash-config: --emulate: " + wxString::FromUTF8(error));
            m_exitWithoutWindow = kExitUsage;
            return true;
        }
    }
    // A trace file that cannot be written is said before any window opens.
    if (const char* path = std::getenv(kLogVariable); path != nullptr && *path != '\0') {
        std::string error;
        const std::string header = std::string("# quorbel-flash-config " QUORBEL_VERSION
                                               " trace at -vv: times in nanoseconds since the program started, "
                                               "on ") +
                                   (emulator ? "the emulated board's virtual clock" : "the host's steady clock");
        m_trace = quorbel::spi::TraceLog::create(path, quorbel::spi::TraceLevel::Bytes, header, error);
        if (!m_trace) {
            printError(wxString::Format("quorbel-flash-config: %s=%s: ", kLogVariable, wxString(path, wxConvFile)) +
                       wxString::FromUTF8(error));
            m_exitWithoutWindow = kExitFailure;
            return true;
        }
        m_tracePath = path;
    }
    // The transport the dialog's scans find boards on, with the trace around
    // it when one is asked for.
    quorbel::spi::useBoards(std::move(emulator), m_trace);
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
