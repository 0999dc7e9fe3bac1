// What our SPI library offers beyond the platform calls: transport choice,
// its clock, and why a channel could not be opened.
#pragma once

#include "transport.h"

#include <cstdint>
#include <memory>

namespace quorbel::emu {
class Emulator;
}

namespace quorbel::spi {

// Chosen before Init_libMPSSE; without a call the library uses libftdi1.
void useTransport(std::unique_ptr<Transport> transport);
// The emulated board, shared with whoever built it (tests inspect it).
void useEmulator(std::shared_ptr<emu::Emulator> emulator);

// Nanoseconds on the transport's clock: the virtual clock on the emulated
// board, a steady wall clock on real hardware. Busy-wait bounds use this.
[[nodiscard]] std::uint64_t clockNanoseconds();

// Why the last failed SPI_OpenChannel failed.
[[nodiscard]] OpenProblem lastOpenProblem();
// What the last scan learnt of a channel before opening it (a board whose
// strings could not be read will be refused too).
[[nodiscard]] OpenProblem channelAccess(std::uint32_t index);
// The MPSSE channels the last SPI_GetNumChannels found: its table, which
// SPI_GetChannelInfo and SPI_OpenChannel use, without enumerating again.
[[nodiscard]] std::uint32_t scannedChannelCount();

}  // namespace quorbel::spi
