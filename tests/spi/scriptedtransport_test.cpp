// The SPI core over a transport scripted here: failures that no emulated
// board can be told to have, at the very call they strike.
#include "mpssespi.h"
#include "spiextras.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::spi {
namespace {

// What the scripted board has seen, shared with its link.
struct Script {
    std::optional<unsigned> failingControl;  // 0 = the first control call of the open
    UsbProblem failure = UsbProblem::None;   // what the failing call reports
    unsigned controls = 0;
    bool linkOpen = false;
    std::vector<std::uint8_t> answer;  // what the next reads return
    // Each look at the clock is a millisecond later, so that a bound on
    // waiting ends however the test goes.
    std::uint64_t nowNs = 0;
    std::uint64_t look() { return nowNs += 1'000'000; }
};

class ScriptedLink final : public TransportLink {
public:
    explicit ScriptedLink(std::shared_ptr<Script> script) : m_script(std::move(script)) { m_script->linkOpen = true; }
    ~ScriptedLink() override { m_script->linkOpen = false; }
    ScriptedLink(const ScriptedLink&) = delete;
    ScriptedLink& operator=(const ScriptedLink&) = delete;

    // An MPSSE that answers the bad-command probe and nothing else.
    IoResult write(std::span<const std::uint8_t> data) override {
        for (const std::uint8_t byte : data)
            if (byte == 0xAA) m_script->answer.insert(m_script->answer.end(), {0xFA, 0xAA});
        return {UsbProblem::None, data.size()};
    }
    IoResult read(std::span<std::uint8_t> buffer) override {
        const std::size_t count = std::min(buffer.size(), m_script->answer.size());
        std::copy_n(m_script->answer.begin(), count, buffer.begin());
        m_script->answer.erase(m_script->answer.begin(), m_script->answer.begin() + static_cast<std::ptrdiff_t>(count));
        return {UsbProblem::None, count};
    }
    IoResult setLatencyTimer(unsigned) override { return control(); }
    IoResult setBitMode(std::uint8_t, std::uint8_t) override { return control(); }
    IoResult purge() override { return control(); }
    std::uint64_t nowNanoseconds() const override { return m_script->look(); }

private:
    IoResult control() {
        if (m_script->controls++ == m_script->failingControl) return {m_script->failure, 0};
        return {};
    }

    std::shared_ptr<Script> m_script;
};

class ScriptedTransport final : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    bool enumerate(std::vector<TransportChannel>& channels) override {
        TransportChannel channel;
        channel.chip = FtdiChip::Ft2232h;
        channel.product = "Scripted board";
        channels = {channel};
        return true;
    }
    std::unique_ptr<TransportLink> open(const TransportChannel&, UsbProblem& problem) override {
        problem = UsbProblem::None;
        return std::make_unique<ScriptedLink>(m_script);
    }
    std::uint64_t nowNanoseconds() const override { return m_script->look(); }
    void sleepNanoseconds(std::uint64_t nanoseconds) override { m_script->nowNs += nanoseconds; }
    std::size_t maxWriteChunk() const override { return 4096; }

private:
    std::shared_ptr<Script> m_script;
};

struct ControlFailure {
    std::string name;
    std::optional<unsigned> failingControl;
    UsbProblem problem;
};

void PrintTo(const ControlFailure& row, std::ostream* out) { *out << row.name; }

class OpenControlFailure : public ::testing::TestWithParam<ControlFailure> {
protected:
    void TearDown() override { Cleanup_libMPSSE(); }
};

// Opening sets the latency timer, resets the bit mode, purges and starts the
// MPSSE, in that order. A failure at any of them leaves no handle and no
// open link, nothing more is asked of the board, and the open names what the
// call met: an unplugged board is gone, wherever it is found so.
TEST_P(OpenControlFailure, LeavesNoHandleAndStopsThere) {
    const ControlFailure& row = GetParam();
    auto script = std::make_shared<Script>();
    script->failingControl = row.failingControl;
    script->failure = row.problem;
    useTransport(std::make_unique<ScriptedTransport>(script));
    Init_libMPSSE();
    std::uint32_t count = 0;
    ASSERT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
    ASSERT_EQ(count, 1U);
    FT_HANDLE handle = nullptr;
    const SpiStatus status = SPI_OpenChannel(0, &handle);
    if (!row.failingControl) {
        ASSERT_EQ(status, SpiStatus::Ok);
        EXPECT_EQ(script->controls, 4U);
        EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
        EXPECT_FALSE(script->linkOpen);
        return;
    }
    EXPECT_EQ(status, SpiStatus::DeviceNotOpened);
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(script->linkOpen);
    EXPECT_EQ(script->controls, *row.failingControl + 1);
    EXPECT_EQ(lastOpenProblem(), row.problem);
}

INSTANTIATE_TEST_SUITE_P(Controls, OpenControlFailure,
                         ::testing::Values(ControlFailure{"None", std::nullopt, UsbProblem::None},
                                           ControlFailure{"LatencyTimerGone", 0U, UsbProblem::Gone},
                                           ControlFailure{"BitModeResetGone", 1U, UsbProblem::Gone},
                                           ControlFailure{"PurgeGone", 2U, UsbProblem::Gone},
                                           ControlFailure{"BitModeMpsseGone", 3U, UsbProblem::Gone},
                                           ControlFailure{"PurgeRefused", 2U, UsbProblem::Other}),
                         [](const ::testing::TestParamInfo<ControlFailure>& test) { return test.param.name; });

}  // namespace
}  // namespace quorbel::spi
