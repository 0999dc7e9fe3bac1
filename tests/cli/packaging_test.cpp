// The installed tree and the Debian package: what a user's system receives.
#include "clitestsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace quorbel::clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRulePath = "usr/lib/udev/rules.d/70-quorbel-flash.rules";
const std::string kDesktopPath = "usr/share/applications/org.quorbel.QuorbelFlash.desktop";
const std::string kMetainfoPath = "usr/share/metainfo/org.quorbel.QuorbelFlash.metainfo.xml";
const std::string kIconPath = "usr/share/icons/hicolor/scalable/apps/org.quorbel.QuorbelFlash.svg";
const std::string kCompletionPath = "usr/share/bash-completion/completions/quorbel-flash";

std::vector<std::string> executables() {
    std::vector<std::string> paths{"usr/bin/quorbel-flash"};
    if (QUORBEL_HAS_WINDOW) paths.emplace_back("usr/bin/quorbel-flash-config");
    return paths;
}

std::vector<std::string> installedFiles() {
    std::vector<std::string> paths = executables();
    paths.insert(paths.end(),
                 {kRulePath, kDesktopPath, kMetainfoPath, kIconPath, kCompletionPath, kDocDir + "copyright",
                  kDocDir + "changelog.gz", kDocDir + "changelog.Debian.gz", "usr/share/man/man1/quorbel-flash.1.gz"});
    if (QUORBEL_HAS_WINDOW) paths.emplace_back("usr/share/man/man1/quorbel-flash-config.1.gz");
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Regular files under root, relative, sorted.
std::vector<std::string> filesUnder(const std::filesystem::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(StagedInstall, HoldsExactlyTheToolsTheRuleTheDesktopFilesAndTheDocumentation) {
    EXPECT_EQ(filesUnder(stageRoot()), installedFiles());
    for (const auto& executable : executables()) {
        struct stat info {};
        ASSERT_EQ(::stat((stageRoot() / executable).c_str(), &info), 0) << executable;
        EXPECT_EQ(info.st_mode & 0777, 0755u) << executable;
    }
}

TEST(StagedInstall, CommandLineToolNeedsNoGuiLibrary) {
    const auto result = runProgram({"/usr/bin/ldd", installedTool().string()}, stageRoot());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("libwx_baseu"));
    EXPECT_THAT(result.out, Not(HasSubstr("gtk")));
    EXPECT_THAT(result.out, Not(HasSubstr("libwx_gtk")));
    EXPECT_THAT(result.out, Not(HasSubstr("not found")));
}

// The rule is what lets a user program a board without root; every line of
// it is checked for what a broken rule would get wrong.
TEST(UdevRule, TagsTheBridgesForTheSeatUserOnlyAndSortsBeforeUaccess) {
    const std::filesystem::path rule = stageRoot() / kRulePath;
    const int number = std::stoi(rule.filename().string().substr(0, 2));
    EXPECT_LT(number, 73) << "systemd applies uaccess in 73-seat-late.rules";

    bool actionGuard = false;
    bool subsystemGuard = false;
    std::vector<std::string> tagged;
    const std::regex product(R"re(ATTR\{idVendor\}=="0403", ATTR\{idProduct\}=="(60(10|11|14))", TAG\+="uaccess")re");
    for (const auto& line : splitLines(readText(rule))) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_THAT(line, Not(HasSubstr("MODE"))) << "access goes through the seat, not file modes";
        EXPECT_THAT(line, Not(HasSubstr("GROUP")));
        if (line.starts_with("ACTION!=\"add|change\"")) actionGuard = true;
        if (line.starts_with("SUBSYSTEM!=\"usb\"")) subsystemGuard = true;
        std::smatch match;
        if (std::regex_match(line, match, product)) tagged.push_back(match[1]);
        if (line.find("uaccess") != std::string::npos) {
            EXPECT_TRUE(actionGuard && subsystemGuard) << "tag before the guards: " << line;
        }
    }
    EXPECT_TRUE(actionGuard);
    EXPECT_TRUE(subsystemGuard);
    EXPECT_EQ(tagged, (std::vector<std::string>{"6010", "6011", "6014"}));
}

struct ValidatorCase {
    const char* name;
    const char* tool;
    std::vector<std::string> options;
    const std::string* file;
};

void PrintTo(const ValidatorCase& param, std::ostream* os) { *os << param.name; }

class DesktopMetadata : public ::testing::TestWithParam<ValidatorCase> {};

TEST_P(DesktopMetadata, PassesItsValidator) {
    const auto& param = GetParam();
    if (!haveTool(param.tool)) GTEST_SKIP() << param.tool << " is not installed";
    std::vector<std::string> arguments{param.tool};
    arguments.insert(arguments.end(), param.options.begin(), param.options.end());
    arguments.push_back((stageRoot() / *param.file).string());
    const auto result = runProgram(arguments, stageRoot());
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Validators, DesktopMetadata,
    ::testing::Values(ValidatorCase{"DesktopEntry", "/usr/bin/desktop-file-validate", {}, &kDesktopPath},
                      ValidatorCase{"Metainfo", "/usr/bin/appstreamcli", {"validate", "--no-net"}, &kMetainfoPath}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DesktopMetadata, EntryStartsTheInstalledWindowWithOurIcon) {
    const std::string entry = readText(stageRoot() / kDesktopPath);
    EXPECT_THAT(entry, HasSubstr("\nExec=quorbel-flash-config\n"));
    EXPECT_THAT(entry, HasSubstr("\nIcon=org.quorbel.QuorbelFlash\n"));
    const std::string icon = readText(stageRoot() / kIconPath);
    EXPECT_THAT(icon, HasSubstr("<svg"));
    EXPECT_THAT(icon, HasSubstr("</svg>"));
}

// The Debian package of this build, made once for all its tests by the
// package step that ctest runs first (package.cmake).
class DebianPackage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("/usr/bin/dpkg-deb") || !haveTool("/usr/bin/dpkg-shlibdeps")) GTEST_SKIP() << "no dpkg-dev";
        std::vector<std::filesystem::path> packages;
        if (std::filesystem::is_directory(QUORBEL_PACKAGE_DIR)) {
            for (const auto& entry : std::filesystem::directory_iterator(QUORBEL_PACKAGE_DIR)) {
                if (entry.path().extension() == ".deb") packages.push_back(entry.path());
            }
        }
        ASSERT_EQ(packages.size(), 1u) << "in " QUORBEL_PACKAGE_DIR " (ctest builds it: -R quorbel_package_tests)";
        m_package = packages[0];
    }

    TempDir m_output;
    std::filesystem::path m_package;
};

TEST_F(DebianPackage, ListsTheInstalledFilesAndTheirLibraries) {
    EXPECT_THAT(m_package.filename().string(), ::testing::StartsWith("quorbel-flash_" QUORBEL_VERSION "-"));

    const auto contents = runProgram({"/usr/bin/dpkg-deb", "-c", m_package.string()}, m_output.path());
    ASSERT_EQ(contents.exitStatus, 0) << contents.err;
    std::vector<std::string> files;
    for (const auto& line : contents.outLines()) {
        if (line.empty() || line[0] == 'd') continue;  // folders
        const auto at = line.find(" ./");
        ASSERT_NE(at, std::string::npos) << line;
        files.push_back(line.substr(at + 3));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, installedFiles());

    const auto depends = runProgram({"/usr/bin/dpkg-deb", "-f", m_package.string(), "Depends"}, m_output.path());
    ASSERT_EQ(depends.exitStatus, 0) << depends.err;
    for (const char* library : {"libc6", "libwxbase3.2", "libftdi1-2"}) EXPECT_THAT(depends.out, HasSubstr(library));
    if (QUORBEL_HAS_WINDOW) {
        EXPECT_THAT(depends.out, HasSubstr("libwxgtk3.2"));
    }
}

// Debian's own checker finds nothing to object to: no error, no warning.
TEST_F(DebianPackage, LintianIsClean) {
    if (!haveTool("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed";
    const auto result =
        runProgram({"/usr/bin/lintian", "--fail-on", "error,warning", "--no-tag-display-limit", m_package.string()},
                   m_output.path());
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_THAT(result.out, Not(::testing::ContainsRegex("^[EW]: "))) << result.out;
}

}  // namespace
}  // namespace quorbel::clitest
