// The --emulate option text: every key, and one clear error per bad item.
#include "boardoptions.h"
#include "emulator.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace quorbel::emu {
namespace {

struct ValidCase {
    const char* text;
    std::function<bool(const BoardOptions&)> check;
};

// clang-format off
const ValidCase kValid[] = {
    {"", [](const BoardOptions& o) {
         return o.boards == 1 && o.chip == ChipType::Ft2232h && o.flash == "m25p16" && o.extra == 0 &&
                o.image.empty() && !o.failAfter && !o.shortAfter && !o.interruptAfter && !o.terminateAfter && !o.busy && !o.denied && !o.noBus && !o.stuck &&
                !o.protect && !o.writeProtectLow &&
                !o.jedecId && !o.slow && o.jitterPercent == 0 && !o.quadEnable && !o.sckLimitHz &&
                !o.realtime && o.trace.empty();
     }},
    {"boards=3", [](const BoardOptions& o) { return o.boards == 3; }},
    {"boards=0,extra=2", [](const BoardOptions& o) { return o.boards == 0 && o.extra == 2; }},
    {"chip=ft2232d", [](const BoardOptions& o) { return o.chip == ChipType::Ft2232d; }},
    {"chip=ft2232h", [](const BoardOptions& o) { return o.chip == ChipType::Ft2232h; }},
    {"flash=w25q16", [](const BoardOptions& o) { return o.flash == "w25q16"; }},
    {"flash=none", [](const BoardOptions& o) { return o.flash == "none"; }},
    {"image=/tmp/board.bin", [](const BoardOptions& o) { return o.image == "/tmp/board.bin"; }},
    {"fail-after=5,short-after=0x10",
     [](const BoardOptions& o) { return o.failAfter == 5u && o.shortAfter == 16u; }},
    {"interrupt-after=7,terminate-after=7",
     [](const BoardOptions& o) { return o.interruptAfter == 7u && o.terminateAfter == 7u; }},
    {"busy,denied,nobus,realtime",
     [](const BoardOptions& o) { return o.busy && o.denied && o.noBus && o.realtime; }},
    {"stuck=0x1FFFFF", [](const BoardOptions& o) { return o.stuck == 0x1FFFFFu; }},
    {"stuck=0", [](const BoardOptions& o) { return o.stuck == 0u; }},
    {"protect=0x9C,wp-low", [](const BoardOptions& o) { return o.protect == 0x9Cu && o.writeProtectLow; }},
    {"id=0xEF7018", [](const BoardOptions& o) { return o.jedecId == std::array<std::uint8_t, 3>{0xEF, 0x70, 0x18}; }},
    {"id=0", [](const BoardOptions& o) { return o.jedecId == std::array<std::uint8_t, 3>{0, 0, 0}; }},
    {"trace=run.trace", [](const BoardOptions& o) { return o.trace == "run.trace"; }},
    {"slow", [](const BoardOptions& o) { return o.slow; }},
    {"jitter=100,seed=0x10", [](const BoardOptions& o) { return o.jitterPercent == 100 && o.seed == 16u; }},
    {"sck-limit=10000000,seed=4",
     [](const BoardOptions& o) { return o.sckLimitHz == 10'000'000u && o.seed == 4u && o.jitterPercent == 0; }},
    {"flash=w25q32,qe=1", [](const BoardOptions& o) { return o.quadEnable == true; }},
    {"qe=0", [](const BoardOptions& o) { return o.quadEnable == false; }},
    {" boards = 2 , extra=1 ", [](const BoardOptions& o) { return o.boards == 2 && o.extra == 1; }},
};
// clang-format on

TEST(BoardOptions, ParsesEveryKey) {
    for (const ValidCase& c : kValid) {
        const ParsedBoardOptions parsed = parseBoardOptions(c.text);
        ASSERT_TRUE(parsed.options) << c.text << ": " << parsed.error;
        EXPECT_TRUE(parsed.error.empty());
        EXPECT_TRUE(c.check(*parsed.options)) << c.text;
    }
}

struct ErrorCase {
    const char* text;
    const char* message;  // the whole line
};

const ErrorCase kErrors[] = {
    {"boards=x", "emulate option \"boards=x\": not a number"},
    {"boards=-1", "emulate option \"boards=-1\": not a number"},
    {"boards=2x", "emulate option \"boards=2x\": not a number"},
    {"boards=0x", "emulate option \"boards=0x\": not a number"},
    {"boards=128", "emulate option \"boards=128\": must be between 0 and 127"},
    {"boards=99999999999999999999", "emulate option \"boards=99999999999999999999\": must be between 0 and 127"},
    {"boards=", "emulate option \"boards=\": needs a value"},
    {"extra", "emulate option \"extra\": needs a value"},
    {"chip=ft232r", "emulate option \"chip=ft232r\": unknown chip (known: ft2232h, ft2232d)"},
    {"flash=at25",
     "emulate option \"flash=at25\": unknown flash chip (known: m25p16, m25p32, m25p64, "
     "n25q032, n25q064, n25q128, w25q16, w25q32, w25q64, w25q128, mx25l16, mx25l32, mx25l64, mx25l128, s25fl116, "
     "s25fl132, s25fl164, is25lp016, is25lp032, is25lp064, is25lp128, none)"},
    {"speed=1",
     "emulate option \"speed=1\": unknown option (known: boards, chip, flash, extra, image, "
     "fail-after, short-after, interrupt-after, terminate-after, busy, denied, nobus, stuck, protect, "
     "wp-low, id, realtime, trace, slow, jitter, seed, qe, sck-limit)"},
    {"=3", "emulate option \"=3\": no option name"},
    {"busy=1", "emulate option \"busy=1\": takes no value"},
    {"realtime=yes", "emulate option \"realtime=yes\": takes no value"},
    {"fail-after=0", "emulate option \"fail-after=0\": must be between 1 and 4294967295"},
    {"short-after=0", "emulate option \"short-after=0\": must be between 1 and 4294967295"},
    {"terminate-after=0", "emulate option \"terminate-after=0\": must be between 1 and 4294967295"},
    {"stuck=0xZZ", "emulate option \"stuck=0xZZ\": not a number"},
    {"protect=0x100", "emulate option \"protect=0x100\": must be between 0 and 255"},
    {"wp-low=1", "emulate option \"wp-low=1\": takes no value"},
    {"flash=none,protect=4", "emulate option \"protect=4\": needs a flash, but the board has no flash"},
    {"boards=0,wp-low", "emulate option \"wp-low\": needs a flash, but there is no board"},
    {"image=", "emulate option \"image=\": needs a value"},
    {"slow=1", "emulate option \"slow=1\": takes no value"},
    {"jitter=101", "emulate option \"jitter=101\": must be between 0 and 100"},
    {"slow,jitter=5", "emulate option \"jitter=5\": slow already fixes every time at its maximum"},
    {"seed=3", "emulate option \"seed=3\": only jitter and sck-limit draw from the seed, and neither is given"},
    {"qe=2", "emulate option \"qe=2\": must be 0 or 1"},
    {"qe=", "emulate option \"qe=\": needs a value"},
    {"flash=none,qe=1", "emulate option \"qe=1\": needs a flash, but the board has no flash"},
    {"sck-limit=0", "emulate option \"sck-limit=0\": must be between 1 and 4294967295"},
    {"sck-limit=10M", "emulate option \"sck-limit=10M\": not a number"},
    {"id=0x1000000", "emulate option \"id=0x1000000\": must be between 0 and 16777215"},
    {"id=0x12,flash=none", "emulate option \"id=0x12\": needs a flash, but the board has no flash"},
    {"trace=", "emulate option \"trace=\": needs a value"},
    {"boards=1,boards=2", "emulate option \"boards=2\": given more than once"},
    {"boards=2,,extra=1", "emulate options \"boards=2,,extra=1\": empty item"},
    {"boards=2,", "emulate options \"boards=2,\": empty item"},
    {"flash=none,image=a.bin", "emulate option \"image=a.bin\": needs a flash, but the board has no flash"},
    {"stuck=5,flash=none", "emulate option \"stuck=5\": needs a flash, but the board has no flash"},
    {"boards=0,image=a.bin", "emulate option \"image=a.bin\": needs a flash, but there is no board"},
    {"boards=100,extra=28", "emulate option \"boards=100\": with extra=28 more than 127 USB devices"},
};

TEST(BoardOptions, RejectsBadItemsWithOneLineNamingThem) {
    for (const ErrorCase& c : kErrors) {
        const ParsedBoardOptions parsed = parseBoardOptions(c.text);
        EXPECT_FALSE(parsed.options) << c.text;
        EXPECT_EQ(parsed.error, c.message);
    }
}

// What the parser cannot know: the flash's size.
TEST(BoardOptions, StuckAddressMustLieInsideTheFlash) {
    for (const char* text : {"stuck=0x200000", "flash=w25q16,stuck=2097152"}) {
        const ParsedBoardOptions parsed = parseBoardOptions(text);
        ASSERT_TRUE(parsed.options) << parsed.error;
        std::string error;
        EXPECT_FALSE(Emulator::create(*parsed.options, error)) << text;
        EXPECT_NE(error.find("beyond the end"), std::string::npos) << error;
    }
    const ParsedBoardOptions last = parseBoardOptions("stuck=0x1FFFFF");
    std::string error;
    auto emu = Emulator::create(*last.options, error);
    ASSERT_TRUE(emu) << error;
    EXPECT_TRUE(error.empty());
}

// Nor which status bits the chip has: only those a status write could set.
TEST(BoardOptions, ProtectTakesOnlyTheChipsWritableStatusBits) {
    std::string error;
    EXPECT_FALSE(Emulator::create(*parseBoardOptions("protect=0x40").options, error));
    EXPECT_EQ(error, "emulate option \"protect=0x40\": the M25P16's status register takes only the bits 0x9C");
    error.clear();
    EXPECT_TRUE(Emulator::create(*parseBoardOptions("flash=w25q16,protect=0x40").options, error)) << error;
}

}  // namespace
}  // namespace quorbel::emu
