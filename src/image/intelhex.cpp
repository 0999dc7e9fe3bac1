#include "intelhex.h"

#include "textformat.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace quorbel::image {

namespace {

// Record types of the Intel HEX format (Intel's hexadecimal object file
// format document, revision A, 1988).
enum class RecordType : std::uint8_t {
    Data = 0x00,
    EndOfFile = 0x01,
    ExtendedSegmentAddress = 0x02,
    StartSegmentAddress = 0x03,
    ExtendedLinearAddress = 0x04,
    StartLinearAddress = 0x05,
};

constexpr std::size_t kRecordOverhead = 5;  // count, address (2), type, checksum
constexpr std::size_t kDataRecordLength = 16;
constexpr std::uint32_t kSegmentSpan = 0x10000;

std::optional<std::uint8_t> hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

std::string hex(std::uint64_t value, int digits) {
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text.data();
}

constexpr std::size_t kMaxRecordBytes = 255 + kRecordOverhead;

// Editors on some systems start a UTF-8 text with it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Record {
    RecordType type = RecordType::Data;
    std::uint16_t address = 0;
    std::array<std::uint8_t, kMaxRecordBytes> bytes{};  // the whole record as read
    std::size_t count = 0;                              // data bytes

    [[nodiscard]] std::span<const std::uint8_t> data() const { return std::span(bytes).subspan(4, count); }
};

// One line, without its line end, as a record; empty with `error` set when
// it is not one.
std::optional<Record> parseRecord(std::string_view line, std::string& error) {
    if (line.empty() || line.front() != ':') {
        error = "not an Intel HEX record (it does not start with ':')";
        return std::nullopt;
    }
    line.remove_prefix(1);
    if (line.size() % 2 != 0) {
        error = "malformed record (an odd number of hex digits)";
        return std::nullopt;
    }
    const std::size_t size = line.size() / 2;
    if (size < kRecordOverhead || size > kMaxRecordBytes) {
        error = size < kRecordOverhead ? "malformed record (too short)" : "malformed record (too long)";
        return std::nullopt;
    }
    Record record;
    for (std::size_t i = 0; i < size; ++i) {
        const auto high = hexDigit(line[2 * i]);
        const auto low = hexDigit(line[2 * i + 1]);
        if (!high || !low) {
            error = "malformed record (a character that is not a hex digit)";
            return std::nullopt;
        }
        record.bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    record.count = record.bytes[0];
    if (size != record.count + kRecordOverhead) {
        error = "malformed record (its length field says " + std::to_string(record.count) + " data bytes, it holds " +
                std::to_string(size - kRecordOverhead) + ")";
        return std::nullopt;
    }
    // The checksum byte makes the sum of all bytes of the record zero.
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < size; ++i) sum += record.bytes[i];
    const auto expected = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    if (record.bytes[size - 1] != expected) {
        error =
            "bad checksum " + hex(record.bytes[size - 1], 2) + " (the record's bytes need " + hex(expected, 2) + ")";
        return std::nullopt;
    }
    record.address = static_cast<std::uint16_t>(record.bytes[1] << 8 | record.bytes[2]);
    record.type = static_cast<RecordType>(record.bytes[3]);
    return record;
}

std::size_t expectedLength(RecordType type) {
    switch (type) {
    case RecordType::EndOfFile: return 0;
    case RecordType::ExtendedSegmentAddress:
    case RecordType::ExtendedLinearAddress: return 2;
    case RecordType::StartSegmentAddress:
    case RecordType::StartLinearAddress: return 4;
    case RecordType::Data: break;
    }
    return 0;
}

bool knownType(RecordType type) { return static_cast<std::uint8_t>(type) <= 0x05; }

class Decoder {
public:
    explicit Decoder(std::span<std::uint8_t> out)
        : m_out(out.first(std::min(out.size(), kIntelHexLimit))), m_written(m_out.size()) {}

    // False with `error` set when the record is refused.
    [[nodiscard]] bool apply(const Record& record, std::string& error) {
        if (!knownType(record.type)) {
            error = "unknown record type " + hex(static_cast<std::uint8_t>(record.type), 2);
            return false;
        }
        if (record.type != RecordType::Data && record.count != expectedLength(record.type)) {
            error = "malformed record (type " + hex(static_cast<std::uint8_t>(record.type), 2) + " needs " +
                    std::to_string(expectedLength(record.type)) + " data bytes)";
            return false;
        }
        switch (record.type) {
        case RecordType::Data: return write(record, error);
        case RecordType::ExtendedSegmentAddress:
            // Offsets wrap within the 64 KiB segment that starts here.
            m_base = std::uint64_t{addressValue(record)} << 4;
            m_segmented = true;
            return true;
        case RecordType::ExtendedLinearAddress:
            m_base = std::uint64_t{addressValue(record)} << 16;
            m_segmented = false;
            return true;
        case RecordType::StartSegmentAddress:
        case RecordType::StartLinearAddress:
        case RecordType::EndOfFile:
            // A processor's start address means nothing to a flash.
            return true;
        }
        return true;
    }

    [[nodiscard]] std::size_t size() const { return m_end; }

private:
    static std::uint16_t addressValue(const Record& record) {
        return static_cast<std::uint16_t>(record.bytes[4] << 8 | record.bytes[5]);
    }

    [[nodiscard]] std::uint64_t addressOf(const Record& record, std::size_t index) const {
        const std::uint64_t offset = record.address + std::uint64_t{index};
        return m_base + (m_segmented ? offset % kSegmentSpan : offset);
    }

    [[nodiscard]] bool write(const Record& record, std::string& error) {
        for (std::size_t i = 0; i < record.count; ++i) {
            const std::uint64_t address = addressOf(record, i);
            if (address >= m_out.size()) {
                error = "data at " + hex(address, 8) + " lies beyond the " + text::formatByteSize(m_out.size()) +
                        " an image may span";
                return false;
            }
            if (m_written[address]) {
                error = "data at " + hex(address, 8) + " overlaps data written before";
                return false;
            }
        }
        for (std::size_t i = 0; i < record.count; ++i) {
            const auto address = static_cast<std::size_t>(addressOf(record, i));
            if (address > m_end)
                std::fill(m_out.begin() + static_cast<std::ptrdiff_t>(m_end),
                          m_out.begin() + static_cast<std::ptrdiff_t>(address), std::uint8_t{0xFF});
            m_out[address] = record.data()[i];
            m_written[address] = true;
            m_end = std::max(m_end, address + 1);
        }
        return true;
    }

    std::span<std::uint8_t> m_out;
    std::vector<bool> m_written;
    std::uint64_t m_base = 0;
    bool m_segmented = false;
    std::size_t m_end = 0;  // one past the highest byte written
};

std::string lineError(std::size_t line, const std::string& problem) {
    return "line " + std::to_string(line) + ": " + problem;
}

void appendByte(std::string& text, std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
}

void appendRecord(std::string& text, RecordType type, std::uint16_t address, std::span<const std::uint8_t> data) {
    const auto count = static_cast<std::uint8_t>(data.size());
    const auto high = static_cast<std::uint8_t>(address >> 8);
    const auto low = static_cast<std::uint8_t>(address & 0xFF);
    const auto typeByte = static_cast<std::uint8_t>(type);
    unsigned sum = unsigned{count} + high + low + typeByte;
    text += ':';
    appendByte(text, count);
    appendByte(text, high);
    appendByte(text, low);
    appendByte(text, typeByte);
    for (const std::uint8_t byte : data) {
        appendByte(text, byte);
        sum += byte;
    }
    appendByte(text, static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    // PROM file generators end their lines the DOS way; readers take either.
    text += "\r\n";
}

}  // namespace

bool looksLikeIntelHex(std::span<const std::uint8_t> head) {
    // The same mark and blank space the decoder passes over.
    if (std::ranges::equal(head.first(std::min(head.size(), kByteOrderMark.size())), kByteOrderMark,
                           [](std::uint8_t byte, char mark) { return byte == static_cast<std::uint8_t>(mark); }))
        head = head.subspan(kByteOrderMark.size());
    const auto start =
        std::ranges::find_if(head, [](std::uint8_t byte) { return !isBlank(static_cast<char>(byte)) && byte != '\n'; });
    if (start == head.end() || *start != ':') return false;
    const auto lineEnd = std::find(start, head.end(), std::uint8_t{'\n'});
    return std::all_of(start, lineEnd,
                       [](std::uint8_t byte) { return (byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\t'; });
}

IntelHexDecode decodeIntelHex(std::string_view text, std::span<std::uint8_t> out) {
    IntelHexDecode result;
    Decoder decoder(out);
    std::size_t lineNumber = 0;
    bool ended = false;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        ++lineNumber;
        while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty()) continue;
        if (ended) {
            result.error = lineError(lineNumber, "a record after the end-of-file record");
            return result;
        }
        std::string problem;
        const auto record = parseRecord(line, problem);
        if (!record || !decoder.apply(*record, problem)) {
            result.error = lineError(lineNumber, problem);
            return result;
        }
        if (record->type == RecordType::EndOfFile) {
            if (decoder.size() == 0) {
                result.error = lineError(lineNumber, "no data before the end-of-file record");
                return result;
            }
            ended = true;
        }
    }
    if (!ended) {
        result.error = lineError(std::max<std::size_t>(lineNumber, 1), "the file ends without an end-of-file record");
        return result;
    }
    result.size = decoder.size();
    return result;
}

void appendIntelHexData(std::string& text, std::uint32_t address, std::span<const std::uint8_t> data) {
    bool first = true;
    while (!data.empty()) {
        if (first || address % kSegmentSpan == 0) {
            const auto upper = static_cast<std::uint16_t>(address >> 16);
            const std::array<std::uint8_t, 2> value{static_cast<std::uint8_t>(upper >> 8),
                                                    static_cast<std::uint8_t>(upper & 0xFF)};
            appendRecord(text, RecordType::ExtendedLinearAddress, 0, value);
            first = false;
        }
        // A record never crosses a 64 KiB boundary: its address is 16 bits.
        const std::size_t toBoundary = kSegmentSpan - address % kSegmentSpan;
        const std::size_t length = std::min({data.size(), kDataRecordLength, toBoundary});
        appendRecord(text, RecordType::Data, static_cast<std::uint16_t>(address & 0xFFFF), data.first(length));
        data = data.subspan(length);
        address += static_cast<std::uint32_t>(length);
    }
}

void appendIntelHexEnd(std::string& text) { appendRecord(text, RecordType::EndOfFile, 0, {}); }

}  // namespace quorbel::image
