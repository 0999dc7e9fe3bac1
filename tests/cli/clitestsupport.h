// Runs installed programs as a user would and inspects the files they leave.
#pragma once

#include "testfiles.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorbel::clitest {

struct ProgramResult {
    int exitStatus = -1;  // -1: killed by a signal (a crash)
    int signal = 0;
    std::string out;
    std::string err;

    [[nodiscard]] std::vector<std::string> outLines() const;
    [[nodiscard]] std::vector<std::string> errLines() const;
};

enum class ErrorStream { File, Terminal };

struct RunOptions {
    ErrorStream errorStream = ErrorStream::File;
    // "NAME=value" entries set on top of this process's environment.
    std::vector<std::string> environment;
    // Where standard output goes instead of being captured (e.g. /dev/full).
    std::filesystem::path standardOutput;
};

// Runs argv[0] (a path) with standard input from /dev/null and both output
// streams captured; the working directory is `workdir`. With
// ErrorStream::Terminal, standard error is a pseudo-terminal, as in an
// interactive shell, and `err` holds what it received.
[[nodiscard]] ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                                       const RunOptions& options);
[[nodiscard]] ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                                       ErrorStream errorStream = ErrorStream::File);

// Whether an executable is there (tests of optional tools skip without it).
[[nodiscard]] bool haveTool(const std::string& path);

// The installed command-line tool, from the staging tree of the install step.
[[nodiscard]] std::filesystem::path installedTool();
[[nodiscard]] std::filesystem::path stageRoot();
// The package's documentation folder, relative to the staging tree.
inline const std::string kDocDir = "usr/share/doc/quorbel-flash/";

using testsupport::Bytes;
using testsupport::pattern;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::writeBytes;

[[nodiscard]] std::vector<std::string> splitLines(const std::string& text);
[[nodiscard]] std::string readText(const std::filesystem::path& path);

}  // namespace quorbel::clitest
