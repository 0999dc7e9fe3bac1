#include "quorbelflashconfigApp.h"

#include "emulatedtransport.h"
#include "emulator.h"
#include "quorbelflashconfigDlg.h"
#include "tracelog.h"

#include <memory>
#include <string_view>

namespace quorbel::ui {

namespace {

constexpr std::string_view kHelp =
    "Usage: quorbel-flash-config [--emulate[=OPTIONS]]\n"
    "Writes FPGA configuration images into the SPI flash of Quorbel Spartan-6 boards,\n"
    "in a window.\n"
    "\n"
    "Options:\n"
    "  --emulate[=OPTIONS]  work on an emulated board instead of real ones; OPTIONS\n"
    "                       are key=value items separated by commas, the same as\n"
    "                       for quorbel-flash (see man quorbel-flash), e.g.\n"
    "                       --emulate=boards=2,image=flash.bin\n"
    "  -h, --help           show this help\n"
    "  --version            show the version\n"
    "\n"
    "With QUORBEL_FLASH_LOG=FILE in the environment, every command sent to a board,\n"
    "every USB call and every byte each way is traced into FILE.\n";

constexpr std::string_view kEmulate = "--emulate";

StartRequest usageError(std::string text) {
    StartRequest request;
    request.outcome = StartRequest::Outcome::UsageError;
    request.text = std::move(text);
    return request;
}

}  // namespace

StartRequest readCommandLine(int argc, const char* const* argv) {
    StartRequest request;
    request.outcome = StartRequest::Outcome::Run;
    bool optionsEnded = false;
    bool emulateGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (optionsEnded || !argument.starts_with("-") || argument == "-")
            return usageError("unexpected argument '" + std::string(argument) + "'");
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            request.outcome = StartRequest::Outcome::Help;
            request.text = kHelp;
        } else if (argument == "--version") {
            if (request.outcome != StartRequest::Outcome::Help) request.outcome = StartRequest::Outcome::Version;
        } else if (argument == kEmulate || argument.starts_with(std::string(kEmulate) + "=")) {
            // Its value may be left out, so it is joined with "=", as getopt
            // has an optional argument; the next argument is never taken.
            if (emulateGiven) return usageError("--emulate given more than once");
            emulateGiven = true;
            const std::string_view options =
                argument.size() > kEmulate.size() ? argument.substr(kEmulate.size() + 1) : std::string_view();
            emu::ParsedBoardOptions parsed = emu::parseBoardOptions(options);
            if (!parsed.options) return usageError("--emulate: " + parsed.error);
            request.emulate = std::move(parsed.options);
        } else {
            return usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    return request;
}

int useRequestedBoard(const StartRequest& request, const char* logPath, std::shared_ptr<spi::TraceLog>& trace,
                      std::string& error) {
    constexpr int kExitFailure = 1;
    constexpr int kExitUsage = 2;
    std::shared_ptr<emu::Emulator> emulator;
    if (request.emulate) {
        emulator = emu::Emulator::create(*request.emulate, error);
        if (!emulator) {
            error = "--emulate: " + error;
            return kExitUsage;
        }
    }
    trace.reset();
    if (logPath != nullptr && *logPath != '\0') {
        const std::string header = std::string("# quorbel-flash-config " QUORBEL_VERSION
                                               " trace at -vv: times in nanoseconds since the program started, on ") +
                                   (emulator ? "the emulated board's virtual clock" : "the host's steady clock");
        trace = spi::TraceLog::create(logPath, spi::TraceLevel::Bytes, header, error);
        if (!trace) {
            error = std::string(kLogVariable) + "=" + logPath + ": " + error;
            return kExitFailure;
        }
    }
    spi::useBoards(std::move(emulator), trace);
    return 0;
}

}  // namespace quorbel::ui

bool quorbelflashconfigDlgApp::OnInit() {
    // The command line was read before the toolkit started (main.cpp): the
    // toolkit's own parser has nothing to read.
    // A top-level window: the toolkit owns it and deletes it after Destroy().
    auto* dialog = new quorbelflashconfigDlg(nullptr, 1, wxGetTranslation("Quorbel Flash Config Tool"),
                                             wxDefaultPosition, wxDefaultSize, kQuorbelDialogStyle);
    SetTopWindow(dialog);
    dialog->Show(true);
    return true;
}

int quorbelflashconfigDlgApp::OnExit() { return 0; }
