// How a front end tells one listed board from another: the serial number its
// bridge reports and the place Linux gives it on the bus. Two boards of one
// model share their listed name's text; these two tell them apart, and the
// port stays with the socket when a board is swapped for another.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the engine's fixed name for a device slot
struct _SPI_DEVICE;
class quorbelConfig;

namespace quorbel {

// "serial QB000001A, USB port 1-1", each part "unknown" when the scan could
// not learn it.
[[nodiscard]] wxString boardIdentity(const _SPI_DEVICE& device);

// The line that opens a run on a listed board:
// Board "Quorbel Spartan 6 FPGA Board  0", serial QB000001A, USB port 1-1
[[nodiscard]] wxString boardRunLine(const quorbelConfig& engine, std::uint32_t slot);

// How a user names one board: by the number its listed name ends in, by the
// bridge's serial number, or by its USB port path.
struct BoardSelector {
    enum class Kind { Number, Serial, Port };
    Kind kind = Kind::Number;
    std::uint32_t number = 0;  // Kind::Number
    std::string text;          // Kind::Serial, Kind::Port: as the scan prints it

    // As the user wrote it: "2", "serial:QB000001A", "usb:1-1".
    [[nodiscard]] std::string written() const;
};

// "2" or "a" (hexadecimal, as the list shows it), "serial:TEXT" or
// "usb:PATH"; empty when malformed.
[[nodiscard]] std::optional<BoardSelector> parseBoardSelector(std::string_view text);

// The slots of the engine's last scan that `selector` names (several only
// for a port path that more than one listed channel shares).
[[nodiscard]] std::vector<std::uint32_t> matchingSlots(const quorbelConfig& engine, const BoardSelector& selector);

// What the last scan found, as a usage error lists it for `selector`'s kind:
// "0, 2, 4", "QB000001A, QB000002A" or "1-1, 1-2"; "none" for an empty list.
[[nodiscard]] std::string listedAs(const quorbelConfig& engine, BoardSelector::Kind kind);

}  // namespace quorbel
