// The libftdi1 transport (Debian's libftdi1 1.5 over libusb-1.0).
//
// What this file relies on in libftdi 1.5, and why it matters on a user's
// machine:
// - Without a USB file system libusb may still start and list no device at
//   all, not even a root hub; the scan then fails rather than pretend that
//   nothing is plugged in.
// - ftdi_usb_find_all(ctx, list, 0, 0) lists VID 0x0403 with the PIDs 0x6001,
//   0x6010, 0x6011, 0x6014 and 0x6015, in libusb's device-list order. Asking
//   for (0x0403, 0) would match nothing: a zero PID is only a wildcard when
//   the VID is zero too.
// - The chip type comes from bcdDevice in the cached device descriptor, read
//   without opening the device. A scan opens a device only to read its string
//   descriptors (no claim, no kernel driver detach), so serial ports of other
//   FTDI devices keep working while we scan.
// - ftdi_usb_get_strings returns -9 when the device has no serial string
//   (1.5 asks libusb for string index 0); the product string is filled in by
//   then, so the device is listed with an empty serial.
// - Reading strings needs the same permission as opening. Without the udev
//   rule it fails with -4, and the board would vanish from the scan; the
//   kernel's world-readable sysfs attributes give product and serial instead,
//   and the channel is marked PermissionDenied so a front end can say why it
//   cannot be opened.
// - ftdi_usb_open_dev: -4 is "libusb_open() failed" (we ask libusb directly
//   to tell permission from an unplugged device), -8 is a failed claim after
//   the kernel refused the detach for permission, -3 and -5 are a failed
//   set-configuration or claim while another driver or program holds the
//   interface.
// - The context's default detach mode detaches the kernel driver from the one
//   interface we open, and ftdi_usb_close releases that interface without
//   reattaching anything. Other interfaces (the board's UART on B) are never
//   touched; the detached interface comes back when the board is replugged.
// - ftdi_write_data folds every libusb failure into -1, and the control
//   calls (ftdi_set_latency_timer, ftdi_set_bitmode, ftdi_tcioflush) into
//   codes of their own; a control request afterwards tells an unplugged
//   board apart (see problemAfterFailure).
// - ftdi_read_data returns 0 while the chip sends only its status bytes; the
//   SPI library loops on that with its own time bound. Each bulk read waits
//   at most one latency period for those status bytes, and a chip that does
//   not even send them fails after libftdi's 5 s USB timeout (ftdi_init:
//   usb_read_timeout and usb_write_timeout, 5000 ms).

#include "ftditransport.h"

#include "ftdidevice.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace quorbel::spi {
namespace {

struct FtdiContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using FtdiContextPtr = std::unique_ptr<ftdi_context, FtdiContextDeleter>;

struct DeviceListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using DeviceListPtr = std::unique_ptr<ftdi_device_list, DeviceListDeleter>;

// A counted reference to a libusb device, so a device found by one scan stays
// valid while a link uses it or until the next scan.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): the by-value assignment serves copies and moves
class UsbDevice {
public:
    explicit UsbDevice(libusb_device* device) : m_device(libusb_ref_device(device)) {}
    UsbDevice(const UsbDevice& other) : m_device(libusb_ref_device(other.m_device)) {}
    UsbDevice(UsbDevice&& other) noexcept : m_device(std::exchange(other.m_device, nullptr)) {}
    UsbDevice& operator=(UsbDevice other) noexcept {
        std::swap(m_device, other.m_device);
        return *this;
    }
    ~UsbDevice() {
        if (m_device != nullptr) libusb_unref_device(m_device);
    }
    [[nodiscard]] libusb_device* get() const { return m_device; }

private:
    libusb_device* m_device;
};

struct DeviceArrayDeleter {
    void operator()(libusb_device** devices) const { libusb_free_device_list(devices, 1); }
};

// Reports what libftdi (and libusb, where we ask it directly) returned, with
// the library's own words for a failure, to whoever traces the transport;
// nothing when nobody does. Each report passes the return value through.
class CallReport {
public:
    CallReport() = default;
    explicit CallReport(PlatformCallLog log) : m_log(std::move(log)) {}

    int ftdi(const char* function, int rc, ftdi_context* context) const {
        if (m_log) {
            const char* message = rc < 0 && context != nullptr ? ftdi_get_error_string(context) : nullptr;
            m_log(PlatformCall{function, rc, message != nullptr ? message : ""});
        }
        return rc;
    }
    template <typename Result>
    Result usb(const char* function, Result rc) const {
        if (m_log) m_log(PlatformCall{function, rc, rc < 0 ? libusb_error_name(static_cast<int>(rc)) : ""});
        return rc;
    }
    // A call that returns no number: whether it gave what was asked.
    void failed(const char* function) const {
        if (m_log) m_log(PlatformCall{function, 0, "failed"});
    }

private:
    PlatformCallLog m_log;
};

// libusb starts even without a USB file system (it then assumes udev's
// /dev/bus/usb) and simply lists nothing, whereas a machine with a USB
// controller always lists its root hubs. An empty bus is one we cannot read.
bool busReadable(libusb_context* usb, const CallReport& report) {
    libusb_device** raw = nullptr;
    const ssize_t count = report.usb("libusb_get_device_list", libusb_get_device_list(usb, &raw));
    if (count < 0) return false;
    const std::unique_ptr<libusb_device*, DeviceArrayDeleter> devices(raw);
    return count > 0;
}

struct UsbHandleCloser {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using UsbHandlePtr = std::unique_ptr<libusb_device_handle, UsbHandleCloser>;

// The scan context owns the libusb context that every listed device belongs
// to; links keep it alive, since their device handles live in it too.
struct UsbSession {
    FtdiContextPtr context;
};

// Why libusb cannot open a device, asked after libftdi reported only "open
// failed". Opening without claiming leaves the kernel driver alone.
UsbProblem probeOpen(libusb_device* device, const CallReport& report) {
    libusb_device_handle* raw = nullptr;
    const int rc = report.usb("libusb_open", libusb_open(device, &raw));
    const UsbHandlePtr handle(raw);
    switch (rc) {
    case LIBUSB_SUCCESS: return UsbProblem::None;
    case LIBUSB_ERROR_ACCESS: return UsbProblem::PermissionDenied;
    case LIBUSB_ERROR_NO_DEVICE: return UsbProblem::Gone;
    case LIBUSB_ERROR_BUSY: return UsbProblem::Busy;
    default: return UsbProblem::Other;
    }
}

UsbProblem openProblemOf(int ftdiOpenResult, libusb_device* device, const CallReport& report) {
    switch (ftdiOpenResult) {
    case -3:  // set-configuration refused: the kernel driver holds the device
    case -5:  // claim refused: another driver or program holds the interface
        return UsbProblem::Busy;
    case -8:  // claim refused after the kernel denied the detach
        return UsbProblem::PermissionDenied;
    case -4: {
        const UsbProblem probed = probeOpen(device, report);
        // The device opened now: whatever failed a moment ago is not a
        // permission we can name.
        return probed == UsbProblem::None ? UsbProblem::Other : probed;
    }
    default: return UsbProblem::Other;
    }
}

UsbProblem ioProblemOf(int libusbResult) {
    return libusbResult == LIBUSB_ERROR_NO_DEVICE ? UsbProblem::Gone : UsbProblem::Other;
}

// libftdi 1.5 reports a failed bulk write or control call by its own code,
// whatever libusb said. A harmless control request (read the latency timer)
// on the same handle tells an unplugged board from one that merely refused;
// the control pipe of an attached chip answers within a frame or two (1 ms
// frames, USB 2.0 8.4.3), so 500 ms is ample and still keeps the failure's
// report prompt.
UsbProblem problemAfterFailure(ftdi_context* context, const CallReport& report) {
    constexpr unsigned kProbeTimeoutMs = 500;
    constexpr std::uint8_t kVendorRequestIn = 0xC0;  // device to host, vendor, device
    if (context->usb_dev == nullptr) return UsbProblem::Other;
    unsigned char latency = 0;
    const int rc =
        report.usb("libusb_control_transfer",
                   libusb_control_transfer(context->usb_dev, kVendorRequestIn, SIO_GET_LATENCY_TIMER_REQUEST, 0,
                                           static_cast<std::uint16_t>(context->index), &latency, 1, kProbeTimeoutMs));
    return rc == LIBUSB_ERROR_NO_DEVICE ? UsbProblem::Gone : UsbProblem::Other;
}

// The hub ports from the root down to the device; empty when unknown.
std::vector<std::uint8_t> portNumbers(libusb_device* device) {
    // USB allows at most 7 tiers below the root (libusb_get_port_numbers).
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    if (depth <= 0) return {};
    return {ports.begin(), ports.begin() + depth};
}

// Name of a device's sysfs directory: "<bus>-<port>.<port>...".
std::optional<std::string> sysfsName(libusb_device* device) {
    const std::vector<std::uint8_t> ports = portNumbers(device);
    if (ports.empty()) return std::nullopt;
    std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

std::string readAttribute(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!file || !std::getline(file, text)) return {};
    return text;
}

struct DeviceStrings {
    std::string product;
    std::string serial;
    UsbProblem access = UsbProblem::None;
};

class FtdiLink final : public TransportLink {
public:
    FtdiLink(std::shared_ptr<UsbSession> session, UsbDevice device, FtdiContextPtr context)
        : m_session(std::move(session)), m_device(std::move(device)), m_context(std::move(context)) {}

    // ftdi_usb_close releases the interface and closes the handle; its only
    // failure is a release refused because the device has gone, and the
    // handle is closed regardless, so there is nothing left to undo.
    ~FtdiLink() override {
        static_cast<void>(m_report.ftdi("ftdi_usb_close", ftdi_usb_close(m_context.get()), m_context.get()));
    }

    FtdiLink(const FtdiLink&) = delete;
    FtdiLink& operator=(const FtdiLink&) = delete;

    [[nodiscard]] IoResult write(std::span<const std::uint8_t> data) override {
        IoResult result;
        while (result.bytes < data.size()) {
            const int size = static_cast<int>(std::min<std::size_t>(data.size() - result.bytes, INT_MAX));
            const int rc = m_report.ftdi(
                "ftdi_write_data", ftdi_write_data(m_context.get(), data.data() + result.bytes, size), m_context.get());
            if (rc < 0) {
                result.problem = problemAfterFailure(m_context.get(), m_report);
                return result;
            }
            result.bytes += static_cast<std::size_t>(rc);
            if (rc < size) break;  // a short transfer: the caller decides
        }
        return result;
    }

    [[nodiscard]] IoResult read(std::span<std::uint8_t> buffer) override {
        IoResult result;
        if (buffer.empty()) return result;
        const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        const int rc =
            m_report.ftdi("ftdi_read_data", ftdi_read_data(m_context.get(), buffer.data(), size), m_context.get());
        if (rc < 0) {
            result.problem = ioProblemOf(rc);
        } else {
            result.bytes = static_cast<std::size_t>(rc);
        }
        return result;
    }

    [[nodiscard]] IoResult setLatencyTimer(unsigned milliseconds) override {
        // The chip's timer is one byte and 0 is refused by the chip
        // (libftdi's ftdi_set_latency_timer: "Only valid for 1-255").
        if (milliseconds < 1 || milliseconds > 255) return {UsbProblem::Other, 0};
        return controlResult("ftdi_set_latency_timer",
                             ftdi_set_latency_timer(m_context.get(), static_cast<unsigned char>(milliseconds)));
    }

    [[nodiscard]] IoResult setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        return controlResult("ftdi_set_bitmode", ftdi_set_bitmode(m_context.get(), mask, mode));
    }

    [[nodiscard]] IoResult purge() override { return controlResult("ftdi_tcioflush", ftdi_tcioflush(m_context.get())); }

    void logPlatformCalls(PlatformCallLog log) override { m_report = CallReport(std::move(log)); }

private:
    [[nodiscard]] IoResult controlResult(const char* function, int rc) const {
        if (m_report.ftdi(function, rc, m_context.get()) == 0) return {};
        return {problemAfterFailure(m_context.get(), m_report), 0};
    }

    // Declaration order is destruction order in reverse: the handle closes
    // first, then the device reference drops, then the libusb context may go.
    std::shared_ptr<UsbSession> m_session;
    UsbDevice m_device;
    FtdiContextPtr m_context;
    CallReport m_report;
};

class FtdiTransport final : public Transport {
public:
    FtdiTransport(std::string sysfsRoot, std::function<std::uint64_t()> clock)
        : m_sysfsRoot(std::move(sysfsRoot)), m_clock(std::move(clock)) {}

    ~FtdiTransport() override {
        // Every device reference must go before the libusb context it lives in.
        m_devices.clear();
        m_session.reset();
    }

    FtdiTransport(const FtdiTransport&) = delete;
    FtdiTransport& operator=(const FtdiTransport&) = delete;

    [[nodiscard]] bool enumerate(std::vector<TransportChannel>& channels) override {
        channels.clear();
        m_devices.clear();
        if (!m_session) {
            // ftdi_new fails when libusb cannot start, as without a USB file
            // system; a later scan tries again.
            FtdiContextPtr context(ftdi_new());
            if (!context) {
                reportFor(nullptr).failed("ftdi_new");
                return false;
            }
            m_session = std::make_shared<UsbSession>(UsbSession{std::move(context)});
        }
        ftdi_context* context = m_session->context.get();
        const CallReport report = reportFor(nullptr);
        if (!busReadable(context->usb_ctx, report)) return false;

        ftdi_device_list* rawList = nullptr;
        const int found = report.ftdi("ftdi_usb_find_all", ftdi_usb_find_all(context, &rawList, 0, 0), context);
        const DeviceListPtr list(rawList);
        if (found < 0) return false;

        for (const ftdi_device_list* node = list.get(); node != nullptr; node = node->next) {
            libusb_device* device = node->dev;
            libusb_device_descriptor descriptor{};
            // Cached by libusb at enumeration; failing here means the device
            // list is unusable, which the caller hears as a failed scan.
            if (report.usb("libusb_get_device_descriptor", libusb_get_device_descriptor(device, &descriptor)) !=
                LIBUSB_SUCCESS) {
                channels.clear();
                m_devices.clear();
                return false;
            }
            const std::optional<DeviceStrings> strings = readStrings(context, device, report);
            if (!strings) continue;  // unplugged while we scanned

            appendChannels(FtdiDevice{.bcdDevice = descriptor.bcdDevice,
                                      .vendorId = descriptor.idVendor,
                                      .productId = descriptor.idProduct,
                                      .product = strings->product,
                                      .serial = strings->serial,
                                      .busNumber = libusb_get_bus_number(device),
                                      .address = libusb_get_device_address(device),
                                      .ports = portNumbers(device),
                                      .access = strings->access,
                                      .deviceKey = m_devices.size()},
                           channels);
            m_devices.emplace_back(device);
        }
        return true;
    }

    [[nodiscard]] std::unique_ptr<TransportLink> open(const TransportChannel& channel, UsbProblem& problem) override {
        problem = UsbProblem::None;
        const CallReport report = reportFor(&channel);
        if (!m_session || channel.deviceKey >= m_devices.size()) {
            problem = UsbProblem::Gone;  // not from the latest scan
            return nullptr;
        }
        if (channel.interface > 3) {  // libftdi knows interfaces A to D
            problem = UsbProblem::Other;
            return nullptr;
        }
        FtdiContextPtr context(ftdi_new());
        if (!context) {
            report.failed("ftdi_new");
            problem = UsbProblem::Other;
            return nullptr;
        }
        const auto interface = static_cast<ftdi_interface>(INTERFACE_A + static_cast<int>(channel.interface));
        if (report.ftdi("ftdi_set_interface", ftdi_set_interface(context.get(), interface), context.get()) != 0) {
            problem = UsbProblem::Other;
            return nullptr;
        }
        const UsbDevice& device = m_devices[channel.deviceKey];
        const int rc = report.ftdi("ftdi_usb_open_dev", ftdi_usb_open_dev(context.get(), device.get()), context.get());
        if (rc < 0) {
            problem = openProblemOf(rc, device.get(), report);
            return nullptr;
        }
        return std::make_unique<FtdiLink>(m_session, device, std::move(context));
    }

    [[nodiscard]] std::uint64_t nowNanoseconds() const override { return m_clock(); }

    // libftdi cuts every write into bulk transfers of its write chunk size
    // (ftdi_init: writebuffer_chunksize 4096); a batch of that size is one USB
    // transfer, and it fits the FT2232H's 4 kbyte receive buffer (DS_FT2232H).
    [[nodiscard]] std::size_t maxWriteChunk() const override { return 4096; }

    void logPlatformCalls(ChannelCallLog log) override { m_log = std::move(log); }

private:
    // Reports about the channel being opened, or about the scan (null).
    [[nodiscard]] CallReport reportFor(const TransportChannel* channel) const {
        if (!m_log) return {};
        return CallReport([log = m_log, channel](const PlatformCall& call) { log(channel, call); });
    }

    // The product and serial strings, or nothing when the device has gone.
    std::optional<DeviceStrings> readStrings(ftdi_context* context, libusb_device* device,
                                             const CallReport& report) const {
        std::array<char, 128> product{};
        std::array<char, 128> serial{};
        DeviceStrings strings;
        const int rc = report.ftdi(
            "ftdi_usb_get_strings",
            ftdi_usb_get_strings(context, device, nullptr, 0, product.data(), static_cast<int>(product.size()),
                                 serial.data(), static_cast<int>(serial.size())),
            context);
        switch (rc) {
        case 0:
            strings.product = product.data();
            strings.serial = serial.data();
            return strings;
        case -9:  // no serial string (1.5 reads string 0); product is filled in
            strings.product = product.data();
            return strings;
        case -8: {  // no product string; the serial may still be there
            const int again = report.ftdi("ftdi_usb_get_strings",
                                          ftdi_usb_get_strings(context, device, nullptr, 0, nullptr, 0, serial.data(),
                                                               static_cast<int>(serial.size())),
                                          context);
            if (again == 0)
                strings.serial = serial.data();
            else if (again != -9)
                strings.access = UsbProblem::Other;
            return strings;
        }
        case -4: {
            const UsbProblem probed = probeOpen(device, report);
            if (probed == UsbProblem::Gone) return std::nullopt;
            strings = stringsFromSysfs(device);
            strings.access = probed == UsbProblem::None ? UsbProblem::Other : probed;
            return strings;
        }
        default:
            strings = stringsFromSysfs(device);
            strings.access = UsbProblem::Other;
            return strings;
        }
    }

    [[nodiscard]] DeviceStrings stringsFromSysfs(libusb_device* device) const {
        DeviceStrings strings;
        const std::optional<std::string> name = sysfsName(device);
        if (!name) return strings;
        const std::string directory = m_sysfsRoot + "/" + *name + "/";
        strings.product = readAttribute(directory + "product");
        strings.serial = readAttribute(directory + "serial");
        return strings;
    }

    std::string m_sysfsRoot;
    std::function<std::uint64_t()> m_clock;
    ChannelCallLog m_log;
    std::shared_ptr<UsbSession> m_session;
    std::vector<UsbDevice> m_devices;  // index = TransportChannel::deviceKey
};

std::uint64_t steadyNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

std::unique_ptr<Transport> makeFtdiTransport(std::string sysfsRoot) {
    return makeFtdiTransport(std::move(sysfsRoot), steadyNanoseconds);
}

std::unique_ptr<Transport> makeFtdiTransport(std::string sysfsRoot, std::function<std::uint64_t()> nowNanoseconds) {
    if (!nowNanoseconds) nowNanoseconds = steadyNanoseconds;
    return std::make_unique<FtdiTransport>(std::move(sysfsRoot), std::move(nowNanoseconds));
}

}  // namespace quorbel::spi
