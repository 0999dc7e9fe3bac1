#include "bitfile.h"

#include "textformat.h"

#include <algorithm>
#include <array>

namespace quorbel::image {

namespace {

// The layout is not in Xilinx's user guides; every tool that writes one
// agrees on it: a 2-byte length (9) and nine fixed bytes, a 2-byte length (1),
// then fields, each a key letter and a big-endian length: 'a' design, 'b'
// part, 'c' date, 'd' time (2-byte lengths, text ending in a NUL), and 'e',
// whose 4-byte length counts the configuration data that follows it.
constexpr std::array<std::uint8_t, 13> kPreamble{0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                                 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
// Only the first field identifies the format; the rest is checked by the parser.
constexpr std::size_t kIdentifyingLength = 11;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    [[nodiscard]] std::size_t offset() const { return m_offset; }
    [[nodiscard]] std::size_t remaining() const { return m_bytes.size() - m_offset; }

    [[nodiscard]] std::optional<std::uint32_t> number(std::size_t width) {
        if (remaining() < width) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = value << 8 | m_bytes[m_offset++];
        return value;
    }
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> take(std::size_t length) {
        if (remaining() < length) return std::nullopt;
        const auto taken = m_bytes.subspan(m_offset, length);
        m_offset += length;
        return taken;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_offset = 0;
};

std::string fieldText(std::span<const std::uint8_t> bytes) {
    // The text ends at its NUL; a field without one is taken whole.
    const auto end = std::ranges::find(bytes, std::uint8_t{0});
    return {bytes.begin(), end};
}

BitFileParse failure(std::string error) {
    BitFileParse parse;
    parse.error = std::move(error);
    return parse;
}

}  // namespace

bool hasBitFilePreamble(std::span<const std::uint8_t> head) {
    return head.size() >= kIdentifyingLength &&
           std::ranges::equal(head.first(kIdentifyingLength), std::span(kPreamble).first(kIdentifyingLength));
}

BitFileParse parseBitFile(std::span<const std::uint8_t> file) {
    Reader reader(file);
    const auto preamble = reader.take(kPreamble.size());
    if (!preamble) return failure(".bit header cut short in its first bytes");
    if (!std::ranges::equal(*preamble, kPreamble)) return failure(".bit header does not start as a .bit file does");

    BitFileHeader header;
    std::string* const textFields[] = {&header.design, &header.part, &header.date, &header.time};
    std::array<bool, 4> seen{};
    for (;;) {
        const auto key = reader.number(1);
        if (!key) return failure(".bit header cut short before its data field 'e'");
        const char letter = static_cast<char>(*key);
        if (letter == 'e') break;
        if (letter < 'a' || letter > 'd')
            return failure(".bit header has an unknown field " + std::to_string(*key) + " at byte " +
                           std::to_string(reader.offset() - 1));
        const auto index = static_cast<std::size_t>(letter - 'a');
        if (seen[index]) return failure(std::string(".bit header has field '") + letter + "' twice");
        seen[index] = true;
        const auto length = reader.number(2);
        const auto text = length ? reader.take(*length) : std::nullopt;
        if (!text) return failure(std::string(".bit header cut short in field '") + letter + "'");
        *textFields[index] = fieldText(*text);
    }

    const auto dataLength = reader.number(4);
    if (!dataLength) return failure(".bit header cut short in the length of its data field 'e'");
    if (*dataLength == 0) return failure(".bit file holds no configuration data");
    if (*dataLength != reader.remaining())
        return failure(".bit header announces " + text::groupDigits(*dataLength) +
                       " bytes of configuration data, the file holds " + text::groupDigits(reader.remaining()));
    header.dataOffset = reader.offset();
    header.dataLength = *dataLength;
    BitFileParse parse;
    parse.header = std::move(header);
    return parse;
}

}  // namespace quorbel::image
