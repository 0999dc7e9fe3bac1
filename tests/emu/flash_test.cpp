// The flash models' command semantics, driven over the emulated SPI wiring.
#include "mpssehost.h"
#include "testchips.h"

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quorbel::emu::test {
namespace {

Bytes addressed(std::uint8_t opcode, std::uint32_t address, const Bytes& data = {}) {
    Bytes out{opcode, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
              static_cast<std::uint8_t>(address)};
    out.reserve(out.size() + data.size());  // GCC 12 at -O3: a false -Warray-bounds without it
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

using testchips::chipAndRow;
using testchips::chipKeyOf;

template <typename Param>
class FlashFixture : public ::testing::TestWithParam<Param> {
protected:
    static BoardOptions optionsFor(const char* key) {
        BoardOptions options;
        options.flash = key;
        return options;
    }
    FlashFixture() : host(optionsFor(chipKeyOf(this->GetParam()))) {}

    const flash::FlashChip& chip() { return host.flash().chip(); }
    std::span<std::uint8_t> array() { return host.flash().contents(); }
    // Lets the operation the last cycle started run to its end.
    void finishOperation() { host.clock().advance(chip().maximum.bulkEraseNs); }
    void program(std::uint32_t address, const Bytes& data) {
        host.writeEnable();
        host.command(addressed(0x02, address, data));
        finishOperation();
    }
    const TraceRecord& lastRecord() { return host.emu().trace().back(); }
    [[nodiscard]] const auto& row() const { return std::get<1>(this->GetParam()); }

    Host host;
};

using FlashTest = FlashFixture<const char*>;

TEST_P(FlashTest, IdentifiesItselfWithItsJedecId) {
    const Bytes id = host.command({0x9F}, 3);
    EXPECT_TRUE(std::ranges::equal(id, chip().jedecId));
}

TEST_P(FlashTest, ProgramNeedsWriteEnableAndClearsItWhenDone) {
    host.command(addressed(0x02, 0x100, {0x12}));
    EXPECT_FALSE(lastRecord().accepted);
    EXPECT_EQ(array()[0x100], 0xFF);

    host.writeEnable();
    EXPECT_EQ(host.status() & 0x03, SpiFlash::kStatusWel);
    host.command(addressed(0x02, 0x100, {0x12}));
    EXPECT_TRUE(lastRecord().accepted);
    EXPECT_EQ(array()[0x100], 0x12);
    // Busy: WIP and the latch both read set until the program finishes.
    EXPECT_EQ(host.status() & 0x03, SpiFlash::kStatusWip | SpiFlash::kStatusWel);
    finishOperation();
    EXPECT_EQ(host.status() & 0x03, 0);

    // A disabled latch refuses again.
    host.writeEnable();
    host.command({0x04});
    host.command(addressed(0x02, 0x101, {0x34}));
    EXPECT_FALSE(lastRecord().accepted);
    EXPECT_EQ(array()[0x101], 0xFF);
}

TEST_P(FlashTest, ProgramOnlyClearsBits) {
    array()[0x200] = 0xF0;
    array()[0x201] = 0x00;
    program(0x200, {0x3C, 0xFF});
    EXPECT_EQ(array()[0x200], 0x30);
    EXPECT_EQ(array()[0x201], 0x00);  // programming never sets a bit
}

TEST_P(FlashTest, ProgramWrapsWithinItsPage) {
    program(0x10FE, {0xA1, 0xA2, 0xA3, 0xA4});
    EXPECT_EQ(array()[0x10FE], 0xA1);
    EXPECT_EQ(array()[0x10FF], 0xA2);
    EXPECT_EQ(array()[0x1000], 0xA3);
    EXPECT_EQ(array()[0x1001], 0xA4);
    EXPECT_EQ(array()[0x1100], 0xFF);  // the next page is untouched
    EXPECT_EQ(lastRecord().address, 0x10FEu);
    EXPECT_EQ(lastRecord().dataLength, 4u);
}

TEST_P(FlashTest, MoreThanAPageKeepsOnlyTheLastPageOfData) {
    Bytes data(258);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ 0x55);
    program(0x300, data);
    EXPECT_EQ(array()[0x300], data[256]);
    EXPECT_EQ(array()[0x301], data[257]);
    EXPECT_EQ(array()[0x302], data[2]);
    EXPECT_EQ(array()[0x3FF], data[255]);
    EXPECT_EQ(array()[0x400], 0xFF);
}

TEST_P(FlashTest, IgnoresEverythingButStatusWhileBusy) {
    // An erase keeps the chip busy long enough for a few commands.
    array()[0x40] = 0x77;
    host.writeEnable();
    host.command(addressed(0xD8, 0x10000));
    ASSERT_TRUE(host.flash().busy());

    host.writeEnable();
    host.command(addressed(0x02, 0x1, {0x00}));
    EXPECT_FALSE(lastRecord().accepted);
    // A read while busy gets nothing driven: all ones, not the array.
    EXPECT_EQ(host.command(addressed(0x03, 0x40), 1), Bytes{0xFF});
    EXPECT_EQ(host.command({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(host.status() & SpiFlash::kStatusWip);

    finishOperation();
    EXPECT_EQ(array()[0x1], 0xFF);
    EXPECT_EQ(host.command(addressed(0x03, 0x40), 1), Bytes{0x77});
}

// Each operation that changes the chip keeps it busy for exactly the time
// the chip's table gives for it: the typical one, or on a slow board the
// datasheet maximum.
struct BusyCase {
    const char* name;
    Bytes command;
    std::uint64_t flash::FlashTimings::*time;
};

void PrintTo(const BusyCase& param, std::ostream* os) { *os << param.name; }

const BusyCase kBusyCases[] = {
    {"PageProgram", addressed(0x02, 0x0, {0x00}), &flash::FlashTimings::pageProgramNs},
    {"SectorErase", addressed(0xD8, 0x10000), &flash::FlashTimings::sectorEraseNs},
    {"BulkErase", {0xC7}, &flash::FlashTimings::bulkEraseNs},
    {"StatusWrite", {0x01, 0x00}, &flash::FlashTimings::statusWriteNs},
};

void expectBusyFor(Host& host, const BusyCase& c, const flash::FlashTimings& expected) {
    host.writeEnable();
    host.command(c.command);
    ASSERT_TRUE(host.emu().trace().back().accepted);
    const VirtualClock::Nanos busyFor = expected.*c.time;
    host.clock().advanceTo(host.emu().trace().back().end + busyFor - 1);
    EXPECT_TRUE(host.flash().busy());
    host.clock().advance(1);
    EXPECT_FALSE(host.flash().busy());
}

using BusyTimeTest = FlashFixture<std::tuple<const char*, BusyCase>>;

TEST_P(BusyTimeTest, StaysBusyForItsTypicalTime) { expectBusyFor(host, row(), chip().typical); }

TEST_P(BusyTimeTest, SlowBoardStaysBusyForTheDatasheetMaximum) {
    BoardOptions options = optionsFor(chipKeyOf(GetParam()));
    options.slow = true;
    Host slow(options);
    expectBusyFor(slow, row(), chip().maximum);
}

INSTANTIATE_TEST_SUITE_P(Chips, BusyTimeTest,
                         ::testing::Combine(::testing::ValuesIn(testchips::allChips()),
                                            ::testing::ValuesIn(kBusyCases)),
                         chipAndRow<BusyCase>);

TEST_P(FlashTest, SectorEraseClearsExactlyItsSector) {
    std::ranges::fill(array(), 0x00);
    host.writeEnable();
    host.command(addressed(0xD8, chip().sectorBytes + 0x1234));  // anywhere inside sector 1
    EXPECT_TRUE(lastRecord().accepted);
    const auto sector = array().subspan(chip().sectorBytes, chip().sectorBytes);
    EXPECT_TRUE(std::ranges::all_of(sector, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(array()[chip().sectorBytes - 1], 0x00);
    EXPECT_EQ(array()[2 * chip().sectorBytes], 0x00);
}

// Every block erase the chip has (0xD8 and those of its table row) clears
// exactly the aligned block that holds its address and keeps the chip busy
// for its typical time; the erase opcodes the chip lacks do nothing.
TEST_P(FlashTest, BlockErasesClearExactlyTheirBlock) {
    std::vector<flash::BlockErase> erases(chip().otherErases.begin(), chip().otherErases.end());
    erases.push_back({.opcode = 0xD8,
                      .bytes = chip().sectorBytes,
                      .typicalNs = chip().typical.sectorEraseNs,
                      .maximumNs = chip().maximum.sectorEraseNs});
    for (const flash::BlockErase& erase : erases) {
        SCOPED_TRACE(int(erase.opcode));
        std::ranges::fill(array(), 0x00);
        const std::uint32_t block = 3 * erase.bytes;
        host.writeEnable();
        host.command(addressed(erase.opcode, block + erase.bytes / 2 + 1));
        ASSERT_TRUE(lastRecord().accepted);
        EXPECT_EQ(lastRecord().address, block + erase.bytes / 2 + 1);
        const auto erased = array().subspan(block, erase.bytes);
        EXPECT_TRUE(std::ranges::all_of(erased, [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(array()[block - 1], 0x00);
        EXPECT_EQ(array()[block + erase.bytes], 0x00);
        host.clock().advanceTo(lastRecord().end + erase.typicalNs - 1);
        EXPECT_TRUE(host.flash().busy());
        host.clock().advance(1);
        EXPECT_FALSE(host.flash().busy());
        EXPECT_EQ(host.status() & SpiFlash::kStatusWel, 0) << "the latch clears when the erase is done";
    }
    // 4 KiB by 0x20 or 0xD7, 32 KiB by 0x52: ignored where the chip lacks them.
    for (const std::uint8_t opcode : std::initializer_list<std::uint8_t>{0x20, 0x52, 0xD7}) {
        if (std::ranges::find(erases, opcode, &flash::BlockErase::opcode) != erases.end()) continue;
        SCOPED_TRACE(int(opcode));
        std::ranges::fill(array(), 0x00);
        host.writeEnable();
        host.command(addressed(opcode, 0x1000));
        EXPECT_FALSE(lastRecord().accepted);
        EXPECT_EQ(array()[0x1000], 0x00);
        EXPECT_EQ(host.status(), SpiFlash::kStatusWel) << "an unknown command leaves the latch alone";
    }
}

TEST_P(FlashTest, BulkEraseClearsEverything) {
    std::ranges::fill(array(), 0x00);
    host.writeEnable();
    host.command({0xC7});
    EXPECT_TRUE(std::ranges::all_of(array(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_P(FlashTest, ChipEraseBy0x60OnlyWhereTheChipHasIt) {
    std::ranges::fill(array(), 0x00);
    host.writeEnable();
    host.command({0x60});
    EXPECT_EQ(lastRecord().accepted, chip().hasChipErase60);
    EXPECT_EQ(array()[0], chip().hasChipErase60 ? 0xFF : 0x00);
}

// Commands with the wrong number of bytes do nothing, even with the latch set.
struct InvalidCountCase {
    const char* name;
    Bytes command;
};

void PrintTo(const InvalidCountCase& param, std::ostream* os) { *os << param.name; }

const InvalidCountCase kInvalidCounts[] = {
    {"ProgramWithoutData", {0x02, 0x00, 0x00, 0x10}},
    {"EraseWithAShortAddress", {0xD8, 0x01, 0x00}},
    {"EraseWithAByteTooMany", {0xD8, 0x01, 0x00, 0x00, 0x00}},
    {"BulkEraseWithAByteTooMany", {0xC7, 0x00}},
    // Two data bytes are too many only where there is no status register 2:
    // QuadEnableAsTheFamilyKeepsIt checks those.
    {"StatusWriteWithBytesTooMany", {0x01, 0x1C, 0x00, 0x00, 0x00}},
    {"StatusWriteWithoutItsByte", {0x01}},
};

using InvalidCountTest = FlashFixture<std::tuple<const char*, InvalidCountCase>>;

TEST_P(InvalidCountTest, RejectsTheCommand) {
    std::ranges::fill(array(), 0x00);
    host.writeEnable();
    host.command(row().command);
    EXPECT_FALSE(lastRecord().accepted);
    EXPECT_FALSE(host.flash().busy());
    EXPECT_EQ(host.status(), SpiFlash::kStatusWel);  // no block protection either
    EXPECT_EQ(array()[0x10000], 0x00);
    EXPECT_EQ(array()[0], 0x00);
}

INSTANTIATE_TEST_SUITE_P(Chips, InvalidCountTest,
                         ::testing::Combine(::testing::ValuesIn(testchips::allChips()),
                                            ::testing::ValuesIn(kInvalidCounts)),
                         chipAndRow<InvalidCountCase>);

TEST_P(FlashTest, WriteEnableAndDisableTakeExactlyOneByte) {
    host.command({0x06, 0x00});
    EXPECT_EQ(host.status(), 0);
    host.writeEnable();
    host.command({0x04, 0x00});
    EXPECT_EQ(host.status(), SpiFlash::kStatusWel);
}

TEST_P(FlashTest, ChipSelectOffTheByteBoundaryCancelsTheCommand) {
    host.writeEnable();
    // 0xC7 then seven more bits (0x0E: 7 bits out, MSB first, falling edge).
    Bytes stream{0x80, kCsLow, kDirections};
    appendWrite(stream, {0xC7});
    append(stream, {0x13, 0x06, 0x00, 0x80, kCsHigh, kDirections});
    array()[5] = 0x00;
    host.send(stream);
    EXPECT_FALSE(lastRecord().accepted);
    EXPECT_EQ(array()[5], 0x00);
}

TEST_P(FlashTest, ReadsRunOnAndWrapAtTheEnd) {
    const std::uint32_t size = chip().sizeBytes;
    array()[size - 2] = 0x01;
    array()[size - 1] = 0x02;
    array()[0] = 0x03;
    array()[1] = 0x04;
    EXPECT_EQ(host.command(addressed(0x03, size - 2), 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(lastRecord().dataLength, 4u);
    // Fast read: one dummy byte after the address, then the same data.
    EXPECT_EQ(host.command(addressed(0x0B, size - 2, {0x00}), 3), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(lastRecord().dataLength, 3u);
}

// 0xAB after three dummy bytes and 0x90 after a 3-byte address answer the
// electronic signature (0x90 with the manufacturer, the device first at an
// odd address), repeated while chip select stays low; a part without them
// drives nothing.
TEST_P(FlashTest, ElectronicSignatureAndManufacturerId) {
    const Bytes signature = host.command({0xAB, 0x00, 0x00, 0x00}, 3);
    if (chip().electronicSignature) {
        const std::uint8_t id = *chip().electronicSignature;
        EXPECT_EQ(signature, (Bytes{id, id, id}));
    } else {
        EXPECT_EQ(signature, (Bytes{0xFF, 0xFF, 0xFF}));
    }
    const Bytes even = host.command(addressed(0x90, 0), 4);
    const bool accepted = lastRecord().accepted;
    const Bytes odd = host.command(addressed(0x90, 1), 2);
    if (chip().hasManufacturerDeviceId) {
        const std::uint8_t maker = chip().jedecId[0];
        const std::uint8_t id = *chip().electronicSignature;
        EXPECT_TRUE(accepted);
        EXPECT_EQ(even, (Bytes{maker, id, maker, id}));
        EXPECT_EQ(odd, (Bytes{id, maker}));
    } else {
        EXPECT_FALSE(accepted);
        EXPECT_EQ(even, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(odd, (Bytes{0xFF, 0xFF}));
    }
}

// After 0xB9 the chip takes no command but 0xAB: no status, no
// identification, no program; 0xAB brings it back, however early chip
// select rises after it.
TEST_P(FlashTest, DeepPowerDownIgnoresAllButTheRelease) {
    host.command({0xB9});
    ASSERT_TRUE(lastRecord().accepted);
    EXPECT_TRUE(host.flash().inDeepPowerDown());
    EXPECT_EQ(host.status(), 0xFF) << "nothing drives MISO";
    EXPECT_EQ(host.command({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    host.writeEnable();
    host.command(addressed(0x02, 0x20, {0x00}));
    EXPECT_FALSE(lastRecord().accepted);
    EXPECT_EQ(array()[0x20], 0xFF);

    host.command({0xAB});
    EXPECT_TRUE(lastRecord().accepted);
    EXPECT_FALSE(host.flash().inDeepPowerDown());
    EXPECT_EQ(host.status(), 0x00);
    EXPECT_TRUE(std::ranges::equal(host.command({0x9F}, 3), chip().jedecId));

    host.command({0xB9, 0x00});  // a byte too many: not taken
    EXPECT_FALSE(host.flash().inDeepPowerDown());
}

// JESD216 parameters where the chip has them: the signature, one header
// pointing at the basic table, the density, the 4 KiB erase opcode and the
// erase types, all as the chip row says.
TEST_P(FlashTest, SfdpDescribesTheChip) {
    const Bytes header = host.command(addressed(0x5A, 0, {0x00}), 16);
    if (!chip().hasSfdp) {
        EXPECT_FALSE(lastRecord().accepted);
        EXPECT_EQ(header, Bytes(16, 0xFF));
        return;
    }
    EXPECT_TRUE(lastRecord().accepted);
    EXPECT_EQ(header,
              (Bytes{'S', 'F', 'D', 'P', 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x01, 0x09, 0x30, 0x00, 0x00, 0xFF}));
    const Bytes table = host.command(addressed(0x5A, 0x30, {0x00}), 36);
    const auto dword = [&](std::size_t n) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | table.at(4 * (n - 1) + static_cast<std::size_t>(i));
        return value;
    };
    EXPECT_EQ(dword(2), chip().sizeBytes * 8 - 1);
    // The row's erases, then 0xD8, smallest first.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> wanted;
    for (const flash::BlockErase& e : chip().otherErases) wanted.emplace_back(e.bytes, e.opcode);
    wanted.emplace_back(chip().sectorBytes, 0xD8);
    std::ranges::stable_sort(wanted, {}, &std::pair<std::uint32_t, std::uint8_t>::first);
    const auto fourK = std::ranges::find(wanted, 4096U, &std::pair<std::uint32_t, std::uint8_t>::first);
    EXPECT_EQ(dword(1) & 0x3, fourK != wanted.end() ? 0x1U : 0x3U);
    EXPECT_EQ((dword(1) >> 8) & 0xFF, fourK != wanted.end() ? fourK->second : 0xFFU);
    EXPECT_EQ(dword(1) & 0x007F0000, 0U) << "no multi-I/O read the board could use";
    for (std::size_t type = 0; type < 4; ++type) {
        const std::uint8_t size = table.at(28 + 2 * type);
        const std::uint8_t opcode = table.at(29 + 2 * type);
        if (type < wanted.size()) {
            EXPECT_EQ(std::uint32_t{1} << size, wanted[type].first);
            EXPECT_EQ(opcode, wanted[type].second);
        } else {
            EXPECT_EQ(size, 0);
            EXPECT_EQ(opcode, 0);
        }
    }
    // Past the table nothing is driven.
    EXPECT_EQ(host.command(addressed(0x5A, 0x54, {0x00}), 2), (Bytes{0xFF, 0xFF}));
}

// The lowest BP bit set: the chip's smallest protected area.
std::uint8_t lowestBpBit(const flash::FlashChip& chip) {
    return static_cast<std::uint8_t>(chip.blockProtectBits & -chip.blockProtectBits);
}

TEST_P(FlashTest, BlockProtectionRefusesProgramEraseAndBulkErase) {
    const std::uint8_t bp1 = lowestBpBit(chip());
    host.writeEnable();
    host.command({0x01, bp1});  // BP = 1: the chip's smallest area at the top
    finishOperation();
    EXPECT_EQ(host.status(), bp1);
    const std::uint32_t top = chip().sizeBytes - chip().protectUnitBytes;
    std::ranges::fill(array(), 0x00);

    host.writeEnable();
    host.command(addressed(0xD8, top));
    EXPECT_FALSE(lastRecord().accepted);
    host.command(addressed(0x02, top, {0x00}));
    EXPECT_FALSE(lastRecord().accepted);
    host.command({0xC7});
    EXPECT_FALSE(lastRecord().accepted);
    EXPECT_EQ(array()[top], 0x00);
    EXPECT_EQ(array()[0], 0x00);

    host.command(addressed(0xD8, top - 1));  // the block below is free
    EXPECT_TRUE(lastRecord().accepted);
    EXPECT_EQ(array()[top - 1], 0xFF);
}

// Every BP bit set protects the whole array, however the bits are spread;
// with the top/bottom bit, BP = 1 protects the bottom instead of the top.
TEST_P(FlashTest, BlockProtectionLevelsAndTopBottom) {
    std::ranges::fill(array(), 0x00);
    host.writeEnable();
    host.command({0x01, chip().blockProtectBits});
    finishOperation();
    host.writeEnable();
    host.command(addressed(0xD8, 0));
    EXPECT_FALSE(lastRecord().accepted) << "the bottom is protected as well";
    EXPECT_EQ(array()[0], 0x00);

    if (chip().topBottomBit == 0) return;
    host.writeEnable();
    host.command({0x01, static_cast<std::uint8_t>(lowestBpBit(chip()) | chip().topBottomBit)});
    finishOperation();
    host.writeEnable();
    host.command(addressed(0xD8, chip().protectUnitBytes - 1));
    EXPECT_FALSE(lastRecord().accepted);
    host.writeEnable();
    host.command(addressed(0xD8, chip().protectUnitBytes));
    EXPECT_TRUE(lastRecord().accepted);
    EXPECT_EQ(array()[chip().protectUnitBytes], 0xFF);
    EXPECT_EQ(array()[chip().sizeBytes - 1], 0x00);
}

// SRWD locks the status register only while W#/WP# is held low, and on
// parts whose quad-enable bit shares status register 1, not once that bit
// has made the pin a data line: the lock is refused whole, latch left set.
TEST_P(FlashTest, StatusRegisterLockedBySrwdWithTheWriteProtectPinLow) {
    const auto protectedStatus = static_cast<std::uint8_t>(flash::kStatusRegisterWriteDisable | lowestBpBit(chip()));
    host.flash().setWriteProtectLow(true);
    host.writeEnable();
    host.command({0x01, protectedStatus});
    finishOperation();
    ASSERT_EQ(host.status(), protectedStatus);

    host.writeEnable();
    host.command({0x01, 0x00});
    EXPECT_FALSE(lastRecord().accepted);
    EXPECT_EQ(host.status(), protectedStatus | SpiFlash::kStatusWel);

    host.flash().setWriteProtectLow(false);
    host.command({0x01, 0x00});
    EXPECT_TRUE(lastRecord().accepted);
    finishOperation();
    EXPECT_EQ(host.status(), 0x00);

    // Quad enable set in either register (MX25L..F, IS25LP: the status
    // register; W25Q, S25FL1-K: status register 2): the pin is a data line.
    const flash::QuadEnableRegister where = chip().quadEnable.where;
    if (where != flash::QuadEnableRegister::Status && where != flash::QuadEnableRegister::Status2) return;
    host.flash().setWriteProtectLow(true);
    host.flash().presetQuadEnable(true);
    host.writeEnable();
    host.command({0x01, static_cast<std::uint8_t>(protectedStatus | flash::statusQuadEnableBit(chip()))});
    finishOperation();
    host.writeEnable();
    host.command({0x01, 0x00});
    EXPECT_TRUE(lastRecord().accepted) << "WP# is a data line with quad enable set";
}

// Each family keeps its quad-enable bit where its datasheet says, read and
// written by its own commands: bit 6 of the status register (MX25L..F,
// IS25LP); bit 1 of status register 2, read by 35h (even while busy, and
// over and over while chip select stays low) and written by 01h with a
// second byte, or by 31h alone on the W25Q (W25Q..JV, S25FL1-K); nowhere on
// the parts without one, which answer 35h with nothing and refuse 01h with
// two bytes.
TEST_P(FlashTest, QuadEnableAsTheFamilyKeepsIt) {
    const flash::QuadEnable& qe = chip().quadEnable;
    const auto writeStatus = [&](const Bytes& command) {
        host.writeEnable();
        host.command(command);
        const bool accepted = lastRecord().accepted;
        finishOperation();
        return accepted;
    };
    EXPECT_FALSE(host.flash().quadEnabled()) << "clear at power-on unless the board says otherwise";
    switch (qe.where) {
    case flash::QuadEnableRegister::Status:
        EXPECT_FALSE(writeStatus({0x01, 0x00, qe.bit})) << "no second status register";
        EXPECT_TRUE(writeStatus({0x01, qe.bit}));
        EXPECT_EQ(host.status(), qe.bit);
        EXPECT_TRUE(host.flash().quadEnabled());
        break;
    case flash::QuadEnableRegister::Status2: {
        EXPECT_EQ(host.command({0x35}, 1), Bytes{0x00});
        // Only QE takes of the second byte.
        host.writeEnable();
        host.command({0x01, 0x00, 0xFF});
        EXPECT_TRUE(lastRecord().accepted);
        ASSERT_TRUE(host.flash().busy());
        EXPECT_EQ(host.command({0x35}, 2), (Bytes{qe.bit, qe.bit}));
        finishOperation();
        EXPECT_TRUE(host.flash().quadEnabled());
        EXPECT_EQ(host.status(), 0x00);
        // One byte leaves status register 2 as it is.
        EXPECT_TRUE(writeStatus({0x01, 0x00}));
        EXPECT_EQ(host.command({0x35}, 1), Bytes{qe.bit});
        // 31h writes it alone where the part has it and does nothing elsewhere.
        EXPECT_EQ(writeStatus({0x31, 0x00}), qe.writeStatus2Alone);
        EXPECT_EQ(host.flash().quadEnabled(), !qe.writeStatus2Alone);
        break;
    }
    case flash::QuadEnableRegister::NoQuadRead:
    case flash::QuadEnableRegister::NotNeeded:
        EXPECT_EQ(host.command({0x35}, 1), Bytes{0xFF});
        EXPECT_FALSE(lastRecord().accepted);
        EXPECT_FALSE(writeStatus({0x01, 0x00, 0x02}));
        host.flash().presetQuadEnable(true);
        EXPECT_FALSE(host.flash().quadEnabled());
        break;
    }
}

// The qe= option: the bit at power-on, on the parts that have one; the
// others refuse it, as they do protect= bits they lack.
TEST_P(FlashTest, QeOptionSetsTheBitAtPowerOn) {
    const ParsedBoardOptions parsed = parseBoardOptions("flash=" + std::string(chip().key) + ",qe=1");
    ASSERT_TRUE(parsed.options) << parsed.error;
    std::string error;
    const std::unique_ptr<Emulator> emu = Emulator::create(*parsed.options, error);
    const flash::QuadEnableRegister where = chip().quadEnable.where;
    if (where != flash::QuadEnableRegister::Status && where != flash::QuadEnableRegister::Status2) {
        EXPECT_EQ(emu, nullptr);
        EXPECT_EQ(error,
                  "emulate option \"qe=1\": the " + std::string(chip().name) +
                      (where == flash::QuadEnableRegister::NotNeeded ? " needs no quad-enable bit for its quad reads"
                                                                     : " has no quad read and no quad-enable bit"));
        return;
    }
    Host set(*parsed.options);
    EXPECT_TRUE(set.flash().quadEnabled());
    if (where == flash::QuadEnableRegister::Status) {
        EXPECT_EQ(set.status(), chip().quadEnable.bit);
    } else {
        EXPECT_EQ(set.command({0x35}, 1), Bytes{chip().quadEnable.bit});
        EXPECT_EQ(set.status(), 0x00);
    }
}

// The board's power-on protection: what a status write could have left.
TEST_P(FlashTest, PresetStatusTakesOnlyTheWritableBits) {
    host.flash().presetStatus(0xFF);
    EXPECT_EQ(host.status(), chip().statusWritableBits);
    host.writeEnable();
    host.command({0xC7});
    EXPECT_FALSE(lastRecord().accepted) << "the whole array is protected";
}

INSTANTIATE_TEST_SUITE_P(Chips, FlashTest, ::testing::ValuesIn(testchips::allChips()),
                         [](const auto& test) { return std::string(test.param); });

// Reads clocked beyond their command's datasheet limit arrive late: driven
// here without a bridge (no FTDI chip reaches a limit of the table), at the
// clock the test names.
class ReadLimitTest : public ::testing::TestWithParam<const char*> {
protected:
    ReadLimitTest() : chip(*flash::findFlashChip(GetParam())), flash(chip, clock) {
        for (std::size_t i = 0; i < kLength; ++i) flash.contents()[i] = static_cast<std::uint8_t>(i * 37 + (i >> 3));
    }
    Bytes read(std::uint8_t opcode, std::uint32_t sckHz) {
        flash.setSckHz(sckHz);
        flash.select();
        for (const std::uint8_t byte : addressed(opcode, 0, opcode == 0x0B ? Bytes{0x00} : Bytes{})) {
            (void)flash.clockByte(byte);
        }
        Bytes data;
        for (std::size_t i = 0; i < kLength; ++i) data.push_back(flash.clockByte(0x00));
        flash.deselect();
        return data;
    }
    [[nodiscard]] Bytes stored() const {
        const auto contents = flash.contents().first(kLength);
        return {contents.begin(), contents.end()};
    }
    // Every bit one late: the host samples the level before, MISO's idle
    // high for the first.
    [[nodiscard]] Bytes oneBitLate() const {
        Bytes late;
        bool before = true;
        for (const std::uint8_t byte : stored()) {
            late.push_back(static_cast<std::uint8_t>((before ? 0x80 : 0x00) | byte >> 1));
            before = (byte & 1) != 0;
        }
        return late;
    }

    static constexpr std::size_t kLength = 4096;
    const flash::FlashChip& chip;
    VirtualClock clock;
    SpiFlash flash;
};

TEST_P(ReadLimitTest, EachReadWithinItsOwnLimitOnly) {
    const flash::ReadLimits& limits = chip.readLimits;
    EXPECT_EQ(read(0x03, limits.readHz), stored());
    EXPECT_EQ(read(0x0B, limits.fastReadHz), stored());
    // From twice the limit on, every bit is late.
    EXPECT_EQ(read(0x03, 2 * limits.readHz), oneBitLate());
    EXPECT_EQ(read(0x0B, 2 * limits.fastReadHz), oneBitLate());
    // READ's limit is not FAST_READ's: the dummy byte buys the clock.
    if (2 * limits.readHz <= limits.fastReadHz) {
        EXPECT_EQ(read(0x0B, 2 * limits.readHz), stored());
    }
    // In between, some bits are late and most are not, the same ones for the
    // same seed.
    const std::uint32_t over = limits.readHz + limits.readHz / 16;
    flash.setTimingModel({.slow = false, .jitterPercent = 0, .seed = 1});
    const Bytes first = read(0x03, over);
    const Bytes right = stored();
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kLength; ++i) {
        if (first[i] != right[i]) ++wrong;
    }
    EXPECT_GT(wrong, 0u);
    EXPECT_LT(wrong, kLength / 2);
    flash.setTimingModel({.slow = false, .jitterPercent = 0, .seed = 1});
    EXPECT_EQ(read(0x03, over), first);
    flash.setTimingModel({.slow = false, .jitterPercent = 0, .seed = 2});
    EXPECT_NE(read(0x03, over), first);
}

INSTANTIATE_TEST_SUITE_P(Chips, ReadLimitTest, ::testing::ValuesIn(testchips::allChips()),
                         [](const auto& test) { return std::string(test.param); });

// The stuck= option reaches the flash: that byte never programs, its
// neighbours do, and an erase still works on it.
TEST(FlashFaults, StuckByteKeepsItsBits) {
    const ParsedBoardOptions parsed = parseBoardOptions("stuck=0x501");
    ASSERT_TRUE(parsed.options) << parsed.error;
    Host host(*parsed.options);
    std::span<std::uint8_t> array = host.flash().contents();
    array[0x501] = 0xF0;
    host.writeEnable();
    host.command(addressed(0x02, 0x500, {0x00, 0x00, 0x00}));
    EXPECT_TRUE(host.emu().trace().back().accepted);
    EXPECT_EQ(array[0x500], 0x00);
    EXPECT_EQ(array[0x501], 0xF0);
    EXPECT_EQ(array[0x502], 0x00);
    host.clock().advance(host.flash().chip().maximum.pageProgramNs);
    host.writeEnable();
    host.command(addressed(0xD8, 0x0));
    EXPECT_EQ(array[0x501], 0xFF);
}

// With jitter, page program and erase times are drawn around the typical
// time, never beyond the datasheet maximum; status writes keep theirs. The
// same seed gives the same times.
TEST(FlashJitter, VariesProgramAndEraseTimesReproducibly) {
    struct Draws {
        std::vector<VirtualClock::Nanos> program;
        std::vector<VirtualClock::Nanos> erase;
        VirtualClock::Nanos statusWrite = 0;
    };
    const auto draw = [](const char* text) {
        const ParsedBoardOptions parsed = parseBoardOptions(text);
        EXPECT_TRUE(parsed.options) << parsed.error;
        Host host(*parsed.options);
        Draws draws;
        // Each operation's time is what it adds to the flash's busy total.
        const auto timeOf = [&](const Bytes& command) {
            const VirtualClock::Nanos before = host.flash().busyNanos();
            host.writeEnable();
            host.command(command);
            host.clock().advance(host.flash().chip().maximum.bulkEraseNs);
            return host.flash().busyNanos() - before;
        };
        for (std::uint32_t page = 0; page < 40; ++page)
            draws.program.push_back(timeOf(addressed(0x02, page * 256, {0})));
        for (std::uint32_t sector = 0; sector < 8; ++sector)
            draws.erase.push_back(timeOf(addressed(0xD8, sector << 16)));
        draws.statusWrite = timeOf({0x01, 0x00});
        return draws;
    };
    const flash::FlashChip& chip = *flash::findFlashChip("m25p16");
    const Draws first = draw("jitter=25,seed=7");
    const auto expectWithin = [](const std::vector<VirtualClock::Nanos>& times, std::uint64_t typical,
                                 std::uint64_t maximum) {
        for (const VirtualClock::Nanos t : times) {
            EXPECT_GE(t, typical - typical / 4);
            EXPECT_LE(t, std::min(maximum, typical + typical / 4));
        }
        EXPECT_NE(std::ranges::min(times), std::ranges::max(times)) << "no variation";
    };
    expectWithin(first.program, chip.typical.pageProgramNs, chip.maximum.pageProgramNs);
    expectWithin(first.erase, chip.typical.sectorEraseNs, chip.maximum.sectorEraseNs);
    EXPECT_EQ(first.statusWrite, chip.typical.statusWriteNs);

    const Draws again = draw("jitter=25,seed=7");
    EXPECT_EQ(again.program, first.program);
    EXPECT_EQ(again.erase, first.erase);
    EXPECT_NE(draw("jitter=25,seed=8").program, first.program);
}

// The id= option changes what 0x9F answers and nothing else.
TEST(FlashFaults, IdOptionChangesOnlyTheIdentification) {
    const ParsedBoardOptions parsed = parseBoardOptions("flash=w25q16,id=0xC84018");
    ASSERT_TRUE(parsed.options) << parsed.error;
    Host host(*parsed.options);
    EXPECT_EQ(host.command({0x9F}, 3), (Bytes{0xC8, 0x40, 0x18}));
    EXPECT_EQ(host.flash().chip().key, "w25q16");
    host.writeEnable();
    host.command(addressed(0x02, 0x10, {0x5A}));
    EXPECT_TRUE(host.emu().trace().back().accepted);
    EXPECT_EQ(host.flash().contents()[0x10], 0x5A);
}

}  // namespace
}  // namespace quorbel::emu::test
