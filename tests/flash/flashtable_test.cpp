// The chip table's consistency, and what an identification says.
#include "flashchips.h"
#include "flashid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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
        for (const auto time : {&FlashTimings::pageProgramNs, &FlashTimings::sectorEraseNs,
                                &FlashTimings::bulkEraseNs, &FlashTimings::statusWriteNs}) {
            EXPECT_GT(chip.typical.*time, 0u);
            EXPECT_LE(chip.typical.*time, chip.maximum.*time);
        }
        // The other erases: aligned blocks that tile a sector, under opcodes
        // of their own, within the host's sector-erase wait.
        for (const BlockErase& erase : chip.otherErases) {
            SCOPED_TRACE(int(erase.opcode));
            EXPECT_EQ(chip.sectorBytes % erase.bytes, 0u);
            EXPECT_EQ(erase.bytes % chip.pageBytes, 0u);
            for (const std::uint8_t taken : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x60, 0x9F, 0xC7, 0xD8}) {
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

INSTANTIATE_TEST_SUITE_P(
    Ids, IdentifyTest,
    ::testing::Values(IdCase{"AllLow", {0x00, 0x00, 0x00}, IdKind::NoFlash, 0},
                      IdCase{"AllHigh", {0xFF, 0xFF, 0xFF}, IdKind::NoFlash, 0},
                      IdCase{"Smallest", {0xC8, 0x40, 0x10}, IdKind::Unknown, 64 * 1024},
                      IdCase{"Largest", {0xEF, 0x70, 0x18}, IdKind::Unknown, 16 * 1024 * 1024},
                      IdCase{"TooSmall", {0xC8, 0x40, 0x0F}, IdKind::Unknown, 0},
                      IdCase{"NeedsFourByteAddresses", {0xEF, 0x40, 0x19}, IdKind::Unknown, 0},
                      IdCase{"CapacityNotAPower", {0xBF, 0x25, 0x41}, IdKind::Unknown, 0},
                      IdCase{"HighButForOneByte", {0xFF, 0xFF, 0x00}, IdKind::Unknown, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashIdentity, TextsAsTheToolShowsThem) {
    EXPECT_EQ(identifyJedecId(std::array<std::uint8_t, 3>{0x0A, 0xBC, 0x05}).idText(), "0A BC 05");
}

}  // namespace
}  // namespace quorbel::flash
