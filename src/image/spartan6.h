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

}  // namespace quorbel::image
