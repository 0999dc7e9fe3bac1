// Entry point of the desktop tool. The command line is read first, so that
// the help, the version and a usage error need no display; then the toolkit
// creates the application object and runs OnInit, the event loop and OnExit.
#include "quorbelflashconfigApp.h"
#include "tracelog.h"

#include <wx/init.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

wxIMPLEMENT_APP_NO_MAIN(quorbelflashconfigDlgApp);

namespace {

constexpr int kExitUsage = 2;

// Help and version on standard output; text that cannot be written there
// (a closed pipe, a full disk) is a failure.
int printText(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quorbel-flash-config: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using quorbel::ui::StartRequest;
    const StartRequest request = quorbel::ui::readCommandLine(argc, argv);
    switch (request.outcome) {
    case StartRequest::Outcome::Help: return printText(request.text);
    case StartRequest::Outcome::Version: return printText("quorbel-flash-config " QUORBEL_VERSION "\n");
    case StartRequest::Outcome::UsageError:
        std::fprintf(stderr, "quorbel-flash-config: %s\nRun quorbel-flash-config --help for the options.\n",
                     request.text.c_str());
        return kExitUsage;
    case StartRequest::Outcome::Run: break;
    }
    std::string error;
    std::shared_ptr<quorbel::spi::TraceLog> trace;
    const char* const logPath = std::getenv(quorbel::ui::kLogVariable);
    if (const int status = quorbel::ui::useRequestedBoard(request, logPath, trace, error); status != 0) {
        // A trace file that cannot be written is said before any window opens.
        std::fprintf(stderr, "quorbel-flash-config: %s\n", error.c_str());
        return status;
    }
    // The toolkit gets the program's name and nothing else: every argument
    // has been read, and it would decode them in the locale's encoding,
    // warning about a file name it cannot.
    char name[] = "quorbel-flash-config";
    char* toolkitArgv[] = {name, nullptr};
    int toolkitArgc = 1;
    int status = wxEntry(toolkitArgc, toolkitArgv);
    // The window and its engine are gone, the board closed: the trace is
    // complete, or says here why not.
    if (trace) {
        if (const int traceError = trace->finish(); traceError != 0) {
            std::fprintf(stderr, "quorbel-flash-config: cannot write the trace to %s: %s\n", logPath,
                         std::strerror(traceError));
            status = 1;
        }
    }
    return status;
}
