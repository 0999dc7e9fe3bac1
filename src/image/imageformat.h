// Which kind of image file a file is, by its content, and the one line that
// tells the user what they are about to write.
#pragma once

#include "spartan6.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::image {

enum class ImageFormat { Raw, Bit, IntelHex };

// Decided by the file's first bytes alone: a .bit preamble, then Intel HEX
// text, and anything else is raw data.
[[nodiscard]] ImageFormat detectImageFormat(std::span<const std::uint8_t> head);

// What the user said a file holds: nothing, raw data, or Intel HEX.
enum class FormatRequest { Detect, Raw, IntelHex };

// Whether a file's name says Intel HEX: it ends in .mcs or .hex, in any case.
[[nodiscard]] bool namedIntelHex(std::string_view fileName);

// How an image file is read: as the user said; otherwise a file named as
// Intel HEX is Intel HEX whatever it holds, so that a file that is not (a
// binary renamed, a text of another kind) is refused with its first line
// that is not a record rather than written to the flash as it is; any other
// file by its content.
[[nodiscard]] ImageFormat chooseImageFormat(std::string_view fileName, std::span<const std::uint8_t> content,
                                            FormatRequest request);

struct ImageSummary {
    ImageFormat format = ImageFormat::Raw;
    std::size_t size = 0;              // bytes that go to the flash
    std::string design;                // a .bit file's design field
    ConfigurationStart configuration;  // of the bytes that go to the flash
};

// What a loaded image is, e.g.
//   Image: XC6SLX9 bitstream, design "top.ncd;UserID=0xFFFFFFFF", 340,604 bytes
// with a warning when it does not look like Spartan-6 configuration data.
[[nodiscard]] std::string describeImage(const ImageSummary& summary);

}  // namespace quorbel::image
