// MPSSE command bytes and pin assignments the SPI library sends, and the
// rest of what a trace of its stream reads (AN_108). Internal.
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
    SetHighByte = 0x82,  // value, direction
    ReadHighByte = 0x83,
    LoopbackOn = 0x84,
    LoopbackOff = 0x85,
    ClockDivisor = 0x86,  // low byte, high byte
    SendImmediate = 0x87,
    DivideBy5Off = 0x8A,      // high-speed chips only
    DivideBy5On = 0x8B,       // high-speed chips only
    ThreePhaseOn = 0x8C,      // high-speed chips only
    ThreePhaseOff = 0x8D,     // high-speed chips only
    ClockBits = 0x8E,         // bit count - 1; high-speed chips only
    ClockBytes = 0x8F,        // byte count - 1, low and high; high-speed chips only
    AdaptiveClockOn = 0x96,   // high-speed chips only
    AdaptiveClockOff = 0x97,  // high-speed chips only
    // Not a command: the chip answers BadCommandReply followed by it, which
    // proves the MPSSE is listening and our stream is in step with it.
    SyncProbe = 0xAA,
};

inline constexpr std::uint8_t kBadCommandReply = 0xFA;

// Bits of the data-shifting opcodes 0x10..0x3F (AN_108, 3.2 "Data Shifting
// Command Bit Definitions"): which edge writes and reads, whole bytes or a
// few bits, bit order, and whether the command writes, reads, or both.
inline constexpr std::uint8_t kShiftOutOnFalling = 0x01;
inline constexpr std::uint8_t kShiftBitMode = 0x02;
inline constexpr std::uint8_t kShiftInOnFalling = 0x04;
inline constexpr std::uint8_t kShiftLsbFirst = 0x08;
inline constexpr std::uint8_t kShiftWrite = 0x10;
inline constexpr std::uint8_t kShiftRead = 0x20;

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
