// The emulated board's options, as `--emulate=key=value,...` spells them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::emu {

enum class ChipType {
    Ft2232d,  // full speed, 12 MHz base clock, MPSSE on channel A only
    Ft2232h,  // high speed, 60 MHz base clock, MPSSE on A and B
    Ft4232h,  // high speed, MPSSE on A and B, four interfaces
    Ft232h,   // high speed, one MPSSE channel
    Ft232r,   // no MPSSE at all
};

[[nodiscard]] unsigned interfaceCount(ChipType chip);     // USB interfaces (A, B, ...)
[[nodiscard]] unsigned mpsseChannelCount(ChipType chip);  // those with an MPSSE engine
[[nodiscard]] std::uint16_t bcdDeviceOf(ChipType chip);
[[nodiscard]] std::uint16_t productIdOf(ChipType chip);

// A device that is not one of our boards, for scans with foreign hardware.
struct ExtraDevice {
    ChipType chip = ChipType::Ft232h;
    std::string product = "Single RS232-HS";
    std::string serial;
    std::uint16_t vendorId = 0x0403;
};

struct BoardOptions {
    unsigned boards = 1;
    ChipType chip = ChipType::Ft2232h;
    std::string flash = "m25p16";           // a key of the chip table, or "none"
    unsigned extra = 0;                     // further single-channel MPSSE devices
    std::vector<ExtraDevice> extraDevices;  // tests: any mix of foreign devices
    std::string image;                      // board 0's image; board i's is image + "." + i
    // The faults below concern the boards only; foreign devices behave.
    // Transfers are write and read calls that move data, counted from 1
    // after each open.
    std::optional<unsigned> failAfter;   // N-th USB transfer after open fails, and all later
    std::optional<unsigned> shortAfter;  // N-th USB transfer moves fewer bytes than asked
    // The process receives SIGINT (as from Ctrl-C) or SIGTERM as the N-th
    // USB transfer after open begins: interrupts at a chosen moment.
    std::optional<unsigned> interruptAfter;
    std::optional<unsigned> terminateAfter;
    bool busy = false;
    bool denied = false;
    bool noBus = false;                  // the USB bus cannot be read at all (no USB file system)
    std::optional<std::uint32_t> stuck;  // flash byte whose bits cannot be programmed to 0
    // The flash's status register at power-on (its writable bits: block
    // protection, SRWD), as an earlier status write left it.
    std::optional<std::uint8_t> protect;
    bool writeProtectLow = false;  // the flash's W#/WP# pin held low (wp-low)
    // The flash's quad-enable bit at power-on (qe=0|1), wherever the part
    // keeps it; unset, it is clear, as after a status write that cleared it.
    std::optional<bool> quadEnable;
    // The flash answers its identification with these bytes instead of its
    // own: a part the tool does not know, behaving like the one fitted.
    std::optional<std::array<std::uint8_t, 3>> jedecId;
    bool realtime = false;
    bool slow = false;           // every flash operation takes its datasheet maximum
    unsigned jitterPercent = 0;  // page program and erase times vary by up to this
    std::uint32_t seed = 1;      // of the jitter and sck-limit; board i draws from seed + i
    // Above this SCK the board's wiring (a long cable, a slow level shifter)
    // lets a bit read back on MISO flip now and then (sck-limit=HZ).
    std::optional<std::uint32_t> sckLimitHz;
    std::string trace;  // trace file, one line per chip-select cycle
};

struct ParsedBoardOptions {
    std::optional<BoardOptions> options;  // set on success
    std::string error;                    // one line naming the bad item otherwise
};

// Empty text gives the defaults.
[[nodiscard]] ParsedBoardOptions parseBoardOptions(std::string_view text);

}  // namespace quorbel::emu
