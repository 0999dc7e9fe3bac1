// One interface (channel) of an emulated FTDI chip: the MPSSE command
// interpreter, its pins, and the queue of bytes waiting to go up to the host.
#pragma once

#include "boardoptions.h"
#include "emulator.h"
#include "spiflash.h"
#include "virtualclock.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace quorbel::emu {

// USB timing and buffers of a chip.
//   High speed (FT2232H, FT4232H, FT232H): the host polls bulk endpoints once
//   per 125 us microframe; bulk packets are 512 bytes; 480 Mbit/s signalling.
//   Full speed (FT2232D): 1 ms frames, 64-byte bulk packets, 12 Mbit/s.
//   (USB 2.0: 8.4.3 start-of-frame, 5.8.3 "Bulk Transfer Packet Size
//   Constraints", 7.1.11 "Data Signaling Rate".)
// Every packet the chip sends up starts with two modem-status bytes, so a
// packet carries 510 (or 62) data bytes (libftdi's ftdi_read_data strips them
// from each packet of max_packet_size).
// Each channel buffers what it sends to the host and what it receives from
// it: DS_FT2232D 384 bytes transmit, 128 bytes receive; DS_FT2232H 4 kbyte
// each, DS_FT4232H 2 kbyte, DS_FT232H 1 kbyte.
struct UsbTiming {
    VirtualClock::Nanos frameNs;
    std::size_t packetBytes;
    std::uint64_t bitsPerSecond;
    std::size_t transmitBufferBytes;  // answers held for the host
    std::size_t receiveBufferBytes;   // commands from the host not yet executed
    [[nodiscard]] std::size_t packetPayload() const { return packetBytes - 2; }
    // One full packet's time on the bus.
    [[nodiscard]] VirtualClock::Nanos packetNs() const { return packetBytes * 8ULL * 1'000'000'000ULL / bitsPerSecond; }
    // Time a bulk OUT transfer of this many bytes takes: the frame it is
    // scheduled in, plus its bits on the wire.
    [[nodiscard]] VirtualClock::Nanos writeNs(std::size_t bytes) const {
        return frameNs + bytes * 8ULL * 1'000'000'000ULL / bitsPerSecond;
    }
};

[[nodiscard]] UsbTiming usbTimingOf(ChipType chip);

// The timing model, kept simple and deterministic:
//  - A host write advances the clock by the transfer (UsbTiming::writeNs) and
//    then by executing its commands: each data-shifting command costs its SCK
//    cycles at the configured rate, SCK = base / ((1 + divisor) * 2) with a
//    60 MHz base on high-speed chips (12 MHz with divide-by-5, their power-on
//    state) and 12 MHz on the FT2232D; three-phase clocking costs 1.5 periods
//    per bit. Pin and setting commands cost nothing. The write call returns
//    when the chip has executed what it accepted, as a host writing a full
//    chip buffer would wait for room.
//  - Every byte for the host is ready when the command producing it has
//    clocked it in. Ready bytes go up one (micro)frame after a send-immediate,
//    a packet's worth (510 or 62 bytes) one packet's bus time after it has
//    gathered; otherwise at
//    the next expiry of the latency timer, which runs freely, expiring every
//    latency period counted from when it was set (FTDI AN232B-04 "Data
//    Throughput, Latency and Handshaking", "The Latency Timer": at each
//    time-out the chip sends what it holds, or its status bytes alone).
//  - A host read returns at once what is due; with something queued but not
//    yet due it advances the clock to the moment it is; with nothing queued
//    it advances to the timer's next expiry and returns nothing (the chip's
//    status-only packet).
//  - The MPSSE stops while its answers would overflow the transmit buffer
//    (the host has not read them yet); what the host sends meanwhile waits in
//    the receive buffer, and once that is full the chip takes no more bytes
//    of the USB write, which then cannot complete. The host's reads make
//    room and the MPSSE carries on.
// Time never goes backwards and no call waits longer than one latency period
// for data already produced.

// Opcodes of the MPSSE other than the data-shifting family 0x10..0x3F,
// whose bits say edge, direction and bit order.
enum class MpsseOpcode : std::uint8_t {
    SetLow = 0x80,
    ReadLow = 0x81,
    SetHigh = 0x82,
    ReadHigh = 0x83,
    LoopbackOn = 0x84,
    LoopbackOff = 0x85,
    SetDivisor = 0x86,
    SendImmediate = 0x87,
    DivideBy5Off = 0x8A,
    DivideBy5On = 0x8B,
    ThreePhaseOn = 0x8C,
    ThreePhaseOff = 0x8D,
    ClockBits = 0x8E,   // n+1 clocks, no data (AN_108 6.5)
    ClockBytes = 0x8F,  // (n+1)*8 clocks, no data (AN_108 6.6)
    AdaptiveOn = 0x96,
    AdaptiveOff = 0x97,
    BadCommandReply = 0xFA,
};

class MpsseChannel {
public:
    using CycleSink = std::function<void(const SpiFlash::Cycle&)>;

    MpsseChannel(ChipType chip, bool hasMpsse, VirtualClock& clock, Statistics& stats);

    // Makes this the channel whose ADBUS pins run to the board's flash. The
    // flash may be null (no flash fitted): the wiring rules still apply.
    void wireFlash(SpiFlash* flash, CycleSink onCycleEnd);
    // The wiring to the flash cannot carry MISO faster than `hz` (a long
    // cable, a slow level shifter): above it, a bit read back arrives
    // inverted now and then, drawn from `seed` (see mpssechannel.cpp).
    void limitMiso(std::uint32_t hz, std::uint64_t seed);

    // Power-on state: bit mode reset, pins inputs, nothing queued.
    void powerOn();
    // The board lost power (unplugged): a command half clocked in is lost,
    // it must not take effect when the pins are released at the next power-on.
    void powerLoss();
    [[nodiscard]] bool setBitMode(std::uint8_t mask, std::uint8_t mode);
    // Bytes from the host, executed as they arrive; advances the clock by the
    // SCK cycles they cost. Returns how many the chip took: fewer than given
    // when its MPSSE waits for the host to read and its receive buffer is
    // full.
    [[nodiscard]] std::size_t receive(std::span<const std::uint8_t> data);
    void purge();

    // Setting the timer restarts its count.
    void setLatencyMs(unsigned ms);
    [[nodiscard]] unsigned latencyMs() const { return m_latencyMs; }
    // The first expiry of the latency timer after `time`.
    [[nodiscard]] VirtualClock::Nanos nextLatencyExpiry(VirtualClock::Nanos time) const;

    // Bytes on their way to the host.
    [[nodiscard]] bool hasPending() const { return !m_pending.empty(); }
    [[nodiscard]] VirtualClock::Nanos nextDue() const { return m_pending.front().due; }
    [[nodiscard]] std::size_t dueCount(VirtualClock::Nanos upTo) const;
    // Moves the bytes due by `upTo` (at most out.size()) and returns how many.
    [[nodiscard]] std::size_t take(std::span<std::uint8_t> out, VirtualClock::Nanos upTo);
    // The last byte taken ended a full packet: a bulk transfer in progress
    // goes on with the next one (it ends at a short packet).
    [[nodiscard]] bool lastTakenFullPacket() const { return m_lastTakenFullPacket; }

    [[nodiscard]] PinState pins() const { return m_pins; }
    [[nodiscard]] std::uint32_t sckHz() const;

private:
    // Entering MPSSE mode: the command parser and the clock modes start afresh
    // (the divisor stays).
    void resetEngine();
    // Executes what waits in the receive buffer, and the rest of a byte read,
    // until done or until an answer finds no room.
    void run();
    // One byte of the command stream; false (nothing consumed) when it would
    // queue an answer that does not fit.
    [[nodiscard]] bool step(std::uint8_t byte);
    [[nodiscard]] bool roomForHost(std::size_t bytes) const;
    // Answer bytes a complete non-streaming command queues.
    [[nodiscard]] std::size_t answerBytes(std::uint8_t op) const;
    void clearCommandState();
    [[nodiscard]] std::uint64_t baseHz() const;
    void execute(std::uint8_t op);  // a complete non-streaming command in m_command
    void shiftByte(std::uint8_t op, std::uint8_t out);
    void shiftBits(std::uint8_t op, unsigned count, std::uint8_t out);
    void clockOnly(std::uint64_t cycles);
    // The level on MOSI: what the host drives, high when it does not drive it.
    [[nodiscard]] bool mosiLevel() const;
    // A write leaves MOSI at the last bit it sent, if the host drives the pin.
    void leaveMosiAt(std::uint8_t op, bool level);
    // Checks the signals of a clocking command of `cycles` SCK cycles against
    // what the flash needs (mode 0, chip select low); true when the flash can
    // take the bits. Clocks while chip select is driven high are no fault.
    [[nodiscard]] bool flashCanListen(std::uint8_t op, bool clocksOnly, std::uint64_t cycles);
    [[nodiscard]] bool clockOneBit(bool mosi, bool listen);  // returns the sampled MISO
    // What the host receives of `bits` (a mask) sampled from the flash's
    // MISO line: inverted now and then above the wiring's limit.
    [[nodiscard]] std::uint8_t throughWiring(std::uint8_t value, std::uint8_t bits);
    void spendCycles(std::uint64_t cycles);
    void queueForHost(std::uint8_t value);
    // What is not yet on its way goes up: as a full packet, its bus time
    // after `when`, else one (micro)frame after.
    void flushPending(VirtualClock::Nanos when, bool fullPacket);
    void setLowPins(std::uint8_t value, std::uint8_t direction);
    void updateChipSelect();
    [[nodiscard]] bool chipSelectActive() const;
    [[nodiscard]] std::size_t commandLength(std::uint8_t op) const;
    [[nodiscard]] bool opcodeAvailable(std::uint8_t op) const;
    void fault(const char* what);

    bool m_hasMpsse;
    bool m_highSpeed;
    UsbTiming m_timing;
    VirtualClock& m_clock;
    Statistics& m_stats;

    bool m_flashBus = false;
    SpiFlash* m_flash = nullptr;
    CycleSink m_onCycleEnd;
    bool m_csActive = false;
    std::optional<std::uint32_t> m_misoLimitHz;
    std::mt19937_64 m_misoDraws;

    bool m_mpsse = false;
    PinState m_pins;
    std::uint16_t m_divisor = 0;
    // The high-speed chips power up dividing by 5: the 12 MHz clock of
    // FT2232D designs (AN_108, 6.2 "Enable Clk Divide by 5", 0x8B).
    bool m_divideBy5 = true;
    bool m_threePhase = false;
    bool m_adaptive = false;
    bool m_loopback = false;
    std::uint64_t m_cycleRemainder = 0;  // sub-nanosecond rest of SCK time

    std::vector<std::uint8_t> m_command;  // header of the command being received
    std::size_t m_streamLeft = 0;         // data bytes of a byte-shift write still to come
    std::size_t m_readLeft = 0;           // bytes of a byte-shift read still to clock
    std::deque<std::uint8_t> m_held;      // received, waiting for the MPSSE
    bool m_commandFaulted = false;        // one protocol fault per command, not per bit

    struct Pending {
        std::uint8_t value = 0;
        VirtualClock::Nanos due = 0;
        bool fullPacket = false;  // goes up in a full packet
    };
    std::deque<Pending> m_pending;
    bool m_lastTakenFullPacket = false;
    std::size_t m_unflushed = 0;                // trailing entries no send-immediate or full packet flushed yet
    VirtualClock::Nanos m_latencyDeadline = 0;  // of the unflushed entries
    unsigned m_latencyMs = 16;                  // FTDI's power-on latency timer (AN232B-04, "The Latency Timer")
    VirtualClock::Nanos m_latencyStart = 0;     // when the timer was last set
};

}  // namespace quorbel::emu
