#include "cliarguments.h"

#include "bytetext.h"
#include "imageformat.h"
#include "quorbelconfig.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

namespace quorbel::cli {

namespace {

constexpr std::string_view kHelp =
    "Usage: quorbel-flash [OPTIONS] COMMAND [FILE]\n"
    "Writes FPGA configuration images into the SPI flash of Quorbel Spartan-6 boards.\n"
    "\n"
    "Commands:\n"
    "  scan              list the boards found, one line each\n"
    "  program FILE      erase, program and verify the flash with FILE\n"
    "  verify FILE       compare the flash with FILE\n"
    "  read FILE         copy the flash into FILE (the whole flash, or --length bytes)\n"
    "  erase             erase the sectors covering --length bytes, or --all of the flash\n"
    "  id                show the flash's identification bytes, its name and size\n"
    "  info FILE         describe the image in FILE without a board\n"
    "\n"
    "Image files are .bit files, Intel HEX (.mcs, .hex) or raw data, told apart by\n"
    "their content; a file named .mcs or .hex must be Intel HEX unless --format bin\n"
    "says to take it as raw data.\n"
    "\n"
    "Options:\n"
    "  --board B         the board listed as \"... Board  B\", or serial:TEXT, or\n"
    "                    usb:PATH (its USB port), as scan shows them (default: the\n"
    "                    first listed)\n"
    "  --length N        bytes to read or erase: decimal, 0x hexadecimal, or with K or M\n"
    "  --offset ADDR     program, verify, read, erase: start at this flash address\n"
    "                    instead of 0 (as --length takes numbers); program and\n"
    "                    erase start on a 64 KiB sector boundary (a multiple of 64K)\n"
    "  --all             erase: the whole flash\n"
    "  --format F        bin (raw data) or mcs (Intel HEX): what read writes into\n"
    "                    FILE (default: Intel HEX for a name ending in .mcs or .hex,\n"
    "                    raw otherwise), or what program, verify and info take FILE\n"
    "                    for (default: by its name and content, as above)\n"
    "  --no-skip         program: erase and program every sector, even one that\n"
    "                    already holds the image (by default such a sector is\n"
    "                    left alone, and an erased one is not erased again)\n"
    "  --unprotect       erase, program: clear the flash's block protection first\n"
    "                    (a write-protected flash is refused otherwise)\n"
    "  --strict          program: refuse a flash the Spartan-6 design in FILE cannot\n"
    "                    boot from (bus width, quad-enable bit, clock) before\n"
    "                    anything is erased, instead of warning\n"
    "  --emulate[=OPTS]  use an emulated board instead of USB, e.g.\n"
    "                    --emulate=boards=2,image=/tmp/flash.bin (see man quorbel-flash)\n"
    "  --json            scan, id: print one JSON document for scripts, the log on\n"
    "                    standard error\n"
    "  -v, -vv           trace what goes to the board: each flash command and what\n"
    "                    came back (-v), and every USB call with every byte each\n"
    "                    way (-vv), on standard error\n"
    "  --log FILE        write the trace into FILE instead (-v's unless -vv is given)\n"
    "  --record FILE     program, verify, erase: append one JSON line per board to\n"
    "                    FILE: the board, its flash, the image and its SHA-256, the\n"
    "                    outcome\n"
    "  -q, --quiet       print nothing unless something fails\n"
    "  -h, --help        show this help\n"
    "  --version         show the version\n"
    "\n"
    "An option that takes a value may be given once.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

struct CommandName {
    std::string_view name;
    Command command;
    bool takesFile;
};

constexpr std::array kCommands{
    CommandName{"scan", Command::Scan, false},    CommandName{"program", Command::Program, true},
    CommandName{"verify", Command::Verify, true}, CommandName{"read", Command::Read, true},
    CommandName{"erase", Command::Erase, false},  CommandName{"id", Command::Id, false},
    CommandName{"info", Command::Info, true},
};

// Intel HEX when the output's name ends in .mcs or .hex, raw otherwise: the
// name that makes an image file Intel HEX when it is read.
FileFormat formatByName(const wxString& file) {
    return image::namedIntelHex(file.utf8_string()) ? FileFormat::IntelHex : FileFormat::Raw;
}

// Collects what the parser would print, so that an error becomes our one line.
class CapturedMessages final : public wxMessageOutput {
public:
    void Output(const wxString& text) override { m_text += text; }
    [[nodiscard]] const wxString& text() const { return m_text; }

private:
    wxString m_text;
};

class ScopedMessageOutput {
public:
    explicit ScopedMessageOutput(wxMessageOutput* output) : m_previous(wxMessageOutput::Set(output)) {}
    ~ScopedMessageOutput() { wxMessageOutput::Set(m_previous); }
    ScopedMessageOutput(const ScopedMessageOutput&) = delete;
    ScopedMessageOutput& operator=(const ScopedMessageOutput&) = delete;

private:
    wxMessageOutput* m_previous;  // owned by wxWidgets, handed back untouched
};

ParsedArguments usageError(std::string text) {
    ParsedArguments parsed;
    parsed.outcome = ParsedArguments::Outcome::UsageError;
    parsed.text = std::move(text);
    return parsed;
}

std::string firstLine(const wxString& text) {
    wxString rest = text;
    rest.Trim(false);
    wxString line = rest.BeforeFirst('\n');
    line.Trim();
    return bytesOf(line);
}

}  // namespace

std::optional<std::uint32_t> parseByteCount(std::string_view text) {
    std::uint64_t multiplier = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        multiplier = 1024;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        multiplier = std::uint64_t{1024} * 1024;
        text.remove_suffix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, base);
    if (text.empty() || result.ec != std::errc{} || result.ptr != end) return std::nullopt;
    if (value > std::numeric_limits<std::uint32_t>::max() / multiplier) return std::nullopt;
    return static_cast<std::uint32_t>(value * multiplier);
}

ParsedArguments parseArguments(int argc, char** argv) {
    // wxCmdLineParser has no option with an optional value: a bare --emulate
    // would swallow the command after it, so it becomes an empty value.
    // Arguments are decoded as file names, which maps any byte losslessly:
    // a FILE goes back to the file system exactly as given.
    std::vector<wxString> arguments{"quorbel-flash"};
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        wxString argument(argv[i], byteText());
        if (argument == "--") optionsEnded = true;
        if (!optionsEnded && argument == "--emulate") argument = "--emulate=";
        arguments.push_back(std::move(argument));
    }
    std::vector<wxChar*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (auto& argument : arguments) pointers.push_back(const_cast<wxChar*>(argument.wc_str()));
    pointers.push_back(nullptr);

    static const wxCmdLineEntryDesc kEntries[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_SWITCH, nullptr, "version", "show the version", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "q", "quiet", "print nothing unless something fails", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "v", nullptr, "trace the flash commands", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "vv", nullptr, "trace every USB call and byte", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, nullptr, "log", "trace file", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, nullptr, "record", "record file", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, nullptr, "board", "board slot", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, nullptr, "length", "byte count", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, nullptr, "offset", "flash address", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, nullptr, "all", "erase the whole flash", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, nullptr, "format", "read's output format", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, nullptr, "json", "JSON output", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, nullptr, "no-skip", "program every sector", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, nullptr, "unprotect", "clear block protection", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, nullptr, "strict", "refuse a flash the design cannot boot from", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, nullptr, "emulate", "emulated board options", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_PARAM, nullptr, nullptr, "command and file", wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE},
        wxCMD_LINE_DESC_END,
    };

    wxCmdLineParser parser(kEntries, static_cast<int>(arguments.size()), pointers.data());
    CapturedMessages messages;
    int parseResult = 0;
    {
        ScopedMessageOutput capture(&messages);
        parseResult = parser.Parse(false);
    }
    if (parseResult == -1) {
        ParsedArguments parsed;
        parsed.outcome = ParsedArguments::Outcome::Help;
        parsed.text = kHelp;
        return parsed;
    }
    if (parseResult != 0) {
        std::string line = firstLine(messages.text());
        if (line.empty()) line = "invalid command line";
        return usageError(line + " (see --help)");
    }
    // The parser keeps the last of a repeated option, which would quietly
    // drop what the user gave first: the two may well be meant differently.
    std::set<wxString> given;
    for (const wxCmdLineArg& argument : parser.GetArguments()) {
        if (argument.GetKind() != wxCMD_LINE_OPTION) continue;
        if (!given.insert(argument.GetLongName()).second)
            return usageError("--" + bytesOf(argument.GetLongName()) + " given more than once");
    }
    if (parser.Found("version")) {
        ParsedArguments parsed;
        parsed.outcome = ParsedArguments::Outcome::Version;
        return parsed;
    }

    Request request;
    request.quiet = parser.Found("quiet");

    if (parser.GetParamCount() == 0) return usageError("no command given (see --help)");
    const std::string commandName = parser.GetParam(0).utf8_string();
    const CommandName* command = nullptr;
    for (const auto& candidate : kCommands) {
        if (candidate.name == commandName) command = &candidate;
    }
    if (command == nullptr) return usageError("unknown command '" + commandName + "' (see --help)");
    request.command = command->command;
    const std::size_t expectedParams = command->takesFile ? 2 : 1;
    if (parser.GetParamCount() < expectedParams) return usageError(commandName + " needs a FILE (see --help)");
    if (parser.GetParamCount() > expectedParams)
        return usageError("unexpected argument '" + bytesOf(parser.GetParam(expectedParams)) + "'");
    if (command->takesFile) {
        request.file = parser.GetParam(1);
        if (request.file.empty()) return usageError(commandName + " needs a FILE, not an empty name");
    }

    wxString text;
    if (parser.Found("board", &text)) {
        auto board = parseBoardSelector(bytesOf(text));
        if (!board)
            return usageError("--board needs the number a listed board ends in, serial:TEXT or usb:PATH, not '" +
                              bytesOf(text) + "'");
        request.board = std::move(board);
    }
    if (parser.Found("length", &text)) {
        if (request.command != Command::Read && request.command != Command::Erase)
            return usageError("--length applies to read and erase only");
        const auto length = parseByteCount(text.utf8_string());
        if (!length || *length == 0)
            return usageError("--length needs a byte count above 0, not '" + bytesOf(text) + "'");
        // The engine's own image limit; no serial flash we address is larger.
        if (*length > quorbelConfig::kFileBufferSize) return usageError("--length is at most 128M");
        request.length = length;
    }
    if (request.command == Command::Read) request.format = formatByName(request.file);
    if (parser.Found("format", &text)) {
        if (!command->takesFile) return usageError("--format applies to program, verify, read and info only");
        if (text == "bin") {
            request.format = FileFormat::Raw;
        } else if (text == "mcs") {
            request.format = FileFormat::IntelHex;
        } else {
            return usageError("--format needs bin or mcs, not '" + bytesOf(text) + "'");
        }
    }
    request.eraseAll = parser.Found("all");
    if (request.eraseAll && request.command != Command::Erase) return usageError("--all applies to erase only");
    if (request.command == Command::Erase && request.eraseAll == request.length.has_value())
        return usageError("erase needs either --length N or --all");
    if (parser.Found("offset", &text)) {
        if (request.command != Command::Program && request.command != Command::Verify &&
            request.command != Command::Read && request.command != Command::Erase)
            return usageError("--offset applies to program, verify, read and erase only");
        const auto offset = parseByteCount(text.utf8_string());
        if (!offset) return usageError("--offset needs a flash address, not '" + bytesOf(text) + "'");
        if (*offset >= quorbelConfig::kAddressSpace)
            return usageError("--offset is below 16M: three address bytes reach no further");
        constexpr std::uint32_t kSector = quorbelConfig::kSectorLength;
        if ((request.command == Command::Program || request.command == Command::Erase) && *offset % kSector != 0) {
            // Erases clear whole sectors: anything else would take bytes
            // before the offset with them.
            const std::uint32_t below = *offset / kSector * kSector;
            return usageError(wxString::Format("--offset 0x%X is not on a 64 KiB sector boundary; the nearest are "
                                               "0x%06X and 0x%06X",
                                               *offset, below, below + kSector)
                                  .utf8_string());
        }
        if (request.eraseAll) return usageError("--offset needs --length with erase: --all is the whole flash");
        request.offset = offset;
    }
    request.json = parser.Found("json");
    if (request.json && request.command != Command::Scan && request.command != Command::Id)
        return usageError("--json applies to scan and id only");
    request.noSkip = parser.Found("no-skip");
    if (request.noSkip && request.command != Command::Program) return usageError("--no-skip applies to program only");
    request.unprotect = parser.Found("unprotect");
    if (request.unprotect && request.command != Command::Program && request.command != Command::Erase)
        return usageError("--unprotect applies to erase and program only");

    request.strict = parser.Found("strict");
    if (request.strict && request.command != Command::Program) return usageError("--strict applies to program only");

    request.verbosity = parser.Found("vv") ? 2 : parser.Found("v") ? 1 : 0;
    if (parser.Found("log", &text)) {
        if (text.empty()) return usageError("--log needs a FILE, not an empty name");
        request.logFile = bytesOf(text);
    }

    if (parser.Found("record", &text)) {
        if (request.command != Command::Program && request.command != Command::Verify &&
            request.command != Command::Erase)
            return usageError("--record applies to program, verify and erase only");
        if (text.empty()) return usageError("--record needs a FILE, not an empty name");
        request.recordFile = bytesOf(text);
    }

    if (parser.Found("emulate", &text)) {
        // The option text holds a file name (image=, trace=): its bytes.
        auto options = emu::parseBoardOptions(bytesOf(text));
        if (!options.options) return usageError("--emulate: " + options.error);
        request.emulate = std::move(options.options);
    }

    ParsedArguments parsed;
    parsed.outcome = ParsedArguments::Outcome::Run;
    parsed.request = std::move(request);
    return parsed;
}

}  // namespace quorbel::cli
