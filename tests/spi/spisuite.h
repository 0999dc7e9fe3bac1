// The SPI library's test suite, run once per transport: each test executable
// links the suite and says which transports it builds over an Emulator.
#pragma once

#include "emulator.h"
#include "mpssespi.h"
#include "spiextras.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace quorbel::spi::testing {

struct TransportMaker {
    std::string name;  // a valid test-name suffix
    std::function<std::unique_ptr<Transport>(std::shared_ptr<emu::Emulator>)> make;
};

// The transports this executable runs the suite over; each test executable
// defines it.
[[nodiscard]] std::vector<TransportMaker> transportsUnderTest();

// Transports and table rows print as their names in test output.
template <typename Named>
requires requires(const Named& named) {
    { named.name } -> std::convertible_to<std::string>;
}
void PrintTo(const Named& named, std::ostream* out) { *out << named.name; }

// Lets a test change the transport under the library (a reply that never
// comes, a bus that cannot be read).
using TransportWrapper = std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>;

// An emulated board set with the library started on a transport to it.
class SpiBoardTest : public ::testing::Test {
public:
    // What the flash engine passes: 6 MHz, 1 ms latency, mode 0, chip select
    // on ADBUS3 active low, ADBUS7 driven high while open, all released after.
    [[nodiscard]] static SpiChannelConfig engineConfig() { return SpiChannelConfig{6'000'000, 1, 0x20, 0x00008080, 0}; }

    // The engine's view of a transfer: the library's status, or 18 when it
    // reports fewer bytes (bits) moved than asked.
    [[nodiscard]] static int write(FT_HANDLE handle, std::vector<std::uint8_t> data, std::uint32_t options);
    [[nodiscard]] static int read(FT_HANDLE handle, std::vector<std::uint8_t>& data, std::uint32_t size,
                                  std::uint32_t options);

protected:
    void TearDown() override;

    // The transport this test runs over.
    [[nodiscard]] virtual const TransportMaker& transport() const = 0;

    // (Re)builds the board set and starts the library on a fresh transport
    // to it. Use under ASSERT_NO_FATAL_FAILURE.
    void start(const emu::BoardOptions& options = {}, const TransportWrapper& wrap = {});
    [[nodiscard]] emu::Emulator& emulator() { return *m_emulator; }

    // Scans, opens and initialises channel `index`; null (with a test
    // failure) when any step fails.
    [[nodiscard]] FT_HANDLE openChannel(std::uint32_t index = 0, SpiChannelConfig config = engineConfig());

    std::shared_ptr<emu::Emulator> m_emulator;
};

// One test over each transport.
class SpiSuite : public SpiBoardTest, public ::testing::WithParamInterface<TransportMaker> {
protected:
    [[nodiscard]] const TransportMaker& transport() const override { return GetParam(); }
};

// A table of cases over each transport: one test per row, so that a failing
// row hides none of the others. Rows have a `name` fit for a test name.
template <typename Row>
class SpiRows : public SpiBoardTest, public ::testing::WithParamInterface<std::tuple<TransportMaker, Row>> {
protected:
    [[nodiscard]] const TransportMaker& transport() const override { return std::get<0>(this->GetParam()); }
    [[nodiscard]] const Row& row() const { return std::get<1>(this->GetParam()); }
};

// The parameters of SpiRows<Row>: every transport with every row.
template <typename Row>
[[nodiscard]] auto overTransports(const std::vector<Row>& rows) {
    return ::testing::Combine(::testing::ValuesIn(transportsUnderTest()), ::testing::ValuesIn(rows));
}

// For INSTANTIATE_TEST_SUITE_P's name generator.
inline std::string transportName(const ::testing::TestParamInfo<TransportMaker>& info) { return info.param.name; }

template <typename Row>
std::string rowName(const ::testing::TestParamInfo<std::tuple<TransportMaker, Row>>& info) {
    return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

}  // namespace quorbel::spi::testing
