// The MPSSE command interpreter against byte streams written from FTDI's
// command documentation. Channel B of a board has nothing wired to it, so
// these streams see the engine alone.
#include "mpssehost.h"

#include <ostream>
#include <string>

namespace quorbel::emu::test {
namespace {

constexpr unsigned kChannelB = 1;

TEST(Mpsse, SetsAndReadsBackPinBytes) {
    Host host(BoardOptions{}, 0, kChannelB);
    // Low byte: upper nibble outputs with 0xA5; the inputs float high.
    host.send({0x80, 0xA5, 0xF0, 0x81, 0x82, 0x12, 0xFF, 0x83, 0x82, 0x34, 0x0F, 0x83, 0x87});
    EXPECT_EQ(host.receive(3), (Bytes{0xAF, 0x12, 0xF4}));
    const PinState pins = host.emu().pins(0, kChannelB);
    EXPECT_EQ(pins.lowValue, 0xA5);
    EXPECT_EQ(pins.lowDirection, 0xF0);
    EXPECT_EQ(pins.highValue, 0x34);
    EXPECT_EQ(pins.highDirection, 0x0F);
}

TEST(Mpsse, AnswersUnknownOpcodesWithBadCommand) {
    Host host(BoardOptions{}, 0, kChannelB);
    // A bad opcode between good ones; the good ones still run.
    host.send({0x81, 0xAB, 0x82, 0x00, 0xFF, 0x83, 0x00, 0x87});
    EXPECT_EQ(host.receive(6), (Bytes{0xFC, 0xFA, 0xAB, 0x00, 0xFA, 0x00}));
    EXPECT_EQ(host.emu().statistics().badCommands, 2u);
}

// The full-speed FT2232D lacks the high-speed chips' clock commands.
TEST(Mpsse, Ft2232dRejectsHighSpeedCommands) {
    BoardOptions d;
    d.chip = ChipType::Ft2232d;
    Host host(d);
    const Bytes opcodes{0x8A, 0x8B, 0x8C, 0x8D, 0x96, 0x97, 0x8E};
    Bytes stream = opcodes;
    stream.push_back(0x87);
    host.send(stream);
    Bytes expected;
    for (const std::uint8_t op : opcodes) append(expected, {0xFA, op});
    EXPECT_EQ(host.receive(expected.size()), expected);

    Host h(BoardOptions{}, 0, kChannelB);
    h.send(stream);  // on the FT2232H they are all fine (0x8E takes one more byte: 0x87)
    h.send({0x81, 0x87});
    EXPECT_EQ(h.receive(1), Bytes{0xFC});
    EXPECT_EQ(h.emu().statistics().badCommands, 0u);
}

TEST(Mpsse, ClockDivisorAndDivideByFive) {
    struct Case {
        ChipType chip;
        Bytes stream;
        std::uint32_t hz;
    };
    const Case cases[] = {
        {ChipType::Ft2232h, {0x8B, 0x86, 0x00, 0x00}, 6'000'000},   // 12 MHz / 2
        {ChipType::Ft2232h, {0x8A, 0x86, 0x00, 0x00}, 30'000'000},  // 60 MHz / 2
        {ChipType::Ft2232h, {0x8A, 0x86, 0x04, 0x00}, 6'000'000},   // 60 MHz / 10
        {ChipType::Ft2232h, {0x8B, 0x86, 0x02, 0x00}, 2'000'000},   // 12 MHz / 6
        {ChipType::Ft2232h, {0x8A, 0x86, 0xFF, 0xFF}, 457},         // 60 MHz / 131072
        {ChipType::Ft2232d, {0x86, 0x05, 0x00}, 1'000'000},         // 12 MHz / 12
    };
    for (const Case& c : cases) {
        BoardOptions options;
        options.chip = c.chip;
        Host host(options);
        host.send(c.stream);
        EXPECT_EQ(host.emu().sckHz(0, 0), c.hz) << testing::PrintToString(c.stream);
    }
}

TEST(Mpsse, HighSpeedChipsPowerUpDividingByFive) {
    auto emu = testsupport::makeBoard(BoardOptions{});
    ASSERT_TRUE(emu);
    ASSERT_TRUE(emu->open(0, kChannelB).ok());
    ASSERT_EQ(emu->setBitMode(0, kChannelB, 0, 2), UsbError::None);
    EXPECT_EQ(emu->sckHz(0, kChannelB), 6'000'000u);  // 12 MHz base, divisor 0
}

TEST(Mpsse, LoopbackReturnsWhatIsShiftedOut) {
    Host host(BoardOptions{}, 0, kChannelB);
    host.send({0x84, 0x31, 0x01, 0x00, 0xDE, 0xAD,  // bytes out -ve, in +ve, MSB first
               0x33, 0x03, 0xA0,                    // 4 bits MSB first: 1 0 1 0 fill from bit 0
               0x3B, 0x03, 0x05,                    // 4 bits LSB first: 1 0 1 0 fill from bit 7
               0x85, 0x20, 0x00, 0x00,              // loopback off: nothing drives MISO
               0x87});
    EXPECT_EQ(host.receive(5), (Bytes{0xDE, 0xAD, 0x0A, 0x50, 0xFF}));
    EXPECT_EQ(host.emu().statistics().sckCycles, 16u + 4 + 4 + 8);
    EXPECT_EQ(host.emu().statistics().sckNs, 32u * 1000 / 6);  // at the power-on 6 MHz
    EXPECT_EQ(host.emu().statistics().protocolFaults, 0u);     // nothing is wired to B
}

// The same flash read, cut into two writes at every possible byte, and fed
// one byte per write: the interpreter must carry partial commands over.
TEST(Mpsse, CommandsSplitAcrossWritesAtAnyByte) {
    Bytes stream = spiCycle({0x9F}, 3);
    append(stream, {0xAB, 0x87});
    const Bytes expected{0x20, 0x20, 0x15, 0xFA, 0xAB};
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Host host;
        host.send(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
        host.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
        EXPECT_EQ(host.receive(expected.size()), expected);
    }
    Host host;
    for (const std::uint8_t byte : stream) host.send({byte});
    EXPECT_EQ(host.receive(expected.size()), expected);
    EXPECT_EQ(host.emu().trace().size(), 1u);
}

TEST(Mpsse, BytesOutsideMpsseModeAreNotInterpreted) {
    Host host(BoardOptions{}, 0, kChannelB);
    ASSERT_EQ(host.emu().setBitMode(0, kChannelB, 0, 0), UsbError::None);
    host.send({0x81, 0x87});
    Bytes buffer(4);
    const UsbResult r = host.emu().read(0, kChannelB, buffer);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, 0u);
    ASSERT_EQ(host.emu().setBitMode(0, kChannelB, 0, 2), UsbError::None);
    host.send({0x81, 0x87});
    EXPECT_EQ(host.receive(1), Bytes{0xFF});
}

TEST(Mpsse, PurgeDropsPartialCommandsAndQueuedReplies) {
    Host host(BoardOptions{}, 0, kChannelB);
    host.send({0x83, 0x80, 0x01});  // a reply queued, and 0x80 still waiting for its direction byte
    ASSERT_EQ(host.emu().purge(0, kChannelB), UsbError::None);
    host.send({0x81, 0x87});  // interpreted as a command again, not as 0x80's argument
    EXPECT_EQ(host.receive(1), Bytes{0xFC});
    EXPECT_EQ(host.emu().pins(0, kChannelB).lowDirection, kDirections);
}

struct InterfaceCase {
    std::size_t device;
    unsigned interface;
    bool mpsse;
};

void PrintTo(const InterfaceCase& param, std::ostream* os) { *os << param.device << "/" << param.interface; }

class MpsseInterfaces : public ::testing::TestWithParam<InterfaceCase> {};

// Device 0 an FT2232D (MPSSE on A only), 1 an FT232R (none), 2 an FT4232H
// (MPSSE on A and B).
TEST_P(MpsseInterfaces, OnlyInterfacesWithAnEngineEnterMpsseMode) {
    const InterfaceCase& c = GetParam();
    BoardOptions options;
    options.chip = ChipType::Ft2232d;
    options.extraDevices.resize(2);
    options.extraDevices[0].chip = ChipType::Ft232r;
    options.extraDevices[1].chip = ChipType::Ft4232h;
    auto emu = testsupport::makeBoard(options);
    ASSERT_TRUE(emu);
    ASSERT_TRUE(emu->open(c.device, c.interface).ok());
    EXPECT_EQ(emu->setBitMode(c.device, c.interface, 0, 2), c.mpsse ? UsbError::None : UsbError::InvalidArgument);
    EXPECT_EQ(emu->setBitMode(c.device, c.interface, 0, 0), UsbError::None);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, MpsseInterfaces,
                         ::testing::Values(InterfaceCase{0, 0, true}, InterfaceCase{0, 1, false},
                                           InterfaceCase{1, 0, false}, InterfaceCase{2, 0, true},
                                           InterfaceCase{2, 1, true}, InterfaceCase{2, 2, false},
                                           InterfaceCase{2, 3, false}),
                         [](const auto& test) {
                             return "Device" + std::to_string(test.param.device) + "Interface" +
                                    std::to_string(test.param.interface);
                         });

}  // namespace
}  // namespace quorbel::emu::test
