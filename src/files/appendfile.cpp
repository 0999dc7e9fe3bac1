#include "appendfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorbel::files {

std::optional<AppendFile> AppendFile::open(const std::string& path, Failure& failure) {
    // O_NONBLOCK: a pipe without a reader is refused at once instead of
    // holding the run up; it is no record file anyway. O_NOCTTY: a terminal
    // named by mistake must not become this process's controlling terminal.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    FileDescriptor file(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
    const bool created = file.valid();
    if (!created && errno == EEXIST) file = FileDescriptor(::open(path.c_str(), kFlags));
    if (!file.valid()) {
        failure = {Step::Open, errno};
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        failure = {Step::Open, errno};
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        failure = {Step::NotRegular, 0};
        return std::nullopt;
    }
    // A new file's name survives a crash only once its folder is synced.
    if (created) {
        if (const int error = syncFolderOf(path); error != 0) {
            failure = {Step::SyncFolder, error};
            return std::nullopt;
        }
    }
    return AppendFile(std::move(file));
}

std::optional<AppendFile::Failure> AppendFile::append(std::string_view line) const {
    while (true) {
        const ssize_t written = ::write(m_file.get(), line.data(), line.size());
        // Interrupted before anything was written: the line can still go whole.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return Failure{Step::Write, errno};
        // The rest must not follow in a second write, which another writer's
        // line could precede.
        if (static_cast<std::size_t>(written) != line.size()) return Failure{Step::ShortWrite, 0};
        break;
    }
    if (::fsync(m_file.get()) != 0) return Failure{Step::Sync, errno};
    return std::nullopt;
}

}  // namespace quorbel::files
