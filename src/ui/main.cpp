// Entry point of the desktop tool. The command line is read first, so that
// the help, the version and a usage error need no display; then the toolkit
// creates the application object and runs OnInit, the event loop and OnExit.
#include "quorbelflashconfigApp.h"

#include <wx/init.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    if (!quorbel::ui::useRequestedBoard(request, error)) {
        std::fprintf(stderr, "quorbel-flash-config: --emulate: %s\n", error.c_str());
        return kExitUsage;
    }
    // The toolkit gets the program's name and nothing else: every argument
    // has been read, and it would decode them in the locale's encoding,
    // warning about a file name it cannot.
    char name[] = "quorbel-flash-config";
    char* toolkitArgv[] = {name, nullptr};
    int toolkitArgc = 1;
    return wxEntry(toolkitArgc, toolkitArgv);
}
