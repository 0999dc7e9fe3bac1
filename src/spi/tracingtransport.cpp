#include "tracingtransport.h"

#include "mpssedecoder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace quorbel::spi {

namespace {

// Answers shown on a command's line, its first bytes and its last (the
// status poll's last sample says how the flash's operation ended); the -vv
// read lines carry every byte.
constexpr std::size_t kAnswerHead = 16;
constexpr std::size_t kAnswerTail = 4;

[[nodiscard]] std::string hexByte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

[[nodiscard]] std::string hexBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

[[nodiscard]] const char* resultOf(UsbProblem problem) {
    switch (problem) {
    case UsbProblem::None: return "ok";
    case UsbProblem::PermissionDenied: return "permission-denied";
    case UsbProblem::Busy: return "busy";
    case UsbProblem::Gone: return "gone";
    case UsbProblem::Other: return "other";
    }
    return "other";
}

[[nodiscard]] const char* chipName(FtdiChip chip) {
    switch (chip) {
    case FtdiChip::Ft2232d: return "ft2232d";
    case FtdiChip::Ft2232h: return "ft2232h";
    case FtdiChip::Ft4232h: return "ft4232h";
    case FtdiChip::Ft232h: return "ft232h";
    case FtdiChip::Other: return "other";
    }
    return "other";
}

// A text value that may hold spaces, quoted; quotes and backslashes in it
// escaped so that the line still parses.
[[nodiscard]] std::string quoted(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') result += '\\';
        result += c == '\n' ? ' ' : c;
    }
    result += '"';
    return result;
}

// The channel's name as the scan lists its serial number: the chips with
// several channels add the channel's letter (D2XX names them so). A device
// without a serial string is named by its USB location instead.
[[nodiscard]] std::string boardTag(const TransportChannel& channel) {
    std::string tag = channel.serial;
    if (tag.empty()) {
        char location[24];
        std::snprintf(location, sizeof location, "location-0x%04X", static_cast<unsigned>(channel.locationId));
        tag = location;
    }
    if (channel.chip == FtdiChip::Ft2232d || channel.chip == FtdiChip::Ft2232h || channel.chip == FtdiChip::Ft4232h)
        tag += static_cast<char>('A' + channel.interface);
    return tag;
}

// Times on the inner transport's clock, from when tracing began.
class TraceClock {
public:
    explicit TraceClock(std::shared_ptr<const Transport> transport)
        : m_transport(std::move(transport)), m_origin(m_transport->nowNanoseconds()) {}
    [[nodiscard]] std::uint64_t now() const { return m_transport->nowNanoseconds() - m_origin; }

private:
    std::shared_ptr<const Transport> m_transport;
    std::uint64_t m_origin;
};

[[nodiscard]] std::string span(std::uint64_t start, std::uint64_t end) {
    return " start=" + std::to_string(start) + " end=" + std::to_string(end);
}

[[nodiscard]] std::string platformLine(const std::string& tag, const PlatformCall& call, std::uint64_t time) {
    std::string line = "board=" + tag + " platform=" + std::string(call.function) +
                       " returned=" + std::to_string(call.result) + " time=" + std::to_string(time);
    if (!call.message.empty()) line += " message=" + quoted(call.message);
    return line;
}

class TracingLink final : public TransportLink {
public:
    TracingLink(std::unique_ptr<TransportLink> inner, const TransportChannel& channel, std::shared_ptr<TraceLog> log,
                std::shared_ptr<const TraceClock> clock)
        : m_inner(std::move(inner)), m_tag(boardTag(channel)), m_log(std::move(log)), m_clock(std::move(clock)),
          m_decoder(channel.chip) {
        if (m_log->shows(TraceLevel::Bytes)) {
            m_inner->logPlatformCalls([log = m_log, clock = m_clock, tag = m_tag](const PlatformCall& call) {
                log->write(platformLine(tag, call, clock->now()));
            });
        }
    }

    ~TracingLink() override {
        // Closing is the inner link's own last call: its platform calls come
        // before the line that says the board was let go.
        m_inner.reset();
        const std::uint64_t time = m_clock->now();
        writeCycles(m_decoder.takeAll());
        m_log->write(line() + "closed writes=" + std::to_string(m_writes) + " reads=" + std::to_string(m_reads) +
                     " driven=" + hexByte(m_decoder.drivenPins()) + " time=" + std::to_string(time));
    }

    TracingLink(const TracingLink&) = delete;
    TracingLink& operator=(const TracingLink&) = delete;

    IoResult write(std::span<const std::uint8_t> data) override {
        const std::uint64_t start = m_clock->now();
        const IoResult result = m_inner->write(data);
        const std::uint64_t end = m_clock->now();
        ++m_writes;
        const std::size_t moved = std::min(result.bytes, data.size());
        if (showCall(result, moved != data.size())) {
            std::string text = line() + "write length=" + std::to_string(data.size());
            if (m_log->shows(TraceLevel::Bytes)) text += " out=" + hexBytes(data);
            m_log->write(text + outcome(result) + span(start, end));
        }
        m_decoder.sent(data.first(moved), start, end);
        writeCycles(m_decoder.takeFinished());
        return result;
    }

    IoResult read(std::span<std::uint8_t> buffer) override {
        const std::uint64_t start = m_clock->now();
        const IoResult result = m_inner->read(buffer);
        const std::uint64_t end = m_clock->now();
        ++m_reads;
        const std::span<const std::uint8_t> arrived = buffer.first(std::min(result.bytes, buffer.size()));
        if (showCall(result, false)) {
            std::string text = line() + "read length=" + std::to_string(buffer.size()) + outcome(result);
            if (m_log->shows(TraceLevel::Bytes)) text += " in=" + hexBytes(arrived);
            m_log->write(text + span(start, end));
        }
        m_decoder.received(arrived);
        writeCycles(m_decoder.takeFinished());
        return result;
    }

    IoResult setLatencyTimer(unsigned milliseconds) override {
        const std::uint64_t start = m_clock->now();
        const IoResult result = m_inner->setLatencyTimer(milliseconds);
        if (showCall(result, false))
            m_log->write(line() + "latency ms=" + std::to_string(milliseconds) + controlOutcome(result) +
                         span(start, m_clock->now()));
        return result;
    }

    IoResult setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        const std::uint64_t start = m_clock->now();
        const IoResult result = m_inner->setBitMode(mask, mode);
        const std::uint64_t end = m_clock->now();
        if (showCall(result, false))
            m_log->write(line() + "bitmode mask=" + hexByte(mask) + " mode=" + hexByte(mode) + controlOutcome(result) +
                         span(start, end));
        if (result.ok()) {
            m_decoder.bitMode(mode, end);
            writeCycles(m_decoder.takeFinished());
        }
        return result;
    }

    IoResult purge() override {
        const std::uint64_t start = m_clock->now();
        const IoResult result = m_inner->purge();
        if (showCall(result, false))
            m_log->write(line() + "purge" + controlOutcome(result) + span(start, m_clock->now()));
        if (result.ok()) {
            m_decoder.purge();
            writeCycles(m_decoder.takeFinished());
        }
        return result;
    }

    void logPlatformCalls(PlatformCallLog log) override { m_inner->logPlatformCalls(std::move(log)); }

private:
    [[nodiscard]] std::string line() const { return "board=" + m_tag + " "; }

    // Every call at -vv; at -v only those that failed or came up short.
    [[nodiscard]] bool showCall(const IoResult& result, bool shortTransfer) const {
        return m_log->shows(TraceLevel::Bytes) || !result.ok() || shortTransfer;
    }

    // A transfer's outcome: its result and the bytes it moved.
    [[nodiscard]] static std::string outcome(const IoResult& result) {
        return controlOutcome(result) + " moved=" + std::to_string(result.bytes);
    }
    // A control request moves no bytes.
    [[nodiscard]] static std::string controlOutcome(const IoResult& result) {
        return std::string(" result=") + resultOf(result.problem);
    }

    void writeCycles(const std::vector<FlashCycle>& cycles) {
        for (const FlashCycle& cycle : cycles) {
            std::string text = line() + "opcode=" + hexByte(cycle.opcode) + " address=";
            if (cycle.address) {
                char address[16];
                std::snprintf(address, sizeof address, "0x%06X", static_cast<unsigned>(*cycle.address));
                text += address;
            } else {
                text += '-';
            }
            text += " length=" + std::to_string(cycle.dataLength) + " in=";
            if (cycle.answer.empty()) {
                text += '-';
            } else {
                const std::span<const std::uint8_t> answer(cycle.answer);
                if (answer.size() <= kAnswerHead + kAnswerTail) {
                    text += hexBytes(answer);
                } else {
                    text += hexBytes(answer.first(kAnswerHead)) + "..." + hexBytes(answer.last(kAnswerTail));
                }
            }
            if (cycle.answerLost) text += " lost=yes";
            m_log->write(text + span(cycle.start, cycle.end));
        }
    }

    std::unique_ptr<TransportLink> m_inner;
    std::string m_tag;
    std::shared_ptr<TraceLog> m_log;
    std::shared_ptr<const TraceClock> m_clock;
    MpsseStreamDecoder m_decoder;
    std::uint64_t m_writes = 0;
    std::uint64_t m_reads = 0;
};

class TracingTransport final : public Transport {
public:
    TracingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<TraceLog> log)
        : m_inner(std::move(inner)), m_log(std::move(log)), m_clock(std::make_shared<const TraceClock>(m_inner)) {
        if (m_log->shows(TraceLevel::Bytes)) {
            // The inner transport keeps this function, and the clock keeps
            // the inner transport: a weak reference breaks the circle.
            m_inner->logPlatformCalls([log = m_log, weakClock = std::weak_ptr<const TraceClock>(m_clock)](
                                          const TransportChannel* channel, const PlatformCall& call) {
                const std::shared_ptr<const TraceClock> clock = weakClock.lock();
                if (!clock) return;
                log->write(platformLine(channel != nullptr ? boardTag(*channel) : "-", call, clock->now()));
            });
        }
    }

    bool enumerate(std::vector<TransportChannel>& channels) override {
        const std::uint64_t start = m_clock->now();
        const bool readable = m_inner->enumerate(channels);
        const std::uint64_t end = m_clock->now();
        m_log->write(std::string("board=- scan result=") + (readable ? "ok" : "unreadable") +
                     " channels=" + std::to_string(channels.size()) + span(start, end));
        for (const TransportChannel& channel : channels) {
            char ids[64];
            std::snprintf(ids, sizeof ids, " interface=%c vendor=0x%04X product=0x%04X location=0x%04X",
                          static_cast<char>('A' + channel.interface), channel.vendorId, channel.productId,
                          static_cast<unsigned>(channel.locationId));
            m_log->write("board=" + boardTag(channel) + " listed chip=" + chipName(channel.chip) + ids +
                         " access=" + resultOf(channel.access) + " name=" + quoted(channel.product));
        }
        return readable;
    }

    std::unique_ptr<TransportLink> open(const TransportChannel& channel, UsbProblem& problem) override {
        const std::uint64_t start = m_clock->now();
        std::unique_ptr<TransportLink> link = m_inner->open(channel, problem);
        const UsbProblem shown = link ? UsbProblem::None : (problem == UsbProblem::None ? UsbProblem::Other : problem);
        m_log->write("board=" + boardTag(channel) + " open result=" + resultOf(shown) + span(start, m_clock->now()));
        if (!link) return nullptr;
        return std::make_unique<TracingLink>(std::move(link), channel, m_log, m_clock);
    }

    std::uint64_t nowNanoseconds() const override { return m_inner->nowNanoseconds(); }
    std::size_t maxWriteChunk() const override { return m_inner->maxWriteChunk(); }

private:
    std::shared_ptr<Transport> m_inner;
    std::shared_ptr<TraceLog> m_log;
    std::shared_ptr<const TraceClock> m_clock;
};

}  // namespace

std::unique_ptr<Transport> makeTracingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<TraceLog> log) {
    return std::make_unique<TracingTransport>(std::move(inner), std::move(log));
}

}  // namespace quorbel::spi
