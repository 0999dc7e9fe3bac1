// The documents of scan --json and id --json: one JSON object each, on
// standard output, for scripts (RFC 8259).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::emu {
struct FlashChip;
}

namespace quorbel::cli {

class TerminalFrontEnd;

// The boards of the engine's scan: for each its list entry, slot, serial
// number, location, bridge chip and what would keep it from opening.
[[nodiscard]] std::string scanDocument(const TerminalFrontEnd& engine);

// The flash's identification bytes, its chip (null when not known) and its
// size in bytes (null when not known: sizeBytes 0).
[[nodiscard]] std::string idDocument(std::span<const unsigned char, 3> id, const emu::FlashChip* chip,
                                     std::uint64_t sizeBytes);

// A JSON string, quoted and escaped; bytes that are not UTF-8 are taken as
// Latin-1, as USB strings of old devices may be.
[[nodiscard]] std::string jsonString(std::string_view text);

}  // namespace quorbel::cli
