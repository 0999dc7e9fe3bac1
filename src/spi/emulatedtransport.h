// The emulated board as a transport, in-process.
#pragma once

#include "tracelog.h"
#include "transport.h"

#include <memory>

namespace quorbel::emu {
class Emulator;
}

namespace quorbel::spi {

[[nodiscard]] std::unique_ptr<Transport> makeEmulatedTransport(std::shared_ptr<emu::Emulator> emulator);

// Chosen before Init_libMPSSE, as useTransport: the SPI library then talks to
// this emulated board, shared with whoever built it (tests inspect it).
void useEmulator(std::shared_ptr<emu::Emulator> emulator);

// What the front ends choose before Init_libMPSSE: the emulated board when
// there is one, else real boards through libftdi1; traced into `trace` when
// there is one (tracingtransport.h).
void useBoards(std::shared_ptr<emu::Emulator> emulator, std::shared_ptr<TraceLog> trace);

}  // namespace quorbel::spi
