// The command line of quorbel-flash: commands, options and their checks.
#pragma once

#include "boardnames.h"
#include "boardoptions.h"

#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::cli {

enum class Command { Scan, Program, Verify, Read, Erase, Id, Info };

// --format: raw bytes or Intel HEX text.
enum class FileFormat { Raw, IntelHex };

struct Request {
    Command command = Command::Scan;
    wxString file;  // program, verify, read, info
    // How read writes FILE (always set: by FILE's name unless given), or how
    // program, verify and info read it (unset: by name and content).
    std::optional<FileFormat> format;
    std::optional<std::uint32_t> length;  // read, erase
    // --offset: the flash address program, verify, read and erase start at
    // (for program and erase the first of a 64 KiB sector).
    std::optional<std::uint32_t> offset;
    bool eraseAll = false;   // erase --all
    bool noSkip = false;     // program --no-skip: every sector, even unchanged ones
    bool unprotect = false;  // erase, program: clear block protection first
    // program: a flash that cannot serve the read a Spartan-6 design boots
    // with is refused before anything is erased, not only warned about
    bool strict = false;
    // --board: the number a listed board's name ends in (its channel index,
    // in hexadecimal as the list shows it), its serial or its USB port path;
    // unset: the first board listed.
    std::optional<BoardSelector> board;
    std::optional<emu::BoardOptions> emulate;  // set: attach the emulated board
    bool quiet = false;
    bool json = false;  // scan, id: one JSON document on standard output
    // -v (1) and -vv (2): a trace of what went to the board; --log: the file
    // it goes into instead of standard error (as bytes, a file name).
    unsigned verbosity = 0;
    std::string logFile;
    // --record: the file that gets one JSON line per board and run (as
    // bytes, a file name); empty: none.
    std::string recordFile;
};

struct ParsedArguments {
    enum class Outcome { Run, Help, Version, UsageError };
    Outcome outcome = Outcome::UsageError;
    Request request;
    std::string text;  // help text, or the one line saying what was wrong
};

[[nodiscard]] ParsedArguments parseArguments(int argc, char** argv);

// A byte count as users write it: decimal, 0x hexadecimal, or with a K or M
// (binary) suffix in either case. Empty when malformed or above 4 GiB - 1.
[[nodiscard]] std::optional<std::uint32_t> parseByteCount(std::string_view text);

}  // namespace quorbel::cli
