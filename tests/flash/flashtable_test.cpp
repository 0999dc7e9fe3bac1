// The chip table's consistency, what an identification says, and what block
// protection covers.
#include "blockprotection.h"
#include "flashchips.h"
#include "flashid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

namespace quorbel::flash {
namespace {

TEST(FlashChipTable, EveryChipIsFoundByKeyAndIdAndConsistent) {
    for (const FlashChip& chip : flashChips()) {
        SCOPED_TRACE(std::string(chip.key));
        EXPECT_EQ(findFlashChip(chip.key), &chip);
        EXPECT_EQ(findFlashChipById(chip.jedecId), &chip);
        const FlashIdentity identity = identifyJedecId(chip.jedecId);
        EXPECT_EQ(identity.kind, IdKind::Known);
        EXPECT_EQ(identity.chip, &chip);
        EXPECT_EQ(identity.sizeBytes, chip.sizeBytes);
        // Every vendor in the table codes the size as a power of two in the
        // capacity byte, as an unknown part's size is read.
        EXPECT_EQ(std::uint64_t{1} << chip.jedecId[2], chip.sizeBytes);
        EXPECT_EQ(chip.sizeBytes % chip.sectorBytes, 0u);
        EXPECT_EQ(chip.sectorBytes % chip.pageBytes, 0u);
        EXPECT_EQ(chip.sizeBytes % chip.protectUnitBytes, 0u);
        EXPECT_NE(chip.blockProtectBits, 0u);
        EXPECT_EQ(chip.blockProtectBits & ~chip.statusWritableBits, 0u) << "BP bits the status write cannot set";
        EXPECT_EQ(chip.topBottomBit & ~chip.statusWritableBits, 0u);
        EXPECT_EQ(chip.topBottomBit & chip.blockProtectBits, 0u);
        for (const std::uint8_t bit : {chip.sectorProtectBit, statusQuadEnableBit(chip), kStatusRegisterWriteDisable}) {
            EXPECT_EQ(bit & ~chip.statusWritableBits, 0u);
            EXPECT_EQ(bit & (chip.blockProtectBits | chip.topBottomBit), 0u);
        }
        EXPECT_EQ(chip.sectorProtectBit & statusQuadEnableBit(chip), 0u);
        // Every BP bit set protects the whole array, whatever else is set.
        EXPECT_EQ(protectedRange(&chip, chip.blockProtectBits), (AddressRange{0, chip.sizeBytes}));
        EXPECT_EQ(protectedRange(&chip, chip.statusWritableBits), (AddressRange{0, chip.sizeBytes}));
        EXPECT_TRUE(
            protectedRange(&chip, static_cast<std::uint8_t>(chip.statusWritableBits & ~chip.blockProtectBits)).empty());
        for (const auto time : {&FlashTimings::pageProgramNs, &FlashTimings::sectorEraseNs, &FlashTimings::bulkEraseNs,
                                &FlashTimings::statusWriteNs}) {
            EXPECT_GT(chip.typical.*time, 0u);
            EXPECT_LE(chip.typical.*time, chip.maximum.*time);
        }
        // The other erases: aligned blocks that tile a sector, under opcodes
        // of their own, within the host's sector-erase wait.
        for (const BlockErase& erase : chip.otherErases) {
            SCOPED_TRACE(int(erase.opcode));
            EXPECT_EQ(chip.sectorBytes % erase.bytes, 0u);
            EXPECT_EQ(erase.bytes % chip.pageBytes, 0u);
            for (const std::uint8_t taken : std::initializer_list<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                                                0x0B, 0x60, 0x9F, 0xC7, 0xD8}) {
                EXPECT_NE(erase.opcode, taken);
            }
            EXPECT_GT(erase.typicalNs, 0u);
            EXPECT_LE(erase.typicalNs, erase.maximumNs);
            EXPECT_LE(erase.maximumNs * 2, kBusyWaitLimits.sectorEraseNs);
        }
        if (chip.electronicSignature) {
            EXPECT_EQ(*chip.electronicSignature, chip.jedecId[2] - 1) << "every vendor here numbers them so";
        }
        EXPECT_TRUE(chip.electronicSignature || !chip.hasManufacturerDeviceId);
    }
    EXPECT_EQ(findFlashChip("nope"), nullptr);
}

struct IdCase {
    const char* name;
    std::array<std::uint8_t, 3> id;
    IdKind kind;
    std::uint32_t sizeBytes;
};

void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class IdentifyTest : public ::testing::TestWithParam<IdCase> {};

// Ids the table does not hold: nobody there, or a part known only by the
// size its capacity byte gives.
TEST_P(IdentifyTest, ReadsWhatTheBytesSay) {
    const IdCase& c = GetParam();
    const FlashIdentity identity = identifyJedecId(c.id);
    EXPECT_EQ(identity.kind, c.kind);
    EXPECT_EQ(identity.chip, nullptr);
    EXPECT_EQ(identity.sizeBytes, c.sizeBytes);
    EXPECT_EQ(identity.jedecId, c.id);
}

INSTANTIATE_TEST_SUITE_P(Ids, IdentifyTest,
                         ::testing::Values(IdCase{"AllLow", {0x00, 0x00, 0x00}, IdKind::NoFlash, 0},
                                           IdCase{"AllHigh", {0xFF, 0xFF, 0xFF}, IdKind::NoFlash, 0},
                                           IdCase{"Smallest", {0xC8, 0x40, 0x10}, IdKind::Unknown, 64 * 1024},
                                           IdCase{"Largest", {0xEF, 0x70, 0x18}, IdKind::Unknown, 16 * 1024 * 1024},
                                           IdCase{"TooSmall", {0xC8, 0x40, 0x0F}, IdKind::Unknown, 0},
                                           IdCase{"NeedsFourByteAddresses", {0xEF, 0x40, 0x19}, IdKind::Unknown, 0},
                                           IdCase{"CapacityNotAPower", {0xBF, 0x25, 0x41}, IdKind::Unknown, 0},
                                           IdCase{"HighButForOneByte", {0xFF, 0xFF, 0x00}, IdKind::Unknown, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

struct ProtectionCase {
    const char* name;
    const char* chip;  // null: a part the table lacks
    std::uint8_t status;
    AddressRange protectedRange;
};

void PrintTo(const ProtectionCase& c, std::ostream* out) { *out << c.name; }

class ProtectionTest : public ::testing::TestWithParam<ProtectionCase> {};

// Rows of the datasheets' protection tables, one family's layout each.
TEST_P(ProtectionTest, CoversWhatTheDatasheetTableSays) {
    const ProtectionCase& c = GetParam();
    const FlashChip* chip = c.chip != nullptr ? findFlashChip(c.chip) : nullptr;
    ASSERT_TRUE(c.chip == nullptr || chip != nullptr);
    EXPECT_EQ(protectedRange(chip, c.status), c.protectedRange);
}

constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMiB = 1024 * kKiB;

INSTANTIATE_TEST_SUITE_P(
    Tables, ProtectionTest,
    ::testing::Values(
        // M25P16 "Protected Area Sizes": 1/32 (sector 31), 1/2, all.
        ProtectionCase{"M25p16Bp1", "m25p16", 0x04, {2 * kMiB - 64 * kKiB, 2 * kMiB}},
        ProtectionCase{"M25p16Bp5", "m25p16", 0x14, {1 * kMiB, 2 * kMiB}},
        ProtectionCase{"M25p16Bp6", "m25p16", 0x18, {0, 2 * kMiB}},
        ProtectionCase{"M25p16SrwdAlone", "m25p16", 0x80, {}},
        // M25P64: BP = 1 is its upper 1/64, two sectors.
        ProtectionCase{"M25p64Bp1", "m25p64", 0x04, {8 * kMiB - 128 * kKiB, 8 * kMiB}},
        // N25Q: BP3 is bit 6, TB bit 5.
        ProtectionCase{"N25q032Bp1", "n25q032", 0x04, {4 * kMiB - 64 * kKiB, 4 * kMiB}},
        ProtectionCase{"N25q032Bp1Bottom", "n25q032", 0x24, {0, 64 * kKiB}},
        ProtectionCase{"N25q128Bp8", "n25q128", 0x40, {8 * kMiB, 16 * kMiB}},
        ProtectionCase{"N25q032Bp8", "n25q032", 0x40, {0, 4 * kMiB}},
        // W25Q..JV: SEC (bit 6) counts 4 KiB sectors, up to 32 KiB.
        ProtectionCase{"W25q64Bp1", "w25q64", 0x04, {8 * kMiB - 128 * kKiB, 8 * kMiB}},
        ProtectionCase{"W25q64Bp1Bottom", "w25q64", 0x24, {0, 128 * kKiB}},
        ProtectionCase{"W25q64SecBp1", "w25q64", 0x44, {8 * kMiB - 4 * kKiB, 8 * kMiB}},
        ProtectionCase{"W25q64SecBp5", "w25q64", 0x54, {8 * kMiB - 32 * kKiB, 8 * kMiB}},
        ProtectionCase{"W25q64SecBp1Bottom", "w25q64", 0x64, {0, 4 * kKiB}},
        ProtectionCase{"W25q64SecBp7", "w25q64", 0x5C, {0, 8 * kMiB}},
        ProtectionCase{"W25q16SecBp6", "w25q16", 0x58, {0, 2 * kMiB}},
        ProtectionCase{"S25fl116SecBp3", "s25fl116", 0x4C, {2 * kMiB - 16 * kKiB, 2 * kMiB}},
        // MX25L, IS25LP: BP3..BP0, one 64 KiB block for BP = 1, QE no part.
        ProtectionCase{"Mx25l128Bp8", "mx25l128", 0x20, {8 * kMiB, 16 * kMiB}},
        ProtectionCase{"Mx25l128Bp9", "mx25l128", 0x24, {0, 16 * kMiB}},
        ProtectionCase{"Is25lp064Bp1QuadEnabled", "is25lp064", 0x44, {8 * kMiB - 64 * kKiB, 8 * kMiB}},
        // A part the table lacks: BP2..BP0 where most parts keep them, and
        // then everything.
        ProtectionCase{"UnknownBp0", nullptr, 0x04, {0, 16 * kMiB}}, ProtectionCase{"UnknownBit5", nullptr, 0x20, {}},
        ProtectionCase{"UnknownSrwd", nullptr, 0x80, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FlashIdentity, TextsAsTheToolShowsThem) {
    EXPECT_EQ(identifyJedecId(std::array<std::uint8_t, 3>{0x0A, 0xBC, 0x05}).idText(), "0A BC 05");
}

}  // namespace
}  // namespace quorbel::flash
