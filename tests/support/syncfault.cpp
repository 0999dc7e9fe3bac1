// Preloaded into the tool under test: fsync fails with EIO for the files
// named by the environment, as on a disk whose write-back failed.
//   QUORBEL_FAIL_FSYNC_FILE=PREFIX   regular files whose path starts so
//   QUORBEL_FAIL_FSYNC_FOLDER=PATH   the folder at exactly PATH
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

std::string pathOf(int fd) {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
    path.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return path;
}

bool failsFor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    const char* file = std::getenv("QUORBEL_FAIL_FSYNC_FILE");
    const char* folder = std::getenv("QUORBEL_FAIL_FSYNC_FOLDER");
    if (S_ISREG(info.st_mode) && file != nullptr) return pathOf(fd).starts_with(file);
    if (S_ISDIR(info.st_mode) && folder != nullptr) return pathOf(fd) == folder;
    return false;
}

}  // namespace

extern "C" int fsync(int fd) {
    if (failsFor(fd)) {
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
