// A file written under a temporary name beside its final one and renamed
// into place only when complete: a failed run leaves the old file intact.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quorbel::cli {

class OutputFile {
public:
    // Empty, with error set, when the file cannot be created (missing
    // folder, no permission, the name is a folder).
    [[nodiscard]] static std::optional<OutputFile> create(const std::string& path, std::string& error);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless commit succeeded.
    ~OutputFile();

    [[nodiscard]] bool write(std::span<const unsigned char> data, std::string& error);
    [[nodiscard]] bool commit(std::string& error);

private:
    OutputFile(std::string path, std::string temporaryPath, int descriptor);
    void discard();

    std::string m_path;
    std::string m_temporaryPath;
    int m_descriptor = -1;
    bool m_committed = false;
};

}  // namespace quorbel::cli
