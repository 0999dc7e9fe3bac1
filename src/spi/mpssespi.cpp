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
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

// The MPSSE channels one scan found, in device-list order. A scan makes a
// new table and leaves the old one as it was to whoever still holds it.
using ScanTable = std::shared_ptr<const std::vector<TransportChannel>>;

[[nodiscard]] ScanTable emptyTable() { return std::make_shared<const std::vector<TransportChannel>>(); }

// What the library keeps for the whole process, as the platform library does:
// who uses it, the transport later scans go to, the table of the last scan
// (which SPI_GetChannelInfo and SPI_OpenChannel index) and the channels open.
// A channel's own state is its record's alone (one thread uses a channel at a
// time), so transfers take no lock but the short one that finds the record.
struct Library {
    // Guards everything below but the open channels. Held while a scan
    // enumerates and while a channel's link is opened, since a transport's
    // device references are its last scan's.
    std::mutex mutex;
    unsigned users = 0;  // Init_libMPSSE calls not yet matched by Cleanup_libMPSSE
    std::shared_ptr<Transport> transport;
    bool transportChosen = false;  // by useTransport, rather than Init_libMPSSE's default
    ScanTable table = emptyTable();

    // Guards `open`; taken after `mutex` when both are held.
    std::mutex openMutex;
    std::vector<std::shared_ptr<SpiChannel>> open;
};

Library& library() {
    static Library instance;
    return instance;
}

// Answers about the calling thread's own calls: another thread's scan or
// failed open in between does not change them.
thread_local UsbProblem t_lastOpenProblem = UsbProblem::None;
thread_local ScanTable t_lastScan;

[[nodiscard]] std::shared_ptr<SpiChannel> findOpen(FT_HANDLE handle) {
    if (handle == nullptr) return nullptr;
    Library& lib = library();
    const std::lock_guard lock(lib.openMutex);
    for (const auto& channel : lib.open)
        if (channel.get() == handle) return channel;
    return nullptr;
}

// Call with the library's mutex held: a device's reference is its transport's.
[[nodiscard]] std::shared_ptr<SpiChannel> findOpen(const TransportChannel& info, const Transport* transport) {
    Library& lib = library();
    const std::lock_guard lock(lib.openMutex);
    for (const auto& channel : lib.open)
        if (channel->transport.get() == transport && channel->info.deviceKey == info.deviceKey &&
            channel->info.interface == info.interface)
            return channel;
    return nullptr;
}

void forget(const SpiChannel& channel) {
    Library& lib = library();
    const std::lock_guard lock(lib.openMutex);
    std::erase_if(lib.open, [&](const auto& held) { return held.get() == &channel; });
}

[[nodiscard]] std::uint64_t steadyNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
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
    const std::lock_guard lock(lib.mutex);
    ++lib.users;
    if (!lib.transport) lib.transport = quorbel::spi::makeFtdiTransport();
}

void Cleanup_libMPSSE() {
    Library& lib = library();
    std::vector<std::shared_ptr<SpiChannel>> left;
    {
        const std::lock_guard lock(lib.mutex);
        // Without an Init_libMPSSE before it there is nothing to release.
        if (lib.users == 0) return;
        // Another user still works with the library: its channels stay open.
        if (--lib.users != 0) return;
        {
            const std::lock_guard openLock(lib.openMutex);
            left.swap(lib.open);
        }
        lib.table = emptyTable();
        if (!lib.transportChosen) lib.transport.reset();
    }
    // The last user is letting go of the library; a board that fails its
    // final pins here is as gone as it will ever be, and nobody is left to
    // tell. The links close as the records go, the last opened first.
    while (!left.empty()) {
        (void)finish(*left.back());
        left.pop_back();
    }
}

namespace quorbel::spi {

void useTransport(std::unique_ptr<Transport> transport) {
    Library& lib = library();
    const std::lock_guard lock(lib.mutex);
    lib.transportChosen = transport != nullptr;
    lib.transport = std::move(transport);
    if (!lib.transport && lib.users != 0) lib.transport = makeFtdiTransport();
    // Its indices named the old transport's channels.
    lib.table = emptyTable();
}

std::uint64_t clockNanoseconds() {
    Library& lib = library();
    std::shared_ptr<const Transport> transport;
    {
        const std::lock_guard lock(lib.mutex);
        transport = lib.transport;
    }
    return transport ? transport->nowNanoseconds() : steadyNanoseconds();
}

std::uint64_t clockNanoseconds(FT_HANDLE handle) {
    if (const std::shared_ptr<SpiChannel> channel = findOpen(handle)) return channel->transport->nowNanoseconds();
    return clockNanoseconds();
}

UsbProblem lastOpenProblem() { return t_lastOpenProblem; }

UsbProblem channelProblem(FT_HANDLE handle) {
    const std::shared_ptr<SpiChannel> channel = findOpen(handle);
    return channel ? channel->lastProblem : UsbProblem::None;
}

std::uint32_t scannedChannelCount() { return t_lastScan ? static_cast<std::uint32_t>(t_lastScan->size()) : 0; }

UsbProblem channelAccess(std::uint32_t index) {
    if (!t_lastScan || index >= t_lastScan->size()) return UsbProblem::Gone;
    return (*t_lastScan)[index].access;
}

}  // namespace quorbel::spi

// ---- discovery ---------------------------------------------------------------

SpiStatus SPI_GetNumChannels(std::uint32_t* numChannels) {
    if (numChannels == nullptr) return SpiStatus::InvalidParameter;
    *numChannels = 0;
    Library& lib = library();
    const std::lock_guard lock(lib.mutex);
    lib.table = emptyTable();
    t_lastScan = lib.table;
    if (lib.users == 0 || !lib.transport) return SpiStatus::DeviceListNotReady;
    std::vector<TransportChannel> all;
    // No readable bus (no USB file system, say): no channel, and the status
    // tells the caller that this is not the same as "nothing plugged in".
    if (!lib.transport->enumerate(all)) return SpiStatus::IoError;
    std::vector<TransportChannel> channels;
    std::copy_if(all.begin(), all.end(), std::back_inserter(channels), hasMpsse);
    lib.table = std::make_shared<const std::vector<TransportChannel>>(std::move(channels));
    t_lastScan = lib.table;
    *numChannels = static_cast<std::uint32_t>(lib.table->size());
    return SpiStatus::Ok;
}

SpiStatus SPI_GetChannelInfo(std::uint32_t index, SpiDeviceInfo* info) {
    if (info == nullptr) return SpiStatus::InvalidParameter;
    Library& lib = library();
    const std::lock_guard lock(lib.mutex);
    if (index >= lib.table->size()) return SpiStatus::DeviceNotFound;
    const TransportChannel& channel = (*lib.table)[index];
    const std::shared_ptr<SpiChannel> open = findOpen(channel, lib.transport.get());

    *info = SpiDeviceInfo{};
    info->flags = (open ? kFlagOpened : 0) | (isHighSpeed(channel.chip) ? kFlagHighSpeed : 0);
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
    info->handle = open.get();
    return SpiStatus::Ok;
}

// ---- channel -----------------------------------------------------------------

namespace {

// The first half of an open, under the library's lock: the table's channel,
// not yet open, and a link to it. The channel is listed as open at once, so
// that nobody opens it twice while its set-up runs.
[[nodiscard]] SpiStatus openLink(std::uint32_t index, std::shared_ptr<SpiChannel>& opened) {
    Library& lib = library();
    const std::lock_guard lock(lib.mutex);
    if (lib.users == 0 || !lib.transport) {
        t_lastOpenProblem = UsbProblem::Other;
        return SpiStatus::DeviceNotOpened;
    }
    if (index >= lib.table->size()) {
        t_lastOpenProblem = UsbProblem::Gone;
        return SpiStatus::DeviceNotFound;
    }
    const TransportChannel& info = (*lib.table)[index];
    if (findOpen(info, lib.transport.get())) {
        t_lastOpenProblem = UsbProblem::Busy;
        return SpiStatus::DeviceNotOpened;
    }
    UsbProblem problem = UsbProblem::None;
    std::unique_ptr<TransportLink> link = lib.transport->open(info, problem);
    if (!link) {
        t_lastOpenProblem = problem == UsbProblem::None ? UsbProblem::Other : problem;
        return SpiStatus::DeviceNotOpened;
    }
    auto channel = std::make_shared<SpiChannel>();
    channel->info = info;
    channel->transport = lib.transport;
    channel->link = std::move(link);
    {
        const std::lock_guard openLock(lib.openMutex);
        lib.open.push_back(channel);
    }
    opened = std::move(channel);
    return SpiStatus::Ok;
}

}  // namespace

SpiStatus SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle) {
    if (handle == nullptr) return SpiStatus::InvalidParameter;
    *handle = nullptr;
    t_lastOpenProblem = UsbProblem::None;
    std::shared_ptr<SpiChannel> channel;
    if (const SpiStatus status = openLink(index, channel); status != SpiStatus::Ok) return status;
    // The set-up talks to the board, outside the library's lock: other
    // channels' calls go on meanwhile.
    SpiStatus status = setLatencyTimer(*channel, kOpenLatencyMs);
    if (status == SpiStatus::Ok) status = resynchronise(*channel);
    if (status != SpiStatus::Ok) {
        t_lastOpenProblem = channel->lastProblem == UsbProblem::None ? UsbProblem::Other : channel->lastProblem;
        forget(*channel);
        return SpiStatus::DeviceNotOpened;
    }
    *handle = channel.get();
    return SpiStatus::Ok;
}

SpiStatus SPI_InitChannel(FT_HANDLE handle, SpiChannelConfig* config) {
    using namespace quorbel::spi;
    if (handle == nullptr || config == nullptr) return SpiStatus::InvalidParameter;
    const std::shared_ptr<SpiChannel> channel = findOpen(handle);
    if (!channel) return SpiStatus::InvalidHandle;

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
    const std::shared_ptr<SpiChannel> channel = findOpen(handle);
    if (!channel) return SpiStatus::InvalidHandle;
    // Final pins, then the link goes (which closes the interface) with the
    // last reference to the record.
    const SpiStatus status = finish(*channel);
    forget(*channel);
    return status;
}

// ---- transfers ---------------------------------------------------------------

namespace {

[[nodiscard]] TransferShape shapeOf(std::uint32_t size, std::uint32_t options) {
    if ((options & kSpiTransferSizeInBits) != 0) return {size / 8, size % 8};
    return {size, 0};
}

// The record of an open channel ready for transfers. The reference keeps it
// whole for the call even if the channel is closed meanwhile (which the one
// thread that uses a channel never does).
[[nodiscard]] SpiStatus findReady(FT_HANDLE handle, std::shared_ptr<SpiChannel>& channel) {
    if (handle == nullptr) return SpiStatus::InvalidParameter;
    channel = findOpen(handle);
    if (!channel) return SpiStatus::InvalidHandle;
    return readyForTransfer(*channel);
}

[[nodiscard]] SpiStatus checkTransferArguments(FT_HANDLE handle, const std::uint8_t* buffer,
                                               std::uint32_t* sizeTransferred, std::shared_ptr<SpiChannel>& channel) {
    if (sizeTransferred != nullptr) *sizeTransferred = 0;
    if (buffer == nullptr || sizeTransferred == nullptr) return SpiStatus::InvalidParameter;
    return findReady(handle, channel);
}

}  // namespace

SpiStatus SPI_Write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                    std::uint32_t* sizeTransferred, std::uint32_t options) {
    using namespace quorbel::spi;
    std::shared_ptr<SpiChannel> channel;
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
    std::shared_ptr<SpiChannel> channel;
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
    std::shared_ptr<SpiChannel> channel;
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
    const std::shared_ptr<const SpiChannel> channel = findOpen(handle);
    if (!channel || !channel->initialised) return 0;
    const std::optional<ClockSetting> clock = readClock(*channel, sckHz);
    return clock ? clock->actualHz : 0;
}

SpiStatus sendQueued(FT_HANDLE handle) {
    std::shared_ptr<SpiChannel> channel;
    const SpiStatus status = findReady(handle, channel);
    if (status != SpiStatus::Ok) return status;
    return sendWithAnswers(*channel);
}

SpiStatus receiveQueued(FT_HANDLE handle, std::span<std::uint8_t> answers) {
    std::shared_ptr<SpiChannel> channel;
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
    const std::shared_ptr<const SpiChannel> channel = findOpen(handle);
    return channel ? transmitBufferOf(channel->info.chip) : 0;
}

}  // namespace quorbel::spi
