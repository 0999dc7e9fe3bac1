// Spartan-6 configuration streams that ask their SPI flash for different
// things at power-up, built packet by packet from UG380's formats so that the
// tests do not lean on the code under test:
//   - type-1 packet headers (Table 5-24): 001, opcode (Table 5-23: 10 write),
//     register address, word count; type 2 (010) for the frame data;
//   - the registers by address: CMD 0x05, FLR 0x0D, COR1 0x0A, COR2 0x0B,
//     IDCODE 0x0E, MASK 0x07, CTL 0x06, CCLK_FREQ 0x1C, GENERAL1/2 0x13/0x14,
//     MODE 0x18, FDRI 0x03;
//   - CMD codes (Table 5-33): RCRC 0x07, WCFG 0x01, IPROG 0x0E;
//   - GENERAL2 (Tables 5-41, 5-42): the SPI read command in bits 15:8;
//   - MODE (Table 5-44): NEW_MODE bit 13, BUSWIDTH 12:11 (00 x1, 01 x2,
//     10 x4), BOOTMODE 10:8 (001).
// The order of the writes is the one shipped Spartan-6 bitstreams show.
#pragma once

#include "imagefixtures.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorbel::imagetest {

inline constexpr std::uint16_t kNoop = 0x2000;

// A type-1 write of `words` to `address`.
inline void appendWrite(Bytes& bytes, unsigned address, std::initializer_list<std::uint16_t> words) {
    appendWord(bytes, static_cast<std::uint16_t>(0x3000U | address << 5 | words.size()));
    for (const std::uint16_t word : words) appendWord(bytes, word);
}

inline void appendSync(Bytes& bytes) {
    appendWord(bytes, 0xAA99);
    appendWord(bytes, 0x5566);
}

// CCLK_FREQ as BitGen writes it for an internal oscillator clock: the
// oscillator's 400 MHz divided by the low ten bits; ConfigRate 2 (the
// default) is 0x3CC8.
inline constexpr std::uint16_t cclkFreqFor(unsigned configRateMhz) {
    return static_cast<std::uint16_t>(0x3C00U | (400U / configRateMhz));
}
inline constexpr std::uint16_t kExternalCclk = 0x4000 | 0x3CC8;

inline constexpr std::uint16_t modeWord(unsigned busWidth, bool newMode = true) {
    const unsigned width = busWidth == 4 ? 2U : busWidth == 2 ? 1U : 0U;
    return static_cast<std::uint16_t>((newMode ? 0x2000U : 0U) | width << 11 | 0x0100U);
}

// The reboot that switches the FPGA to x2 or x4 before the header proper
// (BitGen SPI_buswidth): MODE with this width, GENERAL2 with this command,
// then IPROG, then a new sync word.
struct Reboot {
    unsigned busWidth;
    std::uint8_t command;
};

// Padding, sync, the optional reboot, then the header of an XC6SLX9 design
// up to its first frame data, with CCLK_FREQ when given, and MODE and
// GENERAL2 as a MultiBoot design leaves them for a later reboot.
inline Bytes bootStream(std::optional<Reboot> reboot = std::nullopt,
                        std::optional<std::uint16_t> cclkFreq = cclkFreqFor(2), std::uint16_t mode = 0x0100,
                        std::uint16_t general2 = 0x0000) {
    Bytes bytes(16, 0xFF);
    appendSync(bytes);
    if (reboot) {
        appendWrite(bytes, 0x13, {0x0000});                                            // GENERAL1: address 0
        appendWrite(bytes, 0x14, {static_cast<std::uint16_t>(reboot->command << 8)});  // GENERAL2
        appendWrite(bytes, 0x18, {modeWord(reboot->busWidth)});                        // MODE
        appendWrite(bytes, 0x05, {0x000E});                                            // CMD IPROG
        for (int i = 0; i < 4; ++i) appendWord(bytes, kNoop);
        bytes.insert(bytes.end(), 16, 0xFF);
        appendSync(bytes);
    }
    appendWrite(bytes, 0x05, {0x0007});  // CMD RCRC
    appendWord(bytes, kNoop);
    appendWrite(bytes, 0x0D, {0x0380});          // FLR
    appendWrite(bytes, 0x0A, {0x3D00});          // COR1
    appendWrite(bytes, 0x0B, {0x09EE});          // COR2
    appendWrite(bytes, 0x0E, {0x0400, 0x1093});  // IDCODE: XC6SLX9
    appendWrite(bytes, 0x07, {0x00CF});          // MASK
    appendWrite(bytes, 0x06, {0x0081});          // CTL
    for (int i = 0; i < 17; ++i) appendWord(bytes, kNoop);
    if (cclkFreq) appendWrite(bytes, 0x1C, {*cclkFreq});
    appendWrite(bytes, 0x18, {mode});      // MODE
    appendWrite(bytes, 0x13, {0x0000});    // GENERAL1
    appendWrite(bytes, 0x14, {general2});  // GENERAL2
    appendWord(bytes, kNoop);
    appendWrite(bytes, 0x05, {0x0001});  // CMD WCFG
    // FDRI by a type-2 packet: header, a 32-bit word count, the frames.
    appendWord(bytes, 0x5060);
    appendWord(bytes, 0x0000);
    appendWord(bytes, 0x0004);
    for (int i = 0; i < 4; ++i) appendWord(bytes, 0x1234);
    return bytes;
}

}  // namespace quorbel::imagetest
