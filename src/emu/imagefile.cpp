#include "imagefile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::emu {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Closes now, reporting the error a late write-back may only show here.
    [[nodiscard]] bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

std::string failure(const std::string& what, const std::string& path) {
    return what + " \"" + path + "\": " + std::strerror(errno);
}

// Removes the temporary file unless the rename took it over.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : m_path(std::move(path)) {}
    ~TemporaryFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void release() { m_path.clear(); }

private:
    std::string m_path;
};

}  // namespace

bool readImage(const std::string& path, std::span<std::uint8_t> contents, std::string& error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return true;  // a new image: the flash starts erased
        error = failure("cannot open", path);
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        error = failure("cannot read", path);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "\"" + path + "\" is not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) != contents.size()) {
        error = "\"" + path + "\" has " + std::to_string(info.st_size) +
                " bytes, but the flash holds exactly " + std::to_string(contents.size());
        return false;
    }
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::read(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the file shrank under us
            error = failure("cannot read", path);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeImageAtomically(const std::string& path, std::span<const std::uint8_t> contents,
                          std::string& error) {
    const std::filesystem::path target(path);
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) directory = ".";
    // Same directory, so that the rename stays inside one file system.
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor fd(::mkstemp(name.data()));
    if (!fd.valid()) {
        error = failure("cannot create a temporary file for", path);
        return false;
    }
    TemporaryFile temporary(name.data());
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = failure("cannot write the image", path);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file 0600; an image is an ordinary user file.
    if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0 || !fd.close()) {
        error = failure("cannot write the image", path);
        return false;
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        error = failure("cannot replace", path);
        return false;
    }
    temporary.release();
    // The rename itself is durable only once the directory is synced.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
    return true;
}

}  // namespace quorbel::emu
