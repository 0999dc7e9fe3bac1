// Host side for the emulator tests: MPSSE byte streams as FTDI's command
// documentation spells them, and a channel opened and set up for SPI mode 0.
#pragma once

#include "emulatedboards.h"
#include "emulator.h"
#include "spiflash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace quorbel::emu::test {

using Bytes = std::vector<std::uint8_t>;

// Pin values of the low byte: SCK ADBUS0, MOSI ADBUS1, MISO ADBUS2, CS ADBUS3,
// and ADBUS7, which the board wants high while a channel is in use.
constexpr std::uint8_t kDirections = 0x8B;  // SCK, MOSI, CS, ADBUS7 outputs
constexpr std::uint8_t kCsHigh = 0x88;
constexpr std::uint8_t kCsLow = 0x80;

inline void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// 0x11: bytes out on the falling edge, MSB first (mode 0 write).
inline void appendWrite(Bytes& out, const Bytes& data) {
    const std::size_t n = data.size() - 1;
    append(out, {0x11, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
    out.insert(out.end(), data.begin(), data.end());
}

// 0x20: bytes in on the rising edge, MSB first (mode 0 read).
inline void appendRead(Bytes& out, std::size_t count) {
    const std::size_t n = count - 1;
    append(out, {0x20, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
}

// One chip-select cycle: command bytes out, then `readCount` bytes in.
inline Bytes spiCycle(const Bytes& command, std::size_t readCount = 0) {
    Bytes out;
    append(out, {0x80, kCsLow, kDirections});
    appendWrite(out, command);
    if (readCount > 0) appendRead(out, readCount);
    append(out, {0x80, kCsHigh, kDirections});
    return out;
}

// A channel (A of device 0 unless told), opened, in MPSSE mode at 6 MHz, chip select high.
class Host {
public:
    explicit Host(const BoardOptions& options = {}, std::size_t device = 0, unsigned interface = 0)
        : Host(std::shared_ptr<Emulator>(testsupport::makeBoard(options)), device, interface) {}

    // A channel of an emulator shared with other hosts, as several boards of
    // one bus driven side by side.
    Host(std::shared_ptr<Emulator> emulator, std::size_t device, unsigned interface = 0)
        : m_emu(std::move(emulator)), m_device(device), m_interface(interface) {
        if (!m_emu) return;
        EXPECT_TRUE(m_emu->open(m_device, m_interface).ok());
        EXPECT_EQ(m_emu->setBitMode(m_device, m_interface, 0, 0), UsbError::None);
        EXPECT_EQ(m_emu->setBitMode(m_device, m_interface, 0, 2), UsbError::None);
        EXPECT_EQ(m_emu->setLatencyTimer(m_device, m_interface, 1), UsbError::None);
        // 60 MHz base, divisor 4: (1 + 4) * 2 base periods per SCK = 6 MHz.
        const bool highSpeed = m_emu->device(m_device).chip == ChipType::Ft2232h;
        Bytes setup;
        if (highSpeed) append(setup, {0x8A, 0x97, 0x8D});
        const std::uint8_t divisor = highSpeed ? 4 : 0;
        append(setup, {0x86, divisor, 0x00, 0x85, 0x80, kCsHigh, kDirections});
        send(setup);
    }

    // Lets go of the channel, as a program closing it: the host's time
    // catches up with the board's.
    ~Host() {
        if (m_emu) m_emu->close(m_device, m_interface);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    Emulator& emu() { return *m_emu; }
    VirtualClock& clock() { return m_emu->clock(m_device); }
    SpiFlash& flash() { return *m_emu->flash(m_device); }

    void send(const Bytes& bytes) {
        const UsbResult result = m_emu->write(m_device, m_interface, bytes);
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(result.bytes, bytes.size());
    }

    // Reads exactly `count` bytes, as a host library would: a bounded loop of
    // USB reads, each returning what has arrived.
    Bytes receive(std::size_t count) {
        Bytes data;
        for (int attempt = 0; attempt < 1000 && data.size() < count; ++attempt) {
            Bytes chunk(count - data.size());
            const UsbResult result = m_emu->read(m_device, m_interface, chunk);
            EXPECT_TRUE(result.ok());
            if (!result.ok()) break;
            data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(result.bytes));
        }
        EXPECT_EQ(data.size(), count);
        return data;
    }

    // A whole flash command: the cycle, a send-immediate, and its answer.
    Bytes command(const Bytes& commandBytes, std::size_t readCount = 0) {
        Bytes stream = spiCycle(commandBytes, readCount);
        stream.push_back(0x87);
        send(stream);
        return readCount > 0 ? receive(readCount) : Bytes{};
    }

    std::uint8_t status() { return command({0x05}, 1).at(0); }
    void writeEnable() { command({0x06}); }

private:
    std::shared_ptr<Emulator> m_emu;
    std::size_t m_device;
    unsigned m_interface;
};

}  // namespace quorbel::emu::test
