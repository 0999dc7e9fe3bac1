// Which kind of image file a file is, by its content, and the one line that
// tells the user what they are about to write.
#pragma once

#include "spartan6.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorbel::image {

enum class ImageFormat { Raw, Bit, IntelHex };

// Decided by the file's first bytes, never by its name: a .bit preamble, then
// Intel HEX text, and anything else is raw data.
[[nodiscard]] ImageFormat detectImageFormat(std::span<const std::uint8_t> head);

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
