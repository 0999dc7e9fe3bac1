// The read limits of the chip table put to use: which read a host may send at
// a given clock, and whether a design that boots from the flash asks for
// reads the part can serve.
#pragma once

#include "flashchips.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::flash {

// The highest SCK at which the part serves `opcode`, from its table row; 0
// when it lacks the command or the opcode is no read.
[[nodiscard]] std::uint32_t readLimitHz(const FlashChip& chip, std::uint8_t opcode);

// A read a host shifts on one line, and what it costs.
struct ReadCommand {
    std::uint8_t opcode = 0;      // 0x03 or 0x0B
    std::uint8_t dummyBytes = 0;  // after the three address bytes
    std::uint32_t limitHz = 0;    // the part's figure for it
    friend constexpr bool operator==(const ReadCommand&, const ReadCommand&) = default;
};

// The read to send when clocking the part at sckHz: READ while the clock is
// within its limit (no dummy byte to pay), else FAST_READ with its dummy
// byte; empty above every read's limit.
[[nodiscard]] std::optional<ReadCommand> readCommandFor(const FlashChip& chip, std::uint32_t sckHz);
// The fastest single-line read the part serves (FAST_READ), for a request
// that is refused with the part's figure.
[[nodiscard]] ReadCommand fastestRead(const FlashChip& chip);

// What an FPGA design asks of its configuration flash at power-up: how many
// data lines it reads, with which command, at what clock. Plain values, so
// that an image reader can fill it without knowing the chip table.
struct BootRead {
    unsigned busWidth = 1;        // 1, 2 or 4
    std::uint8_t command = 0x0B;  // the read it sends, with a dummy byte unless 0x03
    std::uint32_t clockHz = 0;    // its configuration clock, nominal; 0: not known
    std::uint32_t fastestHz = 0;  // the same at the oscillator's worst tolerance; 0: not known
};

// "33 MHz", "26.7 MHz": a clock as the messages give it.
[[nodiscard]] std::string megahertz(std::uint32_t hz);
// "READ (0x03)", "the quad output read (0x6B)".
[[nodiscard]] std::string readCommandName(std::uint8_t opcode);

// One line for each thing about `chip` that keeps the FPGA from reading
// `boot` at power-up, in words for the person who built the design: a read
// the part lacks, a quad-enable bit that must be set (quadEnableSet: as read
// from the flash; empty when not read), a clock above the part's limit for
// that read. Empty when the part serves the design.
[[nodiscard]] std::vector<std::string> bootReadWarnings(const FlashChip& chip, const BootRead& boot,
                                                        std::optional<bool> quadEnableSet);

}  // namespace quorbel::flash
