// The SPI library's test suite, run once per transport: each test executable
// instantiates SpiSuite with the transports it can build over an Emulator.
#pragma once

#include "emulator.h"
#include "mpssespi.h"
#include "spiextras.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::spi::testing {

struct TransportMaker {
    std::string name;  // a valid test-name suffix
    std::function<std::unique_ptr<Transport>(std::shared_ptr<emu::Emulator>)> make;
};

inline void PrintTo(const TransportMaker& maker, std::ostream* out) { *out << maker.name; }

// For INSTANTIATE_TEST_SUITE_P's name generator.
inline std::string transportName(const ::testing::TestParamInfo<TransportMaker>& info) {
    return info.param.name;
}

// Lets a test change the transport under the library (a reply that never
// comes, a bus that cannot be read).
using TransportWrapper = std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>;

class SpiSuite : public ::testing::TestWithParam<TransportMaker> {
public:
    // The engine's view of a transfer: the library's status, or 18 when it
    // reports fewer bytes (bits) moved than asked.
    [[nodiscard]] static int write(FT_HANDLE handle, std::vector<std::uint8_t> data, std::uint32_t options);
    [[nodiscard]] static int read(FT_HANDLE handle, std::vector<std::uint8_t>& data, std::uint32_t size,
                                  std::uint32_t options);

protected:
    void TearDown() override;

    // (Re)builds the board set and starts the library on a fresh transport
    // to it. Use under ASSERT_NO_FATAL_FAILURE.
    void start(const emu::BoardOptions& options = {}, const TransportWrapper& wrap = {});
    [[nodiscard]] emu::Emulator& emulator() { return *m_emulator; }

    // What the flash engine passes: 6 MHz, 1 ms latency, mode 0, chip select
    // on ADBUS3 active low, ADBUS7 driven high while open, all released after.
    [[nodiscard]] static SpiChannelConfig engineConfig() {
        return SpiChannelConfig{6'000'000, 1, 0x20, 0x00008080, 0};
    }

    // Scans, opens and initialises channel `index`; null (with a test
    // failure) when any step fails.
    [[nodiscard]] FT_HANDLE openChannel(std::uint32_t index = 0, SpiChannelConfig config = engineConfig());

    std::shared_ptr<emu::Emulator> m_emulator;
};

}  // namespace quorbel::spi::testing
