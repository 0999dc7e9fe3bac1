// quorbel-flash: the command-line front end of the flash programming engine.
#include "bytetext.h"
#include "cliarguments.h"
#include "commands.h"
#include "interrupts.h"

#include <wx/init.h>

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Help and version text on standard output; one that cannot be written
// there (a full disk, a closed pipe) is a failure.
int printText(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quorbel-flash: cannot write the output: %s\n", std::strerror(errno));
        return quorbel::cli::kExitFailure;
    }
    return quorbel::cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // None of the arguments: wxWidgets would decode them in the locale's
    // encoding and warn about any it cannot, although parseArguments takes
    // each as the bytes it is.
    wxInitializer wx;
    if (!wx.IsOk()) {
        std::fputs("quorbel-flash: cannot initialise wxWidgets\n", stderr);
        return quorbel::cli::kExitFailure;
    }
    // File names are bytes to the kernel, whatever the locale says.
    wxConvFileName = &quorbel::cli::byteText();

    const auto parsed = quorbel::cli::parseArguments(argc, argv);
    using Outcome = quorbel::cli::ParsedArguments::Outcome;
    switch (parsed.outcome) {
    case Outcome::Help: return printText(parsed.text);
    case Outcome::Version: return printText("quorbel-flash " QUORBEL_VERSION "\n");
    case Outcome::UsageError:
        std::fprintf(stderr, "quorbel-flash: %s\n", parsed.text.c_str());
        return quorbel::cli::kExitUsage;
    case Outcome::Run: break;
    }

    // From here on a first Ctrl-C lets the run end where the board is safe.
    const quorbel::cli::InterruptHandlers interrupts;
    quorbel::cli::Streams streams;
    streams.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
    return quorbel::cli::runRequest(parsed.request, streams);
}
