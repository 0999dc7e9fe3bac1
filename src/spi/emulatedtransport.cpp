// The emulated board as a transport: every call goes straight to the shared
// Emulator, which keeps the virtual clock.
#include "emulatedtransport.h"

#include "emulator.h"
#include "ftdidevice.h"
#include "ftditransport.h"
#include "spiextras.h"
#include "tracingtransport.h"

#include <mutex>
#include <utility>

namespace quorbel::spi {
namespace {

constexpr std::uint16_t kFtdiVendorId = 0x0403;

// The emulator takes any write size and charges USB time per write by its
// length, so a large chunk only saves frames. One flash operation queues far
// less (a page program with its status poll is under 300 bytes, and its read
// sends the queue); 64 KiB only bounds the queue of long read-free runs.
constexpr std::size_t kMaxWriteChunk = std::size_t{64} * 1024;

// libftdi's default usb_write_timeout (ftdi_init: 5000 ms).
constexpr std::uint64_t kUsbWriteTimeoutNs = 5'000'000'000ULL;

[[nodiscard]] UsbProblem problemOf(emu::UsbError error) {
    switch (error) {
    case emu::UsbError::None: return UsbProblem::None;
    case emu::UsbError::NoDevice: return UsbProblem::Gone;
    case emu::UsbError::AccessDenied: return UsbProblem::PermissionDenied;
    case emu::UsbError::Busy: return UsbProblem::Busy;
    case emu::UsbError::NotOpen:
    case emu::UsbError::InvalidArgument:
    case emu::UsbError::Stalled: return UsbProblem::Other;
    }
    return UsbProblem::Other;
}

// The emulator is one USB bus on one virtual clock, a model that takes one
// call at a time: the transport and all its links, whichever thread uses
// them, go through this lock. Boards of one emulator may so be driven from
// several threads at once, their time interleaved on the shared clock as
// the USB host would interleave their transfers.
struct EmulatedBus {
    explicit EmulatedBus(std::shared_ptr<emu::Emulator> board) : emulator(std::move(board)) {}
    std::shared_ptr<emu::Emulator> emulator;
    std::mutex mutex;
};

class EmulatedLink final : public TransportLink {
public:
    EmulatedLink(std::shared_ptr<EmulatedBus> bus, std::size_t device, unsigned interface)
        : m_bus(std::move(bus)), m_device(device), m_interface(interface) {}
    ~EmulatedLink() override {
        const std::lock_guard lock(m_bus->mutex);
        m_bus->emulator->close(m_device, m_interface);
    }
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    IoResult write(std::span<const std::uint8_t> data) override {
        const std::lock_guard lock(m_bus->mutex);
        emu::Emulator& emulator = *m_bus->emulator;
        const emu::UsbResult result = emulator.write(m_device, m_interface, data);
        // libftdi waits for a stalled transfer until its 5 s USB timeout,
        // then fails the write.
        if (result.error == emu::UsbError::Stalled) emulator.clock().advance(kUsbWriteTimeoutNs);
        return resultOf(result);
    }
    IoResult read(std::span<std::uint8_t> buffer) override {
        const std::lock_guard lock(m_bus->mutex);
        return resultOf(m_bus->emulator->read(m_device, m_interface, buffer));
    }
    IoResult setLatencyTimer(unsigned milliseconds) override {
        const std::lock_guard lock(m_bus->mutex);
        return resultOf(m_bus->emulator->setLatencyTimer(m_device, m_interface, milliseconds));
    }
    IoResult setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        const std::lock_guard lock(m_bus->mutex);
        return resultOf(m_bus->emulator->setBitMode(m_device, m_interface, mask, mode));
    }
    IoResult purge() override {
        const std::lock_guard lock(m_bus->mutex);
        return resultOf(m_bus->emulator->purge(m_device, m_interface));
    }

private:
    [[nodiscard]] static IoResult resultOf(const emu::UsbResult& result) {
        return IoResult{problemOf(result.error), result.ok() ? result.bytes : 0};
    }
    [[nodiscard]] static IoResult resultOf(emu::UsbError error) { return IoResult{problemOf(error), 0}; }

    std::shared_ptr<EmulatedBus> m_bus;
    std::size_t m_device;
    unsigned m_interface;
};

class EmulatedTransport final : public Transport {
public:
    explicit EmulatedTransport(std::shared_ptr<emu::Emulator> emulator)
        : m_bus(std::make_shared<EmulatedBus>(std::move(emulator))) {}

    bool enumerate(std::vector<TransportChannel>& channels) override {
        const std::lock_guard lock(m_bus->mutex);
        const emu::Emulator& emulator = *m_bus->emulator;
        channels.clear();
        if (!emulator.busReadable()) return false;
        for (std::size_t index = 0; index < emulator.deviceCount(); ++index) {
            const emu::UsbDeviceInfo& device = emulator.device(index);
            if (!device.attached || device.vendorId != kFtdiVendorId) continue;
            // Strings that cannot be read (no permission) still come from the
            // device record, as the real transport takes them from sysfs.
            appendChannels(FtdiDevice{.bcdDevice = device.bcdDevice,
                                      .vendorId = device.vendorId,
                                      .productId = device.productId,
                                      .product = device.product,
                                      .serial = device.serial,
                                      .busNumber = device.busNumber,
                                      .address = device.address,
                                      .ports = device.portPath,
                                      .access = problemOf(emulator.readStrings(index)),
                                      .deviceKey = index},
                           channels);
        }
        return true;
    }

    std::unique_ptr<TransportLink> open(const TransportChannel& channel, UsbProblem& problem) override {
        problem = UsbProblem::None;
        const std::lock_guard lock(m_bus->mutex);
        emu::Emulator& emulator = *m_bus->emulator;
        if (channel.deviceKey >= emulator.deviceCount()) {
            problem = UsbProblem::Gone;
            return nullptr;
        }
        const emu::UsbResult result = emulator.open(channel.deviceKey, channel.interface);
        if (!result.ok()) {
            problem = problemOf(result.error);
            return nullptr;
        }
        return std::make_unique<EmulatedLink>(m_bus, channel.deviceKey, channel.interface);
    }

    std::uint64_t nowNanoseconds() const override {
        const std::lock_guard lock(m_bus->mutex);
        return m_bus->emulator->clock().now();
    }
    std::size_t maxWriteChunk() const override { return kMaxWriteChunk; }

private:
    std::shared_ptr<EmulatedBus> m_bus;
};

}  // namespace

std::unique_ptr<Transport> makeEmulatedTransport(std::shared_ptr<emu::Emulator> emulator) {
    return std::make_unique<EmulatedTransport>(std::move(emulator));
}

void useEmulator(std::shared_ptr<emu::Emulator> emulator) { useTransport(makeEmulatedTransport(std::move(emulator))); }

void useBoards(std::shared_ptr<emu::Emulator> emulator, std::shared_ptr<TraceLog> trace) {
    if (!trace) {
        if (emulator) useEmulator(std::move(emulator));
        return;  // libftdi1, the library's own default
    }
    std::unique_ptr<Transport> transport = emulator ? makeEmulatedTransport(std::move(emulator)) : makeFtdiTransport();
    useTransport(makeTracingTransport(std::move(transport), std::move(trace)));
}

}  // namespace quorbel::spi
