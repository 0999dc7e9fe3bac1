// A channel's MPSSE command stream.
//
// MPSSE commands are queued per channel and sent in one USB write when data
// must come back, when the queue reaches the transport's chunk size, or when
// the channel closes. Every USB write costs at least a (micro)frame, so a
// page program (write enable, command + address + data, status poll) goes
// out as one write and one read instead of a handful of each. The price: a
// failed write is reported by the call that sends, not the one that queued;
// the engine ends every flash operation with a read, so the failure still
// surfaces inside the same operation.
#include "mpsseprotocol.h"

#include <algorithm>

namespace quorbel::spi {
namespace {

// A chip answers within a few latency periods (at most 255 ms each: the
// timer is one byte, libftdi's ftdi_set_latency_timer takes 1-255) once a
// send-immediate follows the data; five seconds, libftdi's own bound on one
// USB transfer (ftdi_init: usb_read_timeout 5000 ms), leaves room for a
// loaded host and hub without letting a dead board hang the tool. On top
// comes the time the queued shifting itself needs at the configured SCK
// (doubled), so that a long read at a slow clock is not cut short.
constexpr std::uint64_t kReplyBoundNs = 5'000'000'000ULL;

[[nodiscard]] constexpr std::uint8_t op(MpsseOp code) { return static_cast<std::uint8_t>(code); }

[[nodiscard]] std::uint64_t shiftNanoseconds(std::uint64_t bits, std::uint32_t sckHz) {
    if (sckHz == 0) return 0;
    return (bits * 1'000'000'000ULL + sckHz - 1) / sckHz;
}

[[nodiscard]] SpiStatus statusOf(const IoResult& result, std::size_t asked) {
    if (!result.ok()) return SpiStatus::IoError;
    if (result.bytes != asked) return SpiStatus::OtherError;
    return SpiStatus::Ok;
}

// Appends one command (its header, then any data it sends), sending the
// queue first when the command would take it past the transport's chunk size.
[[nodiscard]] SpiStatus appendShifting(SpiChannel& channel, std::span<const std::uint8_t> header,
                                       std::span<const std::uint8_t> data, std::uint64_t shiftNs) {
    if (!channel.queue.empty() && channel.queue.size() + header.size() + data.size() > writeChunk(channel)) {
        const SpiStatus status = sendQueue(channel);
        if (status != SpiStatus::Ok) return status;
    }
    channel.queue.insert(channel.queue.end(), header.begin(), header.end());
    channel.queue.insert(channel.queue.end(), data.begin(), data.end());
    channel.queuedShiftNs += shiftNs;
    return SpiStatus::Ok;
}

[[nodiscard]] SpiStatus appendSetLow(SpiChannel& channel) {
    const std::uint8_t command[] = {op(MpsseOp::SetLowByte), channel.lowValue, channel.lowDirection};
    return append(channel, command);
}

[[nodiscard]] SpiStatus appendDivisor(SpiChannel& channel, std::uint16_t divisor) {
    const std::uint8_t command[] = {op(MpsseOp::ClockDivisor), static_cast<std::uint8_t>(divisor & 0xFF),
                                    static_cast<std::uint8_t>(divisor >> 8)};
    return append(channel, command);
}

[[nodiscard]] SpiStatus setChipSelect(SpiChannel& channel, bool active) {
    const bool high = active != channel.csActiveLow;
    if (high)
        channel.lowValue |= channel.csMask;
    else
        channel.lowValue &= static_cast<std::uint8_t>(~channel.csMask);
    return appendSetLow(channel);
}

// A control request's outcome; a failure is remembered as a failed
// transfer's is, so that an unplugged board is named whichever call met it.
[[nodiscard]] bool tookEffect(SpiChannel& channel, const IoResult& result) {
    if (!result.ok()) channel.lastProblem = result.problem;
    return result.ok();
}

// Mode 0 and 3 change data on the falling edge and sample on the rising;
// modes 1 and 2 the other way round. Clock idle level is set by the pins.
[[nodiscard]] bool outOnFalling(unsigned mode) { return mode == 0 || mode == 3; }

}  // namespace

bool isHighSpeed(FtdiChip chip) {
    return chip == FtdiChip::Ft2232h || chip == FtdiChip::Ft4232h || chip == FtdiChip::Ft232h;
}

// Never below one full-speed bulk packet (64 bytes, USB 2.0 5.8.3): every
// write costs a frame whatever its size, so smaller batches would only
// multiply frames, and a write command keeps 16 bytes of a chunk for the
// commands around its data (writeShifting).
std::size_t writeChunk(const SpiChannel& channel) {
    return std::max<std::size_t>(channel.transport->maxWriteChunk(), 64);
}

SpiStatus append(SpiChannel& channel, std::span<const std::uint8_t> command) {
    return appendShifting(channel, command, {}, 0);
}

SpiStatus sendQueue(SpiChannel& channel) {
    if (channel.queue.empty()) return SpiStatus::Ok;
    const IoResult result = channel.link->write(channel.queue);
    const SpiStatus status = statusOf(result, channel.queue.size());
    channel.queue.clear();
    channel.owedSent += channel.owedQueued;
    channel.owedShiftNs += channel.queuedShiftNs;
    channel.owedQueued = 0;
    channel.queuedShiftNs = 0;
    if (status != SpiStatus::Ok) {
        channel.lastProblem = result.problem;
        channel.broken = true;
    }
    return status;
}

SpiStatus sendWithAnswers(SpiChannel& channel) {
    const std::uint8_t sendImmediate[] = {op(MpsseOp::SendImmediate)};
    const SpiStatus status = append(channel, sendImmediate);
    if (status != SpiStatus::Ok) return status;
    return sendQueue(channel);
}

// The reply bound plus twice the shifting the chip has to do first, so that
// a long read at a slow clock is not cut short.
std::uint64_t answerDeadline(const SpiChannel& channel) {
    return channel.link->nowNanoseconds() + kReplyBoundNs + 2 * channel.owedShiftNs;
}

SpiStatus collect(SpiChannel& channel, std::span<std::uint8_t> into, std::uint64_t deadline, std::size_t& received) {
    received = 0;
    SpiStatus status = SpiStatus::Ok;
    while (received < into.size()) {
        const IoResult result = channel.link->read(into.subspan(received));
        if (!result.ok()) {
            channel.lastProblem = result.problem;
            status = SpiStatus::IoError;
            break;
        }
        received += std::min(result.bytes, into.size() - received);
        if (received < into.size() && channel.link->nowNanoseconds() > deadline) {
            status = SpiStatus::OtherError;
            break;
        }
    }
    channel.owedSent -= std::min(received, channel.owedSent);
    if (channel.owedSent == 0) channel.owedShiftNs = 0;
    if (status != SpiStatus::Ok) channel.broken = true;
    return status;
}

SpiStatus exchange(SpiChannel& channel, std::span<std::uint8_t> reply, std::size_t& received) {
    received = 0;
    channel.owedQueued += reply.size();
    SpiStatus status = sendWithAnswers(channel);
    if (status != SpiStatus::Ok) return status;
    const std::uint64_t deadline = answerDeadline(channel);
    std::vector<std::uint8_t> earlier(channel.owedSent - reply.size());
    std::size_t collectedEarlier = 0;
    status = collect(channel, earlier, deadline, collectedEarlier);
    channel.collected.insert(channel.collected.end(), earlier.begin(),
                             earlier.begin() + static_cast<std::ptrdiff_t>(collectedEarlier));
    if (status != SpiStatus::Ok) return status;
    return collect(channel, reply, deadline, received);
}

SpiStatus setLatencyTimer(SpiChannel& channel, unsigned milliseconds) {
    return tookEffect(channel, channel.link->setLatencyTimer(milliseconds)) ? SpiStatus::Ok : SpiStatus::IoError;
}

SpiStatus resynchronise(SpiChannel& channel) {
    channel.queue.clear();
    channel.queuedShiftNs = 0;
    channel.owedQueued = 0;
    channel.owedSent = 0;
    channel.owedShiftNs = 0;
    channel.collected.clear();
    channel.initialised = false;
    channel.broken = true;
    if (!tookEffect(channel, channel.link->setBitMode(0, kBitModeReset)) ||
        !tookEffect(channel, channel.link->purge()) || !tookEffect(channel, channel.link->setBitMode(0, kBitModeMpsse)))
        return SpiStatus::IoError;
    channel.broken = false;
    const std::uint8_t probe[] = {op(MpsseOp::SyncProbe)};
    SpiStatus status = append(channel, probe);
    if (status != SpiStatus::Ok) return status;
    std::uint8_t reply[2] = {};
    std::size_t received = 0;
    status = exchange(channel, reply, received);
    if (status != SpiStatus::Ok) return status;
    if (reply[0] != kBadCommandReply || reply[1] != op(MpsseOp::SyncProbe)) {
        channel.broken = true;
        return SpiStatus::OtherError;
    }
    channel.lowDirection = 0;
    channel.lowValue = 0;
    return SpiStatus::Ok;
}

SpiStatus configure(SpiChannel& channel) {
    std::vector<std::uint8_t> commands;
    // FT2232C/D knows none of these and would answer each with a bad-command reply.
    if (isHighSpeed(channel.info.chip))
        commands = {op(MpsseOp::DivideBy5Off), op(MpsseOp::AdaptiveClockOff), op(MpsseOp::ThreePhaseOff)};
    commands.insert(commands.end(),
                    {op(MpsseOp::LoopbackOff), op(MpsseOp::ClockDivisor),
                     static_cast<std::uint8_t>(channel.divisor & 0xFF), static_cast<std::uint8_t>(channel.divisor >> 8),
                     op(MpsseOp::SetLowByte), channel.lowValue, channel.lowDirection, op(MpsseOp::ReadLowByte)});
    SpiStatus status = append(channel, commands);
    if (status != SpiStatus::Ok) return status;
    // Reading the pins back proves the chip took the whole configuration in
    // step: a bad-command reply or a pin that does not follow shows up here.
    std::uint8_t pins = 0;
    std::size_t received = 0;
    status = exchange(channel, std::span(&pins, 1), received);
    if (status != SpiStatus::Ok) return status;
    if ((pins & channel.lowDirection) != (channel.lowValue & channel.lowDirection)) {
        channel.broken = true;
        return SpiStatus::OtherError;
    }
    channel.initialised = true;
    return SpiStatus::Ok;
}

SpiStatus finish(SpiChannel& channel) {
    SpiStatus status = SpiStatus::Ok;
    const bool configured = channel.initialised;
    if (channel.broken) status = resynchronise(channel);
    if (status == SpiStatus::Ok && configured) {
        channel.lowDirection = channel.finalDirection;
        channel.lowValue = channel.finalValue;
        status = appendSetLow(channel);
    }
    // Whatever is queued goes out even without a configuration.
    if (status == SpiStatus::Ok) status = sendQueue(channel);
    return status;
}

Shifting writeShifting(const SpiChannel& channel, const std::uint8_t* out) {
    const bool falling = outOnFalling(channel.mode);
    // Keep each command within one chunk so that a page never splits
    // needlessly across USB writes; 16 bytes leave room for its own 3-byte
    // header and the 3-byte commands around it (chip select, clock divisor
    // and back, release).
    return {falling ? MpsseOp::WriteBytesFalling : MpsseOp::WriteBytesRising,
            falling ? MpsseOp::WriteBitsFalling : MpsseOp::WriteBitsRising, out,
            static_cast<std::uint32_t>(std::min<std::size_t>(kMaxShiftBytes, writeChunk(channel) - 16)),
            ownClock(channel)};
}

Shifting readShifting(const SpiChannel& channel, ClockSetting clock) {
    // Sampled on the rising edge in modes 0 and 3, the falling in 1 and 2.
    const bool rising = outOnFalling(channel.mode);
    return {rising ? MpsseOp::ReadBytesRising : MpsseOp::ReadBytesFalling,
            rising ? MpsseOp::ReadBitsRising : MpsseOp::ReadBitsFalling, nullptr, kMaxShiftBytes, clock};
}

ClockSetting ownClock(const SpiChannel& channel) { return {channel.divisor, channel.sckHz}; }

std::optional<ClockSetting> readClock(const SpiChannel& channel, std::uint32_t sckHz) {
    if (sckHz == 0 || sckHz >= channel.sckHz) return ownClock(channel);
    return clockSettingFor(isHighSpeed(channel.info.chip) ? kHighSpeedBaseHz : kFullSpeedBaseHz, sckHz);
}

SpiStatus queueTransfer(SpiChannel& channel, std::uint32_t options, TransferShape shape, const Shifting& shifting) {
    if ((options & kSpiChipSelectEnable) != 0) {
        const SpiStatus status = setChipSelect(channel, true);
        if (status != SpiStatus::Ok) return status;
    }
    const bool atOwnClock = shifting.clock.divisor == channel.divisor;
    if (!atOwnClock) {
        const SpiStatus status = appendDivisor(channel, shifting.clock.divisor);
        if (status != SpiStatus::Ok) return status;
    }
    for (std::uint32_t done = 0; done < shape.wholeBytes;) {
        const std::uint32_t count = std::min(shifting.perCommand, shape.wholeBytes - done);
        const std::uint8_t header[] = {op(shifting.bytes), static_cast<std::uint8_t>((count - 1) & 0xFF),
                                       static_cast<std::uint8_t>((count - 1) >> 8)};
        std::span<const std::uint8_t> data;
        if (shifting.out != nullptr) data = {shifting.out + done, count};
        const SpiStatus status =
            appendShifting(channel, header, data, shiftNanoseconds(8ULL * count, shifting.clock.actualHz));
        if (status != SpiStatus::Ok) return status;
        done += count;
    }
    if (shape.extraBits != 0) {
        const std::uint8_t header[] = {op(shifting.bits), static_cast<std::uint8_t>(shape.extraBits - 1)};
        std::span<const std::uint8_t> data;
        if (shifting.out != nullptr) data = {shifting.out + shape.wholeBytes, 1};
        const SpiStatus status =
            appendShifting(channel, header, data, shiftNanoseconds(shape.extraBits, shifting.clock.actualHz));
        if (status != SpiStatus::Ok) return status;
    }
    if (!atOwnClock) {
        const SpiStatus status = appendDivisor(channel, channel.divisor);
        if (status != SpiStatus::Ok) return status;
    }
    if ((options & kSpiChipSelectDisable) != 0) return setChipSelect(channel, false);
    return SpiStatus::Ok;
}

}  // namespace quorbel::spi
