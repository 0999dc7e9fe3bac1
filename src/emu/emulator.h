// The emulated board: FTDI MPSSE chips on a USB bus, channel A of each board
// wired to an SPI NOR flash, each device on a virtual clock of its own.
//
// The SPI library's emulated transport and the test-only libftdi stand-in both
// drive an Emulator through the USB-level calls below; tests inspect the
// flash, pins, statistics and trace through the rest.
//
// Time: boards on a bench run side by side, each as fast as its own bridge
// and flash allow. So each device keeps its own virtual time, moved on only
// by the calls made on it, and the host has one more clock for what happens
// between them: scans, plugging in and pulling out, waits. Opening a device
// brings its clock up to the host's (it cannot be used before it is opened);
// closing it brings the host's up to the device's (the host had it until
// then). One program driving one board at a time so sees one time line, as
// before; boards driven from several threads overlap.
//
// Threads: each device may be driven from its own thread, one thread per
// device at a time; every call on a device takes that device's lock, and
// what devices share (the trace, the host's clock) has its own guard. The
// test hooks that hand out references (flash, trace, clock) are for moments
// when no other thread drives the device.
#pragma once

#include "boardoptions.h"
#include "virtualclock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorbel::emu {

class SpiFlash;

// One USB device as the host sees it before opening it.
struct UsbDeviceInfo {
    std::uint16_t vendorId = 0x0403;
    std::uint16_t productId = 0x6010;
    std::uint16_t bcdDevice = 0x0700;  // selects the chip type, as FTDI does
    ChipType chip = ChipType::Ft2232h;
    std::string manufacturer = "FTDI";
    std::string product;  // USB product string, without channel letter
    std::string serial;   // USB serial string, without channel letter
    std::uint8_t busNumber = 1;
    std::uint8_t address = 1;            // device address on the bus
    std::vector<std::uint8_t> portPath;  // hub port chain, as sysfs names it
    bool attached = true;                // on the bus at the host's time now
};

// Result of a USB-level call: a byte count (>= 0) or an error.
enum class UsbError {
    None,
    NoDevice,      // unplugged, or the fail-after fault fired
    AccessDenied,  // no permission (the "denied" option)
    Busy,          // another program holds the interface ("busy")
    NotOpen,       // call on an interface that is not open
    InvalidArgument,
    // A write the chip stopped taking (bytes says how many it took): its
    // MPSSE waits for the host to read answers, its receive buffer is full.
    Stalled,
};

struct UsbResult {
    UsbError error = UsbError::None;
    std::size_t bytes = 0;
    [[nodiscard]] bool ok() const { return error == UsbError::None; }
};

// Pin state of one MPSSE channel's low byte (ADBUS0..7) and high byte.
struct PinState {
    std::uint8_t lowDirection = 0;  // 1 = output
    std::uint8_t lowValue = 0;
    std::uint8_t highDirection = 0;
    std::uint8_t highValue = 0;
};

// Everything the statistics count, since the emulator was built.
struct Statistics {
    std::uint64_t usbWrites = 0;
    std::uint64_t usbWriteBytes = 0;
    std::uint64_t usbReads = 0;  // read calls that returned data
    std::uint64_t usbReadBytes = 0;
    std::uint64_t usbEmptyReads = 0;  // read calls that found nothing yet
    std::uint64_t sckCycles = 0;
    // Of those, the cycles clocked while the flash's chip select was driven
    // high: the flash ignored them.
    std::uint64_t deselectedSckCycles = 0;
    VirtualClock::Nanos sckNs = 0;  // time spent clocking, at whatever rate
    VirtualClock::Nanos flashBusyNs = 0;
    std::uint64_t protocolFaults = 0;
    std::string lastProtocolFault;  // what the latest one was, for messages
    std::uint64_t badCommands = 0;  // MPSSE opcodes answered with 0xFA
    std::uint64_t chipSelectCycles = 0;
};

// One chip-select cycle as the flash saw it.
struct TraceRecord {
    std::size_t board = 0;
    std::uint8_t opcode = 0;
    std::optional<std::uint32_t> address;  // for commands that carry one
    std::size_t dataLength = 0;            // bytes after opcode and address
    bool accepted = false;                 // the flash acted on it
    VirtualClock::Nanos start = 0;
    VirtualClock::Nanos end = 0;
};

class Emulator {
public:
    // Builds the board set that the options describe, mapping their image
    // files in (see imagefile.h). On a bad image (not a regular file, wrong
    // size, unreadable) returns null and sets error.
    [[nodiscard]] static std::unique_ptr<Emulator> create(const BoardOptions& options, std::string& error);

    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // The host's clock: scans see the bus as it is at its time.
    [[nodiscard]] VirtualClock& hostClock();
    // A device's own time line (for a board: its bridge's and its flash's).
    [[nodiscard]] VirtualClock& clock(std::size_t deviceIndex);
    // The latest moment any clock has reached: when the last of the boards
    // run side by side was done.
    [[nodiscard]] VirtualClock::Nanos latestNanoseconds() const;

    // ---- USB bus, as a host library sees it --------------------------------
    // False when the bus cannot be read at all (the "nobus" option): a host
    // library then lists nothing, not even the root hub.
    [[nodiscard]] bool busReadable() const;
    // Every device that is or will be plugged in, with stable indices; one not
    // on the bus at the host's time (not yet plugged in, pulled out) stays in
    // the list with device(i).attached false.
    [[nodiscard]] std::size_t deviceCount() const;
    [[nodiscard]] UsbDeviceInfo device(std::size_t deviceIndex) const;
    // Reading the string descriptors needs the same access as opening.
    [[nodiscard]] UsbError readStrings(std::size_t deviceIndex) const;
    // Interface 0 is channel A, 1 is B, ... Opening a board's channel A
    // takes its image file until close: Busy while another process (or
    // emulator) has it, as a board another program holds.
    [[nodiscard]] UsbResult open(std::size_t deviceIndex, unsigned interface);
    void close(std::size_t deviceIndex, unsigned interface);
    [[nodiscard]] bool isOpen(std::size_t deviceIndex, unsigned interface) const;
    // Stalled (with the bytes taken) when the chip stops taking the write.
    [[nodiscard]] UsbResult write(std::size_t deviceIndex, unsigned interface, std::span<const std::uint8_t> data);
    // Advances the clock until data is due (or to the latency timer's next
    // expiry when none is pending) and returns what arrived, as one bulk
    // transfer: on through full packets, up to a short one or a full buffer;
    // 0 bytes means "only status bytes".
    [[nodiscard]] UsbResult read(std::size_t deviceIndex, unsigned interface, std::span<std::uint8_t> buffer);
    [[nodiscard]] UsbError setLatencyTimer(std::size_t deviceIndex, unsigned interface, unsigned milliseconds);
    // mode 0 = reset, 2 = MPSSE, as the FTDI bit-mode request.
    [[nodiscard]] UsbError setBitMode(std::size_t deviceIndex, unsigned interface, std::uint8_t mask,
                                      std::uint8_t mode);
    [[nodiscard]] UsbError purge(std::size_t deviceIndex, unsigned interface);

    // ---- test hooks --------------------------------------------------------
    // Plug in or pull out now, whatever the plug and unplug options planned.
    void setAttached(std::size_t deviceIndex, bool attached);
    [[nodiscard]] PinState pins(std::size_t deviceIndex, unsigned interface) const;
    [[nodiscard]] unsigned latencyTimer(std::size_t deviceIndex, unsigned interface) const;
    // SCK frequency the channel is configured for, in Hz.
    [[nodiscard]] std::uint32_t sckHz(std::size_t deviceIndex, unsigned interface) const;
    // Board i is device i for i < BoardOptions::boards; null when flash=none.
    [[nodiscard]] SpiFlash* flash(std::size_t board);
    // Summed over every device (lastProtocolFault: the latest on any), or
    // one device's own.
    [[nodiscard]] Statistics statistics() const;
    [[nodiscard]] Statistics statistics(std::size_t deviceIndex) const;
    // One record per chip-select cycle in which at least one whole byte
    // reached the flash (statistics().chipSelectCycles counts them all).
    [[nodiscard]] const std::vector<TraceRecord>& trace() const;
    void clearTrace();
    // Waits until every board's image file is on disk; the files already
    // hold every change the flashes made.
    [[nodiscard]] bool syncImages(std::string& error);
    // Whether every line of the trace file (trace=) reached it; a file that
    // could be created may still refuse its lines (a full disk).
    [[nodiscard]] bool traceWritten(std::string& error) const;

private:
    struct Impl;
    explicit Emulator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorbel::emu
