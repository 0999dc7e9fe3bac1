// Faults during a programming run: what the engine reports, and that it
// stops instead of hanging or claiming success.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quorbel::enginetest {
namespace {

// The run as both front ends make it (the closing line of hyphens is theirs).
struct RunResult {
    int open = 0;
    int erase = 0;
    int program = 0;
    int verify = 0;
};

RunResult programmingRun(quorbelConfig& engine) {
    RunResult result;
    result.open = engine.openSPI(0);
    result.erase = engine.sectorErase(engine.fileSize);
    result.program = engine.programFlash();
    result.verify = engine.verify();
    engine.closeSPI();
    return result;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- a board that cannot be opened ----------------------------------------

TEST(BusyBoard, RunReportsTheOpenFailureAndTheUnreadFlash) {
    for (const bool withImage : {true, false}) {
        SCOPED_TRACE(withImage ? "image loaded" : "no image");
        emu::BoardOptions options;
        options.busy = true;
        Bench bench(options);
        ASSERT_TRUE(bench.ready());
        ASSERT_EQ(bench.engine().scanDevices(), 0);
        if (withImage) {
            bench.setImage(pattern(1000, 21));
        }
        const RunResult result = programmingRun(bench.engine());
        EXPECT_NE(result.open, 0);
        // Without a channel each pass stops at its first transfer; without an
        // image there is nothing to send.
        const int refused = withImage ? toInt(SpiStatus::InvalidParameter) : 0;
        EXPECT_EQ(result.erase, refused);
        EXPECT_EQ(result.program, refused);
        EXPECT_NE(result.verify, 0);
        EXPECT_EQ(bench.engine().logLines,
                  (std::vector<std::string>{"Unable to open handle to device at index  0", "Erasing flash sectors...",
                                            "Programming flash...",
                                            withImage ? "Unable to read from flash device..." : "Bit file not loaded ?"}));
    }
}

// ---- a flash that never finishes --------------------------------------------

struct TimeoutCase {
    const char* name;
    std::function<int(Bench&)> run;
    std::uint64_t boundNs;
};

constexpr std::uint64_t kMs = 1'000'000;

const TimeoutCase kTimeouts[] = {
    {"SectorErase", [](Bench& b) { return b.engine().sectorErase(0x30000); }, 10'000 * kMs},
    {"PageProgram",
     [](Bench& b) {
         b.setImage(pattern(1024, 22));
         return b.engine().programFlash();
     },
     50 * kMs},
    {"BulkErase", [](Bench& b) { return b.engine().bulkErase(); }, 120'000 * kMs},
};

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// With no flash on the board every status read shows 0xFF, busy forever: the
// wait must give up after its bound on the board's clock and stop the pass.
TEST_P(TimeoutTest, AbsentFlashEndsTheWaitAfterItsBound) {
    emu::BoardOptions options;
    options.flash = "none";
    Bench bench(options);
    ASSERT_TRUE(bench.ready());
    ASSERT_TRUE(bench.openFirstBoard());
    const std::uint64_t start = bench.board().clock().now();
    EXPECT_EQ(GetParam().run(bench), quorbelConfig::kStatusFlashTimeout);
    const std::uint64_t elapsed = bench.board().clock().now() - start;
    EXPECT_GE(elapsed, GetParam().boundNs);
    EXPECT_LT(elapsed, GetParam().boundNs + GetParam().boundNs / 10 + 10 * kMs);
    ASSERT_FALSE(bench.engine().logLines.empty());
    EXPECT_EQ(bench.engine().logLines.back(), "Timed out waiting for the flash device...");
    // The pass stopped at its first wait: no progress was reported.
    EXPECT_TRUE(bench.engine().positions.empty());
}

INSTANTIATE_TEST_SUITE_P(Waits, TimeoutTest, ::testing::ValuesIn(kTimeouts),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// ---- a flash byte that does not program -------------------------------------

TEST(StuckBit, VerifyReportsTheFailedProgramming) {
    emu::BoardOptions options;
    options.stuck = 0x1234;
    Bench bench(options);
    ASSERT_TRUE(bench.ready());
    ASSERT_EQ(bench.engine().scanDevices(), 0);
    std::vector<std::uint8_t> image = pattern(0x3000, 23);
    image[0x1234] = 0x00;
    bench.setImage(image);
    const RunResult result = programmingRun(bench.engine());
    EXPECT_EQ(result.open, 0);
    EXPECT_EQ(result.erase, 0);
    EXPECT_EQ(result.program, 0);
    EXPECT_EQ(result.verify, quorbelConfig::kStatusVerifyMismatch);
    EXPECT_EQ(bench.engine().logLines, (std::vector<std::string>{"Erasing flash sectors...", "Programming flash...",
                                                                 "Programming failed..."}));
}

}  // namespace
}  // namespace quorbel::enginetest
