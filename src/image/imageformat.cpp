#include "imageformat.h"

#include "bitfile.h"
#include "intelhex.h"
#include "textformat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace quorbel::image {

namespace {

// Header fields are text from another program: keep the line one line of
// plain text whatever bytes they hold.
std::string printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) c = '?';
    }
    return shown;
}

std::string subject(const ConfigurationStart& configuration) {
    if (!configuration.syncFound) return {};
    if (!configuration.idcode) return "Spartan-6 bitstream";
    if (const Spartan6Part* part = findSpartan6Part(*configuration.idcode))
        return std::string(part->name) + " bitstream";
    std::array<char, 16> idcode{};
    std::snprintf(idcode.data(), idcode.size(), "%08X", static_cast<unsigned>(*configuration.idcode));
    return std::string("Spartan-6 bitstream for an unknown part (IDCODE 0x") + idcode.data() + ")";
}

}  // namespace

ImageFormat detectImageFormat(std::span<const std::uint8_t> head) {
    if (hasBitFilePreamble(head)) return ImageFormat::Bit;
    if (looksLikeIntelHex(head)) return ImageFormat::IntelHex;
    return ImageFormat::Raw;
}

bool namedIntelHex(std::string_view fileName) {
    const auto endsWith = [&](std::string_view extension) {
        return fileName.size() >= extension.size() &&
               std::ranges::equal(fileName.substr(fileName.size() - extension.size()), extension,
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    return endsWith(".mcs") || endsWith(".hex");
}

ImageFormat chooseImageFormat(std::string_view fileName, std::span<const std::uint8_t> content, FormatRequest request) {
    switch (request) {
    case FormatRequest::Raw: return ImageFormat::Raw;
    case FormatRequest::IntelHex: return ImageFormat::IntelHex;
    case FormatRequest::Detect: break;
    }
    return namedIntelHex(fileName) ? ImageFormat::IntelHex : detectImageFormat(content);
}

std::string describeImage(const ImageSummary& summary) {
    std::string line = "Image: ";
    const std::string what = subject(summary.configuration);
    if (!what.empty()) line += what + ", ";
    if (summary.format == ImageFormat::Bit) line += "design \"" + printable(summary.design) + "\", ";
    line += text::groupDigits(summary.size) + (summary.size == 1 ? " byte" : " bytes");
    switch (summary.format) {
    case ImageFormat::Raw: line += " of raw data"; break;
    case ImageFormat::IntelHex: line += " from Intel HEX"; break;
    case ImageFormat::Bit: break;
    }
    if (!summary.configuration.syncFound)
        line += "; warning: this does not look like a Spartan-6 configuration image (no sync word in its first " +
                text::formatByteSize(kSyncSearchLength) + ")";
    return line;
}

}  // namespace quorbel::image
