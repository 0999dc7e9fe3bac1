// An SPI NOR flash model, clocked bit by bit by the MPSSE channel it is wired to.
#pragma once

#include "flashchips.h"
#include "virtualclock.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorbel::emu {

class SpiFlash {
public:
    SpiFlash(const FlashChip& chip, VirtualClock& clock);

    [[nodiscard]] const FlashChip& chip() const { return m_chip; }
    // The array; tests may read and preset it directly.
    [[nodiscard]] std::span<std::uint8_t> contents() { return m_array; }
    [[nodiscard]] std::span<const std::uint8_t> contents() const { return m_array; }
    [[nodiscard]] std::uint8_t statusRegister() const;  // WIP and WEL as of now
    [[nodiscard]] bool busy() const;
    void setStuckByte(std::optional<std::uint32_t> address) { m_stuck = address; }

    // Wiring, driven by the MPSSE channel (mode 0 only; the channel decides
    // what is a valid edge and reports faults itself).
    void select();                          // chip select falling edge
    [[nodiscard]] bool clockBit(bool mosi); // one rising edge; returns MISO before it
    [[nodiscard]] std::uint8_t clockByte(std::uint8_t mosi);  // eight of them, MSB first
    void deselect();                        // rising edge: the command takes effect

    // Tests and the trace: the chip-select cycle that just ended.
    // (Implementation-private state follows.)
private:
    const FlashChip& m_chip;
    VirtualClock& m_clock;
    std::vector<std::uint8_t> m_array;
    std::optional<std::uint32_t> m_stuck;
    // ... command decoding state, busy-until time, write-enable latch
};

}  // namespace quorbel::emu
