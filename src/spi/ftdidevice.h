// What both transports read off an FTDI device, and the channel records they
// make of it, the same way. Internal.
#pragma once

#include "transport.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorbel::spi {

// One FTDI device as a scan sees it, whichever transport reads it.
struct FtdiDevice {
    std::uint16_t bcdDevice = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string product;
    std::string serial;
    std::uint8_t busNumber = 0;
    std::uint8_t address = 0;
    std::vector<std::uint8_t> ports;  // hub ports from the root down; empty when unknown
    UsbProblem access = UsbProblem::None;
    std::size_t deviceKey = 0;
};

// The device's place on the bus as Linux names it, and its sysfs folder:
// "<bus>-<port>.<port>...", from the root hub down; empty without ports.
[[nodiscard]] std::string portPathOf(std::uint8_t busNumber, std::span<const std::uint8_t> ports);

// Appends one record per interface of the device, in interface order: the
// chip and its interfaces from bcdDevice, a D2XX-style location id and the
// port path.
void appendChannels(const FtdiDevice& device, std::vector<TransportChannel>& channels);

}  // namespace quorbel::spi
