// The output of `read`: replaces a regular file whole or not at all, follows
// a symbolic link to the file it names, and keeps that file's mode.
#pragma once

#include "fileio.h"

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

    [[nodiscard]] bool write(std::span<const unsigned char> data, std::string& error);
    // Syncs the file, renames it into place and syncs its folder, so that the
    // new content survives a crash of the system once this returns true.
    [[nodiscard]] bool commit(std::string& error);

    // The name the data is written under until commit.
    [[nodiscard]] const std::string& temporaryPath() const { return m_file.temporaryPath(); }

private:
    OutputFile(std::string path, files::Replacement file);
    [[nodiscard]] std::string message(const files::Replacement::Failure& failure) const;

    std::string m_path;  // as the user gave it, for messages
    files::Replacement m_file;
};

}  // namespace quorbel::cli
