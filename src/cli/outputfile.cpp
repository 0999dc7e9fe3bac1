#include "outputfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace quorbel::cli {

namespace {

std::string describe(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Why `info` cannot be replaced by a file, or nothing when it can.
const char* notRegular(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return nullptr;
    if (S_ISDIR(info.st_mode)) return "is a directory";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "is a device, not a regular file; left as it is";
    if (S_ISFIFO(info.st_mode)) return "is a named pipe, not a regular file; left as it is";
    if (S_ISSOCK(info.st_mode)) return "is a socket, not a regular file; left as it is";
    return "is not a regular file; left as it is";
}

// `path` with its chain of symbolic links followed to the name that is (or
// will be) a file; empty, with error set, on a loop or an unreadable link.
std::string followLinks(const std::string& path, std::string& error) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit (MAXSYMLINKS)
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) return current;  // a new file, or a dangling link's target
            error = describe(path, errno);
            return {};
        }
        if (!S_ISLNK(info.st_mode)) return current;
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0) {
            error = describe(path, errno);
            return {};
        }
        link.resize(static_cast<std::size_t>(length));
        current = link.starts_with('/') ? link : files::folderOf(current).append("/").append(link);
    }
    error = describe(path, ELOOP);
    return {};
}

}  // namespace

std::optional<OutputFile> OutputFile::create(const std::string& path, std::string& error) {
    // What the name leads to, links followed as the kernel follows them
    // (including /proc's links to open descriptors, such as /dev/stdout).
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        error = describe(path, errno);
        return std::nullopt;
    }
    if (exists && notRegular(info) != nullptr) {
        error = path + ": " + notRegular(info);
        return std::nullopt;
    }
    std::string target = followLinks(path, error);
    if (target.empty()) return std::nullopt;

    files::Replacement::Failure failure{};
    auto replacement = files::Replacement::create(target, failure);
    if (!replacement) {
        error = describe(path, failure.error);
        return std::nullopt;
    }
    if (exists) {
        // The replacement keeps what the user set on the file it replaces;
        // only root can give a file to another owner.
        const int descriptor = replacement->descriptor();
        const bool owned = ::geteuid() != 0 || ::fchown(descriptor, info.st_uid, info.st_gid) == 0;
        if (!owned || ::fchmod(descriptor, info.st_mode & 07777) != 0) {
            error = describe(path, errno);
            return std::nullopt;
        }
    }
    return OutputFile(path, std::move(*replacement));
}

OutputFile::OutputFile(std::string path, files::Replacement file) : m_path(std::move(path)), m_file(std::move(file)) {}

std::string OutputFile::message(const files::Replacement::Failure& failure) const {
    switch (failure.step) {
    case files::Replacement::Step::SyncFile: return "cannot sync " + describe(m_path, failure.error);
    case files::Replacement::Step::SyncFolder: return "cannot sync the folder of " + describe(m_path, failure.error);
    default: return describe(m_path, failure.error);
    }
}

bool OutputFile::write(std::span<const unsigned char> data, std::string& error) {
    const auto failure = m_file.write(std::as_bytes(data));
    if (failure) error = message(*failure);
    return !failure;
}

bool OutputFile::commit(std::string& error) {
    if (const auto failure = m_file.syncContents()) {
        error = message(*failure);
        return false;
    }
    // Whatever took the name meanwhile is not replaced unless it is a file.
    struct stat info {};
    if (::lstat(m_file.target().c_str(), &info) == 0 && notRegular(info) != nullptr) {
        error = m_path + ": " + notRegular(info);
        m_file.discard();
        return false;
    }
    if (const auto failure = m_file.moveIntoPlace()) {
        error = message(*failure);
        return false;
    }
    return true;
}

}  // namespace quorbel::cli
