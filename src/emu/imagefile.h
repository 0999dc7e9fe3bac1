// Flash images on disk: loaded when the emulator starts, written back so that
// a crash at any moment leaves either the old image or the new one, whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorbel::emu {

// Fills `contents` from the file. An absent file leaves `contents` as it is
// (the erased array); a file of any other size than `contents` is an error.
[[nodiscard]] bool readImage(const std::string& path, std::span<std::uint8_t> contents,
                             std::string& error);

// Writes a temporary file next to `path`, syncs it and renames it over `path`.
[[nodiscard]] bool writeImageAtomically(const std::string& path,
                                        std::span<const std::uint8_t> contents, std::string& error);

}  // namespace quorbel::emu
