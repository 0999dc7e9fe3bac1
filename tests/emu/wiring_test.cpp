// Channel A's wiring to the flash: only SPI mode 0 with chip select driven low
// reaches it. Clocks while chip select is driven high are ignored by the
// flash and only counted; anything else is a protocol fault and the flash
// acts on nothing.
#include "mpssehost.h"

#include <span>
#include <vector>

namespace quorbel::emu::test {
namespace {

struct WiringCase {
    const char* name;
    Bytes stream;  // an attempt to send write enable (0x06)
    bool fault;
    std::uint64_t deselectedClocks = 0;  // SCK cycles while chip select was high
};

Bytes withPins(std::uint8_t value, std::uint8_t direction, const Bytes& shift) {
    Bytes out{0x80, value, direction};
    out.reserve(out.size() + shift.size());  // GCC 12 at -O3: a false -Warray-bounds without it
    out.insert(out.end(), shift.begin(), shift.end());
    append(out, {0x80, kCsHigh, kDirections});
    return out;
}

const WiringCase kWiringCases[] = {
    {"Mode0", withPins(kCsLow, kDirections, {0x11, 0x00, 0x00, 0x06}), false},
    {"Mode0Bits", withPins(kCsLow, kDirections, {0x13, 0x07, 0x06}), false},
    {"OutOnRisingEdge", withPins(kCsLow, kDirections, {0x10, 0x00, 0x00, 0x06}), true},
    {"InOnFallingEdge", withPins(kCsLow, kDirections, {0x11, 0x00, 0x00, 0x06, 0x24, 0x00, 0x00}), true},
    {"BothOnFallingEdge", withPins(kCsLow, kDirections, {0x35, 0x00, 0x00, 0x06}), true},
    {"LsbFirst", withPins(kCsLow, kDirections, {0x19, 0x00, 0x00, 0x60}), true},
    // Deselected: the flash ignores the clock, whatever the edges or MOSI.
    {"ChipSelectHigh", withPins(kCsHigh, kDirections, {0x11, 0x00, 0x00, 0x06}), false, 8},
    {"ChipSelectHighWrongEdge", withPins(kCsHigh, kDirections, {0x10, 0x01, 0x00, 0x06, 0x06}), false, 16},
    {"ChipSelectHighClocksOnly", withPins(kCsHigh, kDirections, {0x8E, 0x04}), false, 5},
    {"ChipSelectNotOutput", withPins(kCsLow, 0x83, {0x11, 0x00, 0x00, 0x06}), true},
    {"MosiNotOutput", withPins(kCsLow, 0x89, {0x11, 0x00, 0x00, 0x06}), true},
    {"SckNotOutput", withPins(kCsLow, 0x8A, {0x11, 0x00, 0x00, 0x06}), true},
    {"SckIdlesHigh", withPins(kCsLow | 0x01, kDirections, {0x11, 0x00, 0x00, 0x06}), true},
    {"MisoDrivenByHost", withPins(kCsLow, kDirections | 0x04, {0x11, 0x00, 0x00, 0x06}), true},
    {"AdaptiveClocking",
     [] {
         Bytes b{0x96};
         const Bytes cycle = withPins(kCsLow, kDirections, {0x11, 0x00, 0x00, 0x06});
         b.insert(b.end(), cycle.begin(), cycle.end());
         b.push_back(0x97);
         return b;
     }(),
     true},
};

class WiringTest : public ::testing::TestWithParam<WiringCase> {};

TEST_P(WiringTest, FlashSeesOnlyMode0WithChipSelectLow) {
    const WiringCase& c = GetParam();
    Host host;
    host.send(c.stream);
    EXPECT_EQ(host.emu().statistics().protocolFaults, c.fault ? 1u : 0u) << host.emu().statistics().lastProtocolFault;
    EXPECT_EQ(host.emu().statistics().deselectedSckCycles, c.deselectedClocks);
    // A cycle with chip select low is traced, but the flash did not act on it.
    for (const TraceRecord& record : host.emu().trace()) EXPECT_EQ(record.accepted, !c.fault);
    ASSERT_EQ(host.emu().purge(0, 0), UsbError::None);  // drop what the bad reads queued
    const bool reached = !c.fault && c.deselectedClocks == 0;
    EXPECT_EQ(host.status() & SpiFlash::kStatusWel, reached ? SpiFlash::kStatusWel : 0);
    EXPECT_EQ(host.emu().statistics().deselectedSckCycles, c.deselectedClocks) << "the status read was selected";
}

INSTANTIATE_TEST_SUITE_P(Signals, WiringTest, ::testing::ValuesIn(kWiringCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Wiring, ABadByteSpoilsTheWholeCycle) {
    Host host;
    host.writeEnable();
    // Opcode and address fine, the data byte clocked out on the wrong edge.
    host.send(withPins(kCsLow, kDirections, {0x11, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_EQ(host.emu().statistics().protocolFaults, 1u);
    EXPECT_FALSE(host.emu().trace().back().accepted);
    EXPECT_EQ(host.flash().contents()[0], 0xFF);
    EXPECT_EQ(host.status(), SpiFlash::kStatusWel);  // not even started
}

TEST(Wiring, ChipSelectCyclesAreCountedAndTraced) {
    Host host;
    host.send(spiCycle({0x9F}, 3));
    host.send({0x80, kCsLow, kDirections, 0x80, kCsHigh, kDirections});  // no byte: no record
    EXPECT_EQ(host.emu().statistics().chipSelectCycles, 2u);
    ASSERT_EQ(host.emu().trace().size(), 1u);
    const TraceRecord& r = host.emu().trace()[0];
    EXPECT_EQ(r.opcode, 0x9F);
    EXPECT_EQ(r.dataLength, 3u);
    EXPECT_FALSE(r.address.has_value());
    EXPECT_LT(r.start, r.end);
}

TEST(Wiring, NoFlashLeavesMisoHigh) {
    BoardOptions options;
    options.flash = "none";
    Host host(options);
    EXPECT_EQ(host.emu().flash(0), nullptr);
    EXPECT_EQ(host.command({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(host.emu().trace().empty());
    EXPECT_EQ(host.emu().statistics().protocolFaults, 0u);
}

// The flash learns the SCK rate each transfer runs at from the channel's
// divisor (AN_108 3.8.1: base / ((1 + divisor) * 2)), for its read limits.
TEST(Wiring, FlashIsClockedAtTheChannelsRate) {
    Host host;
    (void)host.command({0x9F}, 3);
    EXPECT_EQ(host.flash().sckHz(), 6'000'000u);
    host.send({0x86, 0x00, 0x00});  // divisor 0: 60 MHz / 2
    (void)host.command({0x9F}, 3);
    EXPECT_EQ(host.flash().sckHz(), 30'000'000u);
    EXPECT_EQ(host.flash().sckHz(), host.emu().sckHz(0, 0));

    BoardOptions slow;
    slow.chip = ChipType::Ft2232d;
    Host d(slow);  // divisor 0 on the FT2232D's 12 MHz: its fastest
    (void)d.command({0x9F}, 3);
    EXPECT_EQ(d.flash().sckHz(), 6'000'000u);
}

// sck-limit: above it, a bit read back flips now and then, drawn from the
// seed; at or below it, and on the way to the flash, nothing changes.
TEST(Wiring, SckLimitFlipsBitsReadAboveIt) {
    constexpr std::size_t kLength = 65536;
    // The bits that came back wrong from a 64 KiB FAST_READ at 30 MHz (or 6
    // MHz), after programming a page at that clock.
    const auto flipped = [](const char* text, bool fast) {
        const ParsedBoardOptions parsed = parseBoardOptions(text);
        EXPECT_TRUE(parsed.options) << parsed.error;
        Host host(*parsed.options);
        if (fast) host.send({0x86, 0x00, 0x00});
        std::span<std::uint8_t> array = host.flash().contents();
        for (std::size_t i = 0; i < kLength; ++i) array[i] = static_cast<std::uint8_t>(i * 29 + 3);
        host.writeEnable();
        host.command({0x02, 0x01, 0x00, 0x00, 0x12, 0x34, 0x56});
        host.clock().advance(host.flash().chip().maximum.pageProgramNs);
        EXPECT_EQ(array[0x10000], 0x12);
        EXPECT_EQ(array[0x10002], 0x56);
        const Bytes data = host.command({0x0B, 0x00, 0x00, 0x00, 0x00}, kLength);
        std::vector<std::size_t> bits;
        for (std::size_t i = 0; i < data.size(); ++i) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                if (((unsigned{data[i]} ^ unsigned{array[i]}) >> bit & 1U) != 0) bits.push_back(i * 8 + bit);
            }
        }
        return bits;
    };
    const std::vector<std::size_t> limited = flipped("sck-limit=10000000", true);
    // Once in 65,536 bits: eight expected in these 524,288.
    EXPECT_GT(limited.size(), 0u);
    EXPECT_LT(limited.size(), 32u);
    EXPECT_EQ(flipped("sck-limit=10000000", true), limited);
    EXPECT_NE(flipped("sck-limit=10000000,seed=2", true), limited);
    EXPECT_TRUE(flipped("sck-limit=10000000", false).empty()) << "6 MHz is within the limit";
    EXPECT_TRUE(flipped("sck-limit=30000000", true).empty()) << "at the limit";
    EXPECT_TRUE(flipped("", true).empty());
}

}  // namespace
}  // namespace quorbel::emu::test
