// The .bit file that bitstream generators write: a short header, then the
// configuration data itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorbel::image {

struct BitFileHeader {
    std::string design;          // design name and its options, e.g. "top.ncd;UserID=0xFFFFFFFF"
    std::string part;            // e.g. "6slx9tqg144"
    std::string date;            // e.g. "2024/05/17"
    std::string time;            // e.g. "12:34:56"
    std::size_t dataOffset = 0;  // where the configuration data starts in the file
    std::size_t dataLength = 0;
};

struct BitFileParse {
    std::optional<BitFileHeader> header;
    std::string error;  // why there is none
};

// Whether a file starts as every .bit file does; such a file is parsed as
// one, so that a damaged header is reported instead of written to a flash.
[[nodiscard]] bool hasBitFilePreamble(std::span<const std::uint8_t> head);

// The header of a whole .bit file. Refused when the header is cut short or
// does not match the file: a data length beyond the end or short of it.
[[nodiscard]] BitFileParse parseBitFile(std::span<const std::uint8_t> file);

}  // namespace quorbel::image
