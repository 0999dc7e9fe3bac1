// What our SPI library offers beyond the platform calls: transport choice,
// its clock, and why a channel could not be opened.
#pragma once

#include "mpssespi.h"
#include "transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorbel::spi {

// The transport that later scans enumerate and later opens open, from now
// until the next call: before or after Init_libMPSSE alike. Channels already
// open keep the transport that opened them. The scan table is emptied (its
// indices named the old transport's channels), so a channel listed before is
// opened only after a new scan. Null goes back to libftdi1. The emulated
// board has its own call (useEmulator, emulatedtransport.h).
void useTransport(std::unique_ptr<Transport> transport);

// Nanoseconds on the transport's clock: the virtual clock on the emulated
// board, a steady wall clock on real hardware. Busy-wait bounds use this.
[[nodiscard]] std::uint64_t clockNanoseconds();
// The same on the clock of the transport that opened the channel (the
// library's, for a handle that names no open channel).
[[nodiscard]] std::uint64_t clockNanoseconds(FT_HANDLE handle);

// Why the calling thread's last failed SPI_OpenChannel failed.
[[nodiscard]] UsbProblem lastOpenProblem();
// What the channel's last failed USB call met (None while none failed, or
// for a handle that names no open channel): Gone for a board unplugged.
[[nodiscard]] UsbProblem channelProblem(FT_HANDLE handle);
// What the calling thread's last scan learnt of a channel before opening it
// (a board whose strings could not be read will be refused too).
[[nodiscard]] UsbProblem channelAccess(std::uint32_t index);
// The MPSSE channels the calling thread's last SPI_GetNumChannels found,
// without enumerating again.
[[nodiscard]] std::uint32_t scannedChannelCount();

// ---- deferred reads ----
// SPI_Read sends what is queued and waits for its answer: a USB round trip
// per read. A deferred read only queues its shifting; sendQueued sends the
// queue, as many transfers as it holds in one USB write, and receiveQueued
// hands out the answers later, oldest first. The host can so send the next
// batch of transfers before it collects the answers of the one before, and
// the chip never idles waiting for the host. SPI_Write and SPI_Read mix
// freely with them: an SPI_Read collects the answers owed before its own and
// keeps them for receiveQueued.

// Queues a read of `bytes` whole bytes (the size-in-bits option is refused)
// with the chip-select options of SPI_Read. With sckHz below the channel's
// clock the read shifts at readClockHz(handle, sckHz), the channel's own clock
// coming back after it.
[[nodiscard]] SpiStatus queueRead(FT_HANDLE handle, std::uint32_t bytes, std::uint32_t options,
                                  std::uint32_t sckHz = 0);
// The clock a read asking for sckHz runs at: the fastest the chip makes that
// is not above it, and never above the channel's own (0 asks for that one).
// 0 when there is no such clock or no open channel.
[[nodiscard]] std::uint32_t readClockHz(FT_HANDLE handle, std::uint32_t sckHz = 0);
// Sends what is queued, asking the chip to pass its answers on at once.
[[nodiscard]] SpiStatus sendQueued(FT_HANDLE handle);
// The next answers.size() bytes of deferred reads, in the order they were
// queued; sends the queue first when they are still in it. Asking for more
// than is owed is refused. A failure leaves the channel refusing transfers,
// as any failed transfer does.
[[nodiscard]] SpiStatus receiveQueued(FT_HANDLE handle, std::span<std::uint8_t> answers);
// How many answer bytes the channel's chip holds for the host: more owed at
// once can stop its MPSSE until the host reads (0 for no open channel).
[[nodiscard]] std::size_t answerRoom(FT_HANDLE handle);

}  // namespace quorbel::spi
