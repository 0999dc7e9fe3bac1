// The file helper's own failure paths: each is reported with its errno, and
// a replacement that fails leaves the old file and no temporary behind. The
// test binary links the fsync fault (syncfault.cpp), which the environment
// turns on for chosen files.
#include "fileio.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <thread>

namespace quorbel::files {
namespace {

using testsupport::Bytes;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::writeBytes;

std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::span<const std::byte> bytesOf(const Bytes& bytes) { return std::as_bytes(std::span(bytes)); }

// ---- reading a file -----------------------------------------------------------

enum class Source { Missing, Folder, FifoWithoutWriter, ShortFile, LongFile };

struct ReadCase {
    const char* name;
    Source source;
    bool opened;
    int error;
    std::size_t bytes;  // of a 16-byte buffer
};

void PrintTo(const ReadCase& param, std::ostream* os) { *os << param.name; }

class FileReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FileReads, StopAtTheEndTheBufferOrTheFailure) {
    const ReadCase& param = GetParam();
    const TempDir dir;
    const auto path = dir / "source";
    switch (param.source) {
    case Source::Missing: break;
    case Source::Folder: std::filesystem::create_directory(path); break;
    case Source::FifoWithoutWriter: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Source::ShortFile: writeBytes(path, Bytes(10, 0x5A)); break;
    case Source::LongFile: writeBytes(path, Bytes(100, 0x5A)); break;
    }
    std::array<std::byte, 16> buffer{};
    const FileRead read = readFile(path.c_str(), buffer);
    EXPECT_EQ(read.opened, param.opened);
    EXPECT_EQ(read.error, param.error);
    EXPECT_EQ(read.bytes, param.bytes);
}

INSTANTIATE_TEST_SUITE_P(Sources, FileReads,
                         ::testing::Values(ReadCase{"MissingFileIsNotOpened", Source::Missing, false, ENOENT, 0},
                                           ReadCase{"FolderOpensButCannotBeRead", Source::Folder, true, EISDIR, 0},
                                           // the open must not wait for a writer
                                           ReadCase{"FifoWithoutWriterReadsEmpty", Source::FifoWithoutWriter, true, 0,
                                                    0},
                                           ReadCase{"ShortFileEndsTheRead", Source::ShortFile, true, 0, 10},
                                           ReadCase{"LongFileFillsTheBuffer", Source::LongFile, true, 0, 16}),
                         [](const auto& test) { return std::string(test.param.name); });

// A pipe hands its data over in the pieces the writer wrote.
TEST(ReadAll, GathersEveryPieceUntilTheWriterCloses) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    FileDescriptor readEnd(ends[0]);
    std::thread writer([fd = ends[1]] {
        const FileDescriptor writeEnd(fd);
        for (std::uint8_t piece = 1; piece <= 3; ++piece) {
            const Bytes bytes(1000, piece);
            ASSERT_EQ(writeAll(writeEnd.get(), bytesOf(bytes)), 0);
            std::this_thread::yield();
        }
    });
    Bytes received(4000);
    const ReadResult read = readAll(readEnd.get(), std::as_writable_bytes(std::span(received)));
    writer.join();
    EXPECT_EQ(read.error, 0);
    ASSERT_EQ(read.bytes, 3000u);
    for (std::size_t i = 0; i < read.bytes; ++i) ASSERT_EQ(received[i], i / 1000 + 1) << "at byte " << i;
}

// ---- writing ---------------------------------------------------------------------

TEST(WriteAll, ReportsWhatStopsIt) {
    const Bytes data(100, 0x5A);
    const FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    EXPECT_EQ(writeAll(full.get(), bytesOf(data)), ENOSPC);

    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    ::close(ends[0]);
    const FileDescriptor writeEnd(ends[1]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(writeAll(writeEnd.get(), bytesOf(data)), EPIPE) << "a pipe nobody reads";
    std::signal(SIGPIPE, previous);
}

// ---- replacing a file -----------------------------------------------------------

// What stands at the target's name, or in the way of its folder.
enum class Target { OldFile, Nothing, MissingFolder, FolderIsAFile, NonEmptyFolder, LongestName };
// Where the test makes the replacement fail.
enum class Fault { None, FileTooLarge, FileSync, FolderSync };

struct ReplaceCase {
    const char* name;
    Target target;
    Fault fault;
    std::optional<Replacement::Step> failedStep;
    int error;
    bool replaced;  // the target holds the new contents afterward
};

void PrintTo(const ReplaceCase& param, std::ostream* os) { *os << param.name; }

class Replacements : public ::testing::TestWithParam<ReplaceCase> {
protected:
    ~Replacements() override {
        ::unsetenv("QUORBEL_FAIL_FSYNC_FILE");
        ::unsetenv("QUORBEL_FAIL_FSYNC_FOLDER");
        if (m_limited) {
            ::setrlimit(RLIMIT_FSIZE, &m_fileSizeLimit);
            std::signal(SIGXFSZ, SIG_DFL);
        }
    }

    std::filesystem::path prepare(Target target) {
        switch (target) {
        case Target::OldFile: writeBytes(m_dir / "out.bin", m_old); return m_dir / "out.bin";
        case Target::Nothing: return m_dir / "out.bin";
        case Target::MissingFolder: return m_dir / "missing" / "out.bin";
        case Target::FolderIsAFile: writeBytes(m_dir / "plain", m_old); return m_dir / "plain" / "out.bin";
        case Target::NonEmptyFolder:
            std::filesystem::create_directories(m_dir / "out.bin" / "inside");
            return m_dir / "out.bin";
        case Target::LongestName: return m_dir / std::string(NAME_MAX, 'n');
        }
        return {};
    }

    void inject(Fault fault, const std::filesystem::path& target) {
        switch (fault) {
        case Fault::None: break;
        case Fault::FileTooLarge: {
            // A write past RLIMIT_FSIZE fails with EFBIG once SIGXFSZ is ignored.
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &m_fileSizeLimit), 0);
            rlimit limit = m_fileSizeLimit;
            limit.rlim_cur = m_new.size() / 2;
            std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            m_limited = true;
            break;
        }
        // the fault compares the names the kernel gives the descriptors
        case Fault::FileSync:
            ::setenv("QUORBEL_FAIL_FSYNC_FILE", (std::filesystem::canonical(m_dir.path()) / target.filename()).c_str(),
                     1);
            break;
        case Fault::FolderSync:
            ::setenv("QUORBEL_FAIL_FSYNC_FOLDER", std::filesystem::canonical(m_dir.path()).c_str(), 1);
            break;
        }
    }

    const TempDir m_dir;
    const Bytes m_old = Bytes(1000, 0x11);
    const Bytes m_new = Bytes(3000, 0x22);
    rlimit m_fileSizeLimit{};
    bool m_limited = false;
};

TEST_P(Replacements, LeaveTheOldFileOrTheNewOneAndNoTemporary) {
    const ReplaceCase& param = GetParam();
    const std::filesystem::path target = prepare(param.target);
    const std::set<std::string> namesBefore = namesIn(m_dir.path());
    inject(param.fault, target);

    std::optional<Replacement::Failure> failure;
    {
        Replacement::Failure createFailure{};
        auto replacement = Replacement::create(target, createFailure);
        if (!replacement) {
            failure = createFailure;
        } else {
            EXPECT_EQ(std::filesystem::path(replacement->temporaryPath()).parent_path(), target.parent_path());
            // moveIntoPlace syncs the contents itself when not yet done
            failure = replacement->write(bytesOf(m_new));
            if (!failure) failure = replacement->moveIntoPlace();
        }
    }

    ASSERT_EQ(failure.has_value(), param.failedStep.has_value());
    if (failure) {
        EXPECT_EQ(failure->step, *param.failedStep);
        EXPECT_EQ(failure->error, param.error);
    }
    std::set<std::string> namesAfter = namesBefore;
    if (param.replaced) namesAfter.insert(target.filename().string());
    EXPECT_EQ(namesIn(m_dir.path()), namesAfter) << "no temporary file is left";
    if (param.replaced) {
        EXPECT_EQ(readBytes(target), m_new);
    } else if (param.target == Target::OldFile) {
        EXPECT_EQ(readBytes(target), m_old);
    }
}

using Step = Replacement::Step;

INSTANTIATE_TEST_SUITE_P(
    Cases, Replacements,
    ::testing::Values(
        ReplaceCase{"ReplacesAFile", Target::OldFile, Fault::None, std::nullopt, 0, true},
        ReplaceCase{"MakesANewFile", Target::Nothing, Fault::None, std::nullopt, 0, true},
        // the temporary's suffix must not push its name past NAME_MAX
        ReplaceCase{"LongestNameGetsATemporary", Target::LongestName, Fault::None, std::nullopt, 0, true},
        ReplaceCase{"MissingFolder", Target::MissingFolder, Fault::None, Step::Create, ENOENT, false},
        ReplaceCase{"FolderIsAFile", Target::FolderIsAFile, Fault::None, Step::Create, ENOTDIR, false},
        ReplaceCase{"FailedWriteKeepsTheOldFile", Target::OldFile, Fault::FileTooLarge, Step::Write, EFBIG, false},
        ReplaceCase{"FailedSyncKeepsTheOldFile", Target::OldFile, Fault::FileSync, Step::SyncFile, EIO, false},
        ReplaceCase{"FolderInTheWayIsKept", Target::NonEmptyFolder, Fault::None, Step::Rename, EISDIR, false},
        // the new file is in place, but not known to be on disk
        ReplaceCase{"FailedFolderSyncIsReported", Target::OldFile, Fault::FolderSync, Step::SyncFolder, EIO, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Replacement, AbandonedOrDiscardedLeavesTheOldFile) {
    const TempDir dir;
    const auto target = dir / "out.bin";
    writeBytes(target, Bytes(10, 0x11));
    Replacement::Failure failure{};
    {
        auto abandoned = Replacement::create(target, failure);
        ASSERT_TRUE(abandoned);
        ASSERT_FALSE(abandoned->write(bytesOf(Bytes(20, 0x22))));
    }
    auto discarded = Replacement::create(target, failure);
    ASSERT_TRUE(discarded);
    ASSERT_FALSE(discarded->syncContents());
    discarded->discard();
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.bin"});
    EXPECT_EQ(readBytes(target), Bytes(10, 0x11));
}

}  // namespace
}  // namespace quorbel::files
