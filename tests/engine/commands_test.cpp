// Single flash commands: the chip-select cycles they make and how a failed
// transfer stops them.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

struct Cycle {
    std::uint8_t opcode;
    std::size_t dataLength;
};

struct CommandCase {
    const char* name;
    std::function<int(quorbelConfig&)> run;
    std::vector<Cycle> cycles;
};

// Readable names in failure messages.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

const CommandCase kCommands[] = {
    {"WriteEnable", [](quorbelConfig& e) { return e.flashWriteEnable(); }, {{0x06, 0}}},
    {"ReadStatus",
     [](quorbelConfig& e) {
         unsigned char status = 0;
         return e.flashReadStatus(&status);
     },
     {{0x05, 1}}},
    {"WriteStatus", [](quorbelConfig& e) { return e.flashWriteStatus(0x00); }, {{0x01, 1}}},
    {"ReadIdThreeBytes",
     [](quorbelConfig& e) {
         std::array<unsigned char, 3> id{};
         return e.FlashReadID9Fh(id.data(), 3);
     },
     {{0x9F, 3}}},
    {"ReadIdLongest",
     [](quorbelConfig& e) {
         std::array<unsigned char, 255> id{};
         return e.FlashReadID9Fh(id.data(), 255);
     },
     {{0x9F, 255}}},
};

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, IsOneChipSelectCycle) {
    EngineRig rig(emu::BoardOptions{});
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    EXPECT_EQ(GetParam().run(rig.engine()), 0);
    // The library holds writes back until data must come in; a status read
    // pushes out whatever the command left queued.
    unsigned char status = 0;
    ASSERT_EQ(rig.engine().flashReadStatus(&status), 0);
    std::vector<Cycle> expected = GetParam().cycles;
    expected.push_back({0x05, 1});
    const std::vector<emu::TraceRecord>& trace = rig.board().trace();
    ASSERT_EQ(trace.size(), expected.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].opcode, expected[i].opcode);
        EXPECT_EQ(trace[i].dataLength, expected[i].dataLength);
        EXPECT_FALSE(trace[i].address.has_value());
    }
    // Write status without a write enable is left alone by the flash.
    EXPECT_EQ(trace.front().accepted, expected.front().opcode != 0x01);
    EXPECT_TRUE(rig.engine().logLines.empty());
}

// With no channel open the library refuses the null handle: each command
// stops at its first transfer and reports the refusal.
TEST_P(CommandTest, FailsWithoutAnOpenChannel) {
    EngineRig rig(emu::BoardOptions{});
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.engine().scanDevices(), 0);
    EXPECT_EQ(GetParam().run(rig.engine()), toInt(SpiStatus::InvalidParameter));
    EXPECT_TRUE(rig.board().trace().empty());
    EXPECT_EQ(rig.board().statistics().usbWrites, 0u);
    EXPECT_TRUE(rig.engine().logLines.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandTest, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& test) { return test.param.name; });

// ---- what the commands read and change -------------------------------------

using CommandEffectTest = ChipTest;

TEST_P(CommandEffectTest, ReadIdReturnsTheChipsIdentification) {
    std::array<unsigned char, 4> id{0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(engine().FlashReadID9Fh(id.data(), 3), 0);
    const auto& want = rig().flash().chip().jedecId;
    EXPECT_EQ((std::array<unsigned char, 3>{id[0], id[1], id[2]}), want);
    EXPECT_EQ(id[3], 0xAA) << "read more than asked";
}

TEST_P(CommandEffectTest, StatusShowsTheWriteEnableLatch) {
    unsigned char status = 0xA5;
    ASSERT_EQ(engine().flashReadStatus(&status), 0);
    EXPECT_EQ(status, 0x00);
    ASSERT_EQ(engine().flashWriteEnable(), 0);
    ASSERT_EQ(engine().flashReadStatus(&status), 0);
    EXPECT_EQ(status, 0x02);
}

// A status write without its own write enable is ignored by the flash: the
// command layer sends none, callers must.
TEST_P(CommandEffectTest, WriteStatusNeedsAWriteEnableFromTheCaller) {
    unsigned char status = 0;
    ASSERT_EQ(engine().flashWriteStatus(0x00), 0);
    ASSERT_EQ(engine().flashReadStatus(&status), 0);
    ASSERT_EQ(rig().board().trace().size(), 2u);
    EXPECT_FALSE(rig().board().trace()[0].accepted);

    ASSERT_EQ(engine().flashWriteEnable(), 0);
    ASSERT_EQ(engine().flashWriteStatus(0x00), 0);
    ASSERT_EQ(engine().flashReadStatus(&status), 0);
    ASSERT_EQ(rig().board().trace().size(), 5u);
    EXPECT_TRUE(rig().board().trace()[3].accepted);
    EXPECT_EQ(status & 0x01, 0x01) << "busy writing the register";
}

INSTANTIATE_TEST_SUITE_P(Chips, CommandEffectTest, ::testing::ValuesIn(testchips::kSuiteChips));

class IdentifyChipTest : public ::testing::TestWithParam<const char*> {};

// Every chip of the table, as the engine reads its identification.
TEST_P(IdentifyChipTest, FindsTheChipWithoutALogLine) {
    emu::BoardOptions options;
    options.flash = GetParam();
    EngineRig rig(options);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    flash::FlashIdentity identity;
    ASSERT_EQ(rig.engine().identifyFlash(identity), 0);
    EXPECT_EQ(identity.kind, flash::IdKind::Known);
    EXPECT_EQ(identity.chip, &rig.flash().chip());
    EXPECT_EQ(identity.sizeBytes, rig.flash().chip().sizeBytes);
    EXPECT_TRUE(rig.engine().logLines.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryChip, IdentifyChipTest, ::testing::ValuesIn(testchips::allChips()));

struct IdentifyCase {
    const char* name;
    const char* options;  // --emulate text
    flash::IdKind kind;
    std::uint32_t sizeBytes;
    std::vector<std::string> logLines;
};

void PrintTo(const IdentifyCase& c, std::ostream* out) { *out << c.name; }

class IdentifyTest : public ::testing::TestWithParam<IdentifyCase> {};

// Boards whose flash the table does not know, or whose flash does not answer.
TEST_P(IdentifyTest, NamesAnUnknownIdInOneLine) {
    const emu::ParsedBoardOptions parsed = emu::parseBoardOptions(GetParam().options);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EngineRig rig(*parsed.options);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    flash::FlashIdentity identity;
    ASSERT_EQ(rig.engine().identifyFlash(identity), 0);
    EXPECT_EQ(identity.kind, GetParam().kind);
    EXPECT_EQ(identity.chip, nullptr);
    EXPECT_EQ(identity.sizeBytes, GetParam().sizeBytes);
    EXPECT_EQ(rig.engine().logLines, GetParam().logLines);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ids, IdentifyTest,
    ::testing::Values(
        IdentifyCase{"CapacityByte", "id=0xEF7018", flash::IdKind::Unknown, 16 * 1024 * 1024,
                     {"Unknown flash EF 70 18, 16 MiB by its capacity byte"}},
        IdentifyCase{"NoCapacity", "id=0x1F8501", flash::IdKind::Unknown, 0, {"Unknown flash 1F 85 01, size unknown"}},
        IdentifyCase{"NoFlashFitted", "flash=none", flash::IdKind::NoFlash, 0, {}},
        IdentifyCase{"AllLow", "id=0", flash::IdKind::NoFlash, 0, {}}),
    [](const ::testing::TestParamInfo<IdentifyCase>& test) { return test.param.name; });
// clang-format on

// The check a run makes before it erases: whether a flash answers, and
// whether it holds the image. Whatever it finds, it sends only the
// identification.
struct CheckCase {
    const char* name;
    const char* options;  // --emulate text
    std::uint64_t length;
    int status;
    std::vector<std::string> logLines;
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class FlashCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FlashCheckTest, RefusesWhatTheFlashCannotTakeInOneLine) {
    const emu::ParsedBoardOptions parsed = emu::parseBoardOptions(GetParam().options);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EngineRig rig(*parsed.options);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.openFirstBoard());
    EXPECT_EQ(rig.engine().checkFlash(GetParam().length), GetParam().status);
    EXPECT_EQ(rig.engine().logLines, GetParam().logLines);
    const auto& trace = rig.board().trace();
    ASSERT_LE(trace.size(), 1u);
    if (!trace.empty()) {
        EXPECT_EQ(trace[0].opcode, 0x9F);
    }
}

constexpr std::uint64_t kTwoMiB = 0x200000;
constexpr std::uint64_t kSixteenMiB = 0x1000000;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Boards, FlashCheckTest,
    ::testing::Values(
        CheckCase{"FillsTheFlash", "flash=m25p16", kTwoMiB, 0, {}},
        CheckCase{"OneByteMore", "flash=w25q16", kTwoMiB + 1, quorbelConfig::kStatusImageTooLarge,
                  {"2,097,153 bytes do not fit the flash (2 MiB)..."}},
        // the size of an unknown part from its capacity byte (2^0x10 bytes)
        CheckCase{"UnknownPartBySize", "id=0xEF4010", 0x10001, quorbelConfig::kStatusImageTooLarge,
                  {"Unknown flash EF 40 10, 64 KiB by its capacity byte", "65,537 bytes do not fit the flash (64 KiB)..."}},
        // without a capacity, only what three address bytes reach
        CheckCase{"UnknownSizeWithinAddresses", "id=0x1F8501", kSixteenMiB, 0,
                  {"Unknown flash 1F 85 01, size unknown"}},
        CheckCase{"UnknownSizePastAddresses", "id=0x1F8501", kSixteenMiB + 1, quorbelConfig::kStatusImageTooLarge,
                  {"Unknown flash 1F 85 01, size unknown",
                   "16,777,217 bytes do not fit the flash (16 MiB, the most three address bytes reach)..."}},
        CheckCase{"NoFlashFitted", "flash=none", 1000, quorbelConfig::kStatusNoFlash,
                  {"No flash answers: its identification reads FF FF FF..."}},
        CheckCase{"DataLineHeldLow", "id=0", 1000, quorbelConfig::kStatusNoFlash,
                  {"No flash answers: its identification reads 00 00 00..."}},
        CheckCase{"IdentificationFails", "fail-after=5", 1000, quorbelConfig::kStatusBoardGone,
                  {"Unable to read the flash identification..."}}),
    [](const ::testing::TestParamInfo<CheckCase>& test) { return test.param.name; });
// clang-format on

TEST(CommandFailure, ReadStatusLeavesTheValueAloneWhenItsCommandFails) {
    EngineRig rig(emu::BoardOptions{});
    ASSERT_TRUE(rig.ready());
    unsigned char status = 0xA5;
    EXPECT_NE(rig.engine().flashReadStatus(&status), 0);
    EXPECT_EQ(status, 0xA5);
}

}  // namespace
}  // namespace quorbel::enginetest
