// USB and SCK timing on the virtual clock. The constants are the chips':
// high speed polls every 125 us microframe at 480 Mbit/s, full speed every
// 1 ms frame at 12 Mbit/s; a packet carries 510 (62) data bytes after its two
// status bytes; SCK runs at 6 MHz as the host set it.
#include "mpssehost.h"

#include <ostream>
#include <string>

namespace quorbel::emu::test {
namespace {

using Nanos = VirtualClock::Nanos;
constexpr Nanos kMicroframe = 125'000;
constexpr Nanos kMs = 1'000'000;

constexpr Nanos busNs(std::size_t bytes) { return bytes * 8 * 1'000'000'000ULL / 480'000'000; }
constexpr Nanos sckNs(std::size_t cycles) { return cycles * 1'000'000'000ULL / 6'000'000; }

// The JEDEC id read: chip select, opcode out (8 cycles), 3 bytes in (24).
Bytes idRead() { return spiCycle({0x9F}, 3); }

TEST(Timing, SendImmediateDeliversOneMicroframeAfterExecution) {
    Host host;  // latency timer 1 ms
    Bytes stream = idRead();
    stream.push_back(0x87);
    const Nanos t0 = host.clock().now();
    host.send(stream);
    const Nanos executed = t0 + kMicroframe + busNs(stream.size()) + sckNs(32);
    EXPECT_EQ(host.clock().now(), executed);
    EXPECT_EQ(host.receive(3), (Bytes{0x20, 0x20, 0x15}));
    EXPECT_EQ(host.clock().now(), executed + kMicroframe);
}

// The latency timer runs freely from when it was set: a reply without a
// send-immediate leaves at its next expiry, however long before that its
// first byte arrived.
TEST(Timing, WithoutSendImmediateDataLeavesAtTheTimersNextExpiry) {
    for (const unsigned latency : {1u, 16u}) {
        SCOPED_TRACE(latency);
        Host host;
        const Nanos set = host.clock().now();
        ASSERT_EQ(host.emu().setLatencyTimer(0, 0, latency), UsbError::None);
        for (const Nanos expiry : {set + latency * kMs, set + 2 * latency * kMs}) {
            host.send(idRead());
            ASSERT_LT(host.clock().now(), expiry);
            Bytes buffer(3);
            const UsbResult r = host.emu().read(0, 0, buffer);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.bytes, 3u);  // all three went up together
            EXPECT_EQ(host.clock().now(), expiry);
        }
    }
}

// A full packet goes up as soon as it has gathered (its bus time later); a
// bulk transfer goes on while full packets come and ends at a short one,
// here the rest that waits for the latency timer.
TEST(Timing, AFullPacketGoesWithoutWaitingATransferEndsAtAShortOne) {
    for (const std::size_t asked : {510u, 700u}) {
        SCOPED_TRACE(asked);
        Host host;
        const Nanos set = host.clock().now();
        ASSERT_EQ(host.emu().setLatencyTimer(0, 0, 16), UsbError::None);
        // Read 700 bytes: the first 510 fill a packet, the last 190 wait for the timer.
        Bytes stream{0x80, kCsLow, kDirections};
        appendWrite(stream, {0x03, 0x00, 0x00, 0x00});
        appendRead(stream, 700);
        append(stream, {0x80, kCsHigh, kDirections});
        const Nanos t0 = host.clock().now();
        host.send(stream);
        const Nanos done = t0 + kMicroframe + busNs(stream.size()) + sckNs(32 + 700 * 8);
        ASSERT_EQ(host.clock().now(), done);

        Bytes buffer(asked);
        const UsbResult r = host.emu().read(0, 0, buffer);
        ASSERT_TRUE(r.ok());
        if (asked == 510) {
            EXPECT_EQ(r.bytes, 510u);
            EXPECT_EQ(host.clock().now(), done);  // it was already there
            const UsbResult rest = host.emu().read(0, 0, buffer);
            ASSERT_TRUE(rest.ok());
            EXPECT_EQ(rest.bytes, 190u);
        } else {
            EXPECT_EQ(r.bytes, 700u) << "one transfer, ended by the short packet";
        }
        EXPECT_EQ(host.clock().now(), set + 16 * kMs);
    }
}

// With nothing to send the chip answers its status bytes alone at the
// timer's next expiry: within one period, not a whole period after the read.
TEST(Timing, ReadWithNothingPendingReturnsAtTheTimersNextExpiry) {
    Host host;
    for (const unsigned latency : {1u, 255u}) {
        SCOPED_TRACE(latency);
        const Nanos set = host.clock().now();
        ASSERT_EQ(host.emu().setLatencyTimer(0, 0, latency), UsbError::None);
        host.clock().advance(latency * kMs / 4);
        for (const Nanos expiry : {set + latency * kMs, set + 2 * latency * kMs}) {
            Bytes buffer(8);
            const UsbResult r = host.emu().read(0, 0, buffer);
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(r.bytes, 0u);
            EXPECT_EQ(host.clock().now(), expiry);
        }
    }
    EXPECT_EQ(host.emu().setLatencyTimer(0, 0, 0), UsbError::InvalidArgument);
    EXPECT_EQ(host.emu().setLatencyTimer(0, 0, 256), UsbError::InvalidArgument);
    EXPECT_EQ(host.emu().latencyTimer(0, 0), 255u);
}

struct WriteCase {
    const char* name;
    ChipType chip;
    std::size_t bytes;
    Nanos expected;
};

void PrintTo(const WriteCase& param, std::ostream* os) { *os << param.name; }

class WriteTiming : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTiming, CostsAFramePlusItsBitsOnTheBus) {
    const WriteCase& c = GetParam();
    BoardOptions options;
    options.chip = c.chip;
    Host host(options);
    // Pin writes only: no SCK time.
    Bytes stream;
    while (stream.size() < c.bytes) append(stream, {0x82, 0x00, 0x00});
    stream.resize(c.bytes);
    const Nanos t0 = host.clock().now();
    host.send(stream);
    EXPECT_EQ(host.clock().now() - t0, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteTiming,
                         ::testing::Values(
                             // 24 bits at 480 Mbit/s
                             WriteCase{"ThreeBytesFt2232h", ChipType::Ft2232h, 3, 125'000 + 50},
                             WriteCase{"LargestWriteFt2232h", ChipType::Ft2232h, 4095, 125'000 + 68'250},
                             // 24 bits at 12 Mbit/s
                             WriteCase{"ThreeBytesFt2232d", ChipType::Ft2232d, 3, 1'000'000 + 2'000}),
                         [](const auto& test) { return std::string(test.param.name); });

struct ClockingCase {
    const char* name;
    Bytes setup;
    Nanos per1000Cycles;
};

void PrintTo(const ClockingCase& param, std::ostream* os) { *os << param.name; }

class ClockingTiming : public ::testing::TestWithParam<ClockingCase> {};

TEST_P(ClockingTiming, CostsItsCyclesAtTheConfiguredRate) {
    const ClockingCase& c = GetParam();
    Host host(BoardOptions{}, 0, 1);
    host.send(c.setup);
    const Nanos t0 = host.clock().now();
    // 0x8F with 125 bytes of clocks = 1000 cycles, no data.
    host.send({0x8F, 124, 0x00});
    EXPECT_EQ(host.clock().now() - t0, kMicroframe + busNs(3) + c.per1000Cycles);
}

INSTANTIATE_TEST_SUITE_P(Rates, ClockingTiming,
                         ::testing::Values(ClockingCase{"ThirtyMHz", {0x8A, 0x86, 0x00, 0x00}, 33'333},
                                           ClockingCase{"OneMHz", {0x8A, 0x86, 0x1D, 0x00}, 1'000'000},  // 60 MHz / 60
                                           ClockingCase{"SixMHzDividingByFive", {0x8B, 0x86, 0x00, 0x00}, 166'666},
                                           // three-phase: 1.5 periods per bit
                                           ClockingCase{
                                               "ThreePhaseAtThirtyMHz", {0x8A, 0x86, 0x00, 0x00, 0x8C}, 50'000}),
                         [](const auto& test) { return std::string(test.param.name); });

// Answers the host has not read wait in the chip's transmit buffer; when it
// is full the MPSSE stops, what follows waits in the receive buffer, and once
// that is full the chip takes no more of the write (DS_FT2232D: 384 bytes
// transmit, 128 receive; DS_FT2232H: 4 kbyte each). Reading makes room and
// the MPSSE carries on where it stopped.
struct StallCase {
    const char* name;
    ChipType chip;
    bool stalls;
};

void PrintTo(const StallCase& param, std::ostream* os) { *os << param.name; }

class StallTiming : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTiming, UnreadAnswersBeyondTheTransmitBufferStallTheWrite) {
    const StallCase& c = GetParam();
    BoardOptions options;
    options.chip = c.chip;
    Host host(options);
    for (std::uint32_t i = 0; i < 1000; ++i) host.flash().contents()[i] = static_cast<std::uint8_t>(i * 7);
    // Read 1000 bytes, then 100 high-byte pin writes, values 0 to 99.
    Bytes stream{0x80, kCsLow, kDirections};
    appendWrite(stream, {0x03, 0x00, 0x00, 0x00});
    appendRead(stream, 1000);
    const std::size_t commandsStart = stream.size();
    append(stream, {0x80, kCsHigh, kDirections});
    for (std::uint8_t v = 0; v < 100; ++v) append(stream, {0x82, v, 0xFF});
    const UsbResult written = host.emu().write(0, 0, stream);
    if (c.stalls) {
        EXPECT_EQ(written.error, UsbError::Stalled);
        EXPECT_EQ(written.bytes, commandsStart + 128);
    } else {
        EXPECT_TRUE(written.ok());
        EXPECT_EQ(written.bytes, stream.size());
    }
    const Bytes data = host.receive(1000);
    for (std::uint32_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<std::uint8_t>(i * 7)) << i;
    // What the chip took ran once there was room: 3 bytes of chip
    // select, then 41 whole pin writes of the 128 held bytes.
    EXPECT_EQ(host.emu().pins(0, 0).highValue, c.stalls ? 40 : 99);
    EXPECT_EQ(host.emu().statistics().protocolFaults, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, StallTiming,
                         ::testing::Values(StallCase{"Ft2232d", ChipType::Ft2232d, true},
                                           StallCase{"Ft2232h", ChipType::Ft2232h, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::emu::test
