// The trace's reading of an MPSSE stream: the chip-select cycles the flash
// would see, and which answers are the flash's, from streams written out
// here byte by byte as AN_108 spells the commands.
#include "mpssedecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace quorbel::spi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- pieces of a stream ----------------------------------------------------

// SCK, MOSI and chip select (ADBUS3) driven, chip select high or low.
const Bytes kCsHigh{0x80, 0x08, 0x0B};
const Bytes kCsLow{0x80, 0x00, 0x0B};

Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Whole bytes out, MSB first on the falling edge (0x11).
Bytes out(const Bytes& data) {
    const auto n = static_cast<std::uint16_t>(data.size() - 1);
    return Bytes{0x11, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)} + data;
}

// Whole bytes in, on the rising edge (0x20).
Bytes in(std::uint16_t count) {
    const auto n = static_cast<std::uint16_t>(count - 1);
    return {0x20, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
}

Bytes page() {
    Bytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    return data;
}

// ---- what happens on the link ----------------------------------------------

struct Sent {
    Bytes bytes;
};
struct Received {
    Bytes bytes;
};
struct BitMode {
    std::uint8_t mode;
};
struct Purge {};
using Step = std::variant<Sent, Received, BitMode, Purge>;

const Step kMpsse = BitMode{0x02};

struct Cycle {
    std::uint8_t opcode;
    std::optional<std::uint32_t> address;
    std::size_t length;
    Bytes answer;
    bool lost;
    bool operator==(const Cycle&) const = default;
};

void PrintTo(const Cycle& cycle, std::ostream* os) {
    *os << "{opcode " << int{cycle.opcode} << ", address "
        << (cycle.address ? std::to_string(*cycle.address) : std::string("-")) << ", length " << cycle.length
        << ", answer of " << cycle.answer.size() << (cycle.lost ? ", lost}" : "}");
}

struct Row {
    std::string name;
    FtdiChip chip;
    std::vector<Step> steps;
    std::vector<Cycle> cycles;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Runs the steps, one call on the link each, and takes the cycles as the
// trace does: after every call, and all of them when the link closes.
std::vector<Cycle> decode(const Row& row) {
    MpsseStreamDecoder decoder(row.chip);
    std::vector<Cycle> cycles;
    const auto take = [&](const std::vector<FlashCycle>& taken) {
        for (const FlashCycle& c : taken) cycles.push_back({c.opcode, c.address, c.dataLength, c.answer, c.answerLost});
    };
    std::uint64_t time = 0;
    for (const Step& step : row.steps) {
        if (const auto* sent = std::get_if<Sent>(&step)) decoder.sent(sent->bytes, time, time + 1);
        if (const auto* received = std::get_if<Received>(&step)) decoder.received(received->bytes);
        if (const auto* mode = std::get_if<BitMode>(&step)) decoder.bitMode(mode->mode, time + 1);
        if (std::holds_alternative<Purge>(step)) decoder.purge();
        time += 10;
        take(decoder.takeFinished());
    }
    take(decoder.takeAll());
    return cycles;
}

class DecodedStream : public ::testing::TestWithParam<Row> {};

TEST_P(DecodedStream, GivesTheCyclesTheFlashSees) { EXPECT_EQ(decode(GetParam()), GetParam().cycles); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Streams, DecodedStream, ::testing::Values(
    Row{"CommandWithoutAddress", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsHigh + kCsLow + out({0x06}) + kCsHigh}},
        {{0x06, std::nullopt, 0, {}, false}}},
    Row{"StatusReadWithItsAnswer", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out({0x05}) + in(1) + kCsHigh + Bytes{0x87}}, Received{{0x03}}},
        {{0x05, std::nullopt, 1, {0x03}, false}}},
    Row{"PageProgramWithAddressAndData", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out(Bytes{0x02, 0x00, 0x01, 0x00} + page()) + kCsHigh}},
        {{0x02, 0x000100, 256, {}, false}}},
    Row{"ReadAnsweredAfterTheAddress", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out({0x03, 0x12, 0x34, 0x56}) + in(4) + kCsHigh}, Received{{0xDE, 0xAD}},
         Received{{0xBE, 0xEF}}},
        {{0x03, 0x123456, 4, {0xDE, 0xAD, 0xBE, 0xEF}, false}}},
    // the answer to the sync probe comes first and is not the flash's
    Row{"BadCommandAnswersAreNotTheFlashs", FtdiChip::Ft2232h,
        {kMpsse, Sent{Bytes{0xAA} + kCsLow + out({0x05}) + in(1) + kCsHigh}, Received{{0xFA, 0xAA, 0x03}}},
        {{0x05, std::nullopt, 1, {0x03}, false}}},
    // 0x8A exists on high-speed chips only (AN_108, 6): the FT2232D refuses it
    Row{"FullSpeedChipRefusesHighSpeedCommands", FtdiChip::Ft2232d,
        {kMpsse, Sent{Bytes{0x8A} + kCsLow + out({0x05}) + in(1) + kCsHigh}, Received{{0xFA, 0x8A, 0x03}}},
        {{0x05, std::nullopt, 1, {0x03}, false}}},
    Row{"PurgedAnswerIsLost", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out({0x05}) + in(1) + kCsHigh}, Purge{}},
        {{0x05, std::nullopt, 1, {}, true}}},
    Row{"BitModeResetReleasesChipSelect", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out({0x06})}, BitMode{0x00}},
        {{0x06, std::nullopt, 0, {}, false}}},
    Row{"OutsideMpsseTheBytesGoToTheUart", FtdiChip::Ft2232h,
        {Sent{kCsLow + out({0x06}) + kCsHigh}, kMpsse, Sent{kCsLow + out({0xC7}) + kCsHigh}},
        {{0xC7, std::nullopt, 0, {}, false}}},
    Row{"EightBitsMakeAByte", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + Bytes{0x13, 0x03, 0x00} + Bytes{0x13, 0x03, 0x60} + kCsHigh}},
        {{0x06, std::nullopt, 0, {}, false}}},
    Row{"ChipSelectWithoutAByteReachesNoFlash", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + Bytes{0x13, 0x02, 0x00} + kCsHigh + kCsLow + kCsHigh}},
        {}},
    Row{"AddressCutShortIsNoAddress", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out({0xD8, 0x01, 0x00}) + kCsHigh}},
        {{0xD8, std::nullopt, 0, {}, false}}},
    Row{"CommandAcrossTwoWrites", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + Bytes{0x11, 0x03}}, Sent{Bytes{0x00, 0xD8, 0x01, 0x00, 0x00} + kCsHigh}},
        {{0xD8, 0x010000, 0, {}, false}}},
    // 0x20 erases 4 KiB on an N25Q, whose id says so; before it nothing does
    Row{"IdentificationTellsWhichCommandsCarryAnAddress", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out({0x20, 0x00, 0x10, 0x00}) + kCsHigh},
         Sent{kCsLow + out({0x9F}) + in(3) + kCsHigh}, Received{{0x20, 0xBA, 0x16}},
         Sent{kCsLow + out({0x20, 0x00, 0x10, 0x00}) + kCsHigh}},
        {{0x20, std::nullopt, 3, {}, false},
         {0x9F, std::nullopt, 3, {0x20, 0xBA, 0x16}, false},
         {0x20, 0x001000, 0, {}, false}}},
    Row{"UnansweredAtCloseIsLost", FtdiChip::Ft2232h,
        {kMpsse, Sent{kCsLow + out({0x9F}) + in(3) + kCsHigh}, Received{{0x20}}},
        {{0x9F, std::nullopt, 3, {0x20}, true}}}),
    [](const auto& test) { return test.param.name; });
// clang-format on

// A cycle's times are those of the calls that lowered and raised chip
// select, and it is handed out only once its answer is in, after the cycles
// before it.
TEST(DecodedStreamOrder, CyclesLeaveInOrderOnceAnswered) {
    MpsseStreamDecoder decoder(FtdiChip::Ft2232h);
    decoder.bitMode(0x02, 5);
    decoder.sent(kCsLow + out({0x05}) + in(1), 100, 110);
    decoder.sent(kCsHigh + kCsLow + out({0x06}) + kCsHigh, 200, 210);
    EXPECT_TRUE(decoder.takeFinished().empty()) << "the status read's answer has not come";
    decoder.received(Bytes{0x01});
    const std::vector<FlashCycle> cycles = decoder.takeFinished();
    ASSERT_EQ(cycles.size(), 2u);
    EXPECT_EQ(cycles[0].opcode, 0x05);
    EXPECT_EQ(cycles[0].start, 100u);
    EXPECT_EQ(cycles[0].end, 210u);
    EXPECT_EQ(cycles[1].opcode, 0x06);
    EXPECT_EQ(cycles[1].start, 200u);
    EXPECT_EQ(cycles[1].end, 210u);
    EXPECT_EQ(decoder.drivenPins(), 0x0B);
    decoder.bitMode(0x00, 300);
    EXPECT_EQ(decoder.drivenPins(), 0x00) << "reset releases every pin";
}

}  // namespace
}  // namespace quorbel::spi
