#include "fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

namespace quorbel::files {

void FileDescriptor::reset() {
    if (m_fd >= 0) static_cast<void>(::close(release()));
}

int FileDescriptor::close() {
    if (m_fd < 0) return 0;
    // Linux releases the descriptor even when close fails: never retried.
    return ::close(release()) == 0 ? 0 : errno;
}

ReadResult readAll(int fd, std::span<std::byte> buffer) {
    ReadResult result;
    while (result.bytes < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + result.bytes, buffer.size() - result.bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.error = errno;
            break;
        }
        if (got == 0) break;
        result.bytes += static_cast<std::size_t>(got);
    }
    return result;
}

int writeAll(int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // A write that takes nothing would be retried for ever.
        if (written == 0) return EIO;
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

FileRead readFile(const char* path, std::span<std::byte> buffer) {
    // Non-blocking only for the open itself; O_NOCTTY: a terminal named by
    // mistake must not become this process's controlling terminal.
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) return {0, errno, false};
    if (const int flags = ::fcntl(file.get(), F_GETFL);
        flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
        return {0, errno, true};
    const ReadResult read = readAll(file.get(), buffer);
    return {read.bytes, read.error, true};
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Opens a new file under a name no other process holds, in `target`'s
// folder: "NAME.part-XXXXXXXX", NAME cut so that the whole stays a valid
// file name.
FileDescriptor createTemporary(const std::string& target, std::string& temporaryPath) {
    const std::size_t nameStart = target.rfind('/') + 1;  // 0 without a folder
    std::string name = target.substr(nameStart);
    constexpr std::size_t kSuffix = 14;  // ".part-" and eight hexadecimal digits
    if (name.size() > NAME_MAX - kSuffix) name.resize(NAME_MAX - kSuffix);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".part-%08x", static_cast<unsigned>(entropy()));
        temporaryPath = target.substr(0, nameStart) + name + suffix;
        FileDescriptor file(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.valid() || errno != EEXIST) return file;
    }
    errno = EEXIST;
    return FileDescriptor();
}

}  // namespace

std::optional<Replacement> Replacement::create(const std::string& target, Failure& failure) {
    std::string temporaryPath;
    FileDescriptor file = createTemporary(target, temporaryPath);
    if (!file.valid()) {
        failure = {Step::Create, errno};
        return std::nullopt;
    }
    return Replacement(target, std::move(temporaryPath), std::move(file));
}

int syncFolderOf(const std::string& path) {
    const FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || ::fsync(folder.get()) != 0) return errno;
    return 0;
}

Replacement::Replacement(std::string target, std::string temporaryPath, FileDescriptor file)
    : m_target(std::move(target)), m_temporaryPath(std::move(temporaryPath)), m_file(std::move(file)) {}

Replacement::Replacement(Replacement&& other) noexcept
    : m_target(std::move(other.m_target)), m_temporaryPath(std::move(other.m_temporaryPath)),
      m_file(std::move(other.m_file)), m_renamedOrRemoved(std::exchange(other.m_renamedOrRemoved, true)) {}

Replacement::~Replacement() { discard(); }

void Replacement::discard() {
    m_file.reset();
    if (!m_renamedOrRemoved) ::unlink(m_temporaryPath.c_str());
    m_renamedOrRemoved = true;
}

std::optional<Replacement::Failure> Replacement::write(std::span<const std::byte> data) {
    if (const int error = writeAll(m_file.get(), data); error != 0) return Failure{Step::Write, error};
    return std::nullopt;
}

std::optional<Replacement::Failure> Replacement::syncContents() {
    if (::fsync(m_file.get()) != 0) return Failure{Step::SyncFile, errno};
    if (const int error = m_file.close(); error != 0) return Failure{Step::CloseFile, error};
    return std::nullopt;
}

std::optional<Replacement::Failure> Replacement::moveIntoPlace() {
    if (m_file.valid()) {
        if (auto failure = syncContents()) return failure;
    }
    if (::rename(m_temporaryPath.c_str(), m_target.c_str()) != 0) return Failure{Step::Rename, errno};
    m_renamedOrRemoved = true;
    if (const int error = syncFolderOf(m_target); error != 0) return Failure{Step::SyncFolder, error};
    return std::nullopt;
}

}  // namespace quorbel::files
