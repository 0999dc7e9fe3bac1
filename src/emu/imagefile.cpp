#include "imagefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace quorbel::emu {

namespace {

constexpr std::uint8_t kErased = 0xFF;

std::string failure(const std::string& what, const std::string& path, int error) {
    return what + " \"" + path + "\": " + std::strerror(error);
}

// False with errno set when the file cannot be filled or synced.
bool fillErased(int fd, std::size_t size) {
    const std::vector<std::uint8_t> block(1 << 16, kErased);
    for (std::size_t done = 0; done < size; done += block.size()) {
        const std::span<const std::uint8_t> piece(block.data(), std::min(block.size(), size - done));
        if (const int error = files::writeAll(fd, std::as_bytes(piece)); error != 0) {
            errno = error;
            return false;
        }
    }
    return ::fsync(fd) == 0;
}

// Without this a crash soon after could lose the new file's name, and with
// it whatever the flash was given meanwhile.
bool syncFolder(const std::string& path, std::string& error) {
    if (const int failed = files::syncFolderOf(path); failed != 0) {
        error = failure("cannot create", path, failed);
        return false;
    }
    return true;
}

// Makes `path` an erased image of `size` bytes unless it exists by then.
// The file is filled before it has a name (O_TMPFILE), so a process killed
// meanwhile leaves nothing, and another one never sees it half made.
bool createErased(const std::string& path, std::size_t size, std::string& error) {
    files::FileDescriptor unnamed(::open(files::folderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (!unnamed.valid()) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = failure("cannot create", path, errno);
            return false;
        }
        // A file system without unnamed files: made under its own name.
        files::FileDescriptor named(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
        if (!named.valid()) {
            if (errno == EEXIST) return true;
            error = failure("cannot create", path, errno);
            return false;
        }
        if (!fillErased(named.get(), size)) {
            error = failure("cannot write", path, errno);
            ::unlink(path.c_str());
            return false;
        }
        return syncFolder(path, error);
    }
    if (!fillErased(unnamed.get(), size)) {
        error = failure("cannot write", path, errno);
        return false;
    }
    // linkat by the descriptor's /proc name needs no privilege, unlike
    // AT_EMPTY_PATH.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) return true;  // another process made it first
        error = failure("cannot create", path, errno);
        return false;
    }
    return syncFolder(path, error);
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::open(const std::string& path, std::size_t size, std::string& error) {
    // Non-blocking: a named pipe would wait for a writer forever.
    const auto openExisting = [&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); };
    int fd = openExisting();
    if (fd < 0 && errno == ENOENT) {
        if (!createErased(path, size, error)) return nullptr;
        fd = openExisting();
    }
    files::FileDescriptor file(fd);
    if (!file.valid()) {
        error = errno == EISDIR ? "\"" + path + "\" is not a regular file" : failure("cannot open", path, errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = failure("cannot read", path, errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "\"" + path + "\" is not a regular file";
        return nullptr;
    }
    if (static_cast<std::uint64_t>(info.st_size) != size) {
        error = "\"" + path + "\" has " + std::to_string(info.st_size) + " bytes, but the flash holds exactly " +
                std::to_string(size);
        return nullptr;
    }
    void* const mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) {
        error = failure("cannot map", path, errno);
        return nullptr;
    }
    return std::unique_ptr<ImageFile>(new ImageFile(path, std::move(file), static_cast<std::uint8_t*>(mapped), size));
}

ImageFile::ImageFile(std::string path, files::FileDescriptor file, std::uint8_t* bytes, std::size_t size)
    : m_path(std::move(path)), m_file(std::move(file)), m_bytes(bytes), m_size(size) {}

// The descriptor's close, after the unmapping, releases the lock too.
ImageFile::~ImageFile() { ::munmap(m_bytes, m_size); }

bool ImageFile::lock() {
    if (!m_locked) m_locked = ::flock(m_file.get(), LOCK_EX | LOCK_NB) == 0;
    return m_locked;
}

void ImageFile::unlock() {
    if (m_locked) ::flock(m_file.get(), LOCK_UN);
    m_locked = false;
}

bool ImageFile::sync(std::string& error) {
    if (::msync(m_bytes, m_size, MS_SYNC) != 0 || ::fsync(m_file.get()) != 0) {
        error = failure("cannot write the image", m_path, errno);
        return false;
    }
    return true;
}

}  // namespace quorbel::emu
