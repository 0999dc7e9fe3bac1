#include "imagefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quorbel::emu {

namespace {

constexpr std::uint8_t kErased = 0xFF;

std::string failure(const std::string& what, const std::string& path, int error) {
    return what + " \"" + path + "\": " + std::strerror(error);
}

// Closes a descriptor unless released.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool fillErased(int fd, std::size_t size) {
    const std::vector<std::uint8_t> block(1 << 16, kErased);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, block.data(), std::min(block.size(), size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// Makes `path` an erased image of `size` bytes unless it exists by then.
// The file is filled before it has a name (O_TMPFILE), so a process killed
// meanwhile leaves nothing, and another one never sees it half made.
bool createErased(const std::string& path, std::size_t size, std::string& error) {
    Descriptor unnamed(::open(folderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (unnamed.get() < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = failure("cannot create", path, errno);
            return false;
        }
        // A file system without unnamed files: made under its own name.
        Descriptor named(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
        if (named.get() < 0) {
            if (errno == EEXIST) return true;
            error = failure("cannot create", path, errno);
            return false;
        }
        if (!fillErased(named.get(), size)) {
            error = failure("cannot write", path, errno);
            ::unlink(path.c_str());
            return false;
        }
        return true;
    }
    if (!fillErased(unnamed.get(), size)) {
        error = failure("cannot write", path, errno);
        return false;
    }
    // linkat by the descriptor's /proc name needs no privilege, unlike
    // AT_EMPTY_PATH.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST) {
        error = failure("cannot create", path, errno);
        return false;
    }
    return true;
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
    Descriptor file(fd);
    if (file.get() < 0) {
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
    return std::unique_ptr<ImageFile>(new ImageFile(path, file.release(), static_cast<std::uint8_t*>(mapped), size));
}

ImageFile::ImageFile(std::string path, int descriptor, std::uint8_t* bytes, std::size_t size)
    : m_path(std::move(path)), m_descriptor(descriptor), m_bytes(bytes), m_size(size) {}

ImageFile::~ImageFile() {
    ::munmap(m_bytes, m_size);
    ::close(m_descriptor);  // releases the lock too
}

bool ImageFile::lock() {
    if (!m_locked) m_locked = ::flock(m_descriptor, LOCK_EX | LOCK_NB) == 0;
    return m_locked;
}

void ImageFile::unlock() {
    if (m_locked) ::flock(m_descriptor, LOCK_UN);
    m_locked = false;
}

bool ImageFile::sync(std::string& error) {
    if (::msync(m_bytes, m_size, MS_SYNC) != 0 || ::fsync(m_descriptor) != 0) {
        error = failure("cannot write the image", m_path, errno);
        return false;
    }
    return true;
}

}  // namespace quorbel::emu
