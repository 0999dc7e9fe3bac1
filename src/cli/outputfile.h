// A file written under a temporary name beside its final one and renamed
// into place only when complete and synced: a failed run leaves the old file
// intact, and only regular files are ever replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quorbel::cli {

class OutputFile {
public:
    // Empty, with error set, when the file cannot be created (missing
    // folder, no permission) or `path` names something other than a regular
    // file (a folder, a device, a pipe, a socket), which is left as it is. A
    // symbolic link is followed: the link stays, the file it names is
    // replaced. An existing file keeps its mode (and, for root, its owner).
    [[nodiscard]] static std::optional<OutputFile> create(const std::string& path, std::string& error);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless commit succeeded.
    ~OutputFile();

    [[nodiscard]] bool write(std::span<const unsigned char> data, std::string& error);
    // Syncs the file, renames it into place and syncs its folder, so that the
    // new content survives a crash of the system once this returns true.
    [[nodiscard]] bool commit(std::string& error);

    // The name the data is written under until commit.
    [[nodiscard]] const std::string& temporaryPath() const { return m_temporaryPath; }

private:
    OutputFile(std::string path, std::string target, std::string temporaryPath, int descriptor);
    void discard();

    std::string m_path;    // as the user gave it, for messages
    std::string m_target;  // the file replaced: `m_path` with its links followed
    std::string m_temporaryPath;
    int m_descriptor = -1;
    bool m_committed = false;
};

}  // namespace quorbel::cli
