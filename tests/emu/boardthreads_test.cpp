// Many boards on one emulated bus driven from threads of their own at once
// (also run under ThreadSanitizer: the "threads" label, scripts/test.sh
// --tsan).
#include "emulatedboards.h"
#include "mpssehost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace quorbel::emu::test {
namespace {

using testsupport::makeBoard;

// Eight pages of the board's own pattern, each waited for.
void programPages(Host& host, std::size_t board) {
    for (std::uint8_t page = 0; page < 8; ++page) {
        host.writeEnable();
        Bytes program{0x02, 0x00, page, 0x00};
        for (std::size_t i = 0; i < 16; ++i) program.push_back(static_cast<std::uint8_t>(board * 16 + i));
        host.command(program);
        while ((host.status() & SpiFlash::kStatusWip) != 0) {
        }
    }
}

// Four boards programmed at once, one thread each, while another thread
// scans and reads statistics: each board ends up with its own pages, in
// exactly the time one board alone takes, and the summed statistics add up.
// Run under ThreadSanitizer, this is what shows the locks are enough.
TEST(BoardThreads, FourBoardsDrivenAtOnceStayApart) {
    constexpr std::size_t kBoards = 4;
    const std::shared_ptr<Emulator> alone = makeBoard("");
    ASSERT_TRUE(alone);
    {
        Host host(alone, 0);
        programPages(host, 0);
    }
    const VirtualClock::Nanos oneBoard = alone->clock(0).now();

    auto shared = std::shared_ptr<Emulator>(makeBoard("boards=4,extra=1,trace=/dev/null"));
    ASSERT_TRUE(shared);
    std::atomic<bool> done{false};
    std::thread scanner([&] {
        std::size_t scans = 0;
        while (!done.load() || scans == 0) {
            for (std::size_t device = 0; device < shared->deviceCount(); ++device) {
                EXPECT_TRUE(shared->device(device).attached);
                EXPECT_EQ(shared->readStrings(device), UsbError::None);
            }
            static_cast<void>(shared->statistics());
            static_cast<void>(shared->latestNanoseconds());
            ++scans;
        }
    });
    // Every board opened before any is let go, which would move the host's
    // time on and with it where a later board starts.
    std::latch opened(kBoards);
    std::vector<std::thread> boards;
    for (std::size_t board = 0; board < kBoards; ++board) {
        boards.emplace_back([shared, board, &opened] {
            Host host(shared, board);
            opened.arrive_and_wait();
            programPages(host, board);
        });
    }
    for (std::thread& thread : boards) thread.join();
    done = true;
    scanner.join();

    Statistics summed;
    for (std::size_t board = 0; board < kBoards; ++board) {
        const std::span<const std::uint8_t> contents = shared->flash(board)->contents();
        for (std::size_t page = 0; page < 8; ++page) {
            for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(contents[page * 256 + i], board * 16 + i);
        }
        const Statistics own = shared->statistics(board);
        summed.usbWrites += own.usbWrites;
        summed.chipSelectCycles += own.chipSelectCycles;
    }
    const Statistics total = shared->statistics();
    EXPECT_EQ(total.usbWrites, summed.usbWrites);
    EXPECT_EQ(total.chipSelectCycles, summed.chipSelectCycles);
    EXPECT_EQ(shared->trace().size(), total.chipSelectCycles);
    // Side by side: each board took what it takes alone, and all four
    // together no longer.
    for (std::size_t board = 0; board < kBoards; ++board) EXPECT_EQ(shared->clock(board).now(), oneBoard);
    EXPECT_EQ(shared->latestNanoseconds(), oneBoard);
}

}  // namespace
}  // namespace quorbel::emu::test
