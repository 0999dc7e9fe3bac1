// The documents of scan --json and id --json: one JSON object each, on
// standard output, for scripts (RFC 8259).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::flash {
struct FlashChip;
}

namespace quorbel::cli {

// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): a declaration; the definition says why
class TerminalFrontEnd;

// An FTDI chip type of the channel record (D2XX numbering) by name:
// "FT2232H", or "unknown".
[[nodiscard]] std::string_view bridgeName(std::uint32_t type);

// The boards of the engine's scan: for each its list entry, slot, serial
// number, location, bridge chip and what would keep it from opening.
[[nodiscard]] std::string scanDocument(const TerminalFrontEnd& engine);

// The flash's identification bytes, its chip (null when not known), its
// size in bytes (null when not known: sizeBytes 0), the reads the chip
// serves with the highest clock of each, and its quad-enable bit as read
// (null for a part without one).
[[nodiscard]] std::string idDocument(std::span<const std::uint8_t, 3> id, const flash::FlashChip* chip,
                                     std::uint64_t sizeBytes, std::optional<bool> quadEnabled);

// The reads a part serves, each with its highest clock, and its
// quad-enable bit, as one line: what a design booting from it may use.
[[nodiscard]] std::string readsOffered(const flash::FlashChip& chip, std::optional<bool> quadEnabled);

}  // namespace quorbel::cli
