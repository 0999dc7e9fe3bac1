// The platform calls of our SPI master library, over a Transport: the
// library's state, the D2XX-style records and statuses, and the checks on
// every argument. What goes to the chip is mpsseprotocol.cpp's.
#include "mpssespi.h"

#include "ftditransport.h"
#include "mpsseprotocol.h"
#include "spiextras.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using quorbel::spi::ClockSetting;
using quorbel::spi::clockSettingFor;
using quorbel::spi::finish;
using quorbel::spi::FtdiChip;
using quorbel::spi::isHighSpeed;
using quorbel::spi::kFullSpeedBaseHz;
using quorbel::spi::kHighSpeedBaseHz;
using quorbel::spi::resynchronise;
using quorbel::spi::setLatencyTimer;
using quorbel::spi::TransferShape;
using quorbel::spi::Transport;
using quorbel::spi::TransportChannel;
using quorbel::spi::TransportLink;
using quorbel::spi::UsbProblem;

namespace {

// The chip's own power-on latency (FTDI AN232B-04, "The Latency Timer":
// 16 ms by default); SPI_InitChannel sets the caller's.
constexpr unsigned kOpenLatencyMs = 16;

[[nodiscard]] bool hasMpsse(const TransportChannel& channel) {
    switch (channel.chip) {
    case FtdiChip::Ft2232d:
    case FtdiChip::Ft232h: return channel.interface == 0;
    case FtdiChip::Ft2232h:
    case FtdiChip::Ft4232h: return channel.interface <= 1;
    case FtdiChip::Other: return false;
    }
    return false;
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
    case FtdiChip::Other: return 384;  // the smallest of them
    }
    return 384;
}

struct Library {
    std::unique_ptr<Transport> transport;    // declared first: outlives the links
    std::vector<TransportChannel> channels;  // MPSSE channels of the last scan
    std::vector<std::unique_ptr<SpiChannel>> open;
    UsbProblem lastOpenProblem = UsbProblem::None;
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
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Final pins, then the link goes (which closes the interface).
[[nodiscard]] SpiStatus closeChannel(SpiChannel& channel) {
    const SpiStatus status = finish(channel);
    auto& open = library().open;
    open.erase(std::remove_if(open.begin(), open.end(), [&](const auto& held) { return held.get() == &channel; }),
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
    // A board that has gone stays gone: every later call meets the same
    // I/O error as the first, as it would on the unplugged handle itself,
    // and is not taken for a stream merely out of step.
    if (channel.broken) return channel.lastProblem == UsbProblem::Gone ? SpiStatus::IoError : SpiStatus::OtherError;
    return SpiStatus::Ok;
}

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
    lib.lastOpenProblem = UsbProblem::None;
}

namespace quorbel::spi {

void useTransport(std::unique_ptr<Transport> transport) {
    closeAll();
    library().channels.clear();
    library().transport = std::move(transport);
}

std::uint64_t clockNanoseconds() { return nowNs(); }

std::uint64_t clockNanoseconds(FT_HANDLE handle) {
    const SpiChannel* channel = handle != nullptr ? findOpen(handle) : nullptr;
    return channel != nullptr ? channel->link->nowNanoseconds() : nowNs();
}

void sleepNanoseconds(std::uint64_t nanoseconds) {
    if (library().transport) {
        library().transport->sleepNanoseconds(nanoseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
}

UsbProblem lastOpenProblem() { return library().lastOpenProblem; }

std::uint32_t scannedChannelCount() { return static_cast<std::uint32_t>(library().channels.size()); }

UsbProblem channelAccess(std::uint32_t index) {
    const auto& channels = library().channels;
    if (index >= channels.size()) return UsbProblem::Gone;
    return channels[index].access;
}

std::string channelPortPath(std::uint32_t index) {
    const auto& channels = library().channels;
    return index < channels.size() ? channels[index].portPath : std::string{};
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
    lib.lastOpenProblem = UsbProblem::None;
    if (!lib.transport) {
        lib.lastOpenProblem = UsbProblem::Other;
        return SpiStatus::DeviceNotOpened;
    }
    if (index >= lib.channels.size()) {
        lib.lastOpenProblem = UsbProblem::Gone;
        return SpiStatus::DeviceNotFound;
    }
    const TransportChannel& info = lib.channels[index];
    if (findOpen(info) != nullptr) {
        lib.lastOpenProblem = UsbProblem::Busy;
        return SpiStatus::DeviceNotOpened;
    }
    UsbProblem problem = UsbProblem::None;
    std::unique_ptr<TransportLink> link = lib.transport->open(info, problem);
    if (!link) {
        lib.lastOpenProblem = problem == UsbProblem::None ? UsbProblem::Other : problem;
        return SpiStatus::DeviceNotOpened;
    }
    auto channel = std::make_unique<SpiChannel>();
    channel->info = info;
    channel->transport = lib.transport.get();
    channel->link = std::move(link);
    SpiStatus status = setLatencyTimer(*channel, kOpenLatencyMs);
    if (status == SpiStatus::Ok) status = resynchronise(*channel);
    if (status != SpiStatus::Ok) {
        lib.lastOpenProblem = channel->lastProblem == UsbProblem::None ? UsbProblem::Other : channel->lastProblem;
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
    const std::optional<ClockSetting> clock =
        clockSettingFor(isHighSpeed(channel->info.chip) ? kHighSpeedBaseHz : kFullSpeedBaseHz, config->clockRate);
    if (!clock) return SpiStatus::InvalidBaudRate;

    if (channel->broken) {
        const SpiStatus status = resynchronise(*channel);
        if (status != SpiStatus::Ok) return status;
    }
    // Control requests overtake bulk data: nothing may be left queued.
    SpiStatus status = sendQueue(*channel);
    if (status != SpiStatus::Ok) return status;
    channel->initialised = false;
    status = setLatencyTimer(*channel, config->latencyTimer);
    if (status != SpiStatus::Ok) return status;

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
    if (mode >= 2) value |= kPinSck;                     // clock idles high
    if (channel->csActiveLow) value |= channel->csMask;  // chip select inactive
    channel->lowDirection = direction;
    channel->lowValue = value;

    return configure(*channel);
}

SpiStatus SPI_CloseChannel(FT_HANDLE handle) {
    if (handle == nullptr) return SpiStatus::InvalidParameter;
    SpiChannel* channel = findOpen(handle);
    if (channel == nullptr) return SpiStatus::InvalidHandle;
    return closeChannel(*channel);
}

// ---- transfers ---------------------------------------------------------------

namespace {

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

}  // namespace

SpiStatus SPI_Write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                    std::uint32_t* sizeTransferred, std::uint32_t options) {
    using namespace quorbel::spi;
    SpiChannel* channel = nullptr;
    SpiStatus status = checkTransferArguments(handle, buffer, sizeTransferred, channel);
    if (status != SpiStatus::Ok) return status;
    status = queueTransfer(*channel, options, shapeOf(sizeToTransfer, options), writeShifting(*channel, buffer));
    if (status != SpiStatus::Ok) return status;
    *sizeTransferred = sizeToTransfer;
    return SpiStatus::Ok;
}

SpiStatus SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer, std::uint32_t* sizeTransferred,
                   std::uint32_t options) {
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
        *sizeTransferred = received == shape.bufferBytes()
                               ? sizeToTransfer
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
