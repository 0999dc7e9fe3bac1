// The emulated board as a transport, in-process.
#pragma once

#include "transport.h"

#include <memory>

namespace quorbel::emu {
class Emulator;
}

namespace quorbel::spi {

[[nodiscard]] std::unique_ptr<Transport> makeEmulatedTransport(std::shared_ptr<emu::Emulator> emulator);

}  // namespace quorbel::spi
