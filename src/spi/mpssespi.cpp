// The platform calls of our SPI master library, over a Transport.
//
// MPSSE commands are queued per channel and sent in one USB write when data
// must come back, when the queue reaches the transport's chunk size, or when
// the channel closes. Every USB write costs at least a (micro)frame, so a
// page program (write enable, command + address + data, status poll) goes
// out as one write and one read instead of a handful of each. The price: a
// failed write is reported by the call that sends, not the one that queued;
// the engine ends every flash operation with a read, so the failure still
// surfaces inside the same operation.
#include "mpssespi.h"

#include "clockdivisor.h"
#include "ftditransport.h"
#include "mpssecommands.h"
#include "spiextras.h"
#include "transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

using quorbel::spi::ClockSetting;
using quorbel::spi::clockSettingFor;
using quorbel::spi::FtdiChip;
using quorbel::spi::IoResult;
using quorbel::spi::MpsseOp;
using quorbel::spi::OpenProblem;
using quorbel::spi::Transport;
using quorbel::spi::TransportChannel;
using quorbel::spi::TransportLink;
using quorbel::spi::kFullSpeedBaseHz;
using quorbel::spi::kHighSpeedBaseHz;
using quorbel::spi::kMaxShiftBytes;

namespace {

// A chip answers within a few latency periods (at most 255 ms each) once a
// send-immediate follows the data; five seconds leaves room for a loaded
// host and hub without letting a dead board hang the tool. On top comes the
// time the queued shifting itself needs at the configured SCK (doubled), so
// that a long read at a slow clock is not cut short.
constexpr std::uint64_t kReplyBoundNs = 5'000'000'000ULL;

// The chip's own power-on latency; SPI_InitChannel sets the caller's.
constexpr unsigned kOpenLatencyMs = 16;

[[nodiscard]] constexpr std::uint8_t op(MpsseOp code) { return static_cast<std::uint8_t>(code); }

[[nodiscard]] bool hasMpsse(const TransportChannel& channel) {
    switch (channel.chip) {
    case FtdiChip::Ft2232d:
    case FtdiChip::Ft232h:
        return channel.interface == 0;
    case FtdiChip::Ft2232h:
    case FtdiChip::Ft4232h:
        return channel.interface <= 1;
    case FtdiChip::Other:
        return false;
    }
    return false;
}

[[nodiscard]] bool isHighSpeed(FtdiChip chip) {
    return chip == FtdiChip::Ft2232h || chip == FtdiChip::Ft4232h || chip == FtdiChip::Ft232h;
}

// Chips whose interfaces D2XX names with a channel letter.
[[nodiscard]] bool isMultiChannel(FtdiChip chip) {
    return chip == FtdiChip::Ft2232d || chip == FtdiChip::Ft2232h || chip == FtdiChip::Ft4232h;
}

[[nodiscard]] std::uint32_t d2xxType(FtdiChip chip) {
    switch (chip) {
    case FtdiChip::Ft2232d: return 4;
    case FtdiChip::Ft2232h: return 6;
    case FtdiChip::Ft4232h: return 7;
    case FtdiChip::Ft232h: return 8;
    case FtdiChip::Other: return 3;  // "unknown" in D2XX numbering
    }
    return 3;
}

constexpr std::uint32_t kFlagOpened = 0x1;
constexpr std::uint32_t kFlagHighSpeed = 0x2;

void copyText(std::span<char> field, const std::string& text) {
    const std::size_t length = std::min(text.size(), field.size() - 1);
    std::memcpy(field.data(), text.data(), length);
    field[length] = '\0';
}

// Answer bytes a chip holds for the host. Once they are full the MPSSE stops
// until the host reads, and a host blocked in a write (libftdi writes
// synchronously) never does: the write times out. FTDI data sheets:
// DS_FT2232D "384 byte transmit buffer" (the chip's own naming: it transmits
// to the host); DS_FT2232H 4 kbyte, DS_FT4232H 2 kbyte and DS_FT232H
// 1 kbyte transmit buffers per channel.
[[nodiscard]] std::size_t transmitBufferOf(FtdiChip chip) {
    switch (chip) {
    case FtdiChip::Ft2232d: return 384;
    case FtdiChip::Ft2232h: return 4096;
    case FtdiChip::Ft4232h: return 2048;
    case FtdiChip::Ft232h: return 1024;
    case FtdiChip::Other: return 384;
    }
    return 384;
}

[[nodiscard]] std::uint64_t shiftNanoseconds(std::uint64_t bits, std::uint32_t sckHz) {
    if (sckHz == 0) return 0;
    return (bits * 1'000'000'000ULL + sckHz - 1) / sckHz;
}

[[nodiscard]] SpiStatus statusOf(const IoResult& result, std::size_t asked) {
    if (!result.ok()) return SpiStatus::IoError;
    if (result.bytes != asked) return SpiStatus::OtherError;
    return SpiStatus::Ok;
}

}  // namespace

struct SpiChannel {
    TransportChannel info;
    std::unique_ptr<TransportLink> link;
    std::vector<std::uint8_t> queue;
    std::uint64_t queuedShiftNs = 0;  // time the chip needs to shift what is queued
    // Answers owed by reads: bytes of commands still queued, bytes of
    // commands sent, and the shifting time of what was sent since the chip
    // last owed nothing (a reply cannot come before that shifting is done).
    std::size_t owedQueued = 0;
    std::size_t owedSent = 0;
    std::uint64_t owedShiftNs = 0;
    // Answers of deferred reads that an SPI_Read collected before its own,
    // kept in order for receiveQueued.
    std::deque<std::uint8_t> collected;
    OpenProblem lastProblem = OpenProblem::None;
    // Our command stream is out of step with the chip (a write went out
    // short, a reply never came): anything more could be read as data of a
    // half-sent command and clocked into the flash, so transfers are refused
    // until the channel is reset.
    bool broken = false;
    bool initialised = false;
    unsigned mode = 0;
    std::uint8_t csMask = quorbel::spi::kFirstCsPin;
    bool csActiveLow = true;
    std::uint8_t lowDirection = 0;
    std::uint8_t lowValue = 0;
    std::uint32_t sckHz = 0;
    std::uint16_t divisor = 0;
    std::uint8_t finalDirection = 0;
    std::uint8_t finalValue = 0;
};

namespace {

struct Library {
    std::unique_ptr<Transport> transport;  // declared first: outlives the links
    std::vector<TransportChannel> channels;  // MPSSE channels of the last scan
    std::vector<std::unique_ptr<SpiChannel>> open;
    OpenProblem lastOpenProblem = OpenProblem::None;
};

Library& library() {
    static Library instance;
    return instance;
}

[[nodiscard]] SpiChannel* findOpen(FT_HANDLE handle) {
    for (const auto& channel : library().open)
        if (channel.get() == handle) return channel.get();
    return nullptr;
}

[[nodiscard]] SpiChannel* findOpen(const TransportChannel& info) {
    for (const auto& channel : library().open)
        if (channel->info.deviceKey == info.deviceKey && channel->info.interface == info.interface)
            return channel.get();
    return nullptr;
}

[[nodiscard]] std::uint64_t nowNs() {
    if (library().transport) return library().transport->nowNanoseconds();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

[[nodiscard]] std::size_t maxChunk() {
    const std::size_t chunk = library().transport ? library().transport->maxWriteChunk() : 4096;
    return std::max<std::size_t>(chunk, 64);
}

[[nodiscard]] SpiStatus sendQueue(SpiChannel& channel) {
    if (channel.queue.empty()) return SpiStatus::Ok;
    const IoResult result = channel.link->write(channel.queue);
    const SpiStatus status = statusOf(result, channel.queue.size());
    channel.queue.clear();
    channel.owedSent += channel.owedQueued;
    channel.owedShiftNs += channel.queuedShiftNs;
    channel.owedQueued = 0;
    channel.queuedShiftNs = 0;
    if (status != SpiStatus::Ok) {
        channel.lastProblem = result.problem;
        channel.broken = true;
    }
    return status;
}

// Appends one command (its header, then any data it sends), sending the
// queue first when the command would take it past the transport's chunk size.
[[nodiscard]] SpiStatus append(SpiChannel& channel, std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> data, std::uint64_t shiftNs) {
    if (!channel.queue.empty() && channel.queue.size() + header.size() + data.size() > maxChunk()) {
        const SpiStatus status = sendQueue(channel);
        if (status != SpiStatus::Ok) return status;
    }
    channel.queue.insert(channel.queue.end(), header.begin(), header.end());
    channel.queue.insert(channel.queue.end(), data.begin(), data.end());
    channel.queuedShiftNs += shiftNs;
    return SpiStatus::Ok;
}

[[nodiscard]] SpiStatus append(SpiChannel& channel, std::span<const std::uint8_t> command) {
    return append(channel, command, {}, 0);
}

[[nodiscard]] SpiStatus appendSetLow(SpiChannel& channel) {
    const std::uint8_t command[] = {op(MpsseOp::SetLowByte), channel.lowValue, channel.lowDirection};
    return append(channel, command);
}

[[nodiscard]] SpiStatus appendDivisor(SpiChannel& channel, std::uint16_t divisor) {
    const std::uint8_t command[] = {op(MpsseOp::ClockDivisor), static_cast<std::uint8_t>(divisor & 0xFF),
                                    static_cast<std::uint8_t>(divisor >> 8)};
    return append(channel, command);
}

// Sends the queue with a send-immediate, so that the chip passes its answers
// on at once instead of when its latency timer runs out.
[[nodiscard]] SpiStatus sendWithAnswers(SpiChannel& channel) {
    const std::uint8_t sendImmediate[] = {op(MpsseOp::SendImmediate)};
    const SpiStatus status = append(channel, sendImmediate);
    if (status != SpiStatus::Ok) return status;
    return sendQueue(channel);
}

// Past this moment on the transport's clock an owed answer counts as lost:
// the reply bound plus twice the shifting the chip has to do first, so that a
// long read at a slow clock is not cut short.
[[nodiscard]] std::uint64_t answerDeadline(const SpiChannel& channel) {
    return nowNs() + kReplyBoundNs + 2 * channel.owedShiftNs;
}

// Collects `into.size()` owed answer bytes, looping over the transport's
// reads until they are all there or the deadline has passed. `received`
// counts what arrived.
[[nodiscard]] SpiStatus collect(SpiChannel& channel, std::span<std::uint8_t> into, std::uint64_t deadline,
                                std::size_t& received) {
    received = 0;
    SpiStatus status = SpiStatus::Ok;
    while (received < into.size()) {
        const IoResult result = channel.link->read(into.subspan(received));
        if (!result.ok()) {
            channel.lastProblem = result.problem;
            status = SpiStatus::IoError;
            break;
        }
        received += std::min(result.bytes, into.size() - received);
        if (received < into.size() && nowNs() > deadline) {
            status = SpiStatus::OtherError;
            break;
        }
    }
    channel.owedSent -= std::min(received, channel.owedSent);
    if (channel.owedSent == 0) channel.owedShiftNs = 0;
    if (status != SpiStatus::Ok) channel.broken = true;
    return status;
}

// Sends the queue and collects the answer of the command that ends it,
// `reply.size()` bytes. Answers of deferred reads sent before it come first
// on the wire; they are kept for receiveQueued.
[[nodiscard]] SpiStatus exchange(SpiChannel& channel, std::span<std::uint8_t> reply,
                                 std::size_t& received) {
    received = 0;
    channel.owedQueued += reply.size();
    SpiStatus status = sendWithAnswers(channel);
    if (status != SpiStatus::Ok) return status;
    const std::uint64_t deadline = answerDeadline(channel);
    std::vector<std::uint8_t> earlier(channel.owedSent - reply.size());
    std::size_t collectedEarlier = 0;
    status = collect(channel, earlier, deadline, collectedEarlier);
    channel.collected.insert(channel.collected.end(), earlier.begin(),
                             earlier.begin() + static_cast<std::ptrdiff_t>(collectedEarlier));
    if (status != SpiStatus::Ok) return status;
    return collect(channel, reply, deadline, received);
}

// Puts the chip's MPSSE into a known state: bit mode reset, buffers purged,
// MPSSE on, and a bad-command probe answered in step. Pins are inputs after.
[[nodiscard]] SpiStatus resynchronise(SpiChannel& channel) {
    channel.queue.clear();
    channel.queuedShiftNs = 0;
    channel.owedQueued = 0;
    channel.owedSent = 0;
    channel.owedShiftNs = 0;
    channel.collected.clear();
    channel.initialised = false;
    channel.broken = true;
    if (!channel.link->setBitMode(0, quorbel::spi::kBitModeReset) || !channel.link->purge() ||
        !channel.link->setBitMode(0, quorbel::spi::kBitModeMpsse))
        return SpiStatus::IoError;
    channel.broken = false;
    const std::uint8_t probe[] = {op(MpsseOp::SyncProbe)};
    SpiStatus status = append(channel, probe);
    if (status != SpiStatus::Ok) return status;
    std::uint8_t reply[2] = {};
    std::size_t received = 0;
    status = exchange(channel, reply, received);
    if (status != SpiStatus::Ok) return status;
    if (reply[0] != quorbel::spi::kBadCommandReply || reply[1] != op(MpsseOp::SyncProbe)) {
        channel.broken = true;
        return SpiStatus::OtherError;
    }
    channel.lowDirection = 0;
    channel.lowValue = 0;
    return SpiStatus::Ok;
}

// Final pins, then the link goes (which closes the interface).
[[nodiscard]] SpiStatus closeChannel(SpiChannel& channel) {
    SpiStatus status = SpiStatus::Ok;
    const bool configured = channel.initialised;
    if (channel.broken) status = resynchronise(channel);
    if (status == SpiStatus::Ok && configured) {
        channel.lowDirection = channel.finalDirection;
        channel.lowValue = channel.finalValue;
        status = appendSetLow(channel);
    }
    // Whatever is queued goes out even without a configuration.
    if (status == SpiStatus::Ok) status = sendQueue(channel);
    auto& open = library().open;
    open.erase(std::remove_if(open.begin(), open.end(),
                              [&](const auto& held) { return held.get() == &channel; }),
               open.end());
    return status;
}

void closeAll() {
    while (!library().open.empty()) {
        // The process is letting go of the library; a board that fails its
        // final pins here is as gone as it will ever be, and nobody is left
        // to tell.
        (void)closeChannel(*library().open.back());
    }
}

[[nodiscard]] SpiStatus readyForTransfer(SpiChannel& channel) {
    if (!channel.initialised) return SpiStatus::DeviceNotOpened;
    if (channel.broken) return SpiStatus::OtherError;
    return SpiStatus::Ok;
}

[[nodiscard]] SpiStatus setChipSelect(SpiChannel& channel, bool active) {
    const bool high = active != channel.csActiveLow;
    if (high)
        channel.lowValue |= channel.csMask;
    else
        channel.lowValue &= static_cast<std::uint8_t>(~channel.csMask);
    return appendSetLow(channel);
}

// Mode 0 and 3 change data on the falling edge and sample on the rising;
// modes 1 and 2 the other way round. Clock idle level is set by the pins.
[[nodiscard]] bool outOnFalling(unsigned mode) { return mode == 0 || mode == 3; }

}  // namespace

// ---- library lifetime -------------------------------------------------------

void Init_libMPSSE() {
    Library& lib = library();
    if (!lib.transport) lib.transport = quorbel::spi::makeFtdiTransport();
}

void Cleanup_libMPSSE() {
    closeAll();
    Library& lib = library();
    lib.channels.clear();
    lib.transport.reset();
    lib.lastOpenProblem = OpenProblem::None;
}

namespace quorbel::spi {

void useTransport(std::unique_ptr<Transport> transport) {
    closeAll();
    library().channels.clear();
    library().transport = std::move(transport);
}

std::uint64_t clockNanoseconds() { return nowNs(); }

OpenProblem lastOpenProblem() { return library().lastOpenProblem; }

std::uint32_t scannedChannelCount() { return static_cast<std::uint32_t>(library().channels.size()); }

OpenProblem channelAccess(std::uint32_t index) {
    const auto& channels = library().channels;
    if (index >= channels.size()) return OpenProblem::Gone;
    return channels[index].access;
}

}  // namespace quorbel::spi

// ---- discovery ---------------------------------------------------------------

SpiStatus SPI_GetNumChannels(std::uint32_t* numChannels) {
    if (numChannels == nullptr) return SpiStatus::InvalidParameter;
    *numChannels = 0;
    Library& lib = library();
    lib.channels.clear();
    if (!lib.transport) return SpiStatus::DeviceListNotReady;
    std::vector<TransportChannel> all;
    // No readable bus (no USB file system, say): no channel, and the status
    // tells the caller that this is not the same as "nothing plugged in".
    if (!lib.transport->enumerate(all)) return SpiStatus::IoError;
    std::copy_if(all.begin(), all.end(), std::back_inserter(lib.channels), hasMpsse);
    *numChannels = static_cast<std::uint32_t>(lib.channels.size());
    return SpiStatus::Ok;
}

SpiStatus SPI_GetChannelInfo(std::uint32_t index, SpiDeviceInfo* info) {
    if (info == nullptr) return SpiStatus::InvalidParameter;
    const Library& lib = library();
    if (index >= lib.channels.size()) return SpiStatus::DeviceNotFound;
    const TransportChannel& channel = lib.channels[index];
    SpiChannel* open = findOpen(channel);

    *info = SpiDeviceInfo{};
    info->flags = (open != nullptr ? kFlagOpened : 0) | (isHighSpeed(channel.chip) ? kFlagHighSpeed : 0);
    info->type = d2xxType(channel.chip);
    info->id = static_cast<std::uint32_t>(channel.vendorId) << 16 | channel.productId;
    info->locationId = channel.locationId;
    std::string serial = channel.serial;
    std::string description = channel.product;
    if (isMultiChannel(channel.chip)) {
        const char letter = static_cast<char>('A' + channel.interface);
        if (!serial.empty()) serial += letter;
        description += ' ';
        description += letter;
    }
    copyText(info->serialNumber, serial);
    copyText(info->description, description);
    info->handle = open;
    return SpiStatus::Ok;
}

// ---- channel -----------------------------------------------------------------

SpiStatus SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle) {
    if (handle == nullptr) return SpiStatus::InvalidParameter;
    *handle = nullptr;
    Library& lib = library();
    lib.lastOpenProblem = OpenProblem::None;
    if (!lib.transport) {
        lib.lastOpenProblem = OpenProblem::Other;
        return SpiStatus::DeviceNotOpened;
    }
    if (index >= lib.channels.size()) {
        lib.lastOpenProblem = OpenProblem::Gone;
        return SpiStatus::DeviceNotFound;
    }
    const TransportChannel& info = lib.channels[index];
    if (findOpen(info) != nullptr) {
        lib.lastOpenProblem = OpenProblem::Busy;
        return SpiStatus::DeviceNotOpened;
    }
    OpenProblem problem = OpenProblem::None;
    std::unique_ptr<TransportLink> link = lib.transport->open(info, problem);
    if (!link) {
        lib.lastOpenProblem = problem == OpenProblem::None ? OpenProblem::Other : problem;
        return SpiStatus::DeviceNotOpened;
    }
    auto channel = std::make_unique<SpiChannel>();
    channel->info = info;
    channel->link = std::move(link);
    SpiStatus status = channel->link->setLatencyTimer(kOpenLatencyMs) ? resynchronise(*channel)
                                                                       : SpiStatus::IoError;
    if (status != SpiStatus::Ok) {
        lib.lastOpenProblem = channel->lastProblem == OpenProblem::None ? OpenProblem::Other
                                                                        : channel->lastProblem;
        return SpiStatus::DeviceNotOpened;
    }
    *handle = channel.get();
    lib.open.push_back(std::move(channel));
    return SpiStatus::Ok;
}

SpiStatus SPI_InitChannel(FT_HANDLE handle, SpiChannelConfig* config) {
    using namespace quorbel::spi;
    if (handle == nullptr || config == nullptr) return SpiStatus::InvalidParameter;
    SpiChannel* channel = findOpen(handle);
    if (channel == nullptr) return SpiStatus::InvalidHandle;

    const unsigned mode = config->configOptions & kSpiModeMask;
    const unsigned csIndex = (config->configOptions & kSpiCsPinMask) >> 2;
    if (csIndex > 4 || config->latencyTimer == 0) return SpiStatus::InvalidParameter;
    const bool highSpeed = isHighSpeed(channel->info.chip);
    const std::optional<ClockSetting> clock =
        clockSettingFor(highSpeed ? kHighSpeedBaseHz : kFullSpeedBaseHz, config->clockRate);
    if (!clock) return SpiStatus::InvalidBaudRate;

    if (channel->broken) {
        const SpiStatus status = resynchronise(*channel);
        if (status != SpiStatus::Ok) return status;
    }
    // Control requests overtake bulk data: nothing may be left queued.
    SpiStatus status = sendQueue(*channel);
    if (status != SpiStatus::Ok) return status;
    channel->initialised = false;
    if (!channel->link->setLatencyTimer(config->latencyTimer)) return SpiStatus::IoError;

    channel->mode = mode;
    channel->csMask = static_cast<std::uint8_t>(kFirstCsPin << csIndex);
    channel->csActiveLow = (config->configOptions & kSpiCsActiveLow) != 0;
    channel->sckHz = clock->actualHz;
    channel->divisor = clock->divisor;
    channel->finalDirection = static_cast<std::uint8_t>(config->pin >> 16);
    channel->finalValue = static_cast<std::uint8_t>(config->pin >> 24);

    std::uint8_t direction = static_cast<std::uint8_t>(config->pin) | kPinSck | kPinMosi | channel->csMask;
    direction &= static_cast<std::uint8_t>(~kPinMiso);  // the flash drives it
    std::uint8_t value = static_cast<std::uint8_t>(config->pin >> 8);
    value &= static_cast<std::uint8_t>(~(kPinSck | kPinMosi | channel->csMask));
    if (mode >= 2) value |= kPinSck;                          // clock idles high
    if (channel->csActiveLow) value |= channel->csMask;       // chip select inactive
    channel->lowDirection = direction;
    channel->lowValue = value;

    std::vector<std::uint8_t> commands;
    // FT2232C/D knows none of these and would answer each with a bad-command reply.
    if (highSpeed)
        commands = {op(MpsseOp::DivideBy5Off), op(MpsseOp::AdaptiveClockOff), op(MpsseOp::ThreePhaseOff)};
    commands.insert(commands.end(), {op(MpsseOp::LoopbackOff), op(MpsseOp::ClockDivisor),
                                     static_cast<std::uint8_t>(clock->divisor & 0xFF),
                                     static_cast<std::uint8_t>(clock->divisor >> 8),
                                     op(MpsseOp::SetLowByte), value, direction,
                                     op(MpsseOp::ReadLowByte)});
    status = append(*channel, commands);
    if (status != SpiStatus::Ok) return status;
    // Reading the pins back proves the chip took the whole configuration in
    // step: a bad-command reply or a pin that does not follow shows up here.
    std::uint8_t pins = 0;
    std::size_t received = 0;
    status = exchange(*channel, std::span(&pins, 1), received);
    if (status != SpiStatus::Ok) return status;
    if ((pins & direction) != (value & direction)) {
        channel->broken = true;
        return SpiStatus::OtherError;
    }
    channel->initialised = true;
    return SpiStatus::Ok;
}

SpiStatus SPI_CloseChannel(FT_HANDLE handle) {
    if (handle == nullptr) return SpiStatus::InvalidParameter;
    SpiChannel* channel = findOpen(handle);
    if (channel == nullptr) return SpiStatus::InvalidHandle;
    return closeChannel(*channel);
}

// ---- transfers ---------------------------------------------------------------

namespace {

struct TransferShape {
    std::uint32_t wholeBytes = 0;
    std::uint32_t extraBits = 0;  // 0..7, in one more byte
    [[nodiscard]] std::uint32_t bufferBytes() const { return wholeBytes + (extraBits != 0 ? 1 : 0); }
};

[[nodiscard]] TransferShape shapeOf(std::uint32_t size, std::uint32_t options) {
    if ((options & kSpiTransferSizeInBits) != 0) return {size / 8, size % 8};
    return {size, 0};
}

[[nodiscard]] SpiStatus findReady(FT_HANDLE handle, SpiChannel*& channel) {
    if (handle == nullptr) return SpiStatus::InvalidParameter;
    channel = findOpen(handle);
    if (channel == nullptr) return SpiStatus::InvalidHandle;
    return readyForTransfer(*channel);
}

[[nodiscard]] SpiStatus checkTransferArguments(FT_HANDLE handle, const std::uint8_t* buffer,
                                               std::uint32_t* sizeTransferred, SpiChannel*& channel) {
    if (sizeTransferred != nullptr) *sizeTransferred = 0;
    if (buffer == nullptr || sizeTransferred == nullptr) return SpiStatus::InvalidParameter;
    return findReady(handle, channel);
}

// The MPSSE commands that shift one transfer.
struct Shifting {
    MpsseOp bytes;             // whole bytes
    MpsseOp bits;              // the odd bits of a size in bits
    const std::uint8_t* out;   // what a write sends; null for a read
    std::uint32_t perCommand;  // bytes one command shifts at most
    ClockSetting clock;        // the channel's own, or a slower one for this transfer
};

// Queues a transfer's shifting between the chip-select changes its options
// ask for, at the shifting's clock (the channel's own clock comes back after
// it).
[[nodiscard]] SpiStatus queueTransfer(SpiChannel& channel, std::uint32_t options, TransferShape shape,
                                      const Shifting& shifting) {
    if ((options & kSpiChipSelectEnable) != 0) {
        const SpiStatus status = setChipSelect(channel, true);
        if (status != SpiStatus::Ok) return status;
    }
    const bool ownClock = shifting.clock.divisor == channel.divisor;
    if (!ownClock) {
        const SpiStatus status = appendDivisor(channel, shifting.clock.divisor);
        if (status != SpiStatus::Ok) return status;
    }
    for (std::uint32_t done = 0; done < shape.wholeBytes;) {
        const std::uint32_t count = std::min(shifting.perCommand, shape.wholeBytes - done);
        const std::uint8_t header[] = {op(shifting.bytes), static_cast<std::uint8_t>((count - 1) & 0xFF),
                                       static_cast<std::uint8_t>((count - 1) >> 8)};
        std::span<const std::uint8_t> data;
        if (shifting.out != nullptr) data = {shifting.out + done, count};
        const SpiStatus status =
            append(channel, header, data, shiftNanoseconds(8ULL * count, shifting.clock.actualHz));
        if (status != SpiStatus::Ok) return status;
        done += count;
    }
    if (shape.extraBits != 0) {
        const std::uint8_t header[] = {op(shifting.bits), static_cast<std::uint8_t>(shape.extraBits - 1)};
        std::span<const std::uint8_t> data;
        if (shifting.out != nullptr) data = {shifting.out + shape.wholeBytes, 1};
        const SpiStatus status =
            append(channel, header, data, shiftNanoseconds(shape.extraBits, shifting.clock.actualHz));
        if (status != SpiStatus::Ok) return status;
    }
    if (!ownClock) {
        const SpiStatus status = appendDivisor(channel, channel.divisor);
        if (status != SpiStatus::Ok) return status;
    }
    if ((options & kSpiChipSelectDisable) != 0) return setChipSelect(channel, false);
    return SpiStatus::Ok;
}

[[nodiscard]] ClockSetting ownClock(const SpiChannel& channel) { return {channel.divisor, channel.sckHz}; }

// The clock a read asking for sckHz runs at (0: the channel's own).
[[nodiscard]] std::optional<ClockSetting> readClock(const SpiChannel& channel, std::uint32_t sckHz) {
    if (sckHz == 0 || sckHz >= channel.sckHz) return ownClock(channel);
    return clockSettingFor(isHighSpeed(channel.info.chip) ? kHighSpeedBaseHz : kFullSpeedBaseHz, sckHz);
}

[[nodiscard]] Shifting readShifting(const SpiChannel& channel, ClockSetting clock) {
    // Sampled on the rising edge in modes 0 and 3, the falling in 1 and 2.
    const bool rising = outOnFalling(channel.mode);
    return {rising ? MpsseOp::ReadBytesRising : MpsseOp::ReadBytesFalling,
            rising ? MpsseOp::ReadBitsRising : MpsseOp::ReadBitsFalling, nullptr, kMaxShiftBytes, clock};
}

}  // namespace

SpiStatus SPI_Write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                    std::uint32_t* sizeTransferred, std::uint32_t options) {
    using namespace quorbel::spi;
    SpiChannel* channel = nullptr;
    SpiStatus status = checkTransferArguments(handle, buffer, sizeTransferred, channel);
    if (status != SpiStatus::Ok) return status;
    const bool falling = outOnFalling(channel->mode);
    // Keep each command within one chunk so that a page never splits
    // needlessly across USB writes.
    const Shifting shifting{falling ? MpsseOp::WriteBytesFalling : MpsseOp::WriteBytesRising,
                            falling ? MpsseOp::WriteBitsFalling : MpsseOp::WriteBitsRising, buffer,
                            static_cast<std::uint32_t>(std::min<std::size_t>(kMaxShiftBytes, maxChunk() - 16)),
                            ownClock(*channel)};
    status = queueTransfer(*channel, options, shapeOf(sizeToTransfer, options), shifting);
    if (status != SpiStatus::Ok) return status;
    *sizeTransferred = sizeToTransfer;
    return SpiStatus::Ok;
}

SpiStatus SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                   std::uint32_t* sizeTransferred, std::uint32_t options) {
    using namespace quorbel::spi;
    SpiChannel* channel = nullptr;
    SpiStatus status = checkTransferArguments(handle, buffer, sizeTransferred, channel);
    if (status != SpiStatus::Ok) return status;
    const TransferShape shape = shapeOf(sizeToTransfer, options);
    status = queueTransfer(*channel, options, shape, readShifting(*channel, ownClock(*channel)));
    if (status != SpiStatus::Ok) return status;
    std::size_t received = 0;
    status = exchange(*channel, std::span(buffer, shape.bufferBytes()), received);
    if (shape.extraBits != 0 && received == shape.bufferBytes()) {
        // The chip shifts a partial byte in from the bottom; line it up MSB
        // first like every whole byte (and like SPI_Write's partial byte).
        buffer[shape.wholeBytes] = static_cast<std::uint8_t>(buffer[shape.wholeBytes] << (8 - shape.extraBits));
    }
    if ((options & kSpiTransferSizeInBits) != 0)
        *sizeTransferred = received == shape.bufferBytes() ? sizeToTransfer
                                                           : static_cast<std::uint32_t>(8 * std::min<std::size_t>(received, shape.wholeBytes));
    else
        *sizeTransferred = static_cast<std::uint32_t>(received);
    return status;
}

// ---- deferred reads ------------------------------------------------------------

namespace quorbel::spi {

SpiStatus queueRead(FT_HANDLE handle, std::uint32_t bytes, std::uint32_t options, std::uint32_t sckHz) {
    SpiChannel* channel = nullptr;
    SpiStatus status = findReady(handle, channel);
    if (status != SpiStatus::Ok) return status;
    if ((options & kSpiTransferSizeInBits) != 0) return SpiStatus::InvalidParameter;
    const std::optional<ClockSetting> clock = readClock(*channel, sckHz);
    if (!clock) return SpiStatus::InvalidBaudRate;
    status = queueTransfer(*channel, options, {bytes, 0}, readShifting(*channel, *clock));
    if (status != SpiStatus::Ok) return status;
    channel->owedQueued += bytes;
    return SpiStatus::Ok;
}

std::uint32_t readClockHz(FT_HANDLE handle, std::uint32_t sckHz) {
    const SpiChannel* channel = handle != nullptr ? findOpen(handle) : nullptr;
    if (channel == nullptr || !channel->initialised) return 0;
    const std::optional<ClockSetting> clock = readClock(*channel, sckHz);
    return clock ? clock->actualHz : 0;
}

SpiStatus sendQueued(FT_HANDLE handle) {
    SpiChannel* channel = nullptr;
    const SpiStatus status = findReady(handle, channel);
    if (status != SpiStatus::Ok) return status;
    return sendWithAnswers(*channel);
}

SpiStatus receiveQueued(FT_HANDLE handle, std::span<std::uint8_t> answers) {
    SpiChannel* channel = nullptr;
    SpiStatus status = findReady(handle, channel);
    if (status != SpiStatus::Ok) return status;
    const std::size_t early = std::min(answers.size(), channel->collected.size());
    if (answers.size() - early > channel->owedSent + channel->owedQueued) return SpiStatus::InvalidParameter;
    if (answers.size() - early > channel->owedSent) {
        status = sendWithAnswers(*channel);
        if (status != SpiStatus::Ok) return status;
    }
    std::copy_n(channel->collected.begin(), early, answers.begin());
    channel->collected.erase(channel->collected.begin(),
                             channel->collected.begin() + static_cast<std::ptrdiff_t>(early));
    std::size_t received = 0;
    return collect(*channel, answers.subspan(early), answerDeadline(*channel), received);
}

std::size_t answerRoom(FT_HANDLE handle) {
    const SpiChannel* channel = handle != nullptr ? findOpen(handle) : nullptr;
    return channel != nullptr ? transmitBufferOf(channel->info.chip) : 0;
}

}  // namespace quorbel::spi
