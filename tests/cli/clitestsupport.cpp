#include "clitestsupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace quorbel::clitest {

namespace {

// posix_spawn file actions, released however the spawn ends.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
};

// The controlling side of a pseudo-terminal, closed on every way out.
class PseudoTerminal {
public:
    PseudoTerminal() : m_master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            throw std::system_error(errno, std::generic_category(), "pseudo-terminal");
        m_slavePath = ptsname(m_master);
    }
    ~PseudoTerminal() {
        if (m_master >= 0) ::close(m_master);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    [[nodiscard]] const std::string& slavePath() const { return m_slavePath; }
    // Everything received; the terminal reports EIO once the child's side
    // is closed and the buffer is empty.
    [[nodiscard]] std::string drain() const {
        std::string text;
        char buffer[4096];
        while (true) {
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        return text;
    }

private:
    int m_master;
    std::string m_slavePath;
};

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ProgramResult::outLines() const { return splitLines(out); }
std::vector<std::string> ProgramResult::errLines() const { return splitLines(err); }

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                         ErrorStream errorStream) {
    RunOptions options;
    options.errorStream = errorStream;
    return runProgram(argv, workdir, options);
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                         const RunOptions& options) {
    // Output goes to files rather than pipes: no deadlock on large output.
    // (A terminal's buffer holds the few redraws of a short run.)
    const TempDir capture;
    const auto outPath = capture / "stdout";
    const auto errPath = capture / "stderr";
    std::optional<PseudoTerminal> terminal;
    if (options.errorStream == ErrorStream::Terminal) terminal.emplace();

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    const auto& out = options.standardOutput.empty() ? outPath : options.standardOutput;
    posix_spawn_file_actions_addopen(actions.get(), 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (terminal) {
        posix_spawn_file_actions_addopen(actions.get(), 2, terminal->slavePath().c_str(), O_RDWR | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addchdir_np(actions.get(), workdir.c_str());

    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    // This process's environment with the overrides: a later entry of the
    // same name wins in getenv, but not every reader looks past the first.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool overridden = std::any_of(options.environment.begin(), options.environment.end(),
                                            [&](const std::string& e) { return e.starts_with(name); });
        if (!overridden) environment.push_back(text);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, pointers[0], actions.get(), nullptr, pointers.data(), environmentPointers.data());
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn " + argv[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }

    ProgramResult result;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    if (options.standardOutput.empty()) result.out = readText(outPath);
    result.err = terminal ? terminal->drain() : readText(errPath);
    return result;
}

bool haveTool(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::filesystem::path stageRoot() { return QUORBEL_STAGE_DIR; }

std::filesystem::path installedTool() { return stageRoot() / "usr/bin/quorbel-flash"; }

}  // namespace quorbel::clitest
