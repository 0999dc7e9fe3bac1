// The emulated board as a transport, in-process.
#pragma once

#include "tracelog.h"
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

// What the front ends choose before Init_libMPSSE: the emulated board when
// there is one, else real boards through libftdi1; traced into `trace` when
// there is one (tracingtransport.h).
void useBoards(std::shared_ptr<emu::Emulator> emulator, std::shared_ptr<TraceLog> trace);

}  // namespace quorbel::spi
