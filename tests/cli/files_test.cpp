// The files the command line reads and writes: names as the user gave them,
// whatever the locale.
#include "clifixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

// Every name in a folder, as bytes.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// ---- file names are bytes -----------------------------------------------------

struct NameCase {
    const char* name;
    const char* locale;
    std::string part;  // of every file name: the image, read's output, the emulated flash
};

void PrintTo(const NameCase& param, std::ostream* os) { *os << param.name; }

class CliFileNames : public Cli, public ::testing::WithParamInterface<NameCase> {
protected:
    ProgramResult runIn(const char* locale, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), installedTool().string());
        RunOptions options;
        options.environment = {std::string("LC_ALL=") + locale};
        return runProgram(arguments, m_dir.path(), options);
    }
};

TEST_P(CliFileNames, ReachTheFileSystemExactlyAsGiven) {
    const NameCase& param = GetParam();
    const std::string design = "design-" + param.part + ".bin";
    const std::string flashImage = "flash-" + param.part + ".bin";
    const std::string output = "out-" + param.part + ".bin";
    const Bytes image = pattern(5000, 3);
    writeBytes(m_dir / design, image);
    const std::string emulateOption = "--emulate=image=" + (m_dir / flashImage).string();

    const auto programmed = runIn(param.locale, {emulateOption, "program", design});
    EXPECT_EQ(programmed.exitStatus, 0) << programmed.err;
    // the names are used as given: nothing to warn about
    EXPECT_EQ(programmed.err, "");
    const auto read = runIn(param.locale, {emulateOption, "read", output, "--length", "5000"});
    EXPECT_EQ(read.exitStatus, 0) << read.err;

    EXPECT_EQ(namesIn(m_dir.path()), (std::set<std::string>{design, flashImage, output}));
    EXPECT_EQ(readBytes(m_dir / output), image);
    const Bytes flash = readBytes(m_dir / flashImage);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));

    // and a name in a message is the name as given
    const std::string missing = "missing-" + param.part + ".bin";
    const auto refused = runIn(param.locale, {emulateOption, "program", missing});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_THAT(refused.err, ::testing::HasSubstr(missing + ": No such file or directory"));
}

INSTANTIATE_TEST_SUITE_P(Locales, CliFileNames,
                         ::testing::Values(NameCase{"Utf8NameInTheCLocale", "C", "caf\xC3\xA9"},
                                           NameCase{"Utf8NameInAUtf8Locale", "C.UTF-8", "caf\xC3\xA9"},
                                           // Latin-1 bytes, as an older system may have written them
                                           NameCase{"NotUtf8InTheCLocale", "C", "caf\xE9"},
                                           NameCase{"NotUtf8InAUtf8Locale", "C.UTF-8", "\xFF\xFE-x"}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- read's output: only a regular file is replaced, and only whole ---------

// What stands at read's output name before the run.
enum class Target { None, File0640, LinkToFile0600, DanglingLink, Fifo, Socket, Device };

struct OutputCase {
    const char* name;
    Target target;
    std::string emulateExtra;            // a failure injected into the read
    std::vector<std::string> syncFault;  // environment for the preloaded fsync fault
    int exitStatus;
    const char* message;  // part of the failure line
    bool replaced;        // the file holds what was read; else it is as it was
};

void PrintTo(const OutputCase& param, std::ostream* os) { *os << param.name; }

constexpr std::uint32_t kReadLength = 0x40000;  // four read chunks

class CliReadOutput : public Cli, public ::testing::WithParamInterface<OutputCase> {
protected:
    // Prepares the target; false when this system cannot make it.
    bool prepare(Target target) const {
        const auto out = m_dir / "out.bin";
        switch (target) {
        case Target::None: return true;
        case Target::File0640:
            writeBytes(out, m_old);
            std::filesystem::permissions(out, std::filesystem::perms(0640));
            return true;
        case Target::LinkToFile0600:
            std::filesystem::create_directory(m_dir / "real");
            writeBytes(m_dir / "real" / "target.bin", m_old);
            std::filesystem::permissions(m_dir / "real" / "target.bin", std::filesystem::perms(0600));
            std::filesystem::create_symlink("real/target.bin", out);
            return true;
        case Target::DanglingLink: std::filesystem::create_symlink("made.bin", out); return true;
        case Target::Fifo: return ::mkfifo(out.c_str(), 0644) == 0;
        case Target::Socket: {
            m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            out.string().copy(address.sun_path, sizeof address.sun_path - 1);
            return ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        }
        // the node of /dev/null, as root may be asked to write it
        case Target::Device: return ::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        }
        return false;
    }
    ~CliReadOutput() override {
        if (m_socket >= 0) ::close(m_socket);
    }

    // The file the data lands in, and the names the folder holds afterward.
    static std::filesystem::path dataFile(Target target) {
        if (target == Target::LinkToFile0600) return "real/target.bin";
        if (target == Target::DanglingLink) return "made.bin";
        return "out.bin";
    }

    const Bytes m_old = pattern(1000, 9);
    mutable int m_socket = -1;
};

std::filesystem::file_type typeOf(const std::filesystem::path& path) {
    return std::filesystem::symlink_status(path).type();
}

std::filesystem::perms modeOf(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

// What this process's umask leaves of a new file's 0666.
std::filesystem::perms newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return std::filesystem::perms(0666 & ~mask);
}

TEST_P(CliReadOutput, ReplacesOnlyARegularFileAndOnlyWhole) {
    const auto& param = GetParam();
    const Bytes flashBytes = prefill();
    if (!prepare(param.target)) GTEST_SKIP() << "cannot make the target here: " << std::strerror(errno);
    const auto out = m_dir / "out.bin";
    const auto expectedType = param.target == Target::None ? std::filesystem::file_type::regular : typeOf(out);

    RunOptions options;
    if (!param.syncFault.empty()) {
        options.environment = param.syncFault;
        options.environment.push_back(std::string("LD_PRELOAD=") + QUORBEL_SYNC_FAULT_LIBRARY);
        // A sanitized tool wants its runtime first; the shim does not mind.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    }
    for (auto& entry : options.environment) {
        const auto at = entry.find("{dir}");
        if (at != std::string::npos) entry.replace(at, 5, m_dir.path().string());
    }
    const auto result = runProgram({installedTool().string(), emulate(param.emulateExtra), "read", "out.bin",
                                    "--length", std::to_string(kReadLength)},
                                   m_dir.path(), options);

    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitStatus, param.exitStatus) << result.err;
    if (param.exitStatus != 0) {
        EXPECT_THAT(result.err, ::testing::HasSubstr(param.message));
    }
    EXPECT_EQ(typeOf(out), expectedType) << "the name itself is never replaced by another kind of file";

    // No temporary file is left, whatever happened.
    std::set<std::string> names{"flash.bin", "out.bin"};
    if (param.target == Target::LinkToFile0600) names.insert("real");
    if (param.target == Target::DanglingLink && param.replaced) names.insert("made.bin");
    EXPECT_EQ(namesIn(m_dir.path()), names);
    if (param.target == Target::LinkToFile0600) {
        EXPECT_EQ(namesIn(m_dir / "real"), std::set<std::string>{"target.bin"});
    }

    const auto data = m_dir / dataFile(param.target);
    if (param.replaced) {
        EXPECT_EQ(readBytes(data), Bytes(flashBytes.begin(), flashBytes.begin() + kReadLength));
        const auto mode = param.target == Target::File0640         ? std::filesystem::perms(0640)
                          : param.target == Target::LinkToFile0600 ? std::filesystem::perms(0600)
                                                                   : newFileMode();
        EXPECT_EQ(modeOf(data), mode);
    } else if (param.target == Target::File0640 || param.target == Target::LinkToFile0600) {
        EXPECT_EQ(readBytes(data), m_old);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Targets, CliReadOutput,
    ::testing::Values(
        OutputCase{"NewFile", Target::None, "", {}, 0, "", true},
        OutputCase{"ExistingFileKeepsItsMode", Target::File0640, "", {}, 0, "", true},
        OutputCase{"LinkStaysItsTargetIsReplaced", Target::LinkToFile0600, "", {}, 0, "", true},
        OutputCase{"DanglingLinkMakesItsTarget", Target::DanglingLink, "", {}, 0, "", true},
        OutputCase{"NamedPipeIsLeftAsItIs", Target::Fifo, "", {}, 1, "out.bin: is a named pipe", false},
        OutputCase{"SocketIsLeftAsItIs", Target::Socket, "", {}, 1, "out.bin: is a socket", false},
        OutputCase{"DeviceNodeIsLeftAsItIs", Target::Device, "", {}, 1, "out.bin: is a device", false},
        OutputCase{"FailedReadLeavesTheOldFile", Target::File0640, "fail-after=12", {}, 1,
                   "unable to read from the flash", false},
        OutputCase{"FailedReadLeavesTheLinkedFile", Target::LinkToFile0600, "fail-after=12", {}, 1,
                   "unable to read from the flash", false},
        OutputCase{"FailedSyncLeavesTheOldFile", Target::File0640, "", {"QUORBEL_FAIL_FSYNC_FILE={dir}/out.bin"}, 1,
                   "cannot sync out.bin: Input/output error", false},
        // the new file is in place, but not known to be on disk: the run fails
        OutputCase{"FailedFolderSyncIsReported", Target::File0640, "", {"QUORBEL_FAIL_FSYNC_FOLDER={dir}"}, 1,
                   "cannot sync the folder of out.bin: Input/output error", true}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

// ---- standard output that cannot be written -------------------------------

struct FullOutputCase {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const FullOutputCase& param, std::ostream* os) { *os << param.name; }

class CliFullOutput : public Cli, public ::testing::WithParamInterface<FullOutputCase> {};

TEST_P(CliFullOutput, IsAFailure) {
    std::vector<std::string> arguments{installedTool().string(), emulate()};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    RunOptions options;
    options.standardOutput = "/dev/full";
    const auto result = runProgram(arguments, m_dir.path(), options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.err, ::testing::HasSubstr("cannot write the output: No space left on device"));
}

INSTANTIATE_TEST_SUITE_P(Commands, CliFullOutput,
                         ::testing::Values(FullOutputCase{"Id", {"id"}}, FullOutputCase{"Scan", {"scan"}},
                                           FullOutputCase{"IdJson", {"id", "--json"}},
                                           FullOutputCase{"Help", {"--help"}},
                                           FullOutputCase{"Version", {"--version"}}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::clitest
