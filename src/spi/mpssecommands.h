// MPSSE command bytes and pin assignments the SPI library sends. Internal.
#pragma once

#include <cstdint>

namespace quorbel::spi {

enum class MpsseOp : std::uint8_t {
    // Data shifting, MSB first. "Rising"/"Falling" name the edge the data
    // changes on (writes) or is sampled on (reads).
    WriteBytesRising = 0x10,
    WriteBytesFalling = 0x11,
    WriteBitsRising = 0x12,
    WriteBitsFalling = 0x13,
    ReadBytesRising = 0x20,
    ReadBitsRising = 0x22,
    ReadBytesFalling = 0x24,
    ReadBitsFalling = 0x26,
    SetLowByte = 0x80,  // value, direction
    ReadLowByte = 0x81,
    LoopbackOff = 0x85,
    ClockDivisor = 0x86,  // low byte, high byte
    SendImmediate = 0x87,
    DivideBy5Off = 0x8A,      // high-speed chips only
    ThreePhaseOff = 0x8D,     // high-speed chips only
    AdaptiveClockOff = 0x97,  // high-speed chips only
    // Not a command: the chip answers BadCommandReply followed by it, which
    // proves the MPSSE is listening and our stream is in step with it.
    SyncProbe = 0xAA,
};

inline constexpr std::uint8_t kBadCommandReply = 0xFA;

// Bit modes of the FTDI "set bit mode" request.
inline constexpr std::uint8_t kBitModeReset = 0x00;
inline constexpr std::uint8_t kBitModeMpsse = 0x02;

// ADBUS wiring of an MPSSE SPI master.
inline constexpr std::uint8_t kPinSck = 0x01;      // ADBUS0
inline constexpr std::uint8_t kPinMosi = 0x02;     // ADBUS1
inline constexpr std::uint8_t kPinMiso = 0x04;     // ADBUS2
inline constexpr std::uint8_t kFirstCsPin = 0x08;  // ADBUS3; bits 4-2 of the options add 0..4

// A shifting command carries at most this many bytes (length field is n - 1 in 16 bits:
// AN_108, 3.3, 0x0000 is 1 byte and 0xFFFF 65536).
inline constexpr std::uint32_t kMaxShiftBytes = 0x10000;

}  // namespace quorbel::spi
