// A stand-in for libftdi1 and libusb-1.0, for tests only: it defines the
// library calls our libftdi transport makes, with the real headers'
// signatures, and answers them from an emulated board. Linking the transport
// against it runs the real transport code end to end, minus the USB wire.
//
// The attached Emulator plays the USB bus, so it is process-wide, like the
// bus itself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::emu {
class Emulator;
}

namespace fakeftdi {

// Puts an emulated bus behind the library calls. Null takes it away: libusb
// still starts but lists no device at all, not even a root hub, as on a
// machine without a USB file system. Clears the event record and the knobs
// below.
void attach(std::shared_ptr<quorbel::emu::Emulator> emulator);

// Makes libusb_init, and with it ftdi_new, fail until the next attach.
void failLibusbInit();

// What the USB stack did to devices, in order: how a scan or an open
// disturbs (or not) devices and their kernel drivers.
enum class EventKind {
    HandleOpen,    // libusb_open: string descriptors readable, nothing claimed
    DriverDetach,  // kernel driver detached from an interface
    Claim,         // interface claimed
    Release,       // interface released
};

struct Event {
    EventKind kind;
    std::size_t device;  // emulator device index
    unsigned interface;  // 0 = A; 0 for HandleOpen
    bool operator==(const Event&) const = default;
};

[[nodiscard]] std::vector<Event> events();
void clearEvents();

// Misuse of the USB stack seen so far (a device reference outliving its
// libusb context, a handle closed twice, ...). Empty when all is well.
[[nodiscard]] std::vector<std::string> violations();

// Contexts, device references and handles still alive.
[[nodiscard]] std::size_t liveObjects();

// Makes every ftdi_usb_open_dev return this code (after libusb_open, before
// claiming), for error paths the emulated board cannot produce, such as a
// claim refused after a denied detach (-8).
void forceOpenResult(std::optional<int> code);

}  // namespace fakeftdi
