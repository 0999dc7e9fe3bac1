// A file that several programs append to at once, a record line each: every
// line goes out in one write(2) on a descriptor opened with O_APPEND, then
// fsync. The kernel moves the end of the file and writes the line as one
// step, so lines from different programs (or threads) never interleave and
// none is lost; each is on disk before append returns. That holds for
// regular files on local file systems (not over NFS, whose appends are not
// atomic).
#pragma once

#include "fileio.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::files {

class AppendFile {
public:
    // The step that failed, and its errno.
    enum class Step {
        Open,        // cannot be opened for writing (no folder, no permission, a folder, ...)
        NotRegular,  // a device, pipe or socket (error 0): its writes are no record
        SyncFolder,  // created, but its folder's entry could not be synced
        Write,
        ShortWrite,  // only part of the line reached the file (error 0; the disk is full)
        Sync,
    };
    struct Failure {
        Step step;
        int error;
    };

    // Opens `path` for appending, creating it (0666 under the umask) when
    // missing. The check a front end makes before it touches any board: a
    // file that cannot take records is refused here.
    [[nodiscard]] static std::optional<AppendFile> open(const std::string& path, Failure& failure);

    // Appends `line` whole, in one write, and syncs it to disk. Safe from
    // several threads at once.
    [[nodiscard]] std::optional<Failure> append(std::string_view line) const;

private:
    explicit AppendFile(FileDescriptor file) : m_file(std::move(file)) {}

    FileDescriptor m_file;
};

}  // namespace quorbel::files
