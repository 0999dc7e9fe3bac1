// Spartan-6 configuration data: the sync word that starts it, the device
// IDCODE its first packets write, and the parts those IDCODEs name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorbel::image {

struct Spartan6Part {
    std::string_view name;  // as the data sheets write it, e.g. "XC6SLX9"
    std::uint32_t idcode;   // with the revision bits (31:28) zero
};

// Every Spartan-6 part, XC6SLX4 to XC6SLX150T: pure data.
[[nodiscard]] std::span<const Spartan6Part> spartan6Parts();
// The part an IDCODE names, whatever its revision bits; null when none does.
[[nodiscard]] const Spartan6Part* findSpartan6Part(std::uint32_t idcode);

// Configuration images start with 0xFF padding and then the sync word; a
// file whose first KiB holds no sync word is not one.
inline constexpr std::size_t kSyncSearchLength = 1024;

struct ConfigurationStart {
    bool syncFound = false;
    std::optional<std::uint32_t> idcode;  // written by a packet after the sync word
};

// Looks for the sync word in the first kSyncSearchLength bytes and for the
// device IDCODE among the register writes that follow it.
[[nodiscard]] ConfigurationStart inspectConfiguration(std::span<const std::uint8_t> image);

// The configuration clock a design sets for itself (CCLK_FREQ).
struct ConfigurationClock {
    // The design clocks configuration from an external pin (BitGen
    // ExtMasterCclk_en): its rate is the board's, not in the bitstream.
    bool external = false;
    std::uint32_t nominalHz = 0;  // the internal oscillator's, as ConfigRate set it; 0 when external
    std::uint32_t fastestHz = 0;  // the same at the oscillator's worst tolerance; 0 when external
    friend constexpr bool operator==(const ConfigurationClock&, const ConfigurationClock&) = default;
};

// What a design asks of its SPI flash when the FPGA configures from it: how
// many data lines it reads (BitGen SPI_buswidth), with which command, and at
// what clock.
struct SpiBoot {
    unsigned busWidth = 1;            // 1, 2 or 4
    std::uint8_t readCommand = 0x0B;  // with a dummy byte after the address
    // Empty when the bitstream sets no CCLK_FREQ and the FPGA keeps the
    // clock it starts with.
    std::optional<ConfigurationClock> clock;
    friend constexpr bool operator==(const SpiBoot&, const SpiBoot&) = default;
};

// Reads the register writes of the configuration packets up to the frame
// data. Empty when the first kSyncSearchLength bytes hold no sync word.
[[nodiscard]] std::optional<SpiBoot> readSpiBoot(std::span<const std::uint8_t> image);

}  // namespace quorbel::image
