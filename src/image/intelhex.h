// Intel HEX (.mcs, .hex): the text files PROM file generators write, read
// into an image and written from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::image {

// The largest image an Intel HEX file may describe here: the configuration
// flashes of these boards are far smaller, and a record beyond this is a
// damaged or foreign file, not a design.
inline constexpr std::size_t kIntelHexLimit = std::size_t{16} * 1024 * 1024;

struct IntelHexDecode {
    std::size_t size = 0;  // image bytes, from address 0 to the highest one written
    std::string error;     // "line N: ..." when the text is refused
};

// Whether a file is Intel HEX text: after a UTF-8 byte-order mark and blank
// space that editors may leave, it starts with ':' and its first line is
// printable text, which no binary image is.
[[nodiscard]] bool looksLikeIntelHex(std::span<const std::uint8_t> head);

// Decodes data, extended segment and extended linear address records up to
// the end-of-file record into `out`; a UTF-8 byte-order mark at the start,
// blank lines and spaces or tabs around a record are passed over. Bytes that
// no record writes below the highest one written become 0xFF, bytes beyond
// it are left alone. A bad checksum, a malformed line, data written twice, data past kIntelHexLimit
// (or past `out`) and a missing end record are refused, naming the line.
// On a refusal `out` may have been written.
[[nodiscard]] IntelHexDecode decodeIntelHex(std::string_view text, std::span<std::uint8_t> out);

// Appends records for `data` placed at `address`: an extended linear address
// record first and at every 64 KiB boundary, then data records of 16 bytes,
// as PROM file generators write them. Calls for consecutive pieces of an
// image give a file that reads back as the whole image.
void appendIntelHexData(std::string& text, std::uint32_t address, std::span<const std::uint8_t> data);
// Appends the end-of-file record.
void appendIntelHexEnd(std::string& text);

}  // namespace quorbel::image
