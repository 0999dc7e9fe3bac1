// A board's flash image on disk, mapped into memory and shared: every change
// the flash makes reaches the file as it happens, so the file holds what the
// flash holds however the process ends, killed included, as real flash would.
#pragma once

#include "fileio.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorbel::emu {

class ImageFile {
public:
    // Maps `path`, which must be a regular file of exactly `size` bytes; a
    // missing file is first created whole and erased (0xFF), under no name
    // until complete, so that no partial or temporary file is ever seen or
    // left behind. Null with `error` set otherwise (a FIFO, a folder, the
    // wrong size, no permission).
    [[nodiscard]] static std::unique_ptr<ImageFile> open(const std::string& path, std::size_t size, std::string& error);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    [[nodiscard]] std::span<std::uint8_t> bytes() { return {m_bytes, m_size}; }

    // Held while the board's channel is open, as a program holds a real
    // board: false when another process (or another emulator) holds it.
    [[nodiscard]] bool lock();
    void unlock();

    // Waits until the contents are on disk, reporting what keeps them off.
    [[nodiscard]] bool sync(std::string& error);

private:
    ImageFile(std::string path, files::FileDescriptor file, std::uint8_t* bytes, std::size_t size);

    std::string m_path;
    files::FileDescriptor m_file;
    std::uint8_t* m_bytes;
    std::size_t m_size;
    bool m_locked = false;
};

}  // namespace quorbel::emu
