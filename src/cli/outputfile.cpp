#include "outputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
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

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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
        current = link.starts_with('/') ? link : folderOf(current) + "/" + link;
    }
    error = describe(path, ELOOP);
    return {};
}

// Opens a new file under a name no other process holds, in `target`'s
// folder (a rename stays within one file system): "NAME.part-XXXXXXXX".
int createTemporary(const std::string& target, std::string& temporaryPath) {
    const std::size_t nameStart = target.rfind('/') + 1;  // 0 without a folder
    std::string name = target.substr(nameStart);
    constexpr std::size_t kSuffix = 14;  // ".part-" and eight hexadecimal digits
    if (name.size() > NAME_MAX - kSuffix) name.resize(NAME_MAX - kSuffix);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".part-%08x", static_cast<unsigned>(entropy()));
        temporaryPath = target.substr(0, nameStart) + name + suffix;
        // 0666 under the user's umask, as any new file of theirs.
        const int descriptor = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) return descriptor;
    }
    errno = EEXIST;
    return -1;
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

    std::string temporaryPath;
    const int descriptor = createTemporary(target, temporaryPath);
    if (descriptor < 0) {
        error = describe(path, errno);
        return std::nullopt;
    }
    OutputFile file(path, std::move(target), std::move(temporaryPath), descriptor);
    if (exists) {
        // The replacement keeps what the user set on the file it replaces;
        // only root can give a file to another owner.
        const bool owned = ::geteuid() != 0 || ::fchown(descriptor, info.st_uid, info.st_gid) == 0;
        if (!owned || ::fchmod(descriptor, info.st_mode & 07777) != 0) {
            error = describe(path, errno);
            return std::nullopt;
        }
    }
    return file;
}

OutputFile::OutputFile(std::string path, std::string target, std::string temporaryPath, int descriptor)
    : m_path(std::move(path)), m_target(std::move(target)), m_temporaryPath(std::move(temporaryPath)),
      m_descriptor(descriptor) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_target(std::move(other.m_target)),
      m_temporaryPath(std::move(other.m_temporaryPath)),
      m_descriptor(std::exchange(other.m_descriptor, -1)),
      m_committed(std::exchange(other.m_committed, true)) {}

OutputFile::~OutputFile() {
    if (!m_committed) discard();
}

void OutputFile::discard() {
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
    if (!m_temporaryPath.empty()) ::unlink(m_temporaryPath.c_str());
    m_committed = true;
}

bool OutputFile::write(std::span<const unsigned char> data, std::string& error) {
    while (!data.empty()) {
        const ssize_t written = ::write(m_descriptor, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = describe(m_path, errno);
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    const auto failed = [&](const std::string& message) {
        error = message;
        discard();
        return false;
    };
    if (::fsync(m_descriptor) != 0) return failed("cannot sync " + describe(m_path, errno));
    if (::close(std::exchange(m_descriptor, -1)) != 0) return failed(describe(m_path, errno));
    // Whatever took the name meanwhile is not replaced unless it is a file.
    struct stat info {};
    if (::lstat(m_target.c_str(), &info) == 0 && notRegular(info) != nullptr)
        return failed(m_path + ": " + notRegular(info));
    if (::rename(m_temporaryPath.c_str(), m_target.c_str()) != 0) return failed(describe(m_path, errno));
    m_committed = true;
    // The rename is durable only once the folder's entry is on disk.
    const std::string folder = folderOf(m_target);
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        error = "cannot sync the folder of " + describe(m_path, errno);
        return false;
    }
    const bool synced = ::fsync(directory) == 0;
    const int syncError = errno;
    ::close(directory);
    if (!synced) {
        error = "cannot sync the folder of " + describe(m_path, syncError);
        return false;
    }
    return true;
}

}  // namespace quorbel::cli
