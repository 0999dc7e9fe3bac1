// The narrow interface between the SPI library and a USB-to-MPSSE link.
// Two implementations: libftdi1 (real boards) and the emulated board; a
// tracing transport (tracingtransport.h) may stand around either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::spi {

enum class FtdiChip { Ft2232d, Ft2232h, Ft4232h, Ft232h, Other };

// What stands between us and a USB device: learnt by a scan (strings it may
// not read), by opening it, or by any call on an open link.
enum class UsbProblem { None, PermissionDenied, Busy, Gone, Other };

// One USB interface of an FTDI device, in device-list order.
struct TransportChannel {
    FtdiChip chip = FtdiChip::Other;
    unsigned interface = 0;  // 0 = A, 1 = B, ...
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string product;  // USB product string, no channel letter
    std::string serial;   // USB serial string, no channel letter
    std::uint32_t locationId = 0;
    UsbProblem access = UsbProblem::None;  // known before opening (strings unreadable)
    std::size_t deviceKey = 0;             // transport's own reference to the device
};

// What every call on a link returns: transfers count the bytes they moved,
// control requests none. An unplugged board is Gone whichever call meets it.
struct IoResult {
    UsbProblem problem = UsbProblem::None;  // None on success
    std::size_t bytes = 0;
    [[nodiscard]] bool ok() const { return problem == UsbProblem::None; }
};

// What a platform library (libftdi, D2XX) returned to one of its calls, for
// a trace: a user's failing run shows what the library itself said.
struct PlatformCall {
    std::string_view function;  // as the library names it, e.g. "ftdi_write_data"
    long long result = 0;       // its return value
    std::string_view message;   // the library's words for a failure; empty on success
};
using PlatformCallLog = std::function<void(const PlatformCall& call)>;

// Links and transports are used through pointers to these interfaces; a
// copy would slice the object and share its handle, so there is none.
class TransportLink {
public:
    TransportLink() = default;
    TransportLink(const TransportLink&) = delete;
    TransportLink& operator=(const TransportLink&) = delete;
    virtual ~TransportLink() = default;  // closes the interface
    [[nodiscard]] virtual IoResult write(std::span<const std::uint8_t> data) = 0;
    // Returns what has arrived, possibly nothing; never waits past one
    // latency period. The caller loops with its own bound.
    [[nodiscard]] virtual IoResult read(std::span<std::uint8_t> buffer) = 0;
    [[nodiscard]] virtual IoResult setLatencyTimer(unsigned milliseconds) = 0;
    [[nodiscard]] virtual IoResult setBitMode(std::uint8_t mask, std::uint8_t mode) = 0;
    [[nodiscard]] virtual IoResult purge() = 0;
    // From now on, every platform library call this link makes is reported
    // to `log`, on the thread that made the call. A transport that calls no
    // library of its own reports nothing.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): by value, so that an override moves it into place
    virtual void logPlatformCalls(PlatformCallLog log) { static_cast<void>(log); }
};

// Threads: the library calls enumerate and open one at a time, under its own
// lock; links of different channels may be used from different threads at
// once, and nowNanoseconds from any thread. A transport whose links share
// state (one emulator, one USB context) guards what they share.
class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    virtual ~Transport() = default;
    // Every interface of every FTDI device; false when the bus cannot be
    // read at all (no USB file system), which counts as no device.
    [[nodiscard]] virtual bool enumerate(std::vector<TransportChannel>& channels) = 0;
    [[nodiscard]] virtual std::unique_ptr<TransportLink> open(const TransportChannel& channel, UsbProblem& problem) = 0;
    [[nodiscard]] virtual std::uint64_t nowNanoseconds() const = 0;
    // Largest MPSSE command batch worth sending in one USB write.
    [[nodiscard]] virtual std::size_t maxWriteChunk() const = 0;
    // As TransportLink::logPlatformCalls, for the calls of scans (channel
    // null) and opens (the channel being opened); a link reports to its own
    // log once given one.
    using ChannelCallLog = std::function<void(const TransportChannel* channel, const PlatformCall& call)>;
    // NOLINTNEXTLINE(performance-unnecessary-value-param): by value, so that an override moves it into place
    virtual void logPlatformCalls(ChannelCallLog log) { static_cast<void>(log); }
};

}  // namespace quorbel::spi
