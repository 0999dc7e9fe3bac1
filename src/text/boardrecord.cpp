#include "boardrecord.h"

#include "textformat.h"

#include <cstdio>

namespace quorbel::text {

namespace {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
            least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - at < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        at += length;
    }
    return true;
}

std::string quoted(std::string_view text) { return text.empty() ? "null" : jsonString(utf8OrLatin1(text)); }

std::string number(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

// Exactly, with every digit of the nanoseconds: 3.603000000.
std::string secondsText(std::uint64_t nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(nanoseconds / 1'000'000'000),
                  static_cast<unsigned long long>(nanoseconds % 1'000'000'000));
    return text;
}

std::string idText(const std::array<std::uint8_t, 3>& id) {
    char text[9];
    std::snprintf(text, sizeof text, "%02X %02X %02X", id[0], id[1], id[2]);
    return text;
}

}  // namespace

std::string utf8OrLatin1(std::string_view text) {
    if (isUtf8(text)) return std::string(text);
    std::string converted;
    converted.reserve(2 * text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            converted += c;
        } else {
            converted += static_cast<char>(0xC0 | byte >> 6);
            converted += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return converted;
}

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto second = floor<seconds>(time);
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss clock(second - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string recordLine(const BoardRecord& record) {
    std::string line = "{\"time\": " + jsonString(utcTimestamp(record.time));
    line += ", \"host\": " + quoted(record.host);
    line += ", \"version\": " + quoted(record.version);
    line += ", \"command\": " + quoted(record.command);
    line += ", \"board\": " + quoted(record.board);
    line += ", \"serial\": " + quoted(record.serial);
    line += ", \"usb_port\": " + quoted(record.usbPort);
    line += ", \"bridge\": " + quoted(record.bridge);
    line += ", \"flash_id\": " + (record.flashId ? jsonString(idText(*record.flashId)) : std::string("null"));
    line += ", \"flash\": " + quoted(record.flashName);
    line += ", \"flash_size\": " + number(record.flashSize);
    line += ", \"image\": " + quoted(record.imageFile);
    line += ", \"image_format\": " + quoted(record.imageFormat);
    line += ", \"image_part\": " + quoted(record.imagePart);
    line += ", \"image_sha256\": " + quoted(record.imageSha256);
    line += ", \"bytes_written\": " + number(record.bytesWritten);
    line += ", \"bytes_skipped\": " + number(record.bytesSkipped);
    line += ", \"sectors_erased\": " + number(record.sectorsErased);
    line += ", \"sectors_skipped\": " + number(record.sectorsSkipped);
    line += ", \"stages\": {";
    for (std::size_t i = 0; i < record.stages.size(); ++i) {
        line += (i == 0 ? "" : ", ") + jsonString(utf8OrLatin1(record.stages[i].name)) + ": " +
                secondsText(record.stages[i].nanoseconds);
    }
    line += "}";
    line += ", \"result\": " + quoted(record.result);
    line += ", \"status\": " + std::to_string(record.status);
    line += ", \"message\": " + quoted(record.message);
    return line + "}\n";
}

}  // namespace quorbel::text
