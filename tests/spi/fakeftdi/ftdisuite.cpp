// The SPI library's suite, run through the libftdi transport linked against
// the libftdi/libusb stand-in: the same assertions as over the emulated
// transport, now through the code that meets real boards.

#include "emulator.h"
#include "fakeftdi.h"
#include "ftditransport.h"
#include "spisuite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// The kernel's USB attributes for every device on the emulated bus, so a
// board whose strings the transport may not read is still listed by name, as
// on a machine without the udev rule.
class SysfsMirror {
public:
    SysfsMirror() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorbel-sysfs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
    }
    ~SysfsMirror() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    SysfsMirror(const SysfsMirror&) = delete;
    SysfsMirror& operator=(const SysfsMirror&) = delete;

    [[nodiscard]] std::string root() const { return m_root.string(); }

    void mirror(const quorbel::emu::Emulator& emulator) const {
        for (const auto& entry : std::filesystem::directory_iterator(m_root)) std::filesystem::remove_all(entry);
        for (std::size_t index = 0; index < emulator.deviceCount(); ++index) {
            const quorbel::emu::UsbDeviceInfo& device = emulator.device(index);
            std::string name = std::to_string(device.busNumber) + "-";
            for (std::size_t i = 0; i < device.portPath.size(); ++i) {
                if (i > 0) name += '.';
                name += std::to_string(device.portPath[i]);
            }
            const std::filesystem::path directory = m_root / name;
            std::filesystem::create_directories(directory);
            // The kernel leaves out an attribute the device does not have.
            if (!device.product.empty()) std::ofstream(directory / "product") << device.product << "\n";
            if (!device.serial.empty()) std::ofstream(directory / "serial") << device.serial << "\n";
        }
    }

private:
    std::filesystem::path m_root;
};

SysfsMirror& sysfs() {
    static SysfsMirror tree;
    return tree;
}

std::unique_ptr<quorbel::spi::Transport> makeTransport(std::shared_ptr<quorbel::emu::Emulator> emulator) {
    sysfs().mirror(*emulator);
    fakeftdi::attach(emulator);
    // Read bounds run on the board's virtual clock, as over the emulated
    // transport; the transport's libusb objects never outlive the board.
    std::weak_ptr<quorbel::emu::Emulator> board = emulator;
    return quorbel::spi::makeFtdiTransport(sysfs().root(), [board] {
        const std::shared_ptr<quorbel::emu::Emulator> alive = board.lock();
        return alive ? alive->clock().now() : 0;
    });
}

}  // namespace

namespace quorbel::spi::testing {

INSTANTIATE_TEST_SUITE_P(Libftdi, SpiSuite, ::testing::Values(TransportMaker{"Libftdi", makeTransport}),
                         transportName);

}  // namespace quorbel::spi::testing
