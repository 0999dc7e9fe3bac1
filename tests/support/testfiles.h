// Scratch folders, whole files and test patterns for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorbel::testsupport {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

using Bytes = std::vector<std::uint8_t>;

// Whole files; both throw when the file cannot be read or written.
[[nodiscard]] Bytes readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const Bytes& bytes);

// Deterministic bytes that differ from their neighbours and are never the
// erased value (0xFF), so that a shifted, truncated or unprogrammed area
// shows.
[[nodiscard]] Bytes pattern(std::size_t size, std::uint32_t seed = 1);

}  // namespace quorbel::testsupport
