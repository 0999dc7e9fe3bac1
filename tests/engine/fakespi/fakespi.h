// A scripted stand-in for the SPI library, handed to the engine in place of
// ours, for what the emulated board cannot produce: library calls that fail
// on their own, transfers reported successful but short, and the exact calls
// the engine makes.
#pragma once

#include "mpssespi.h"
#include "spilibrary.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorbel::fakespi {

struct Call {
    std::string name;         // "Init", "Cleanup", "Open", "InitChannel", "Close", "Write", "Read", ...
    std::uint32_t index = 0;  // channel index for Open, the first data byte for Write
    std::uint32_t length = 0;
    std::uint32_t options = 0;
};

// What one transfer call answers.
struct TransferAnswer {
    SpiStatus status = SpiStatus::Ok;
    std::uint32_t missing = 0;  // bytes reported as not moved
};

struct Script {
    SpiStatus numChannelsStatus = SpiStatus::Ok;
    std::vector<std::string> descriptions;   // one per channel
    std::set<std::uint32_t> unreadableInfo;  // channels whose record fails
    SpiStatus openStatus = SpiStatus::Ok;
    spi::UsbProblem openProblem = spi::UsbProblem::None;  // why a failed open failed
    SpiStatus initStatus = SpiStatus::Ok;
    std::deque<TransferAnswer> answers;  // consumed per transfer; then Ok
    spi::UsbProblem channelProblem = spi::UsbProblem::None;
    std::uint8_t readByte = 0x00;            // what reads return
    std::deque<std::uint8_t> readBytes;      // consumed per read before readByte
    std::uint64_t nsPerRead = 1'000'000;     // the clock moves only with reads
    std::deque<std::uint64_t> readDelaysNs;  // consumed per read before nsPerRead
    std::optional<SpiChannelConfig> config;  // as passed to InitChannel
    std::uint64_t clockNs = 0;
    std::vector<Call> calls;

    [[nodiscard]] std::size_t count(const std::string& name) const;
};

// The library an engine is given: it answers from the script, which the test
// keeps to set and inspect. Made, it records "Init"; destroyed, "Cleanup".
[[nodiscard]] std::unique_ptr<spi::SpiLibrary> makeFakeSpi(std::shared_ptr<Script> script);

}  // namespace quorbel::fakespi
