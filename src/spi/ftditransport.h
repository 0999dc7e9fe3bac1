// The libftdi1 transport, for real boards.
#pragma once

#include "transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorbel::spi {

// sysfsRoot is where the kernel's USB device attributes live; tests point it
// at a directory of their own.
[[nodiscard]] std::unique_ptr<Transport> makeFtdiTransport(std::string sysfsRoot = "/sys/bus/usb/devices");

// Same transport on a clock of the caller's choice, for the host and every
// link. The SPI library bounds its reads on the link's clock; when this code
// runs over a stand-in USB stack whose time is virtual, the bound has to run
// on that time too. Its sleeps stay on the wall clock.
[[nodiscard]] std::unique_ptr<Transport> makeFtdiTransport(std::string sysfsRoot,
                                                           std::function<std::uint64_t()> nowNanoseconds);

}  // namespace quorbel::spi
