// What the package documents: manual pages that cover what each program's
// --help shows, the bash completion, the changelog and the copyright file.
// The help texts are the reference, so that an option added to a program
// fails here until its manual page and completion know it.
#include "clitestsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The commands and options a help text shows: option names wherever they
// appear, commands as the first word of each line under "Commands:".
struct HelpText {
    std::set<std::string> commands;
    std::set<std::string> options;  // "--name" and "-x"
};

HelpText parseHelp(const std::string& text) {
    HelpText help;
    const std::regex option(R"((^|[\s,\[])(--?[A-Za-z][A-Za-z0-9-]*))");
    bool inCommands = false;
    for (const auto& line : splitLines(text)) {
        for (auto it = std::sregex_iterator(line.begin(), line.end(), option); it != std::sregex_iterator(); ++it)
            help.options.insert((*it)[2]);
        if (line.empty()) inCommands = false;
        std::smatch command;
        static const std::regex commandLine(R"(^\s+([a-z][a-z-]*)\b.*)");
        if (inCommands && std::regex_match(line, command, commandLine)) help.commands.insert(command[1]);
        if (line == "Commands:") inCommands = true;
    }
    return help;
}

std::set<std::string> longOptions(const HelpText& help) {
    std::set<std::string> names;
    std::copy_if(help.options.begin(), help.options.end(), std::inserter(names, names.end()),
                 [](const std::string& name) { return name.starts_with("--"); });
    return names;
}

ProgramResult runHelp(const std::vector<std::string>& argv) {
    const TempDir dir;
    return runProgram(argv, dir.path());
}

HelpText commandLineHelp() {
    const auto result = runHelp({installedTool().string(), "--help"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return parseHelp(result.out);
}

// The window prints its help without a display.
HelpText windowHelp() {
    const std::string window = (stageRoot() / "usr/bin/quorbel-flash-config").string();
    const auto result = runHelp({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", window, "--help"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return parseHelp(result.out);
}

// The option names the emulated board knows, as the tool lists them when
// given one it does not know.
std::set<std::string> emulatedBoardOptions() {
    const auto result = runHelp({installedTool().string(), "--emulate=no-such-option=1", "scan"});
    std::smatch known;
    static const std::regex list(R"(\(known: ([^)]*)\))");
    if (!std::regex_search(result.err, known, list)) {
        ADD_FAILURE() << "no list of known options in: " << result.err;
        return {};
    }
    std::set<std::string> names;
    static const std::regex name(R"([a-z][a-z-]*)");
    const std::string text = known[1];
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

// ---- manual pages ----------------------------------------------------------

// The names that the items of a rendered page's lists (roff's .TP) stand
// for. An item's term starts at the first indentation, its text at the
// second (14 columns): on the next line, or on the same one when the term is
// short. A term may list several spellings ("-q, --quiet") and carry an
// argument ("--board N", "--emulate[=OPTIONS]", "image=PATH").
std::set<std::string> termNames(const std::vector<std::string>& lines) {
    constexpr std::size_t kTermColumn = 7;
    constexpr std::size_t kTextColumn = 14;
    const auto startsAt = [](const std::string& line, std::size_t column) {
        return line.size() > column && line.find_first_not_of(' ') == column;
    };
    std::set<std::string> names;
    static const std::regex spelling(R"(^(-{0,2}[A-Za-z0-9][A-Za-z0-9-]*)[^ ,]*(, )?)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!startsAt(line, kTermColumn)) continue;
        const bool textBelow = i + 1 < lines.size() && startsAt(lines[i + 1], kTextColumn);
        const auto termEnd = line.find(' ', kTermColumn);
        const bool textBeside = termEnd != std::string::npos && termEnd < kTextColumn &&
                                line.find_first_not_of(' ', termEnd) == kTextColumn;
        if (!textBelow && !textBeside) continue;
        std::string rest = line.substr(kTermColumn);
        for (std::smatch match; std::regex_search(rest, match, spelling);) {
            names.insert(match[1]);
            rest = match.suffix();
            if (!match[2].matched || !rest.starts_with("-")) break;
        }
    }
    return names;
}

ProgramResult renderPage(const std::string& program) {
    const TempDir dir;
    return runProgram({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "/usr/bin/man", "--warnings", "-l",
                       (stageRoot() / "usr/share/man/man1" / (program + ".1.gz")).string()},
                      dir.path());
}

struct PageCase {
    const char* program;
    bool window;
};

void PrintTo(const PageCase& param, std::ostream* os) { *os << param.program; }

class ManualPage : public ::testing::TestWithParam<PageCase> {
protected:
    void SetUp() override {
        if (GetParam().window && !QUORBEL_HAS_WINDOW) GTEST_SKIP() << "built without the window";
        if (!haveTool("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
    }

    // The page as man shows it, 80 columns wide, with groff's warnings.
    [[nodiscard]] ProgramResult render() const { return renderPage(GetParam().program); }
    [[nodiscard]] std::set<std::string> documented() const { return termNames(render().outLines()); }
};

TEST_P(ManualPage, RendersWithoutWarnings) {
    const auto result = render();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    const auto lines = result.outLines();
    ASSERT_FALSE(lines.empty());
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), section), lines.end()) << section;
    EXPECT_THAT(result.out, HasSubstr("70-quorbel-flash.rules")) << "the udev rule";
    EXPECT_THAT(result.out, HasSubstr(QUORBEL_VERSION));
}

TEST_P(ManualPage, DocumentsEveryCommandAndOptionTheHelpShows) {
    const HelpText help = GetParam().window ? windowHelp() : commandLineHelp();
    ASSERT_FALSE(help.options.empty());
    const auto names = documented();
    for (const auto& command : help.commands) EXPECT_TRUE(names.contains(command)) << command;
    for (const auto& option : help.options) EXPECT_TRUE(names.contains(option)) << option;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManualPage,
                         ::testing::Values(PageCase{"quorbel-flash", false}, PageCase{"quorbel-flash-config", true}),
                         [](const auto& test) { return std::string(test.param.window ? "Window" : "CommandLine"); });

TEST(ManualPageOfTheCommandLine, DocumentsEveryEmulatedBoardOption) {
    if (!haveTool("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
    const auto documented = termNames(renderPage("quorbel-flash").outLines());
    const auto names = emulatedBoardOptions();
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) EXPECT_TRUE(documented.contains(name)) << name;
}

// ---- bash completion -------------------------------------------------------

// Runs the installed completion as bash-completion would, for the words of
// a command line whose last word is being typed; returns what it offers.
std::vector<std::string> complete(const std::vector<std::string>& words, const std::filesystem::path& workdir) {
    std::string script =
        "source \"$0\" || exit 1\n"
        "function=$(complete -p quorbel-flash | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n"
        "[ -n \"$function\" ] || exit 1\n"
        "COMP_WORDS=(\"${@:1}\"); COMP_CWORD=$(($# - 1))\n"
        "\"$function\" quorbel-flash \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::vector<std::string> argv{
        "/bin/bash", "--norc", "--noprofile",
        "-c",        script,   (stageRoot() / "usr/share/bash-completion/completions/quorbel-flash").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto result = runProgram(argv, workdir);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> offered;
    for (const auto& line : result.outLines()) {
        if (!line.empty()) offered.push_back(line);
    }
    return offered;
}

TEST(BashCompletion, OffersTheCommandsAndTheOptionsOfTheHelp) {
    const TempDir dir;
    const HelpText help = commandLineHelp();
    ASSERT_FALSE(help.commands.empty());
    EXPECT_THAT(complete({"quorbel-flash", ""}, dir.path()), UnorderedElementsAreArray(help.commands));
    EXPECT_THAT(complete({"quorbel-flash", "--"}, dir.path()), UnorderedElementsAreArray(longOptions(help)));
    // options before the command leave it to be completed
    EXPECT_THAT(complete({"quorbel-flash", "--board", "1", "--emulate", "pro"}, dir.path()),
                UnorderedElementsAreArray({"program"}));
    // a number is not guessed
    EXPECT_THAT(complete({"quorbel-flash", "--length", ""}, dir.path()), IsEmpty());
    // a board by number is not guessed either; by serial or port, the prefix is offered
    EXPECT_THAT(complete({"quorbel-flash", "--board", ""}, dir.path()), UnorderedElementsAreArray({"serial:", "usb:"}));
    EXPECT_THAT(complete({"quorbel-flash", "--board", "u"}, dir.path()), UnorderedElementsAreArray({"usb:"}));
}

TEST(BashCompletion, OffersTheEmulatedBoardsOptionNamesAfterEmulate) {
    const TempDir dir;
    const auto names = emulatedBoardOptions();
    ASSERT_FALSE(names.empty());
    // bash splits "--emulate=" at the equals sign
    for (const auto& words : std::vector<std::vector<std::string>>{{"quorbel-flash", "--emulate", "="},
                                                                   {"quorbel-flash", "--emulate", "=", ""}}) {
        std::set<std::string> offered;
        for (auto name : complete(words, dir.path())) {
            if (name.ends_with("=")) name.pop_back();
            offered.insert(name);
        }
        EXPECT_EQ(offered, names);
    }
}

struct FileCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> offered;
};

void PrintTo(const FileCase& param, std::ostream* os) { *os << param.name; }

class BashCompletionFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(BashCompletionFiles, CompletesTheFileOfTheCommandsThatTakeOne) {
    const TempDir dir;
    writeBytes(dir / "design.bin", Bytes(16, 0x00));
    writeBytes(dir / "notes.txt", Bytes(16, 0x00));
    EXPECT_THAT(complete(GetParam().words, dir.path()), UnorderedElementsAreArray(GetParam().offered));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BashCompletionFiles,
    ::testing::Values(
        FileCase{"Program", {"quorbel-flash", "program", "de"}, {"design.bin"}},
        FileCase{"VerifyAfterOptions", {"quorbel-flash", "--board", "0", "verify", ""}, {"design.bin", "notes.txt"}},
        FileCase{"Read", {"quorbel-flash", "read", "n"}, {"notes.txt"}},
        FileCase{"NoSecondFile", {"quorbel-flash", "program", "design.bin", ""}, {}},
        FileCase{"NoFileForErase", {"quorbel-flash", "erase", ""}, {}},
        FileCase{"LogFile", {"quorbel-flash", "--log", "no"}, {"notes.txt"}},
        FileCase{"CommandAfterLog", {"quorbel-flash", "--log", "run.log", "pro"}, {"program"}}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- changelog and copyright ----------------------------------------------

std::string gunzip(const std::filesystem::path& path) {
    const TempDir dir;
    const auto result = runProgram({"/bin/gzip", "-dc", path.string()}, dir.path());
    EXPECT_EQ(result.exitStatus, 0) << path << ": " << result.err;
    return result.out;
}

TEST(Documentation, ChangelogIsTheProjectsOwn) {
    EXPECT_EQ(gunzip(stageRoot() / (kDocDir + "changelog.gz")), readText(QUORBEL_SOURCE_DIR "/CHANGELOG.md"));
    // The Debian changelog's one entry is this release.
    const std::string debian = gunzip(stageRoot() / (kDocDir + "changelog.Debian.gz"));
    EXPECT_THAT(debian, ::testing::StartsWith("quorbel-flash (" QUORBEL_VERSION "-"));
}

// Debian wants every compressed document reproducible: no name and no time
// stamp in the gzip header (RFC 1952, section 2.3).
TEST(Documentation, CompressedFilesCarryNoNameOrTimeStamp) {
    std::size_t checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stageRoot())) {
        if (entry.path().extension() != ".gz") continue;
        ++checked;
        const Bytes bytes = readBytes(entry.path());
        ASSERT_GE(bytes.size(), 10u) << entry.path();
        EXPECT_EQ(bytes[3] & 0x08, 0) << entry.path() << ": original name stored";
        EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.begin() + 8, [](std::uint8_t b) { return b == 0; }))
            << entry.path() << ": time stamp stored";
    }
    EXPECT_EQ(checked, QUORBEL_HAS_WINDOW ? 4u : 3u);
}

// The machine-readable copyright file (copyright-format 1.0) carries the
// licence of LICENSE word for word.
TEST(Documentation, CopyrightIsMachineReadableWithTheLicenceText) {
    const auto lines = splitLines(readText(stageRoot() / (kDocDir + "copyright")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    const auto licence = std::find(lines.begin(), lines.end(), "License: Expat");
    ASSERT_NE(licence, lines.end());

    // The licence text proper: LICENSE from its permission notice on, and
    // the copyright file's continuation lines with " ." for empty ones.
    std::string expected;
    bool started = false;
    for (const auto& line : splitLines(readText(QUORBEL_SOURCE_DIR "/LICENSE"))) {
        started = started || line.starts_with("Permission is hereby granted");
        if (started) expected += line + "\n";
    }
    std::string actual;
    for (auto line = licence + 1; line != lines.end() && line->starts_with(" "); ++line)
        actual += (*line == " ." ? std::string() : line->substr(1)) + "\n";
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace quorbel::clitest
