// A directory laid out like /sys/bus/usb/devices, removed afterwards: where
// the libftdi transport finds a board's name when it may not read the
// board's strings itself.
#pragma once

#include "emulator.h"
#include "testfiles.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace fakeftdi {

class SysfsTree {
public:
    [[nodiscard]] std::string root() const { return m_root.path().string(); }

    // The kernel names a device's directory "<bus>-<port>.<port>...", ends
    // each attribute with a newline and leaves out an empty one.
    void addDevice(const quorbel::emu::UsbDeviceInfo& device, const std::string& product,
                   const std::string& serial) const {
        std::string name = std::to_string(device.busNumber) + "-";
        for (std::size_t i = 0; i < device.portPath.size(); ++i) {
            if (i > 0) name += '.';
            name += std::to_string(device.portPath[i]);
        }
        const std::filesystem::path directory = m_root / name;
        std::filesystem::create_directories(directory);
        if (!product.empty()) std::ofstream(directory / "product") << product << "\n";
        if (!serial.empty()) std::ofstream(directory / "serial") << serial << "\n";
    }

    // Every device of the emulated bus, as it is now.
    void mirror(const quorbel::emu::Emulator& emulator) const {
        for (const auto& entry : std::filesystem::directory_iterator(m_root.path())) std::filesystem::remove_all(entry);
        for (std::size_t index = 0; index < emulator.deviceCount(); ++index) {
            const quorbel::emu::UsbDeviceInfo& device = emulator.device(index);
            addDevice(device, device.product, device.serial);
        }
    }

private:
    quorbel::testsupport::TempDir m_root;
};

}  // namespace fakeftdi
