// Block protection before a run erases: the check that refuses a protected
// flash before anything is erased, and the status write that clears it.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

constexpr std::uint32_t kSector = quorbelConfig::kSectorLength;
constexpr std::uint32_t kTwoMiB = 0x200000;

// A board whose flash is written all over (so that an erase shows), with
// the channel open and the identification read as a run reads it.
class ProtectedBoard {
public:
    explicit ProtectedBoard(const char* options) {
        const emu::ParsedBoardOptions parsed = emu::parseBoardOptions(options);
        if (!parsed.options) {
            ADD_FAILURE() << parsed.error;
            return;
        }
        m_rig = std::make_unique<EngineRig>(*parsed.options);
        if (!m_rig->ready()) return;
        std::ranges::fill(m_rig->flash().contents(), 0x00);
        if (!m_rig->openFirstBoard() || m_rig->engine().identifyFlash(m_identity) != 0) {
            ADD_FAILURE() << "board not reached";
            return;
        }
        m_rig->board().clearTrace();
        m_rig->engine().forget();
        m_ready = true;
    }
    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] EngineRig& rig() { return *m_rig; }
    [[nodiscard]] const flash::FlashIdentity& identity() const { return m_identity; }
    [[nodiscard]] std::vector<std::uint8_t> opcodes() const {
        std::vector<std::uint8_t> opcodes;
        for (const emu::TraceRecord& record : m_rig->board().trace()) opcodes.push_back(record.opcode);
        return opcodes;
    }

private:
    std::unique_ptr<EngineRig> m_rig;
    flash::FlashIdentity m_identity;
    bool m_ready = false;
};

struct ErasableCase {
    const char* name;
    const char* options;  // --emulate text
    std::uint64_t length;
    int status;
    std::vector<std::string> logLines;
    bool erased;  // after the check passed, the erase pass cleared the sectors
};

void PrintTo(const ErasableCase& c, std::ostream* out) { *out << c.name; }

class ErasableTest : public ::testing::TestWithParam<ErasableCase> {};

// Refused: one line, only the status register read after the
// identification, nothing erased. Passed: the sectors erase.
TEST_P(ErasableTest, RefusesEraseWhereBlockProtectionCoversTheSectors) {
    const ErasableCase& c = GetParam();
    ProtectedBoard board(c.options);
    ASSERT_TRUE(board.ready());
    RecordingEngine& engine = board.rig().engine();

    EXPECT_EQ(engine.checkErasable(c.length, board.identity()), c.status);
    EXPECT_EQ(engine.logLines, c.logLines);
    EXPECT_EQ(board.opcodes(), std::vector<std::uint8_t>(c.length == 0 ? 0 : 1, 0x05));
    if (c.status == 0) {
        EXPECT_EQ(engine.sectorErase(static_cast<unsigned>(c.length)), 0);
    }
    const auto contents = board.rig().flash().contents();
    std::vector<std::uint8_t> expected(contents.size(), 0x00);
    if (c.erased) {
        std::fill_n(expected.begin(), (c.length + kSector - 1) / kSector * kSector, 0xFF);
    }
    EXPECT_TRUE(std::ranges::equal(contents, expected));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layouts, ErasableTest,
    ::testing::Values(
        ErasableCase{"TopSectorLeavesTheImageFree", "protect=0x04", kSector, 0, {}, true},
        ErasableCase{"TopSectorUnderTheImage", "protect=0x04", kTwoMiB, quorbelConfig::kStatusWriteProtected,
                     {"The flash is write-protected (status register 0x04 protects 0x1F0000 to 0x1FFFFF): nothing "
                      "was erased..."},
                     false},
        ErasableCase{"SrwdAloneProtectsNothing", "protect=0x80", 1, 0, {}, true},
        ErasableCase{"QuadEnableAloneProtectsNothing", "flash=is25lp016,protect=0x40", 1, 0, {}, true},
        ErasableCase{"BottomBlockOfAnN25q", "flash=n25q032,protect=0x24", 1, quorbelConfig::kStatusWriteProtected,
                     {"The flash is write-protected (status register 0x24 protects 0x000000 to 0x00FFFF): nothing "
                      "was erased..."},
                     false},
        // The image ends 4 KiB short of the top, but its last sector
        // reaches the protected 4 KiB.
        ErasableCase{"TopFourKiBInTheImagesLastSector", "flash=w25q16,protect=0x44", kTwoMiB - 0x1000,
                     quorbelConfig::kStatusWriteProtected,
                     {"The flash is write-protected (status register 0x44 protects 0x1FF000 to 0x1FFFFF): nothing "
                      "was erased..."},
                     false},
        ErasableCase{"Bp3AloneProtectsAllOfAnMx25l", "flash=mx25l32,protect=0x20", 1,
                     quorbelConfig::kStatusWriteProtected,
                     {"The flash is write-protected (status register 0x20 protects 0x000000 to 0x3FFFFF): nothing "
                      "was erased..."},
                     false},
        // A part the table lacks: BP2..BP0 where most parts keep them
        // protect everything it could be...
        ErasableCase{"UnknownPartWithBp0", "id=0x1F8501,protect=0x04", 1, quorbelConfig::kStatusWriteProtected,
                     {"The flash is write-protected (status register 0x04 protects 0x000000 to 0xFFFFFF): nothing "
                      "was erased..."},
                     false},
        // ...while protection it keeps elsewhere goes unseen, and its
        // erases are ignored: erase's read-back tells.
        ErasableCase{"UnknownPartWithProtectionElsewhere", "flash=mx25l16,id=0x1F8501,protect=0x20", 1, 0, {},
                     false},
        // No image: nothing to erase, nothing read.
        ErasableCase{"NothingToErase", "protect=0x1C", 0, 0, {}, false}),
    [](const ::testing::TestParamInfo<ErasableCase>& test) { return test.param.name; });
// clang-format on

struct UnprotectCase {
    const char* name;
    const char* options;
    int status;
    std::uint8_t statusAfter;  // the status register's non-volatile bits afterwards
    std::vector<std::string> logLines;
    bool writesStatus;  // a status write goes out (none when nothing is set)
};

void PrintTo(const UnprotectCase& c, std::ostream* out) { *out << c.name; }

class UnprotectTest : public ::testing::TestWithParam<UnprotectCase> {};

TEST_P(UnprotectTest, ClearsTheBlockProtectBitsAndKeepsTheOthers) {
    const UnprotectCase& c = GetParam();
    ProtectedBoard board(c.options);
    ASSERT_TRUE(board.ready());
    RecordingEngine& engine = board.rig().engine();

    EXPECT_EQ(engine.clearBlockProtection(board.identity()), c.status);
    EXPECT_EQ(engine.logLines, c.logLines);
    EXPECT_EQ(board.rig().flash().statusRegister() & ~0x03, c.statusAfter);
    EXPECT_FALSE(board.rig().flash().busy());
    const auto writes = board.rig().records(0x01);
    ASSERT_EQ(writes.size(), c.writesStatus ? 1u : 0u);
    if (c.writesStatus) {
        EXPECT_EQ(writes[0].dataLength, 1u);
        EXPECT_EQ(writes[0].accepted, c.status == 0);
        // Enabled first, read back after.
        const std::vector<std::uint8_t> opcodes = board.opcodes();
        const auto write = std::ranges::find(opcodes, 0x01);
        EXPECT_EQ(*(write - 1), 0x06);
        EXPECT_EQ(opcodes.back(), 0x05);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layouts, UnprotectTest,
    ::testing::Values(
        UnprotectCase{"M25p16KeepsSrwd", "protect=0x9C", 0, 0x80,
                      {"Cleared the flash's block protection: its status register reads 0x80, was 0x9C..."}, true},
        UnprotectCase{"LockedByTheWriteProtectPin", "protect=0x9C,wp-low", quorbelConfig::kStatusWriteProtected, 0x9C,
                      {"The flash keeps its write protection: its status register holds 0x9C after writing 0x80 "
                       "(SRWD set: the write-protect pin W# locks it)..."},
                      true},
        UnprotectCase{"W25qKeepsSecAndTopBottom", "flash=w25q64,protect=0x7C", 0, 0x60,
                      {"Cleared the flash's block protection: its status register reads 0x60, was 0x7C..."}, true},
        UnprotectCase{"QuadEnableFreesTheWriteProtectPin", "flash=is25lp064,protect=0xFC,wp-low", 0, 0xC0,
                      {"Cleared the flash's block protection: its status register reads 0xC0, was 0xFC..."}, true},
        // A part the table lacks: only the bits most parts use as BP2..BP0.
        UnprotectCase{"UnknownPartClearsTheCommonBits", "flash=mx25l16,id=0x1F8501,protect=0x3C", 0, 0x20,
                      {"Cleared the flash's block protection: its status register reads 0x20, was 0x3C..."}, true},
        // The slowest status write of the table, at its datasheet maximum.
        UnprotectCase{"SlowestStatusWrite", "flash=s25fl116,protect=0x1C,slow", 0, 0x00,
                      {"Cleared the flash's block protection: its status register reads 0x00, was 0x1C..."}, true},
        UnprotectCase{"NothingToClear", "protect=0x80", 0, 0x80, {}, false}),
    [](const ::testing::TestParamInfo<UnprotectCase>& test) { return test.param.name; });
// clang-format on

}  // namespace
}  // namespace quorbel::enginetest
