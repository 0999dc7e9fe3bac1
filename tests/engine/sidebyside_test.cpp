// Engines side by side: one engine and one board per thread, as a front end
// that programs several boards at once runs them. One emulator with two
// boards, as such boards share one USB bus: the library has one transport
// and one device list for the process, and both engines find both boards.
// Run under ThreadSanitizer too (scripts/test.sh --tsan).
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::enginetest {
namespace {

// What one thread's run returned and logged; checked on the main thread.
struct BoardRun {
    int scan = -1;
    std::uint32_t boards = 0;
    int open = -1;
    int check = -1;
    int erase = -1;
    int program = -1;
    int verify = -1;
    std::vector<std::string> logLines;
};

// The run both front ends make, from a scan to the closed channel, on the
// slot given, with sector skipping on as they have it.
BoardRun programBoard(std::uint32_t slot, const std::vector<std::uint8_t>& image, std::latch& scanned) {
    BoardRun run;
    RecordingEngine engine;
    run.scan = engine.scanDevices();
    run.boards = engine.deviceCount;
    // Both scanned before either opens: a scan in between would replace the
    // library's table under the other's slots, which they must survive too,
    // but opening is what this test is about.
    scanned.arrive_and_wait();
    std::copy(image.begin(), image.end(), engine.fileBuffer);
    engine.fileSize = static_cast<std::uint32_t>(image.size());
    engine.setSectorSkipping(true);
    run.open = engine.openSPI(slot);
    if (run.open == 0) {
        run.check = engine.checkFlash(image.size());
        run.erase = engine.sectorErase(engine.fileSize);
        run.program = engine.programFlash();
        run.verify = engine.verify();
    }
    engine.closeSPI();
    run.logLines = engine.logLines;
    return run;
}

TEST(SideBySide, TwoEnginesProgramTwoBoardsAtOnce) {
    emu::BoardOptions options;
    options.boards = 2;
    const std::shared_ptr<emu::Emulator> board = testsupport::makeBoard(options);
    ASSERT_NE(board, nullptr);
    spi::useEmulator(board);
    // Something else on both flashes, so that every sector is erased and
    // every page programmed.
    for (std::size_t b = 0; b < 2; ++b) {
        const std::vector<std::uint8_t> before = pattern(0x40000, static_cast<std::uint32_t>(50 + b));
        std::copy(before.begin(), before.end(), board->flash(b)->contents().begin());
    }
    const std::array<std::vector<std::uint8_t>, 2> images = {pattern(200'000, 61), pattern(150'000, 62)};

    std::array<BoardRun, 2> runs;
    std::latch scanned(2);
    std::thread first([&] { runs[0] = programBoard(0, images[0], scanned); });
    std::thread second([&] { runs[1] = programBoard(1, images[1], scanned); });
    first.join();
    second.join();

    for (std::size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE("board " + std::to_string(b));
        const BoardRun& run = runs[b];
        EXPECT_EQ(run.scan, 0);
        EXPECT_EQ(run.boards, 2U);
        EXPECT_EQ(run.open, 0);
        EXPECT_EQ(run.check, 0);
        EXPECT_EQ(run.erase, 0);
        EXPECT_EQ(run.program, 0);
        EXPECT_EQ(run.verify, 0);
        EXPECT_EQ(run.logLines, (std::vector<std::string>{"Erasing flash sectors...", "Programming flash...",
                                                          "Verifying flash...", "Programming completed..."}));
        const auto flash = board->flash(b)->contents();
        EXPECT_TRUE(std::equal(images[b].begin(), images[b].end(), flash.begin()));
        // The rest of the last sector erased, the sectors after it untouched.
        const std::size_t sectorEnd = quorbelConfig::sectorExtent(images[b].size());
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(images[b].size()),
                                flash.begin() + static_cast<std::ptrdiff_t>(sectorEnd),
                                [](std::uint8_t byte) { return byte == 0xFF; }));
        const std::vector<std::uint8_t> before = pattern(0x40000, static_cast<std::uint32_t>(50 + b));
        EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(sectorEnd), before.end(),
                               flash.begin() + static_cast<std::ptrdiff_t>(sectorEnd)));
        EXPECT_FALSE(board->isOpen(b, 0));
        EXPECT_EQ(board->pins(b, 0).lowDirection, 0U) << "every pin released";
    }
    EXPECT_EQ(board->statistics().protocolFaults, 0U) << board->statistics().lastProtocolFault;
}

}  // namespace
}  // namespace quorbel::enginetest
