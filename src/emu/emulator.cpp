#include "emulator.h"

#include "imagefile.h"
#include "mpssechannel.h"
#include "spiflash.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace quorbel::emu {

namespace {
constexpr const char* kBoardProduct = "Quorbel Spartan 6 FPGA Board";
constexpr const char* kExtraProduct = "Single RS232-HS";  // an FT232H as it leaves the factory

std::string numbered(const char* prefix, std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%06zu", prefix, n);
    return text;
}

std::string hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}
}  // namespace

struct Emulator::Impl {
    struct Interface {
        std::unique_ptr<MpsseChannel> channel;
        bool open = false;
        bool stale = false;  // opened before an unplug: the handle is dead
        std::uint64_t transfers = 0;
    };
    struct Device {
        UsbDeviceInfo info;
        std::vector<Interface> interfaces;
        std::optional<std::size_t> board;
    };
    struct Board {
        std::unique_ptr<ImageFile> image;  // before the flash, whose cells it holds
        std::unique_ptr<SpiFlash> flash;
    };

    BoardOptions options;
    VirtualClock clock;
    Statistics stats;
    std::vector<TraceRecord> trace;
    std::ofstream traceFile;
    std::string traceError;  // why the first line that did not reach the file failed
    std::vector<Board> boards;
    std::vector<Device> devices;

    void addDevice(UsbDeviceInfo info, std::optional<std::size_t> board);
    // Whether the trace file can take a line; `write` puts it there, and a
    // failure (a full disk) is kept for the end of the run, when the trace
    // would otherwise pass for complete.
    template <typename Write>
    void traceLine(Write&& write);
    void recordCycle(std::size_t board, const SpiFlash::Cycle& cycle);
    [[nodiscard]] UsbError usable(std::size_t deviceIndex, unsigned interface) const;
    // Counts a transfer that moves data; NoDevice when fail-after fires.
    [[nodiscard]] UsbError countTransfer(Device& device, Interface& iface, bool& isShort);
    // Traced first: a second signal ends the process before it returns.
    void raiseSignal(const Device& device, const Interface& iface, int number);
    void unplug(Device& device);
};

template <typename Write>
void Emulator::Impl::traceLine(Write&& write) {
    if (!traceFile.is_open() || !traceError.empty()) return;
    errno = 0;
    write(traceFile);
    // Flushed line by line so that the file is complete however the
    // process ends.
    traceFile.flush();
    if (!traceFile) traceError = errno != 0 ? std::strerror(errno) : "write error";
}

void Emulator::Impl::unplug(Device& device) {
    device.info.attached = false;
    for (Interface& iface : device.interfaces) {
        iface.stale = iface.open;
        iface.channel->powerLoss();
    }
}

void Emulator::Impl::addDevice(UsbDeviceInfo info, std::optional<std::size_t> board) {
    Device device;
    const std::size_t index = devices.size();
    info.vendorId = info.vendorId == 0 ? 0x0403 : info.vendorId;
    info.productId = productIdOf(info.chip);
    info.bcdDevice = bcdDeviceOf(info.chip);
    info.busNumber = 1;
    info.address = static_cast<std::uint8_t>(index + 2);  // 1 is the root hub
    info.portPath = {static_cast<std::uint8_t>(index + 1)};
    for (unsigned i = 0; i < interfaceCount(info.chip); ++i) {
        Interface iface;
        iface.channel = std::make_unique<MpsseChannel>(info.chip, i < mpsseChannelCount(info.chip), clock, stats);
        device.interfaces.push_back(std::move(iface));
    }
    if (board) {
        SpiFlash* flash = boards[*board].flash.get();
        device.interfaces[0].channel->wireFlash(
            flash, [this, b = *board](const SpiFlash::Cycle& cycle) { recordCycle(b, cycle); });
    }
    device.info = std::move(info);
    device.board = board;
    devices.push_back(std::move(device));
}

void Emulator::Impl::recordCycle(std::size_t board, const SpiFlash::Cycle& cycle) {
    if (!cycle.opcode) return;  // chip select toggled without a whole byte: nothing to record
    const TraceRecord record{.board = board,
                             .opcode = *cycle.opcode,
                             .address = cycle.address,
                             .dataLength = cycle.dataLength,
                             .accepted = cycle.accepted,
                             .start = cycle.start,
                             .end = cycle.end};
    trace.push_back(record);
    traceLine([&](std::ostream& file) {
        file << "board=" << record.board << " opcode=" << hex(record.opcode, 2)
             << " address=" << (record.address ? hex(*record.address, 6) : std::string("-"))
             << " length=" << record.dataLength << " accepted=" << (record.accepted ? "yes" : "no")
             << " start=" << record.start << " end=" << record.end << '\n';
    });
}

UsbError Emulator::Impl::usable(std::size_t deviceIndex, unsigned interface) const {
    if (deviceIndex >= devices.size()) return UsbError::InvalidArgument;
    const Device& device = devices[deviceIndex];
    if (interface >= device.interfaces.size()) return UsbError::InvalidArgument;
    const Interface& iface = device.interfaces[interface];
    if (!iface.open) return UsbError::NotOpen;
    if (!device.info.attached || iface.stale) return UsbError::NoDevice;
    return UsbError::None;
}

void Emulator::Impl::raiseSignal(const Device& device, const Interface& iface, int number) {
    traceLine([&](std::ostream& file) {
        file << "board=" << *device.board << " signal=" << (number == SIGINT ? "SIGINT" : "SIGTERM")
             << " transfer=" << iface.transfers << " start=" << clock.now() << '\n';
    });
    std::raise(number);
}

UsbError Emulator::Impl::countTransfer(Device& device, Interface& iface, bool& isShort) {
    ++iface.transfers;
    isShort = false;
    if (!device.board) return UsbError::None;  // the faults are the board's
    // Both at the same transfer: the second signal follows the first at once.
    if (options.interruptAfter && iface.transfers == *options.interruptAfter) raiseSignal(device, iface, SIGINT);
    if (options.terminateAfter && iface.transfers == *options.terminateAfter) raiseSignal(device, iface, SIGTERM);
    if (options.failAfter && iface.transfers >= *options.failAfter) {
        // As if the cable were pulled: the device is gone for good.
        unplug(device);
        return UsbError::NoDevice;
    }
    isShort = options.shortAfter && iface.transfers == *options.shortAfter;
    return UsbError::None;
}

// ---------------------------------------------------------------------------

std::unique_ptr<Emulator> Emulator::create(const BoardOptions& options, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;

    const flash::FlashChip* chip = nullptr;
    if (options.flash != "none") {
        chip = flash::findFlashChip(options.flash);
        if (chip == nullptr) {
            error = "emulate option \"flash=" + options.flash + "\": unknown flash chip";
            return nullptr;
        }
    }
    if (options.stuck && (chip == nullptr || *options.stuck >= chip->sizeBytes)) {
        error = "emulate option \"stuck=" + hex(*options.stuck, 6) + "\": " +
                (chip == nullptr ? std::string("the board has no flash")
                                 : "beyond the end of the " + std::string(chip->name) + " (" +
                                       std::to_string(chip->sizeBytes) + " bytes)");
        return nullptr;
    }
    if (options.protect && chip != nullptr && (*options.protect & ~chip->statusWritableBits) != 0) {
        error = "emulate option \"protect=" + hex(*options.protect, 2) + "\": the " + std::string(chip->name) +
                "'s status register takes only the bits " + hex(chip->statusWritableBits, 2);
        return nullptr;
    }
    if (options.quadEnable && chip != nullptr) {
        const flash::QuadEnableRegister where = chip->quadEnable.where;
        if (where != flash::QuadEnableRegister::Status && where != flash::QuadEnableRegister::Status2) {
            error = "emulate option \"qe=" + std::string(*options.quadEnable ? "1" : "0") + "\": the " +
                    std::string(chip->name) +
                    (where == flash::QuadEnableRegister::NotNeeded ? " needs no quad-enable bit for its quad reads"
                                                                   : " has no quad read and no quad-enable bit");
            return nullptr;
        }
    }
    if (!options.image.empty() && chip == nullptr) {
        error = "emulate option \"image=" + options.image + "\": the board has no flash";
        return nullptr;
    }

    for (std::size_t i = 0; i < options.boards; ++i) {
        Impl::Board board;
        if (chip != nullptr) {
            if (!options.image.empty()) {
                const std::string path = i == 0 ? options.image : options.image + "." + std::to_string(i);
                std::string why;
                board.image = ImageFile::open(path, chip->sizeBytes, why);
                if (!board.image) {
                    error = "emulate option \"image=" + options.image + "\": " + why;
                    return nullptr;
                }
            }
            board.flash = std::make_unique<SpiFlash>(*chip, impl->clock,
                                                     board.image ? board.image->bytes() : std::span<std::uint8_t>{});
            board.flash->setStuckByte(options.stuck);
            board.flash->presetStatus(options.protect.value_or(0));
            board.flash->setWriteProtectLow(options.writeProtectLow);
            if (options.quadEnable) board.flash->presetQuadEnable(*options.quadEnable);
            if (options.jedecId) board.flash->setJedecId(*options.jedecId);
            board.flash->setTimingModel({.slow = options.slow,
                                         .jitterPercent = options.jitterPercent,
                                         .seed = std::uint64_t{options.seed} + i});
        }
        impl->boards.push_back(std::move(board));
    }

    for (std::size_t i = 0; i < options.boards; ++i) {
        UsbDeviceInfo info;
        info.chip = options.chip;
        info.product = kBoardProduct;
        info.serial = numbered("QB", i + 1);
        impl->addDevice(std::move(info), i);
        if (options.sckLimitHz) {
            impl->devices.back().interfaces[0].channel->limitMiso(*options.sckLimitHz, std::uint64_t{options.seed} + i);
        }
    }
    for (std::size_t i = 0; i < options.extra; ++i) {
        UsbDeviceInfo info;
        info.chip = ChipType::Ft232h;
        info.product = kExtraProduct;
        info.serial = numbered("FT", i + 1);
        impl->addDevice(std::move(info), std::nullopt);
    }
    for (const ExtraDevice& extra : options.extraDevices) {
        UsbDeviceInfo info;
        info.chip = extra.chip;
        info.vendorId = extra.vendorId;
        info.product = extra.product;
        info.serial = extra.serial;
        impl->addDevice(std::move(info), std::nullopt);
    }

    if (!options.trace.empty()) {
        impl->traceFile.open(options.trace, std::ios::out | std::ios::trunc);
        if (!impl->traceFile) {
            error = "emulate option \"trace=" + options.trace + "\": cannot create the file";
            return nullptr;
        }
    }
    impl->clock.setRealtime(options.realtime);
    // The constructor is private so that every emulator comes from here.
    return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The image files hold every change already; the kernel writes them out.
Emulator::~Emulator() = default;

VirtualClock& Emulator::clock() { return m_impl->clock; }

bool Emulator::busReadable() const { return !m_impl->options.noBus; }

std::size_t Emulator::deviceCount() const { return m_impl->devices.size(); }
const UsbDeviceInfo& Emulator::device(std::size_t deviceIndex) const { return m_impl->devices.at(deviceIndex).info; }

UsbError Emulator::readStrings(std::size_t deviceIndex) const {
    if (deviceIndex >= m_impl->devices.size()) return UsbError::InvalidArgument;
    const Impl::Device& device = m_impl->devices[deviceIndex];
    if (!device.info.attached) return UsbError::NoDevice;
    if (device.board && m_impl->options.denied) return UsbError::AccessDenied;
    return UsbError::None;
}

UsbResult Emulator::open(std::size_t deviceIndex, unsigned interface) {
    if (deviceIndex >= m_impl->devices.size()) return {UsbError::InvalidArgument, 0};
    Impl::Device& device = m_impl->devices[deviceIndex];
    if (interface >= device.interfaces.size()) return {UsbError::InvalidArgument, 0};
    if (const UsbError e = readStrings(deviceIndex); e != UsbError::None) return {e, 0};
    Impl::Interface& iface = device.interfaces[interface];
    if ((device.board && m_impl->options.busy) || iface.open) return {UsbError::Busy, 0};
    // The flash's channel: its image file is this process's while open, as
    // a board is the program's that opened it.
    if (device.board && interface == 0) {
        if (ImageFile* image = m_impl->boards[*device.board].image.get(); image && !image->lock())
            return {UsbError::Busy, 0};
    }
    iface.open = true;
    iface.stale = false;
    iface.transfers = 0;
    return {};
}

void Emulator::close(std::size_t deviceIndex, unsigned interface) {
    if (deviceIndex >= m_impl->devices.size()) return;
    Impl::Device& device = m_impl->devices[deviceIndex];
    if (interface >= device.interfaces.size() || !device.interfaces[interface].open) return;
    Impl::Interface& iface = device.interfaces[interface];
    iface.open = false;
    iface.stale = false;
    if (device.board && interface == 0) {
        if (ImageFile* image = m_impl->boards[*device.board].image.get()) image->unlock();
        // Whether the program let go of the pins the FPGA configures
        // through: a bridge left driving them holds the FPGA off its flash.
        m_impl->traceLine([&](std::ostream& file) {
            file << "board=" << *device.board << " closed transfers=" << iface.transfers
                 << " driven=" << hex(iface.channel->pins().lowDirection, 2) << '\n';
        });
    }
}

bool Emulator::isOpen(std::size_t deviceIndex, unsigned interface) const {
    const UsbError e = m_impl->usable(deviceIndex, interface);
    return e != UsbError::NotOpen && e != UsbError::InvalidArgument;
}

UsbResult Emulator::write(std::size_t deviceIndex, unsigned interface, std::span<const std::uint8_t> data) {
    if (const UsbError e = m_impl->usable(deviceIndex, interface); e != UsbError::None) return {e, 0};
    if (data.empty()) return {};
    Impl::Device& device = m_impl->devices[deviceIndex];
    Impl::Interface& iface = device.interfaces[interface];
    bool isShort = false;
    if (const UsbError e = m_impl->countTransfer(device, iface, isShort); e != UsbError::None) {
        return {e, 0};
    }
    // A short transfer: the chip accepted only the first half.
    const std::size_t offered = isShort ? data.size() / 2 : data.size();
    m_impl->clock.advance(usbTimingOf(device.info.chip).writeNs(offered));
    ++m_impl->stats.usbWrites;
    const std::size_t taken = iface.channel->receive(data.first(offered));
    m_impl->stats.usbWriteBytes += taken;
    // The chip refuses the rest while its MPSSE waits for a read the host,
    // still in this write, cannot make: the transfer stalls.
    if (taken < offered) return {UsbError::Stalled, taken};
    return {UsbError::None, taken};
}

UsbResult Emulator::read(std::size_t deviceIndex, unsigned interface, std::span<std::uint8_t> buffer) {
    if (const UsbError e = m_impl->usable(deviceIndex, interface); e != UsbError::None) return {e, 0};
    if (buffer.empty()) return {};
    Impl::Device& device = m_impl->devices[deviceIndex];
    Impl::Interface& iface = device.interfaces[interface];
    MpsseChannel& channel = *iface.channel;
    VirtualClock& clock = m_impl->clock;
    if (!channel.hasPending()) {
        // Nothing to send: the chip answers when its latency timer next runs
        // out, with the two status bytes alone.
        clock.advanceTo(channel.nextLatencyExpiry(clock.now()));
        ++m_impl->stats.usbEmptyReads;
        return {};
    }
    bool isShort = false;
    if (const UsbError e = m_impl->countTransfer(device, iface, isShort); e != UsbError::None) {
        return {e, 0};
    }
    // Whatever is queued goes up by its latency deadline at the latest.
    clock.advanceTo(channel.nextDue());
    // take() stops at the first byte not yet due; a short transfer needs the
    // due count up front to halve it.
    std::size_t count = buffer.size();
    if (isShort) count = std::min(count, channel.dueCount(clock.now())) / 2;
    std::size_t moved = channel.take(buffer.first(count), clock.now());
    // A bulk transfer goes on while full packets come, and ends at a short
    // one or with the host's buffer full (USB 2.0, 5.3.2 and 5.8.3).
    while (moved > 0 && moved < count && channel.lastTakenFullPacket() && channel.hasPending()) {
        clock.advanceTo(channel.nextDue());
        moved += channel.take(buffer.subspan(moved, count - moved), clock.now());
    }
    if (moved > 0) {
        ++m_impl->stats.usbReads;
        m_impl->stats.usbReadBytes += moved;
    } else {
        ++m_impl->stats.usbEmptyReads;
    }
    return {UsbError::None, moved};
}

UsbError Emulator::setLatencyTimer(std::size_t deviceIndex, unsigned interface, unsigned milliseconds) {
    if (const UsbError e = m_impl->usable(deviceIndex, interface); e != UsbError::None) return e;
    // The timer is one byte; libftdi's ftdi_set_latency_timer refuses 0
    // ("Only valid for 1-255").
    if (milliseconds < 1 || milliseconds > 255) return UsbError::InvalidArgument;
    m_impl->devices[deviceIndex].interfaces[interface].channel->setLatencyMs(milliseconds);
    return UsbError::None;
}

UsbError Emulator::setBitMode(std::size_t deviceIndex, unsigned interface, std::uint8_t mask, std::uint8_t mode) {
    if (const UsbError e = m_impl->usable(deviceIndex, interface); e != UsbError::None) return e;
    MpsseChannel& channel = *m_impl->devices[deviceIndex].interfaces[interface].channel;
    return channel.setBitMode(mask, mode) ? UsbError::None : UsbError::InvalidArgument;
}

UsbError Emulator::purge(std::size_t deviceIndex, unsigned interface) {
    if (const UsbError e = m_impl->usable(deviceIndex, interface); e != UsbError::None) return e;
    m_impl->devices[deviceIndex].interfaces[interface].channel->purge();
    return UsbError::None;
}

void Emulator::setAttached(std::size_t deviceIndex, bool attached) {
    Impl::Device& device = m_impl->devices.at(deviceIndex);
    if (device.info.attached == attached) return;
    if (!attached) {
        m_impl->unplug(device);
        return;
    }
    device.info.attached = true;
    // Plugged back in: the chip starts from power-on; old handles stay dead.
    for (Impl::Interface& iface : device.interfaces) iface.channel->powerOn();
}

PinState Emulator::pins(std::size_t deviceIndex, unsigned interface) const {
    return m_impl->devices.at(deviceIndex).interfaces.at(interface).channel->pins();
}

unsigned Emulator::latencyTimer(std::size_t deviceIndex, unsigned interface) const {
    return m_impl->devices.at(deviceIndex).interfaces.at(interface).channel->latencyMs();
}

std::uint32_t Emulator::sckHz(std::size_t deviceIndex, unsigned interface) const {
    return m_impl->devices.at(deviceIndex).interfaces.at(interface).channel->sckHz();
}

SpiFlash* Emulator::flash(std::size_t board) {
    return board < m_impl->boards.size() ? m_impl->boards[board].flash.get() : nullptr;
}

const Statistics& Emulator::statistics() const {
    VirtualClock::Nanos busy = 0;
    for (const Impl::Board& board : m_impl->boards) {
        if (board.flash) busy += board.flash->busyNanos();
    }
    m_impl->stats.flashBusyNs = busy;
    return m_impl->stats;
}

const std::vector<TraceRecord>& Emulator::trace() const { return m_impl->trace; }
void Emulator::clearTrace() { m_impl->trace.clear(); }

bool Emulator::traceWritten(std::string& error) const {
    if (m_impl->traceError.empty()) return true;
    error = "cannot write the trace file \"" + m_impl->options.trace + "\": " + m_impl->traceError;
    return false;
}

bool Emulator::syncImages(std::string& error) {
    bool ok = true;
    for (Impl::Board& board : m_impl->boards) {
        std::string why;
        if (board.image && !board.image->sync(why) && ok) {
            ok = false;
            error = why;
        }
    }
    return ok;
}

}  // namespace quorbel::emu
