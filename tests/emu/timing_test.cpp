// USB and SCK timing on the virtual clock. The constants are the chips':
// high speed polls every 125 us microframe at 480 Mbit/s, full speed every
// 1 ms frame at 12 Mbit/s; a packet carries 510 (62) data bytes after its two
// status bytes; SCK runs at 6 MHz as the host set it.
#include "mpssehost.h"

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
    const Nanos t0 = host.emu().clock().now();
    host.send(stream);
    const Nanos executed = t0 + kMicroframe + busNs(stream.size()) + sckNs(32);
    EXPECT_EQ(host.emu().clock().now(), executed);
    EXPECT_EQ(host.receive(3), (Bytes{0x20, 0x20, 0x15}));
    EXPECT_EQ(host.emu().clock().now(), executed + kMicroframe);
}

TEST(Timing, WithoutSendImmediateDataWaitsForTheLatencyTimer) {
    for (const unsigned latency : {1u, 16u}) {
        Host host;
        ASSERT_EQ(host.emu().setLatencyTimer(0, 0, latency), UsbError::None);
        const Bytes stream = idRead();
        const Nanos t0 = host.emu().clock().now();
        host.send(stream);
        // The timer starts when the first answer byte is in the buffer,
        // after the opcode and one byte in: 16 cycles.
        const Nanos firstReady = t0 + kMicroframe + busNs(stream.size()) + sckNs(16);
        Bytes buffer(3);
        const UsbResult r = host.emu().read(0, 0, buffer);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.bytes, 3u);  // all three went up together
        EXPECT_EQ(host.emu().clock().now(), firstReady + latency * kMs);
    }
}

TEST(Timing, AFullPacketGoesWithoutWaiting) {
    Host host;
    // Read 700 bytes: the first 510 fill a packet, the last 190 wait for the timer.
    Bytes stream{0x80, kCsLow, kDirections};
    appendWrite(stream, {0x03, 0x00, 0x00, 0x00});
    appendRead(stream, 700);
    append(stream, {0x80, kCsHigh, kDirections});
    const Nanos t0 = host.emu().clock().now();
    host.send(stream);
    const Nanos start = t0 + kMicroframe + busNs(stream.size());
    ASSERT_EQ(host.emu().clock().now(), start + sckNs(32 + 700 * 8));

    Bytes buffer(700);
    UsbResult r = host.emu().read(0, 0, buffer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, 510u);
    EXPECT_EQ(host.emu().clock().now(), start + sckNs(32 + 700 * 8));  // it was already there
    r = host.emu().read(0, 0, buffer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, 190u);
    EXPECT_EQ(host.emu().clock().now(), start + sckNs(32 + 511 * 8) + kMs);
}

TEST(Timing, ReadWithNothingPendingWaitsOneLatencyPeriod) {
    Host host;
    for (const unsigned latency : {1u, 255u}) {
        ASSERT_EQ(host.emu().setLatencyTimer(0, 0, latency), UsbError::None);
        const Nanos t0 = host.emu().clock().now();
        Bytes buffer(8);
        const UsbResult r = host.emu().read(0, 0, buffer);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_EQ(host.emu().clock().now(), t0 + latency * kMs);
    }
    EXPECT_EQ(host.emu().setLatencyTimer(0, 0, 0), UsbError::InvalidArgument);
    EXPECT_EQ(host.emu().setLatencyTimer(0, 0, 256), UsbError::InvalidArgument);
    EXPECT_EQ(host.emu().latencyTimer(0, 0), 255u);
}

TEST(Timing, WriteCostsAFramePlusItsBitsOnTheBus) {
    struct Case {
        ChipType chip;
        std::size_t bytes;
        Nanos expected;
    };
    const Case cases[] = {
        {ChipType::Ft2232h, 3, 125'000 + 50},          // 24 bits at 480 Mbit/s
        {ChipType::Ft2232h, 4095, 125'000 + 68'250},
        {ChipType::Ft2232d, 3, 1'000'000 + 2'000},     // 24 bits at 12 Mbit/s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bytes << " bytes, FT2232" << (c.chip == ChipType::Ft2232d ? 'D' : 'H'));
        BoardOptions options;
        options.chip = c.chip;
        Host host(options);
        // Pin writes only: no SCK time.
        Bytes stream;
        while (stream.size() < c.bytes) append(stream, {0x82, 0x00, 0x00});
        stream.resize(c.bytes);
        const Nanos t0 = host.emu().clock().now();
        host.send(stream);
        EXPECT_EQ(host.emu().clock().now() - t0, c.expected);
    }
}

TEST(Timing, ClockingCostsItsCyclesAtTheConfiguredRate) {
    struct Case {
        Bytes setup;
        Nanos per1000Cycles;
    };
    const Case cases[] = {
        {{0x8A, 0x86, 0x00, 0x00}, 33'333},     // 30 MHz
        {{0x8A, 0x86, 0x1D, 0x00}, 1'000'000},  // 60 MHz / 60 = 1 MHz
        {{0x8B, 0x86, 0x00, 0x00}, 166'666},    // 6 MHz
        {{0x8A, 0x86, 0x00, 0x00, 0x8C}, 50'000},  // three-phase: 1.5 periods per bit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.setup));
        Host host({}, 0, 1);
        host.send(c.setup);
        const Nanos t0 = host.emu().clock().now();
        // 0x8F with 125 bytes of clocks = 1000 cycles, no data.
        host.send({0x8F, 124, 0x00});
        EXPECT_EQ(host.emu().clock().now() - t0, kMicroframe + busNs(3) + c.per1000Cycles);
    }
}

}  // namespace
}  // namespace quorbel::emu::test
