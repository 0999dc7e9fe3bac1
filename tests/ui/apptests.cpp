// The application object: the command line, the window it opens, and the
// executable's exit statuses.
#include "uitestsupport.h"

#include "quorbelflashconfigApp.h"

#include "tracelines.h"
#include "tracelog.h"

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>

namespace quorbel::uitest {
namespace {

quorbelflashconfigDlgApp& app() { return static_cast<quorbelflashconfigDlgApp&>(*wxTheApp); }

using ui::StartRequest;

StartRequest read(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "quorbel-flash-config");
    return ui::readCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

struct StartCase {
    const char* name;
    std::vector<const char*> arguments;
    std::vector<wxString> entries;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AppStart : public ::testing::TestWithParam<StartCase> {
protected:
    void TearDown() override {
        if (wxWindow* top = app().GetTopWindow()) top->Destroy();
        processIdle();
        app().SetTopWindow(nullptr);
    }
};

// As main() starts the program once the command line is read.
TEST_P(AppStart, OpensTheDialogOnTheEmulatedBoard) {
    const StartCase& c = GetParam();
    const StartRequest request = read(c.arguments);
    ASSERT_EQ(request.outcome, StartRequest::Outcome::Run) << request.text;
    std::string error;
    std::shared_ptr<spi::TraceLog> trace;
    ASSERT_EQ(ui::useRequestedBoard(request, nullptr, trace, error), 0) << error;
    ASSERT_TRUE(app().OnInit());
    auto* dialog = dynamic_cast<quorbelflashconfigDlg*>(app().GetTopWindow());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->GetId(), 1);
    EXPECT_EQ(dialog->GetTitle(), "Quorbel Flash Config Tool");
    EXPECT_EQ(dialog->GetWindowStyleFlag() & kQuorbelDialogStyle, kQuorbelDialogStyle);
    // The board list proves the emulated board was in place before the engine.
    EXPECT_EQ(listEntries(*dialog), c.entries);
    EXPECT_EQ(logLines(*dialog).front(), "QUORBEL FPGA CONFIGURATION TOOL");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, AppStart,
                         ::testing::Values(StartCase{"BareEmulate", {"--emulate"}, {"Quorbel Spartan 6 FPGA Board  0"}},
                                           StartCase{
                                               "EmulateWithOptions",
                                               {"--emulate=boards=2,chip=ft2232d"},
                                               {"Quorbel Spartan 6 FPGA Board  0", "Quorbel Spartan 6 FPGA Board  1"}},
                                           StartCase{"EmulateNoBoard", {"--emulate=boards=0"}, {}}),
                         [](const auto& test) { return std::string(test.param.name); });

struct ReadCase {
    const char* name;
    std::vector<const char*> arguments;
    StartRequest::Outcome outcome;
    const char* text;  // part of the help or the error
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CommandLine, IsReadBeforeTheToolkitStarts) {
    const ReadCase& c = GetParam();
    const StartRequest request = read(c.arguments);
    EXPECT_EQ(request.outcome, c.outcome);
    EXPECT_NE(request.text.find(c.text), std::string::npos) << request.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        ReadCase{"Nothing", {}, StartRequest::Outcome::Run, ""},
        ReadCase{"ArgumentAfterTheOptions", {"--", "--emulate"}, StartRequest::Outcome::UsageError,
                 "unexpected argument '--emulate'"},
        ReadCase{"Help", {"--emulate", "-h"}, StartRequest::Outcome::Help, "--emulate[=OPTIONS]"},
        ReadCase{"HelpOverVersion", {"--version", "--help"}, StartRequest::Outcome::Help, "--version"},
        ReadCase{"Version", {"--version"}, StartRequest::Outcome::Version, ""},
        ReadCase{"UnknownOption", {"--frobnicate"}, StartRequest::Outcome::UsageError, "unknown option '--frobnicate'"},
        // a bare --emulate never takes the next argument as its options
        ReadCase{"SeparatedValue", {"--emulate", "boards=2"}, StartRequest::Outcome::UsageError,
                 "unexpected argument 'boards=2'"},
        ReadCase{"EmulateTwice", {"--emulate=boards=2", "--emulate"}, StartRequest::Outcome::UsageError,
                 "--emulate given more than once"},
        ReadCase{"UnknownKey", {"--emulate=bogus=1"}, StartRequest::Outcome::UsageError, "--emulate: "},
        // options are bytes: a file name need not be UTF-8
        ReadCase{"ImageNameNotUtf8", {"--emulate=image=/tmp/caf\xE9.bin"}, StartRequest::Outcome::Run, ""}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

TEST(CommandLineEmulate, TakesTheOptionsAsBytes) {
    const StartRequest request = read({"--emulate=boards=3,image=/tmp/caf\xE9.bin"});
    ASSERT_TRUE(request.emulate);
    EXPECT_EQ(request.emulate->boards, 3u);
    EXPECT_EQ(request.emulate->image, "/tmp/caf\xE9.bin");
    EXPECT_FALSE(read({}).emulate);
}

// QUORBEL_FLASH_LOG: the window's engine works through a traced transport
// from its first scan on, and the file says what that scan found.
class AppTrace : public ::testing::Test {
protected:
    void TearDown() override {
        if (wxWindow* top = app().GetTopWindow()) top->Destroy();
        processIdle();
        app().SetTopWindow(nullptr);
    }
    testsupport::TempDir m_dir;
};

TEST_F(AppTrace, LogVariableTracesTheWindowsBoards) {
    const StartRequest request = read({"--emulate=boards=2"});
    std::shared_ptr<spi::TraceLog> trace;
    std::string error;
    ASSERT_EQ(ui::useRequestedBoard(request, (m_dir / "run.log").c_str(), trace, error), 0) << error;
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(app().OnInit());
    ASSERT_NE(app().GetTopWindow(), nullptr);
    const testsupport::Bytes bytes = testsupport::readBytes(m_dir / "run.log");
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(text.starts_with("# quorbel-flash-config ")) << text;
    EXPECT_NE(text.find(" trace at -vv: "), std::string::npos) << text;
    std::vector<std::string> listed;
    for (const testsupport::TraceLine& line : testsupport::readTrace(m_dir / "run.log"))
        if (line.kind == "listed") listed.push_back(line.text("board"));
    EXPECT_EQ(listed, (std::vector<std::string>{"QB000001A", "QB000001B", "QB000002A", "QB000002B"}));
}

// ---- the executable ----------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string output;
};

// Without a display: each case ends before the toolkit would need one.
// `environment`: NAME=value items the program starts with.
Outcome runTool(const std::string& arguments, const std::string& environment) {
    Outcome outcome;
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + environment + " '" +
                                std::string(QUORBEL_FLASH_CONFIG_EXE) + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, got);
    const int raw = pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

struct ExitCase {
    const char* name;
    const char* arguments;
    int status;
    const char* mustSay;
    const char* environment = "";
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ToolExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ToolExit, EndsBeforeAnyWindowWithStatusAndMessage) {
    const ExitCase& c = GetParam();
    const Outcome outcome = runTool(c.arguments, c.environment);
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    EXPECT_NE(outcome.output.find(c.mustSay), std::string::npos) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToolExit,
    ::testing::Values(ExitCase{"Help", "--help", 0, "--emulate"},
                      ExitCase{"Version", "--version", 0, "quorbel-flash-config " QUORBEL_VERSION "\n"},
                      ExitCase{"UnknownKey", "--emulate=bogus=1", 2, "quorbel-flash-config: --emulate: "},
                      ExitCase{"BadValue", "--emulate=boards=x", 2, "boards=x"},
                      ExitCase{"ImageOfWrongSize", "--emulate=image=/etc/hostname", 2,
                               "quorbel-flash-config: --emulate: "},
                      ExitCase{"UnknownOption", "--frobnicate", 2, "--help"},
                      ExitCase{"SeparatedValue", "--emulate boards=2", 2, "--help"},
                      ExitCase{"UnwritableTraceFile", "--emulate", 1,
                               "quorbel-flash-config: QUORBEL_FLASH_LOG=/nonexistent/run.log: "
                               "No such file or directory",
                               "QUORBEL_FLASH_LOG=/nonexistent/run.log"},
                      // the toolkit is reached, and says it has no display
                      ExitCase{"NoDisplay", "--emulate", 255, "DISPLAY"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::uitest
