// SCK rate to MPSSE clock divisor: SCK = base / ((1 + divisor) * 2)
// (FTDI AN_108, 3.8.1 "Set TCK/SK Divisor", 0x86).
#pragma once

#include <cstdint>
#include <optional>

namespace quorbel::spi {

// High-speed chips (FT2232H, FT4232H, FT232H) with divide-by-5 off: their
// 60 MHz master clock (AN_108, 6.1 "Disable Clk Divide by 5", 0x8A), 30 MHz
// SCK at most.
inline constexpr std::uint32_t kHighSpeedBaseHz = 60'000'000;
// FT2232C/D: its only base clock, 6 MHz SCK at most (AN_108, 3.8.1); it
// knows no divide-by-5 command.
inline constexpr std::uint32_t kFullSpeedBaseHz = 12'000'000;

struct ClockSetting {
    std::uint16_t divisor = 0;
    std::uint32_t actualHz = 0;  // what SCK really runs at
    friend constexpr bool operator==(const ClockSetting&, const ClockSetting&) = default;
};

// The fastest SCK not above the requested rate, since a flash is rated for a
// maximum clock and any slower one is safe. A request above the chip's
// fastest (base / 2) gets the fastest. Empty for 0 Hz and for rates below the
// slowest the 16-bit divisor reaches: running faster than asked is the one
// thing we must not do silently.
[[nodiscard]] constexpr std::optional<ClockSetting> clockSettingFor(std::uint32_t baseHz, std::uint32_t requestedHz) {
    if (requestedHz == 0 || baseHz < 2) return std::nullopt;
    const std::uint64_t twiceRate = 2ULL * requestedHz;
    // Smallest (1 + divisor) with base / (2 * (1 + divisor)) <= requested.
    std::uint64_t factor = (baseHz + twiceRate - 1) / twiceRate;
    if (factor == 0) factor = 1;
    if (factor > 0x10000) return std::nullopt;
    const auto divisor = static_cast<std::uint16_t>(factor - 1);
    return ClockSetting{divisor, static_cast<std::uint32_t>(baseHz / (2 * factor))};
}

}  // namespace quorbel::spi
