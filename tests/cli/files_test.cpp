// The files the command line reads and writes: names as the user gave them,
// whatever the locale.
#include "clifixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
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

INSTANTIATE_TEST_SUITE_P(
    Locales, CliFileNames,
    ::testing::Values(NameCase{"Utf8NameInTheCLocale", "C", "caf\xC3\xA9"},
                      NameCase{"Utf8NameInAUtf8Locale", "C.UTF-8", "caf\xC3\xA9"},
                      // Latin-1 bytes, as an older system may have written them
                      NameCase{"NotUtf8InTheCLocale", "C", "caf\xE9"},
                      NameCase{"NotUtf8InAUtf8Locale", "C.UTF-8", "\xFF\xFE-x"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorbel::clitest
