// The emulated board as a transport, in-process.
#pragma once

#include "transport.h"

#include <memory>

namespace quorbel::emu {
class Emulator;
}

namespace quorbel::spi {

// Its boards may be driven from several threads at once: every call into the
// emulator holds a lock of the transport's. One transport per emulator, then:
// a second one would not share it.
[[nodiscard]] std::unique_ptr<Transport> makeEmulatedTransport(std::shared_ptr<emu::Emulator> emulator);

// useTransport with such a transport: the SPI library's later scans find
// this emulated board set, shared with whoever built it. Whoever inspects it
// meanwhile (tests) does so while no thread drives it.
void useEmulator(std::shared_ptr<emu::Emulator> emulator);

}  // namespace quorbel::spi
