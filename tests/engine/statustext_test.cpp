// The names and words front ends show beside a status number.
#include "statustext.h"
#include "quorbelconfig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

using quorbel::EngineStatus;

// Every number that is a status has a name and words of its own: none falls
// back to "unknown status", and no two share them, so that a number shown
// with the wrong text cannot pass unnoticed. Every number up to past the
// highest is tried, so a status added without its words shows here.
TEST(StatusText, EveryStatusHasItsOwnNameAndWords) {
    std::map<std::string, int> wordsOwners;
    std::map<std::string, int> nameOwners;
    for (int status = -1; status <= 1100; ++status) {
        const std::string name = quorbel::statusName(status);
        const std::string words = quorbel::statusText(status).utf8_string();
        if (name.empty()) {
            EXPECT_EQ(words, "unknown status") << status;
            continue;
        }
        EXPECT_NE(words, "unknown status") << status;
        EXPECT_FALSE(words.empty()) << status;
        const auto [wordsOwner, wordsAdded] = wordsOwners.emplace(words, status);
        EXPECT_TRUE(wordsAdded) << status << " and " << wordsOwner->second << " both read \"" << words << "\"";
        const auto [nameOwner, nameAdded] = nameOwners.emplace(name, status);
        EXPECT_TRUE(nameAdded) << status << " and " << nameOwner->second << " are both " << name;
    }
    // The library's statuses and every one the engine names are among them.
    std::set<int> expected{quorbelConfig::kStatusTooManyDevices, quorbelConfig::kStatusNoImage,
                           quorbelConfig::kStatusVerifyMismatch, quorbelConfig::kStatusFlashTimeout,
                           quorbelConfig::kStatusPageRefused,    quorbelConfig::kStatusNoFlash,
                           quorbelConfig::kStatusImageTooLarge,  quorbelConfig::kStatusAddressRange,
                           quorbelConfig::kStatusInterrupted,    quorbelConfig::kStatusWriteProtected,
                           quorbelConfig::kStatusBadImage,       quorbelConfig::kStatusBoardGone,
                           quorbelConfig::kStatusFileNotFound,   quorbelConfig::kStatusFileAccessDenied,
                           quorbelConfig::kStatusFileIsFolder,   quorbelConfig::kStatusFileNameUnusable,
                           quorbelConfig::kStatusFileReadFailed};
    for (int status = toInt(SpiStatus::Ok); status <= toInt(SpiStatus::DeviceListNotReady); ++status)
        expected.insert(status);
    for (const int status : expected) EXPECT_STRNE(quorbel::statusName(status), "") << status;
}

// The numbers front ends have always shown keep their meaning.
TEST(StatusText, DescriptionPutsTheNumberBeforeTheWords) {
    EXPECT_EQ(quorbel::describeStatus(4), "status 4: USB input/output error");
    EXPECT_EQ(quorbel::describeStatus(1002), "status 1002: the flash stayed busy too long");
    EXPECT_STREQ(quorbel::statusName(18), "ShortTransfer");
}

// Operating-system error numbers become file statuses (never the numbers
// themselves, which the library's statuses overlap), in the system's words.
struct FileErrorCase {
    const char* name;
    int error;
    EngineStatus status;
    int wordsOf;  // the error whose system words the status carries
};

void PrintTo(const FileErrorCase& c, std::ostream* out) { *out << c.name; }

class FileErrors : public ::testing::TestWithParam<FileErrorCase> {};

TEST_P(FileErrors, BecomeNamedStatusesInTheSystemsWords) {
    const FileErrorCase& c = GetParam();
    EXPECT_EQ(quorbel::fileStatusOf(c.error), c.status);
    EXPECT_EQ(quorbel::statusText(c.status), std::strerror(c.wordsOf));
}

INSTANTIATE_TEST_SUITE_P(
    Errno, FileErrors,
    ::testing::Values(FileErrorCase{"NoSuchFile", ENOENT, EngineStatus::FileNotFound, ENOENT},
                      FileErrorCase{"PathThroughAFile", ENOTDIR, EngineStatus::FileNotFound, ENOENT},
                      FileErrorCase{"NoPermission", EACCES, EngineStatus::FileAccessDenied, EACCES},
                      FileErrorCase{"NotPermitted", EPERM, EngineStatus::FileAccessDenied, EACCES},
                      FileErrorCase{"Folder", EISDIR, EngineStatus::FileIsFolder, EISDIR},
                      FileErrorCase{"NameNotInTheFileSystemsEncoding", EILSEQ, EngineStatus::FileNameUnusable, EILSEQ},
                      FileErrorCase{"DiskError", EIO, EngineStatus::FileReadFailed, EIO},
                      FileErrorCase{"AnyOther", ESTALE, EngineStatus::FileReadFailed, EIO}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FileErrors, MemoryIsTheEnginesOwnStatus) {
    EXPECT_EQ(quorbel::fileStatusOf(ENOMEM), EngineStatus::NoMemory);
    EXPECT_EQ(quorbel::fileStatusOf(0), EngineStatus::Ok);
}

}  // namespace
