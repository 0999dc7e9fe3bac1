#include "emulator.h"

#include "imagefile.h"
#include "mpssechannel.h"
#include "spiflash.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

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
    // One USB device and everything on it. Its lock guards all of it but the
    // constant fields of `info` and the clock, which is atomic.
    struct Device {
        mutable std::mutex mutex;
        UsbDeviceInfo info;  // attached: false once pulled out
        VirtualClock clock;
        Statistics stats;
        std::uint64_t faultSequence = 0;  // of its latest protocol fault, among every device's
        std::optional<std::size_t> board;
        BoardOptions options;  // a board's own, its items applied; the faults are the boards'
        // When the options plug it in and pull it out; a test's setAttached
        // replaces the plan.
        std::optional<VirtualClock::Nanos> plugNs;
        std::optional<VirtualClock::Nanos> unplugNs;
        std::string imagePath;
        std::unique_ptr<ImageFile> image;  // before the flash, whose cells it holds
        std::unique_ptr<SpiFlash> flash;
        std::vector<Interface> interfaces;  // after the flash, which their channels reach
    };

    BoardOptions options;
    VirtualClock hostClock;
    std::atomic<std::uint64_t> faultSequence{0};
    std::mutex traceMutex;  // the trace and its file, written by every board
    std::vector<TraceRecord> trace;
    std::ofstream traceFile;
    std::string traceError;                        // why the first line that did not reach the file failed
    std::vector<std::unique_ptr<Device>> devices;  // the list never changes after create

    [[nodiscard]] Device* find(std::size_t deviceIndex) const {
        return deviceIndex < devices.size() ? devices[deviceIndex].get() : nullptr;
    }
    Device& addDevice(UsbDeviceInfo info, std::optional<std::size_t> board);
    void wireFlash(Device& device);
    // Whether the trace file can take a line; `write` puts it there, and a
    // failure (a full disk) is kept for the end of the run, when the trace
    // would otherwise pass for complete. The caller holds traceMutex.
    template <typename Write>
    void traceLine(Write&& write);
    void recordCycle(std::size_t board, const SpiFlash::Cycle& cycle);
    // The device's plan at `now` (the host's time, or the device's own for
    // calls on it): on the bus between plug and unplug, unless pulled out.
    [[nodiscard]] static bool present(const Device& device, VirtualClock::Nanos now);
    // Pulls the board out once its own time has reached its unplug time.
    void meetUnplug(Device& device);
    [[nodiscard]] UsbError usable(Device& device, unsigned interface);
    // Counts a transfer that moves data; NoDevice when fail-after fires.
    [[nodiscard]] UsbError countTransfer(Device& device, Interface& iface, bool& isShort);
    // Traced first: a second signal ends the process before it returns.
    void raiseSignal(const Device& device, const Interface& iface, int number);
    void unplug(Device& device);
    // Stamps a protocol fault the call just made, so that the summed
    // statistics can name the latest of all.
    void stampFaults(Device& device, std::uint64_t faultsBefore);
};

bool Emulator::Impl::present(const Device& device, VirtualClock::Nanos now) {
    if (!device.info.attached) return false;
    if (device.plugNs && now < *device.plugNs) return false;
    return !(device.unplugNs && now >= *device.unplugNs);
}

void Emulator::Impl::meetUnplug(Device& device) {
    if (device.unplugNs && device.clock.now() >= *device.unplugNs && device.info.attached) unplug(device);
}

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

Emulator::Impl::Device& Emulator::Impl::addDevice(UsbDeviceInfo info, std::optional<std::size_t> board) {
    auto device = std::make_unique<Device>();
    const std::size_t index = devices.size();
    info.vendorId = info.vendorId == 0 ? 0x0403 : info.vendorId;
    info.productId = productIdOf(info.chip);
    info.bcdDevice = bcdDeviceOf(info.chip);
    info.busNumber = 1;
    info.address = static_cast<std::uint8_t>(index + 2);  // 1 is the root hub
    info.portPath = {static_cast<std::uint8_t>(index + 1)};
    for (unsigned i = 0; i < interfaceCount(info.chip); ++i) {
        Interface iface;
        iface.channel =
            std::make_unique<MpsseChannel>(info.chip, i < mpsseChannelCount(info.chip), device->clock, device->stats);
        device->interfaces.push_back(std::move(iface));
    }
    device->info = std::move(info);
    device->board = board;
    devices.push_back(std::move(device));
    return *devices.back();
}

void Emulator::Impl::wireFlash(Device& device) {
    if (!device.flash) return;
    device.interfaces[0].channel->wireFlash(
        device.flash.get(), [this, b = *device.board](const SpiFlash::Cycle& cycle) { recordCycle(b, cycle); });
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
    const std::lock_guard lock(traceMutex);
    trace.push_back(record);
    traceLine([&](std::ostream& file) {
        file << "board=" << record.board << " opcode=" << hex(record.opcode, 2)
             << " address=" << (record.address ? hex(*record.address, 6) : std::string("-"))
             << " length=" << record.dataLength << " accepted=" << (record.accepted ? "yes" : "no")
             << " start=" << record.start << " end=" << record.end << '\n';
    });
}

UsbError Emulator::Impl::usable(Device& device, unsigned interface) {
    if (interface >= device.interfaces.size()) return UsbError::InvalidArgument;
    const Interface& iface = device.interfaces[interface];
    if (!iface.open) return UsbError::NotOpen;
    meetUnplug(device);
    if (!device.info.attached || iface.stale) return UsbError::NoDevice;
    return UsbError::None;
}

void Emulator::Impl::raiseSignal(const Device& device, const Interface& iface, int number) {
    {
        const std::lock_guard lock(traceMutex);
        traceLine([&](std::ostream& file) {
            file << "board=" << *device.board << " signal=" << (number == SIGINT ? "SIGINT" : "SIGTERM")
                 << " transfer=" << iface.transfers << " start=" << device.clock.now() << '\n';
        });
    }
    std::raise(number);
}

UsbError Emulator::Impl::countTransfer(Device& device, Interface& iface, bool& isShort) {
    ++iface.transfers;
    isShort = false;
    if (!device.board) return UsbError::None;  // the faults are the board's
    const BoardOptions& faults = device.options;
    // Both at the same transfer: the second signal follows the first at once.
    if (faults.interruptAfter && iface.transfers == *faults.interruptAfter) raiseSignal(device, iface, SIGINT);
    if (faults.terminateAfter && iface.transfers == *faults.terminateAfter) raiseSignal(device, iface, SIGTERM);
    if (faults.failAfter && iface.transfers >= *faults.failAfter) {
        // As if the cable were pulled: the device is gone for good.
        unplug(device);
        return UsbError::NoDevice;
    }
    isShort = faults.shortAfter && iface.transfers == *faults.shortAfter;
    return UsbError::None;
}

void Emulator::Impl::stampFaults(Device& device, std::uint64_t faultsBefore) {
    if (device.stats.protocolFaults != faultsBefore) device.faultSequence = ++faultSequence;
}

// ---------------------------------------------------------------------------

namespace {

// How a board's option is written in messages: with the board's prefix when
// the board has an item of its own for it.
std::string optionName(const BoardOptions& options, std::size_t board, std::string_view key) {
    for (const BoardItem& own : options.boardItems) {
        const std::string_view item = own.item;
        if (own.board == board && item.substr(0, item.find('=')) == key) {
            // Appended piece by piece: GCC 12 at -O3 takes `"text" +
            // std::string` for overlapping copies (a false -Wrestrict).
            std::string name = "b";
            name += std::to_string(board);
            name += '.';
            name += key;
            return name;
        }
    }
    return std::string(key);
}

}  // namespace

std::unique_ptr<Emulator> Emulator::create(const BoardOptions& options, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;

    bool anyFlash = false;
    for (std::size_t i = 0; i < options.boards; ++i) {
        ParsedBoardOptions own = optionsOfBoard(options, i);
        if (!own.options) {
            error = own.error;
            return nullptr;
        }
        const BoardOptions& each = *own.options;
        const flash::FlashChip* chip = nullptr;
        if (each.flash != "none") {
            chip = flash::findFlashChip(each.flash);
            if (chip == nullptr) {
                error =
                    "emulate option \"" + optionName(options, i, "flash") + "=" + each.flash + "\": unknown flash chip";
                return nullptr;
            }
        }
        // What is given for every board applies to those with a flash.
        if (each.stuck && chip != nullptr && *each.stuck >= chip->sizeBytes) {
            error = "emulate option \"" + optionName(options, i, "stuck") + "=" + hex(*each.stuck, 6) +
                    "\": beyond the end of the " + std::string(chip->name) + " (" + std::to_string(chip->sizeBytes) +
                    " bytes)";
            return nullptr;
        }
        if (each.protect && chip != nullptr && (*each.protect & ~chip->statusWritableBits) != 0) {
            error = "emulate option \"" + optionName(options, i, "protect") + "=" + hex(*each.protect, 2) + "\": the " +
                    std::string(chip->name) + "'s status register takes only the bits " +
                    hex(chip->statusWritableBits, 2);
            return nullptr;
        }
        // An image given for every board goes to the boards with a flash;
        // a board's own needs one.
        const bool ownImage = optionName(options, i, "image") != "image";
        if (ownImage && chip == nullptr) {
            error = "emulate option \"b" + std::to_string(i) + ".image=" + each.image + "\": the board has no flash";
            return nullptr;
        }
        if (each.quadEnable && chip != nullptr) {
            const flash::QuadEnableRegister where = chip->quadEnable.where;
            if (where != flash::QuadEnableRegister::Status && where != flash::QuadEnableRegister::Status2) {
                error = "emulate option \"" + optionName(options, i, "qe") + "=" +
                        std::string(*each.quadEnable ? "1" : "0") + "\": the " + std::string(chip->name) +
                        (where == flash::QuadEnableRegister::NotNeeded ? " needs no quad-enable bit for its quad reads"
                                                                       : " has no quad read and no quad-enable bit");
                return nullptr;
            }
        }

        UsbDeviceInfo info;
        info.chip = each.chip;
        info.product = kBoardProduct;
        info.serial = numbered("QB", i + 1);
        Impl::Device& device = impl->addDevice(std::move(info), i);
        device.options = each;
        device.plugNs = each.plugNs;
        device.unplugNs = each.unplugNs;
        // Board i draws from seed + i; a board's own seed is its own.
        const bool ownSeed = optionName(options, i, "seed") != "seed";
        const std::uint64_t seed = std::uint64_t{each.seed} + (ownSeed ? 0 : i);
        if (each.sckLimitHz) device.interfaces[0].channel->limitMiso(*each.sckLimitHz, seed);
        if (chip == nullptr) continue;
        anyFlash = true;
        if (!each.image.empty()) {
            const std::string path = ownImage || i == 0 ? each.image : each.image + "." + std::to_string(i);
            std::string why;
            device.image = ImageFile::open(path, chip->sizeBytes, why);
            if (!device.image) {
                error = "emulate option \"" + optionName(options, i, "image") + "=" + each.image + "\": " + why;
                return nullptr;
            }
            device.imagePath = path;
            // Two boards on one file would each overwrite the other's flash.
            for (std::size_t other = 0; other < i; ++other) {
                const Impl::Device& earlier = *impl->devices[other];
                std::error_code ec;
                if (earlier.image && std::filesystem::equivalent(earlier.imagePath, path, ec)) {
                    error = "emulate option \"" + optionName(options, i, "image") + "=" + each.image + "\": " + path +
                            " is board " + std::to_string(other) + "'s image file already";
                    return nullptr;
                }
            }
        }
        device.flash = std::make_unique<SpiFlash>(*chip, device.clock,
                                                  device.image ? device.image->bytes() : std::span<std::uint8_t>{});
        device.flash->setStuckByte(each.stuck);
        device.flash->presetStatus(each.protect.value_or(0));
        device.flash->setWriteProtectLow(each.writeProtectLow);
        if (each.quadEnable) device.flash->presetQuadEnable(*each.quadEnable);
        if (each.jedecId) device.flash->setJedecId(*each.jedecId);
        device.flash->setTimingModel({.slow = each.slow, .jitterPercent = each.jitterPercent, .seed = seed});
        impl->wireFlash(device);
    }
    const std::string noFlash = options.boards <= 1 ? "the board has no flash" : "no board has a flash";
    if (!options.image.empty() && !anyFlash) {
        error = "emulate option \"image=" + options.image + "\": " + noFlash;
        return nullptr;
    }
    if (options.stuck && !anyFlash) {
        error = "emulate option \"stuck=" + hex(*options.stuck, 6) + "\": " + noFlash;
        return nullptr;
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
    if (options.realtime) {
        // One epoch for every clock: boards run side by side keep pace with
        // the wall together.
        const VirtualClock::WallTime epoch = std::chrono::steady_clock::now();
        impl->hostClock.setRealtime(epoch);
        for (const auto& device : impl->devices) device->clock.setRealtime(epoch);
    }
    // The constructor is private so that every emulator comes from here.
    return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The image files hold every change already; the kernel writes them out.
Emulator::~Emulator() = default;

VirtualClock& Emulator::hostClock() { return m_impl->hostClock; }
VirtualClock& Emulator::clock(std::size_t deviceIndex) { return m_impl->devices.at(deviceIndex)->clock; }

VirtualClock::Nanos Emulator::latestNanoseconds() const {
    VirtualClock::Nanos latest = m_impl->hostClock.now();
    for (const auto& device : m_impl->devices) latest = std::max(latest, device->clock.now());
    return latest;
}

bool Emulator::busReadable() const { return !m_impl->options.noBus; }

std::size_t Emulator::deviceCount() const { return m_impl->devices.size(); }

UsbDeviceInfo Emulator::device(std::size_t deviceIndex) const {
    const Impl::Device& device = *m_impl->devices.at(deviceIndex);
    const std::lock_guard lock(device.mutex);
    UsbDeviceInfo info = device.info;
    info.attached = Impl::present(device, m_impl->hostClock.now());
    return info;
}

UsbError Emulator::readStrings(std::size_t deviceIndex) const {
    const Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return UsbError::InvalidArgument;
    const std::lock_guard lock(device->mutex);
    if (!Impl::present(*device, m_impl->hostClock.now())) return UsbError::NoDevice;
    if (device->board && device->options.denied) return UsbError::AccessDenied;
    return UsbError::None;
}

UsbResult Emulator::open(std::size_t deviceIndex, unsigned interface) {
    Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return {UsbError::InvalidArgument, 0};
    const std::lock_guard lock(device->mutex);
    if (interface >= device->interfaces.size()) return {UsbError::InvalidArgument, 0};
    // Opened at the host's time: nothing happened on the device before.
    device->clock.advanceTo(m_impl->hostClock.now());
    m_impl->meetUnplug(*device);
    if (!Impl::present(*device, device->clock.now())) return {UsbError::NoDevice, 0};
    if (device->board && device->options.denied) return {UsbError::AccessDenied, 0};
    Impl::Interface& iface = device->interfaces[interface];
    if ((device->board && device->options.busy) || iface.open) return {UsbError::Busy, 0};
    // The flash's channel: its image file is this process's while open, as
    // a board is the program's that opened it.
    if (device->board && interface == 0 && device->image && !device->image->lock()) return {UsbError::Busy, 0};
    iface.open = true;
    iface.stale = false;
    iface.transfers = 0;
    return {};
}

void Emulator::close(std::size_t deviceIndex, unsigned interface) {
    Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return;
    const std::lock_guard lock(device->mutex);
    if (interface >= device->interfaces.size() || !device->interfaces[interface].open) return;
    Impl::Interface& iface = device->interfaces[interface];
    iface.open = false;
    iface.stale = false;
    // The host had the device until now.
    m_impl->hostClock.advanceTo(device->clock.now());
    if (device->board && interface == 0) {
        if (device->image) device->image->unlock();
        const std::lock_guard traceLock(m_impl->traceMutex);
        // Whether the program let go of the pins the FPGA configures
        // through: a bridge left driving them holds the FPGA off its flash.
        m_impl->traceLine([&](std::ostream& file) {
            file << "board=" << *device->board << " closed transfers=" << iface.transfers
                 << " driven=" << hex(iface.channel->pins().lowDirection, 2) << '\n';
        });
    }
}

bool Emulator::isOpen(std::size_t deviceIndex, unsigned interface) const {
    const Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return false;
    const std::lock_guard lock(device->mutex);
    return interface < device->interfaces.size() && device->interfaces[interface].open;
}

UsbResult Emulator::write(std::size_t deviceIndex, unsigned interface, std::span<const std::uint8_t> data) {
    Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return {UsbError::InvalidArgument, 0};
    const std::lock_guard lock(device->mutex);
    if (const UsbError e = m_impl->usable(*device, interface); e != UsbError::None) return {e, 0};
    if (data.empty()) return {};
    Impl::Interface& iface = device->interfaces[interface];
    bool isShort = false;
    if (const UsbError e = m_impl->countTransfer(*device, iface, isShort); e != UsbError::None) {
        return {e, 0};
    }
    // A short transfer: the chip accepted only the first half.
    const std::size_t offered = isShort ? data.size() / 2 : data.size();
    device->clock.advance(usbTimingOf(device->info.chip).writeNs(offered));
    Statistics& stats = device->stats;
    const std::uint64_t faultsBefore = stats.protocolFaults;
    ++stats.usbWrites;
    const std::size_t taken = iface.channel->receive(data.first(offered));
    stats.usbWriteBytes += taken;
    m_impl->stampFaults(*device, faultsBefore);
    // The chip refuses the rest while its MPSSE waits for a read the host,
    // still in this write, cannot make: the transfer stalls.
    if (taken < offered) return {UsbError::Stalled, taken};
    return {UsbError::None, taken};
}

UsbResult Emulator::read(std::size_t deviceIndex, unsigned interface, std::span<std::uint8_t> buffer) {
    Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return {UsbError::InvalidArgument, 0};
    const std::lock_guard lock(device->mutex);
    if (const UsbError e = m_impl->usable(*device, interface); e != UsbError::None) return {e, 0};
    if (buffer.empty()) return {};
    Impl::Interface& iface = device->interfaces[interface];
    MpsseChannel& channel = *iface.channel;
    VirtualClock& clock = device->clock;
    Statistics& stats = device->stats;
    if (!channel.hasPending()) {
        // Nothing to send: the chip answers when its latency timer next runs
        // out, with the two status bytes alone.
        clock.advanceTo(channel.nextLatencyExpiry(clock.now()));
        ++stats.usbEmptyReads;
        return {};
    }
    bool isShort = false;
    if (const UsbError e = m_impl->countTransfer(*device, iface, isShort); e != UsbError::None) {
        return {e, 0};
    }
    const std::uint64_t faultsBefore = stats.protocolFaults;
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
        ++stats.usbReads;
        stats.usbReadBytes += moved;
    } else {
        ++stats.usbEmptyReads;
    }
    m_impl->stampFaults(*device, faultsBefore);
    return {UsbError::None, moved};
}

UsbError Emulator::setLatencyTimer(std::size_t deviceIndex, unsigned interface, unsigned milliseconds) {
    Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return UsbError::InvalidArgument;
    const std::lock_guard lock(device->mutex);
    if (const UsbError e = m_impl->usable(*device, interface); e != UsbError::None) return e;
    // The timer is one byte; libftdi's ftdi_set_latency_timer refuses 0
    // ("Only valid for 1-255").
    if (milliseconds < 1 || milliseconds > 255) return UsbError::InvalidArgument;
    device->interfaces[interface].channel->setLatencyMs(milliseconds);
    return UsbError::None;
}

UsbError Emulator::setBitMode(std::size_t deviceIndex, unsigned interface, std::uint8_t mask, std::uint8_t mode) {
    Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return UsbError::InvalidArgument;
    const std::lock_guard lock(device->mutex);
    if (const UsbError e = m_impl->usable(*device, interface); e != UsbError::None) return e;
    MpsseChannel& channel = *device->interfaces[interface].channel;
    return channel.setBitMode(mask, mode) ? UsbError::None : UsbError::InvalidArgument;
}

UsbError Emulator::purge(std::size_t deviceIndex, unsigned interface) {
    Impl::Device* device = m_impl->find(deviceIndex);
    if (device == nullptr) return UsbError::InvalidArgument;
    const std::lock_guard lock(device->mutex);
    if (const UsbError e = m_impl->usable(*device, interface); e != UsbError::None) return e;
    device->interfaces[interface].channel->purge();
    return UsbError::None;
}

void Emulator::setAttached(std::size_t deviceIndex, bool attached) {
    Impl::Device& device = *m_impl->devices.at(deviceIndex);
    const std::lock_guard lock(device.mutex);
    const bool wasPresent = Impl::present(device, std::max(m_impl->hostClock.now(), device.clock.now()));
    device.plugNs.reset();
    device.unplugNs.reset();
    if (wasPresent == attached) {
        device.info.attached = attached;
        return;
    }
    if (!attached) {
        m_impl->unplug(device);
        return;
    }
    device.info.attached = true;
    // Plugged back in: the chip starts from power-on; old handles stay dead.
    for (Impl::Interface& iface : device.interfaces) iface.channel->powerOn();
}

PinState Emulator::pins(std::size_t deviceIndex, unsigned interface) const {
    const Impl::Device& device = *m_impl->devices.at(deviceIndex);
    const std::lock_guard lock(device.mutex);
    return device.interfaces.at(interface).channel->pins();
}

unsigned Emulator::latencyTimer(std::size_t deviceIndex, unsigned interface) const {
    const Impl::Device& device = *m_impl->devices.at(deviceIndex);
    const std::lock_guard lock(device.mutex);
    return device.interfaces.at(interface).channel->latencyMs();
}

std::uint32_t Emulator::sckHz(std::size_t deviceIndex, unsigned interface) const {
    const Impl::Device& device = *m_impl->devices.at(deviceIndex);
    const std::lock_guard lock(device.mutex);
    return device.interfaces.at(interface).channel->sckHz();
}

SpiFlash* Emulator::flash(std::size_t board) {
    Impl::Device* device = m_impl->find(board);
    return device != nullptr && device->board ? device->flash.get() : nullptr;
}

Statistics Emulator::statistics(std::size_t deviceIndex) const {
    const Impl::Device& device = *m_impl->devices.at(deviceIndex);
    const std::lock_guard lock(device.mutex);
    Statistics stats = device.stats;
    stats.flashBusyNs = device.flash ? device.flash->busyNanos() : 0;
    return stats;
}

Statistics Emulator::statistics() const {
    Statistics total;
    std::uint64_t latestFault = 0;
    for (std::size_t index = 0; index < m_impl->devices.size(); ++index) {
        const Statistics each = statistics(index);
        total.usbWrites += each.usbWrites;
        total.usbWriteBytes += each.usbWriteBytes;
        total.usbReads += each.usbReads;
        total.usbReadBytes += each.usbReadBytes;
        total.usbEmptyReads += each.usbEmptyReads;
        total.sckCycles += each.sckCycles;
        total.deselectedSckCycles += each.deselectedSckCycles;
        total.sckNs += each.sckNs;
        total.flashBusyNs += each.flashBusyNs;
        total.protocolFaults += each.protocolFaults;
        total.badCommands += each.badCommands;
        total.chipSelectCycles += each.chipSelectCycles;
        const Impl::Device& device = *m_impl->devices[index];
        const std::lock_guard lock(device.mutex);
        if (device.faultSequence > latestFault) {
            latestFault = device.faultSequence;
            total.lastProtocolFault = each.lastProtocolFault;
        }
    }
    return total;
}

const std::vector<TraceRecord>& Emulator::trace() const { return m_impl->trace; }

void Emulator::clearTrace() {
    const std::lock_guard lock(m_impl->traceMutex);
    m_impl->trace.clear();
}

bool Emulator::traceWritten(std::string& error) const {
    const std::lock_guard lock(m_impl->traceMutex);
    if (m_impl->traceError.empty()) return true;
    error = "cannot write the trace file \"" + m_impl->options.trace + "\": " + m_impl->traceError;
    return false;
}

bool Emulator::syncImages(std::string& error) {
    bool ok = true;
    for (const auto& device : m_impl->devices) {
        const std::lock_guard lock(device->mutex);
        std::string why;
        if (device->image && !device->image->sync(why) && ok) {
            ok = false;
            error = why;
        }
    }
    return ok;
}

}  // namespace quorbel::emu
