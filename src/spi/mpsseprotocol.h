// The MPSSE side of the SPI library: a channel's command queue, the exchange
// that sends it and collects the answers owed, and the resynchronisation that
// puts the chip's MPSSE back in step with our command stream. The platform
// calls (mpssespi.cpp) check their arguments and build on this. Internal.
#pragma once

#include "clockdivisor.h"
#include "mpssecommands.h"
#include "mpssespi.h"
#include "transport.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// One open channel: everything a transfer touches is here, so that channels
// used from different threads share nothing but their transport. A channel
// is used from one thread at a time.
struct SpiChannel {
    quorbel::spi::TransportChannel info;
    // The transport that opened the link, held for as long as the channel:
    // its clock bounds the waits, its chunk size the USB writes. The library
    // may take another for later scans meanwhile. Declared before the link,
    // which goes first.
    std::shared_ptr<const quorbel::spi::Transport> transport;
    std::unique_ptr<quorbel::spi::TransportLink> link;
    std::vector<std::uint8_t> queue;
    std::uint64_t queuedShiftNs = 0;  // time the chip needs to shift what is queued
    // Answers owed by reads: bytes of commands still queued, bytes of
    // commands sent, and the shifting time of what was sent since the chip
    // last owed nothing (a reply cannot come before that shifting is done).
    std::size_t owedQueued = 0;
    std::size_t owedSent = 0;
    std::uint64_t owedShiftNs = 0;
    // Answers of deferred reads that an SPI_Read collected before its own,
    // kept in order for receiveQueued.
    std::deque<std::uint8_t> collected;
    quorbel::spi::UsbProblem lastProblem = quorbel::spi::UsbProblem::None;
    // Our command stream is out of step with the chip (a write went out
    // short, a reply never came): anything more could be read as data of a
    // half-sent command and clocked into the flash, so transfers are refused
    // until the channel is reset.
    bool broken = false;
    bool initialised = false;
    unsigned mode = 0;
    std::uint8_t csMask = quorbel::spi::kFirstCsPin;
    bool csActiveLow = true;
    std::uint8_t lowDirection = 0;
    std::uint8_t lowValue = 0;
    std::uint32_t sckHz = 0;
    std::uint16_t divisor = 0;
    std::uint8_t finalDirection = 0;
    std::uint8_t finalValue = 0;
};

namespace quorbel::spi {

[[nodiscard]] bool isHighSpeed(FtdiChip chip);

// The largest batch of commands sent in one USB write.
[[nodiscard]] std::size_t writeChunk(const SpiChannel& channel);

// Appends one command, sending the queue first when the command would take
// it past the write chunk.
[[nodiscard]] SpiStatus append(SpiChannel& channel, std::span<const std::uint8_t> command);
// Sends what is queued, as it stands.
[[nodiscard]] SpiStatus sendQueue(SpiChannel& channel);
// Sends the queue with a send-immediate, so that the chip passes its answers
// on at once instead of when its latency timer runs out.
[[nodiscard]] SpiStatus sendWithAnswers(SpiChannel& channel);

// Past this moment on the transport's clock an owed answer counts as lost.
[[nodiscard]] std::uint64_t answerDeadline(const SpiChannel& channel);
// Collects `into.size()` owed answer bytes, looping over the transport's
// reads until they are all there or the deadline has passed. `received`
// counts what arrived.
[[nodiscard]] SpiStatus collect(SpiChannel& channel, std::span<std::uint8_t> into, std::uint64_t deadline,
                                std::size_t& received);
// Sends the queue and collects the answer of the command that ends it,
// `reply.size()` bytes. Answers of deferred reads sent before it come first
// on the wire; they are kept for receiveQueued.
[[nodiscard]] SpiStatus exchange(SpiChannel& channel, std::span<std::uint8_t> reply, std::size_t& received);

// Sets the chip's latency timer (ms).
[[nodiscard]] SpiStatus setLatencyTimer(SpiChannel& channel, unsigned milliseconds);
// Puts the chip's MPSSE into a known state: bit mode reset, buffers purged,
// MPSSE on, and a bad-command probe answered in step. Pins are inputs after.
[[nodiscard]] SpiStatus resynchronise(SpiChannel& channel);
// Sends the MPSSE setup of a configuration already stored in the channel
// (clock, pins) and reads the pins back to prove the chip took it in step.
[[nodiscard]] SpiStatus configure(SpiChannel& channel);
// Final pins when the channel was configured, then whatever is queued goes
// out; resynchronises first when the stream is out of step.
[[nodiscard]] SpiStatus finish(SpiChannel& channel);

struct TransferShape {
    std::uint32_t wholeBytes = 0;
    std::uint32_t extraBits = 0;  // 0..7, in one more byte
    [[nodiscard]] std::uint32_t bufferBytes() const { return wholeBytes + (extraBits != 0 ? 1 : 0); }
};

// The MPSSE commands that shift one transfer.
struct Shifting {
    MpsseOp bytes{};                    // whole bytes
    MpsseOp bits{};                     // the odd bits of a size in bits
    const std::uint8_t* out = nullptr;  // what a write sends; null for a read
    std::uint32_t perCommand = 0;       // bytes one command shifts at most
    ClockSetting clock;                 // the channel's own, or a slower one for this transfer
};

[[nodiscard]] Shifting writeShifting(const SpiChannel& channel, const std::uint8_t* out);
[[nodiscard]] Shifting readShifting(const SpiChannel& channel, ClockSetting clock);
[[nodiscard]] ClockSetting ownClock(const SpiChannel& channel);
// The clock a read asking for sckHz runs at (0: the channel's own).
[[nodiscard]] std::optional<ClockSetting> readClock(const SpiChannel& channel, std::uint32_t sckHz);

// Queues a transfer's shifting between the chip-select changes its options
// ask for, at the shifting's clock (the channel's own clock comes back after
// it).
[[nodiscard]] SpiStatus queueTransfer(SpiChannel& channel, std::uint32_t options, TransferShape shape,
                                      const Shifting& shifting);

}  // namespace quorbel::spi
