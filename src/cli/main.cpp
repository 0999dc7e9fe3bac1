// quorbel-flash: the command-line front end of the flash programming engine.
#include "cliarguments.h"
#include "bytetext.h"
#include "commands.h"

#include <wx/init.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    wxInitializer wx(argc, argv);
    if (!wx.IsOk()) {
        std::fputs("quorbel-flash: cannot initialise wxWidgets\n", stderr);
        return quorbel::cli::kExitFailure;
    }
    // File names are bytes to the kernel, whatever the locale says.
    wxConvFileName = &quorbel::cli::byteText();

    const auto parsed = quorbel::cli::parseArguments(argc, argv);
    using Outcome = quorbel::cli::ParsedArguments::Outcome;
    switch (parsed.outcome) {
    case Outcome::Help:
        std::fputs(parsed.text.c_str(), stdout);
        return quorbel::cli::kExitSuccess;
    case Outcome::Version:
        std::puts("quorbel-flash " QUORBEL_VERSION);
        return quorbel::cli::kExitSuccess;
    case Outcome::UsageError:
        std::fprintf(stderr, "quorbel-flash: %s\n", parsed.text.c_str());
        return quorbel::cli::kExitUsage;
    case Outcome::Run:
        break;
    }

    quorbel::cli::Streams streams;
    streams.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
    return quorbel::cli::runRequest(parsed.request, streams);
}
