// Small image files as the tools that make them write them, built here byte
// by byte so that the tests do not lean on the code under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::imagetest {

using Bytes = std::vector<std::uint8_t>;

inline void appendWord(Bytes& bytes, std::uint16_t word) {
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

// The start of a Spartan-6 bitstream as BitGen writes it: padding, the sync
// word, a few register writes, the IDCODE write (when given), then the frame
// data's type-2 packet.
inline Bytes bitstream(std::optional<std::uint32_t> idcode, std::size_t padding = 16) {
    Bytes bytes(padding, 0xFF);
    for (const std::uint16_t word :
         std::initializer_list<std::uint16_t>{0xAA99, 0x5566, 0x30A1, 0x0007, 0x2000, 0x3141, 0x3D08, 0x3161, 0x09EE})
        appendWord(bytes, word);
    if (idcode) {
        appendWord(bytes, 0x31C2);  // type 1, write, register 0x0E (IDCODE), 2 words
        appendWord(bytes, static_cast<std::uint16_t>(*idcode >> 16));
        appendWord(bytes, static_cast<std::uint16_t>(*idcode & 0xFFFF));
    }
    for (const std::uint16_t word :
         std::initializer_list<std::uint16_t>{0x30A1, 0x0001, 0x3060, 0x5060, 0x0000, 0x0010, 0x1234, 0x5678})
        appendWord(bytes, word);
    return bytes;
}

struct BitField {
    char key;
    std::string text;  // written with its NUL
};

// A .bit file: the fixed preamble, the text fields in the order given, and
// field 'e' with `dataLength` (default: the data's own length) and the data.
inline Bytes bitFile(const std::vector<BitField>& fields, const Bytes& data,
                     std::optional<std::uint32_t> dataLength = std::nullopt) {
    Bytes bytes{0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    for (const BitField& field : fields) {
        bytes.push_back(static_cast<std::uint8_t>(field.key));
        appendWord(bytes, static_cast<std::uint16_t>(field.text.size() + 1));
        bytes.insert(bytes.end(), field.text.begin(), field.text.end());
        bytes.push_back(0);
    }
    const std::uint32_t length = dataLength.value_or(static_cast<std::uint32_t>(data.size()));
    bytes.push_back('e');
    appendWord(bytes, static_cast<std::uint16_t>(length >> 16));
    appendWord(bytes, static_cast<std::uint16_t>(length & 0xFFFF));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

inline const std::vector<BitField> kAllBitFields{
    {'a', "top.ncd;UserID=0xFFFFFFFF"}, {'b', "6slx9tqg144"}, {'c', "2024/05/17"}, {'d', "12:34:56"}};

// One Intel HEX record with a correct checksum, without its line end.
inline std::string hexRecord(std::uint8_t type, std::uint16_t address, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t byte : bytes) sum += byte;
    bytes.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256));
    std::string text = ":";
    for (const std::uint8_t byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

inline std::string hexRecord(std::uint8_t type, std::uint16_t address, std::initializer_list<std::uint8_t> data) {
    return hexRecord(type, address, std::span(data.begin(), data.size()));
}

inline std::string hexLines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (const std::string_view line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Records for an image placed at address 0, `recordLength` bytes each, an
// extended linear address record before every 64 KiB; lines end in CR LF.
// Without the end-of-file record.
inline std::string hexDataLines(std::span<const std::uint8_t> image, std::size_t recordLength = 16) {
    std::string text;
    for (std::size_t at = 0; at < image.size(); at += recordLength) {
        if (at % 0x10000 == 0) {
            const auto upper = static_cast<std::uint16_t>(at >> 16);
            text +=
                hexRecord(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}) + "\r\n";
        }
        const std::size_t length = std::min(recordLength, image.size() - at);
        text += hexRecord(0x00, static_cast<std::uint16_t>(at & 0xFFFF), image.subspan(at, length)) + "\r\n";
    }
    return text;
}

// The records of hexDataLines and the end-of-file record.
inline std::string hexFile(std::span<const std::uint8_t> image, std::size_t recordLength = 16) {
    return hexDataLines(image, recordLength) + hexRecord(0x01, 0, {}) + "\r\n";
}

inline Bytes toBytes(std::string_view text) { return {text.begin(), text.end()}; }

// The first `length` bytes: a file cut short.
inline Bytes cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

}  // namespace quorbel::imagetest
