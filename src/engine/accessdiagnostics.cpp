#include "accessdiagnostics.h"

#include "quorbelconfig.h"
#include "spiextras.h"

namespace quorbel {

namespace {

// Short enough that a hint fits in two lines of the window's log; the README
// says where the rule goes for installs outside /usr.
const wxString kUdevFix = "install the udev rule 70-quorbel-flash.rules and replug it...";

}  // namespace

wxString openFailureHint() {
    switch (spi::lastOpenProblem()) {
    case spi::UsbProblem::PermissionDenied: return "Permission denied on the board's USB device: " + kUdevFix;
    case spi::UsbProblem::Busy:
        return "The board's USB device is busy: another program has it open; close that program and try again...";
    case spi::UsbProblem::None:
    case spi::UsbProblem::Gone:
    case spi::UsbProblem::Other: break;
    }
    return {};
}

wxString scanAccessHint(const quorbelConfig& engine) {
    for (std::uint32_t slot = 0; slot < engine.deviceCount; ++slot) {
        if (spi::channelAccess(engine.deviceList[slot].channelIndex) == spi::UsbProblem::PermissionDenied)
            return "Permission denied on " + engine.deviceEntry(slot) + ": " + kUdevFix;
    }
    // Without permission a device's strings may be unreadable too, so a board
    // can hide among the channels that the scan did not list. The scan's own
    // table: enumerating again would move the library's indices away from
    // the slots.
    const std::uint32_t channels = spi::scannedChannelCount();
    for (std::uint32_t index = 0; index < channels; ++index) {
        if (spi::channelAccess(index) == spi::UsbProblem::PermissionDenied)
            return "Permission denied on an FTDI USB device; for a board, " + kUdevFix;
    }
    return {};
}

}  // namespace quorbel
