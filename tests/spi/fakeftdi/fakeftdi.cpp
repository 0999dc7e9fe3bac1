// libftdi1 1.5 and libusb-1.0 calls, answered by an emulated board.
//
// Each call keeps the return codes and side effects of the 1.5 release where
// our transport depends on them: the (0, 0) default device filter, -9 from
// ftdi_usb_get_strings on a device without a serial string, -4 when
// libusb_open is refused, -5 when the interface is claimed elsewhere, 0 from
// ftdi_read_data while only status bytes arrive, a kernel driver detached
// only from the interface being opened.
//
// One liberty: a write that the emulated board cuts short returns the short
// count. libftdi would retry the rest, but the short-transfer fault exists to
// see how the layer above handles a count below what it asked for, and the
// same suite runs over this stand-in and over the emulated transport.

#include "fakeftdi.h"

#include "emulator.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

using quorbel::emu::Emulator;
using quorbel::emu::UsbDeviceInfo;
using quorbel::emu::UsbError;
using quorbel::emu::UsbResult;

// The opaque libusb types, as this stand-in needs them.
struct libusb_context {
    std::size_t liveDevices = 0;
    bool exited = false;
};

struct libusb_device {
    libusb_context* context;
    std::size_t index;  // emulator device index
    std::size_t references;
};

struct libusb_device_handle {
    libusb_device* device;
    bool claimed = false;
    unsigned interface = 0;
};

namespace {

struct BusState {
    std::shared_ptr<Emulator> emulator;
    std::vector<fakeftdi::Event> events;
    std::vector<std::string> violations;
    std::size_t liveObjects = 0;
    std::optional<int> forcedOpenResult;
    bool libusbStarts = true;
};

// Not an emulator device: the root hub every USB controller brings.
constexpr std::size_t kRootHub = static_cast<std::size_t>(-1);

BusState& bus() {
    static BusState state;
    return state;
}

void record(fakeftdi::EventKind kind, std::size_t device, unsigned interface) {
    bus().events.push_back(fakeftdi::Event{kind, device, interface});
}

void violation(std::string text) { bus().violations.push_back(std::move(text)); }

// The emulator behind a device, or null when the bus was taken away or the
// device never existed on it.
Emulator* emulatorFor(const libusb_device* device) {
    Emulator* emulator = bus().emulator.get();
    if (emulator == nullptr || device == nullptr || device->index >= emulator->deviceCount()) return nullptr;
    if (device->context->exited) violation("device used after its libusb context exited");
    return emulator;
}

libusb_device* newDevice(libusb_context* context, std::size_t index) {
    ++context->liveDevices;
    ++bus().liveObjects;
    return new libusb_device{context, index, 1};
}

void deleteContext(libusb_context* context) {
    --bus().liveObjects;
    delete context;
}

// libusb_release_interface on a handle that holds one.
void releaseInterface(libusb_device_handle* handle) {
    if (!handle->claimed) return;
    handle->claimed = false;
    if (Emulator* emulator = emulatorFor(handle->device)) emulator->close(handle->device->index, handle->interface);
    record(fakeftdi::EventKind::Release, handle->device->index, handle->interface);
}

// What libusb_get_string_descriptor_ascii leaves in a buffer: the text cut to
// fit, always terminated.
void copyString(const std::string& text, char* buffer, int length) {
    if (buffer == nullptr || length <= 0) return;
    const std::size_t count = std::min(text.size(), static_cast<std::size_t>(length - 1));
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}

void closeInternal(ftdi_context* ftdi) {
    if (ftdi->usb_dev != nullptr) {
        libusb_close(ftdi->usb_dev);
        ftdi->usb_dev = nullptr;
    }
}

int errorReturn(ftdi_context* ftdi, int code, const char* text) {
    ftdi->error_str = text;
    return code;
}

bool isHighSpeed(const UsbDeviceInfo& info) {
    return info.bcdDevice == 0x0700 || info.bcdDevice == 0x0800 || info.bcdDevice == 0x0900;
}

}  // namespace

namespace fakeftdi {

void attach(std::shared_ptr<quorbel::emu::Emulator> emulator) {
    BusState& state = bus();
    state.emulator = std::move(emulator);
    state.events.clear();
    state.forcedOpenResult.reset();
    state.libusbStarts = true;
}

std::vector<Event> events() { return bus().events; }
void clearEvents() { bus().events.clear(); }
std::vector<std::string> violations() { return bus().violations; }
std::size_t liveObjects() { return bus().liveObjects; }
void forceOpenResult(std::optional<int> code) { bus().forcedOpenResult = code; }
void failLibusbInit() { bus().libusbStarts = false; }

}  // namespace fakeftdi

extern "C" {

// ---- libusb-1.0 -------------------------------------------------------------

libusb_device* libusb_ref_device(libusb_device* dev) {
    ++dev->references;
    return dev;
}

void libusb_unref_device(libusb_device* dev) {
    if (dev == nullptr) return;
    if (--dev->references > 0) return;
    libusb_context* context = dev->context;
    --context->liveDevices;
    --bus().liveObjects;
    delete dev;
    if (context->exited && context->liveDevices == 0) deleteContext(context);
}

// The root hub, then every device plugged in; nothing at all without a bus.
ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    std::vector<libusb_device*> devices;
    if (Emulator* emulator = bus().emulator.get()) {
        devices.push_back(newDevice(ctx, kRootHub));
        for (std::size_t index = 0; index < emulator->deviceCount(); ++index) {
            if (emulator->device(index).attached) devices.push_back(newDevice(ctx, index));
        }
    }
    auto* array = new libusb_device*[devices.size() + 1];
    std::copy(devices.begin(), devices.end(), array);
    array[devices.size()] = nullptr;
    *list = array;
    return static_cast<ssize_t>(devices.size());
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    if (unref_devices != 0) {
        for (libusb_device** device = list; *device != nullptr; ++device) libusb_unref_device(*device);
    }
    delete[] list;
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    Emulator* emulator = emulatorFor(dev);
    if (emulator == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    const UsbDeviceInfo& info = emulator->device(dev->index);
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = isHighSpeed(info) ? 0x0200 : 0x0110;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = info.vendorId;
    desc->idProduct = info.productId;
    desc->bcdDevice = info.bcdDevice;
    // A string index of 0 means "no such string", as the chips' EEPROM leaves it.
    desc->iManufacturer = info.manufacturer.empty() ? 0 : 1;
    desc->iProduct = info.product.empty() ? 0 : 2;
    desc->iSerialNumber = info.serial.empty() ? 0 : 3;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    Emulator* emulator = emulatorFor(dev);
    return emulator == nullptr ? 0 : emulator->device(dev->index).busNumber;
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    Emulator* emulator = emulatorFor(dev);
    return emulator == nullptr ? 0 : emulator->device(dev->index).address;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    Emulator* emulator = emulatorFor(dev);
    if (emulator == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<std::uint8_t>& path = emulator->device(dev->index).portPath;
    if (path.size() > static_cast<std::size_t>(port_numbers_len)) return LIBUSB_ERROR_OVERFLOW;
    std::copy(path.begin(), path.end(), port_numbers);
    return static_cast<int>(path.size());
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    Emulator* emulator = emulatorFor(dev);
    if (emulator == nullptr || !emulator->device(dev->index).attached) return LIBUSB_ERROR_NO_DEVICE;
    // The device node needs the same permission as the string descriptors.
    switch (emulator->readStrings(dev->index)) {
    case UsbError::None: break;
    case UsbError::AccessDenied: return LIBUSB_ERROR_ACCESS;
    case UsbError::NoDevice: return LIBUSB_ERROR_NO_DEVICE;
    default: return LIBUSB_ERROR_IO;
    }
    libusb_ref_device(dev);
    ++bus().liveObjects;
    *dev_handle = new libusb_device_handle{dev};
    record(fakeftdi::EventKind::HandleOpen, dev->index, 0);
    return LIBUSB_SUCCESS;
}

// Closing the device node gives up its claimed interface, as the kernel does.
void libusb_close(libusb_device_handle* dev_handle) {
    if (dev_handle == nullptr) return;
    releaseInterface(dev_handle);
    libusb_device* device = dev_handle->device;
    delete dev_handle;
    --bus().liveObjects;
    libusb_unref_device(device);
}

// Only the request the transport makes: reading the latency timer.
int libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest, uint16_t wValue,
                            uint16_t wIndex, unsigned char* data, uint16_t wLength, unsigned int timeout) {
    static_cast<void>(wValue);
    static_cast<void>(timeout);
    Emulator* emulator = emulatorFor(dev_handle->device);
    if (emulator == nullptr || !emulator->device(dev_handle->device->index).attached) return LIBUSB_ERROR_NO_DEVICE;
    if (request_type != 0xC0 || bRequest != SIO_GET_LATENCY_TIMER_REQUEST || wLength < 1 || wIndex < INTERFACE_A ||
        wIndex > INTERFACE_D) {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    data[0] = static_cast<unsigned char>(
        emulator->latencyTimer(dev_handle->device->index, static_cast<unsigned>(wIndex - INTERFACE_A)));
    return 1;
}

// libusb's names for its error codes (libusb_error_name, libusb 1.0.26).
const char* libusb_error_name(int errcode) {
    switch (errcode) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    default: return "**UNKNOWN**";
    }
}

// ---- libftdi1 ---------------------------------------------------------------

// The text the last failing call left in the context, as libftdi's
// ftdi_error_return does.
const char* ftdi_get_error_string(struct ftdi_context* ftdi) { return ftdi->error_str; }

struct ftdi_context* ftdi_new(void) {
    if (!bus().libusbStarts) return nullptr;
    auto* ftdi = new ftdi_context{};
    ftdi->usb_ctx = new libusb_context{};
    bus().liveObjects += 2;
    ftdi->usb_read_timeout = 5000;
    ftdi->usb_write_timeout = 5000;
    ftdi->type = TYPE_BM;
    ftdi->baudrate = -1;
    ftdi->readbuffer_chunksize = 4096;
    ftdi->writebuffer_chunksize = 4096;
    ftdi->interface = 0;
    ftdi->index = 0;
    ftdi->in_ep = 0x02;
    ftdi->out_ep = 0x81;
    ftdi->bitbang_mode = 1;
    ftdi->module_detach_mode = AUTO_DETACH_SIO_MODULE;
    return ftdi;
}

void ftdi_free(struct ftdi_context* ftdi) {
    if (ftdi == nullptr) return;
    closeInternal(ftdi);
    libusb_context* context = ftdi->usb_ctx;
    if (context->liveDevices > 0) {
        violation("libusb context exited with " + std::to_string(context->liveDevices) +
                  " device reference(s) still held");
        context->exited = true;  // freed with its last device, to keep the record going
    } else {
        deleteContext(context);
    }
    delete ftdi;
    --bus().liveObjects;
}

int ftdi_set_interface(struct ftdi_context* ftdi, enum ftdi_interface interface) {
    if (ftdi == nullptr) return -2;
    if (ftdi->usb_dev != nullptr) {
        const int wanted = interface == INTERFACE_ANY ? INTERFACE_A : interface;
        if (ftdi->index != wanted)
            return errorReturn(ftdi, -3, "Interface can not be changed on an already open device");
    }
    switch (interface) {
    case INTERFACE_ANY:
    case INTERFACE_A:
        ftdi->interface = 0;
        ftdi->index = INTERFACE_A;
        ftdi->in_ep = 0x02;
        ftdi->out_ep = 0x81;
        break;
    case INTERFACE_B:
        ftdi->interface = 1;
        ftdi->index = INTERFACE_B;
        ftdi->in_ep = 0x04;
        ftdi->out_ep = 0x83;
        break;
    case INTERFACE_C:
        ftdi->interface = 2;
        ftdi->index = INTERFACE_C;
        ftdi->in_ep = 0x06;
        ftdi->out_ep = 0x85;
        break;
    case INTERFACE_D:
        ftdi->interface = 3;
        ftdi->index = INTERFACE_D;
        ftdi->in_ep = 0x08;
        ftdi->out_ep = 0x87;
        break;
    default: return errorReturn(ftdi, -1, "Unknown interface");
    }
    return 0;
}

int ftdi_usb_find_all(struct ftdi_context* ftdi, struct ftdi_device_list** devlist, int vendor, int product) {
    *devlist = nullptr;
    Emulator* emulator = bus().emulator.get();
    if (emulator == nullptr) return 0;
    ftdi_device_list** tail = devlist;
    int count = 0;
    for (std::size_t index = 0; index < emulator->deviceCount(); ++index) {
        const UsbDeviceInfo& info = emulator->device(index);
        if (!info.attached) continue;
        const bool wanted = (vendor != 0 || product != 0)
                                ? (info.vendorId == vendor && info.productId == product)
                                : (info.vendorId == 0x0403 &&
                                   (info.productId == 0x6001 || info.productId == 0x6010 || info.productId == 0x6011 ||
                                    info.productId == 0x6014 || info.productId == 0x6015));
        if (!wanted) continue;
        *tail = new ftdi_device_list{nullptr, newDevice(ftdi->usb_ctx, index)};
        tail = &(*tail)->next;
        ++count;
    }
    return count;
}

void ftdi_list_free(struct ftdi_device_list** devlist) {
    ftdi_device_list* node = *devlist;
    while (node != nullptr) {
        ftdi_device_list* next = node->next;
        libusb_unref_device(node->dev);
        delete node;
        node = next;
    }
    *devlist = nullptr;
}

int ftdi_usb_get_strings(struct ftdi_context* ftdi, struct libusb_device* dev, char* manufacturer, int mnf_len,
                         char* description, int desc_len, char* serial, int serial_len) {
    if (ftdi == nullptr || dev == nullptr) return -1;
    if (ftdi->usb_dev == nullptr && libusb_open(dev, &ftdi->usb_dev) < 0)
        return errorReturn(ftdi, -4, "libusb_open() failed");
    Emulator* emulator = emulatorFor(dev);
    if (emulator == nullptr) {
        closeInternal(ftdi);
        return errorReturn(ftdi, -11, "libusb_get_device_descriptor() failed");
    }
    const UsbDeviceInfo& info = emulator->device(dev->index);
    // 1.5 asks for every wanted string, even one whose index is 0, and that
    // request fails: hence -9 for a chip without a serial number.
    struct Wanted {
        const std::string& text;
        char* buffer;
        int length;
        int failure;
    };
    const Wanted wanted[] = {{info.manufacturer, manufacturer, mnf_len, -7},
                             {info.product, description, desc_len, -8},
                             {info.serial, serial, serial_len, -9}};
    for (const Wanted& item : wanted) {
        if (item.buffer == nullptr) continue;
        if (item.text.empty()) {
            closeInternal(ftdi);
            return errorReturn(ftdi, item.failure, "libusb_get_string_descriptor_ascii() failed");
        }
        copyString(item.text, item.buffer, item.length);
    }
    closeInternal(ftdi);
    return 0;
}

int ftdi_usb_open_dev(struct ftdi_context* ftdi, libusb_device* dev) {
    if (ftdi == nullptr) return -8;
    if (libusb_open(dev, &ftdi->usb_dev) < 0) {
        ftdi->usb_dev = nullptr;
        return errorReturn(ftdi, -4, "libusb_open() failed");
    }
    if (bus().forcedOpenResult) {
        closeInternal(ftdi);
        return errorReturn(ftdi, *bus().forcedOpenResult, "forced by the test");
    }
    Emulator* emulator = emulatorFor(dev);
    const auto interface = static_cast<unsigned>(ftdi->interface);
    // Claiming: an interface held by another program has no kernel driver
    // bound (usbfs is its driver), so nothing is detached before the refusal.
    const UsbResult claim =
        emulator == nullptr ? UsbResult{UsbError::NoDevice, 0} : emulator->open(dev->index, interface);
    if (!claim.ok()) {
        closeInternal(ftdi);
        if (claim.error == UsbError::AccessDenied) {
            return errorReturn(ftdi, -8, "inappropriate permissions on device!");
        }
        return errorReturn(ftdi, -5, "unable to claim usb device. Make sure the default FTDI driver is not in use");
    }
    if (ftdi->module_detach_mode == AUTO_DETACH_SIO_MODULE) {
        record(fakeftdi::EventKind::DriverDetach, dev->index, interface);
    }
    ftdi->usb_dev->claimed = true;
    ftdi->usb_dev->interface = interface;
    record(fakeftdi::EventKind::Claim, dev->index, interface);

    const UsbDeviceInfo& info = emulator->device(dev->index);
    switch (info.bcdDevice) {
    case 0x0500: ftdi->type = TYPE_2232C; break;
    case 0x0600: ftdi->type = TYPE_R; break;
    case 0x0700: ftdi->type = TYPE_2232H; break;
    case 0x0800: ftdi->type = TYPE_4232H; break;
    case 0x0900: ftdi->type = TYPE_232H; break;
    default: ftdi->type = TYPE_BM; break;
    }
    ftdi->max_packet_size = isHighSpeed(info) ? 512 : 64;
    return errorReturn(ftdi, 0, "all fine");
}

int ftdi_usb_close(struct ftdi_context* ftdi) {
    if (ftdi == nullptr) return -3;
    if (ftdi->usb_dev != nullptr) releaseInterface(ftdi->usb_dev);
    closeInternal(ftdi);
    return 0;
}

int ftdi_write_data(struct ftdi_context* ftdi, const unsigned char* buf, int size) {
    if (ftdi == nullptr || ftdi->usb_dev == nullptr) return -666;
    libusb_device_handle* handle = ftdi->usb_dev;
    Emulator* emulator = emulatorFor(handle->device);
    if (emulator == nullptr || !handle->claimed) return errorReturn(ftdi, -1, "usb bulk write failed");
    int offset = 0;
    while (offset < size) {
        // One bulk transfer per write chunk, as libftdi sends them.
        const int chunk = std::min(size - offset, static_cast<int>(ftdi->writebuffer_chunksize));
        const UsbResult result =
            emulator->write(handle->device->index, handle->interface,
                            std::span<const std::uint8_t>(buf + offset, static_cast<std::size_t>(chunk)));
        if (result.error == UsbError::Stalled) {
            // The chip stopped taking bytes: libusb gives up after the timeout.
            emulator->clock().advance(static_cast<std::uint64_t>(ftdi->usb_write_timeout) * 1'000'000);
        }
        if (!result.ok()) return errorReturn(ftdi, -1, "usb bulk write failed");
        offset += static_cast<int>(result.bytes);
        if (static_cast<int>(result.bytes) < chunk) break;
    }
    return offset;
}

int ftdi_read_data(struct ftdi_context* ftdi, unsigned char* buf, int size) {
    if (ftdi == nullptr || ftdi->usb_dev == nullptr) return -666;
    libusb_device_handle* handle = ftdi->usb_dev;
    Emulator* emulator = emulatorFor(handle->device);
    if (emulator == nullptr) return errorReturn(ftdi, LIBUSB_ERROR_NO_DEVICE, "usb bulk read failed");
    if (!handle->claimed) return errorReturn(ftdi, LIBUSB_ERROR_IO, "usb bulk read failed");
    // A bulk read of readbuffer_chunksize bytes carries two status bytes per
    // packet; libftdi strips them and keeps reading until the caller's size is
    // met or a packet holds nothing but status.
    const unsigned packet = std::max(ftdi->max_packet_size, 64u);
    const int perTransfer = static_cast<int>(ftdi->readbuffer_chunksize - 2 * (ftdi->readbuffer_chunksize / packet));
    int offset = 0;
    while (offset < size) {
        const int want = std::min(size - offset, perTransfer);
        const UsbResult result = emulator->read(handle->device->index, handle->interface,
                                                std::span<std::uint8_t>(buf + offset, static_cast<std::size_t>(want)));
        if (!result.ok()) {
            return errorReturn(ftdi, result.error == UsbError::NoDevice ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO,
                               "usb bulk read failed");
        }
        if (result.bytes == 0) break;
        offset += static_cast<int>(result.bytes);
    }
    return offset;
}

int ftdi_set_latency_timer(struct ftdi_context* ftdi, unsigned char latency) {
    if (latency < 1) return errorReturn(ftdi, -1, "latency out of range. Only valid for 1-255");
    if (ftdi == nullptr || ftdi->usb_dev == nullptr) return -3;
    libusb_device_handle* handle = ftdi->usb_dev;
    Emulator* emulator = emulatorFor(handle->device);
    if (emulator == nullptr ||
        emulator->setLatencyTimer(handle->device->index, handle->interface, latency) != UsbError::None)
        return errorReturn(ftdi, -2, "unable to set latency timer");
    return 0;
}

int ftdi_set_bitmode(struct ftdi_context* ftdi, unsigned char bitmask, unsigned char mode) {
    if (ftdi == nullptr || ftdi->usb_dev == nullptr) return -2;
    libusb_device_handle* handle = ftdi->usb_dev;
    Emulator* emulator = emulatorFor(handle->device);
    if (emulator == nullptr ||
        emulator->setBitMode(handle->device->index, handle->interface, bitmask, mode) != UsbError::None)
        return errorReturn(ftdi, -1, "unable to configure bitbang mode. Perhaps not a BM/2232C type chip?");
    ftdi->bitbang_mode = mode;
    ftdi->bitbang_enabled = mode == BITMODE_RESET ? 0 : 1;
    return 0;
}

int ftdi_tcioflush(struct ftdi_context* ftdi) {
    if (ftdi == nullptr || ftdi->usb_dev == nullptr) return -3;
    libusb_device_handle* handle = ftdi->usb_dev;
    Emulator* emulator = emulatorFor(handle->device);
    if (emulator == nullptr || emulator->purge(handle->device->index, handle->interface) != UsbError::None) return -1;
    return 0;
}

}  // extern "C"
