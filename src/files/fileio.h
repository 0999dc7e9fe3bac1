// POSIX files for every layer: a descriptor that closes itself, reads and
// writes that go on until done (one call may move fewer bytes than asked, or
// be interrupted by a signal), and a file replaced whole or not at all.
// Failures come back as the errno that caused them, for the caller to word.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quorbel::files {

// Owns a file descriptor and closes it. A failed close is reported only by
// close(): call it where a write's last error may show there.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, ignoring how the close went.
    void reset();
    // Closes it: 0, or the errno of the failed close.
    [[nodiscard]] int close();

private:
    int m_fd = -1;
};

// What a read brought: its bytes, and the errno that stopped it (0: the
// buffer is full or the file ended).
struct ReadResult {
    std::size_t bytes = 0;
    int error = 0;
};

// Reads from `fd` until `buffer` is full or the file ends.
[[nodiscard]] ReadResult readAll(int fd, std::span<std::byte> buffer);

// Writes every byte of `data` to `fd`: 0, or the errno of the failure.
[[nodiscard]] int writeAll(int fd, std::span<const std::byte> data);

// What reading a file brought; `opened` tells a file that could not be
// opened from one that could not be read.
struct FileRead {
    std::size_t bytes = 0;
    int error = 0;
    bool opened = false;
};

// Reads the file at `path` into `buffer`, until the buffer is full or the
// file ends. The open itself never waits: a named pipe chosen by mistake
// would otherwise block until some writer opens it (without one, it reads
// as empty).
[[nodiscard]] FileRead readFile(const char* path, std::span<std::byte> buffer);

// The folder that holds `path`: "." for a bare name, "/" for one at the root.
[[nodiscard]] std::string folderOf(const std::string& path);

// A new name or a rename in a folder survives a crash only once the folder
// itself is synced. Syncs the folder that holds `path`: 0, or the errno of
// the failed open or sync.
[[nodiscard]] int syncFolderOf(const std::string& path);

// New contents for the file at `target`, written under a temporary name in
// its folder ("NAME.part-XXXXXXXX", unique; the same folder, so that the
// rename stays within one file system) and renamed over it only once on
// disk. Whatever fails, or wherever the system stops, the name holds the
// old file or the new one, never a part of it; the temporary file goes with
// the object unless renamed.
class Replacement {
public:
    // The step that failed, and its errno.
    enum class Step { Create, Write, SyncFile, CloseFile, Rename, SyncFolder };
    struct Failure {
        Step step;
        int error;
    };

    // Creates the temporary file, 0666 under the umask as any new file.
    [[nodiscard]] static std::optional<Replacement> create(const std::string& target, Failure& failure);

    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&&) = delete;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // The temporary file's descriptor (for its mode and owner) and name.
    [[nodiscard]] int descriptor() const { return m_file.get(); }
    [[nodiscard]] const std::string& temporaryPath() const { return m_temporaryPath; }
    [[nodiscard]] const std::string& target() const { return m_target; }

    [[nodiscard]] std::optional<Failure> write(std::span<const std::byte> data);
    // Puts the contents on disk and closes the temporary file; a caller may
    // check the target once more before the rename.
    [[nodiscard]] std::optional<Failure> syncContents();
    // Renames the synced file (syncing it first if not yet done) over the
    // target, then syncs the folder: the rename is durable only once the
    // folder's entry is on disk. A failed folder sync leaves the new file in
    // place, not yet known to be durable.
    [[nodiscard]] std::optional<Failure> moveIntoPlace();
    // Removes the temporary file now.
    void discard();

private:
    Replacement(std::string target, std::string temporaryPath, FileDescriptor file);

    std::string m_target;
    std::string m_temporaryPath;
    FileDescriptor m_file;
    bool m_renamedOrRemoved = false;
};

}  // namespace quorbel::files
