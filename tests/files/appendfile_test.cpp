// The record file: refused up front when it cannot take records, each line
// whole on disk or a failure naming the step, and lines from two programs
// appending at once never interleaved. The test binary links the fsync fault
// (syncfault.cpp), which the environment turns on for chosen files.
#include "appendfile.h"
#include "testfiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::files {
namespace {

using testsupport::TempDir;

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// ---- refused up front ---------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::function<std::string(const TempDir&)> place;  // makes the path to open
    AppendFile::Step step;
    int error;
};

// clang-format off
const RefusedCase kRefused[] = {
    {"FolderMissing", [](const TempDir& dir) { return (dir / "missing" / "record.jsonl").string(); },
     AppendFile::Step::Open, ENOENT},
    {"AFolder", [](const TempDir& dir) { return dir.path().string(); }, AppendFile::Step::Open, EISDIR},
    {"PipeWithoutReader", [](const TempDir& dir) {
         const std::string path = (dir / "fifo").string();
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
     }, AppendFile::Step::Open, ENXIO},
    {"CharacterDevice", [](const TempDir&) { return std::string("/dev/null"); }, AppendFile::Step::NotRegular, 0},
};
// clang-format on

class AppendFileRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(AppendFileRefused, NamesTheStepAndLeavesNothingBehind) {
    const TempDir dir;
    const std::string path = GetParam().place(dir);
    const auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    AppendFile::Failure failure{AppendFile::Step::Write, -1};
    EXPECT_FALSE(AppendFile::open(path, failure));
    EXPECT_EQ(failure.step, GetParam().step);
    EXPECT_EQ(failure.error, GetParam().error);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before);
}

INSTANTIATE_TEST_SUITE_P(Places, AppendFileRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- appending ------------------------------------------------------------------

class AppendFileTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("QUORBEL_FAIL_FSYNC_FILE");
        ::unsetenv("QUORBEL_FAIL_FSYNC_FOLDER");
        if (m_limited) {
            ::setrlimit(RLIMIT_FSIZE, &m_fileSizeLimit);
            std::signal(SIGXFSZ, SIG_DFL);
        }
    }

    // Writes past `bytes` fail with EFBIG, or stop short at it, once
    // SIGXFSZ is ignored.
    void limitFileSize(rlim_t bytes) {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &m_fileSizeLimit), 0);
        rlimit limit = m_fileSizeLimit;
        limit.rlim_cur = bytes;
        std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        m_limited = true;
    }

    TempDir m_dir;
    std::string m_path = (m_dir / "record.jsonl").string();

private:
    rlimit m_fileSizeLimit{};
    bool m_limited = false;
};

TEST_F(AppendFileTest, AddsLinesAfterWhatTheFileHeld) {
    {
        std::ofstream earlier(m_path);
        earlier << "{\"earlier\": 1}\n";
    }
    AppendFile::Failure failure{};
    const std::optional<AppendFile> file = AppendFile::open(m_path, failure);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->append("{\"n\": 1}\n"));
    EXPECT_FALSE(file->append("{\"n\": 2}\n"));
    EXPECT_EQ(linesOf(m_path), (std::vector<std::string>{"{\"earlier\": 1}", "{\"n\": 1}", "{\"n\": 2}"}));
}

TEST_F(AppendFileTest, ALineThatIsNotOnDiskIsAFailure) {
    AppendFile::Failure failure{};
    const std::optional<AppendFile> file = AppendFile::open(m_path, failure);
    ASSERT_TRUE(file);
    ::setenv("QUORBEL_FAIL_FSYNC_FILE", std::filesystem::canonical(m_path).c_str(), 1);
    const auto appended = file->append("{\"n\": 1}\n");
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->step, AppendFile::Step::Sync);
    EXPECT_EQ(appended->error, EIO);
}

TEST_F(AppendFileTest, ANewFileWhoseNameMayNotSurviveIsRefused) {
    ::setenv("QUORBEL_FAIL_FSYNC_FOLDER", std::filesystem::canonical(m_dir.path()).c_str(), 1);
    AppendFile::Failure failure{};
    EXPECT_FALSE(AppendFile::open(m_path, failure));
    EXPECT_EQ(failure.step, AppendFile::Step::SyncFolder);
    EXPECT_EQ(failure.error, EIO);
    // An existing file's name is on disk already.
    AppendFile::Failure again{};
    EXPECT_TRUE(AppendFile::open(m_path, again));
}

// The rest of a line that stopped short must not follow in a second write,
// where another program's line could come first.
TEST_F(AppendFileTest, ALineCutShortIsNotFinishedLater) {
    AppendFile::Failure failure{};
    const std::optional<AppendFile> file = AppendFile::open(m_path, failure);
    ASSERT_TRUE(file);
    const std::string line = "{\"pad\": \"" + std::string(100, 'x') + "\"}\n";
    ASSERT_NO_FATAL_FAILURE(limitFileSize(line.size() + 10));
    EXPECT_FALSE(file->append(line));
    const auto cut = file->append(line);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->step, AppendFile::Step::ShortWrite);
    const auto full = file->append(line);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->step, AppendFile::Step::Write);
    EXPECT_EQ(full->error, EFBIG);
    EXPECT_EQ(std::filesystem::file_size(m_path), line.size() + 10);
}

// Two programs, each with two threads, append to one file at the same time,
// each through its own open: every line arrives whole, once.
TEST_F(AppendFileTest, TwoProgramsAppendingAtOnceLoseNoLineAndSplitNone) {
    constexpr int kWriters = 2;
    constexpr int kThreads = 2;
    constexpr int kLines = 60;  // per thread
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            char start = 0;
            // Both wait for the same moment, so that their writes overlap.
            const bool started = ::read(go[0], &start, 1) == 0;
            AppendFile::Failure failure{};
            const std::optional<AppendFile> file = AppendFile::open(m_path, failure);
            bool ok = started && file.has_value();
            std::vector<std::thread> threads;
            std::vector<int> failed(kThreads, 0);
            for (int thread = 0; ok && thread < kThreads; ++thread) {
                threads.emplace_back([&, thread] {
                    for (int n = 0; n < kLines; ++n) {
                        // Lines from a few bytes to beyond a page, so that a
                        // line written in pieces would show.
                        const std::string pad(static_cast<std::size_t>((n * 997 + thread * 331) % 9000),
                                              static_cast<char>('a' + writer * kThreads + thread));
                        const nlohmann::json line = {{"writer", writer}, {"thread", thread}, {"n", n}, {"pad", pad}};
                        if (file->append(line.dump() + "\n")) failed[static_cast<std::size_t>(thread)] = 1;
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            for (const int f : failed) ok = ok && f == 0;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }

    std::map<std::tuple<int, int, int>, int> seen;
    for (const std::string& text : linesOf(m_path)) {
        nlohmann::json line;
        ASSERT_NO_THROW(line = nlohmann::json::parse(text)) << "a split line: " << text.substr(0, 80);
        const int writer = line.at("writer");
        const int thread = line.at("thread");
        const int n = line.at("n");
        const std::string pad = line.at("pad");
        EXPECT_EQ(pad, std::string(pad.size(), static_cast<char>('a' + writer * kThreads + thread)));
        ++seen[{writer, thread, n}];
    }
    EXPECT_EQ(seen.size(), std::size_t{kWriters * kThreads * kLines});
    for (const auto& [line, count] : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace quorbel::files
