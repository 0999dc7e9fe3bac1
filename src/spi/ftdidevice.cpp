#include "ftdidevice.h"

#include <span>
#include <utility>

namespace quorbel::spi {
namespace {

struct ChipShape {
    FtdiChip chip;
    unsigned interfaces;
};

[[nodiscard]] constexpr ChipShape chipFromBcdDevice(std::uint16_t bcdDevice) {
    switch (bcdDevice) {
    case 0x0500: return {FtdiChip::Ft2232d, 2};
    case 0x0700: return {FtdiChip::Ft2232h, 2};
    case 0x0800: return {FtdiChip::Ft4232h, 4};
    case 0x0900: return {FtdiChip::Ft232h, 1};
    default: return {FtdiChip::Other, 1};  // FT232R, FT-X: one UART, no MPSSE
    }
}

// The bus number, each hub port (the device address when the port chain is
// unknown), then the interface (1 = A), a nibble each: unique per interface
// and stable across scans while the board stays in the same port.
[[nodiscard]] constexpr std::uint32_t locationIdOf(std::uint8_t busNumber, std::uint8_t address,
                                                   std::span<const std::uint8_t> ports, unsigned interface) {
    std::uint32_t id = busNumber;
    if (ports.empty()) id = id << 8 | address;
    for (const std::uint8_t port : ports) id = id << 4 | (port & 0x0Fu);
    return id << 4 | ((interface + 1) & 0x0Fu);
}

}  // namespace

std::string portPathOf(std::uint8_t busNumber, std::span<const std::uint8_t> ports) {
    if (ports.empty()) return {};
    std::string path = std::to_string(busNumber) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) path += '.';
        path += std::to_string(ports[i]);
    }
    return path;
}

void appendChannels(const FtdiDevice& device, std::vector<TransportChannel>& channels) {
    const ChipShape shape = chipFromBcdDevice(device.bcdDevice);
    for (unsigned interface = 0; interface < shape.interfaces; ++interface) {
        TransportChannel channel;
        channel.chip = shape.chip;
        channel.interface = interface;
        channel.vendorId = device.vendorId;
        channel.productId = device.productId;
        channel.product = device.product;
        channel.serial = device.serial;
        channel.locationId = locationIdOf(device.busNumber, device.address, device.ports, interface);
        channel.portPath = portPathOf(device.busNumber, device.ports);
        channel.access = device.access;
        channel.deviceKey = device.deviceKey;
        channels.push_back(std::move(channel));
    }
}

}  // namespace quorbel::spi
