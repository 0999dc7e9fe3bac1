// The SPI library as several users and threads share it, over the emulated
// transport: counted initialisation, a transport changed under open
// channels, channels driven side by side, and answers that belong to the
// calling thread. The threaded tests also run under ThreadSanitizer
// (scripts/test.sh --tsan), which is what finds a race; here they check that
// what each thread did came out right.
#include "emulatedboards.h"
#include "emulatedtransport.h"
#include "emulator.h"
#include "mpssespi.h"
#include "spiextras.h"
#include "spiflash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::spi {
namespace {

constexpr std::uint32_t kCs = kSpiChipSelectEnable;
constexpr std::uint32_t kRelease = kSpiChipSelectDisable;
constexpr std::uint32_t kFrame = kCs | kRelease;

// Channel indices on a bus of FT2232H boards: each has channels A and B.
constexpr std::uint32_t kBoard0 = 0;
constexpr std::uint32_t kBoard1 = 2;

const std::array<std::uint8_t, 3> kM25p16Id = {0x20, 0x20, 0x15};

// A failed call as the test reports it, from any thread: the first one, or
// nothing. gtest's assertions stay on the main thread.
struct Outcome {
    std::string failure;
    void fail(const std::string& what) {
        if (failure.empty()) failure = what;
    }
    [[nodiscard]] bool ok() const { return failure.empty(); }
};

void check(Outcome& outcome, SpiStatus status, const std::string& what) {
    if (status != SpiStatus::Ok) outcome.fail(what + " returned " + std::to_string(toInt(status)));
}

void write(Outcome& outcome, FT_HANDLE handle, std::vector<std::uint8_t> data, std::uint32_t options) {
    std::uint32_t moved = 0;
    check(outcome, SPI_Write(handle, data.data(), static_cast<std::uint32_t>(data.size()), &moved, options), "write");
    if (moved != data.size()) outcome.fail("a write moved " + std::to_string(moved) + " bytes");
}

std::vector<std::uint8_t> read(Outcome& outcome, FT_HANDLE handle, std::uint32_t size, std::uint32_t options) {
    std::vector<std::uint8_t> data(size);
    std::uint32_t moved = 0;
    check(outcome, SPI_Read(handle, data.data(), size, &moved, options), "read");
    if (moved != size) outcome.fail("a read moved " + std::to_string(moved) + " bytes");
    return data;
}

std::array<std::uint8_t, 3> readId(Outcome& outcome, FT_HANDLE handle) {
    write(outcome, handle, {0x9F}, kCs);
    const std::vector<std::uint8_t> id = read(outcome, handle, 3, kRelease);
    return {id[0], id[1], id[2]};
}

// Opens and configures the channel of the current scan table at `index` as
// the flash engine does; null when either fails.
FT_HANDLE openChannel(Outcome& outcome, std::uint32_t index) {
    FT_HANDLE handle = nullptr;
    check(outcome, SPI_OpenChannel(index, &handle), "SPI_OpenChannel");
    if (handle == nullptr) return nullptr;
    SpiChannelConfig config{6'000'000, 1, kSpiCsActiveLow, 0x00008080, 0};
    check(outcome, SPI_InitChannel(handle, &config), "SPI_InitChannel");
    return handle;
}

// Programs `pages` pages from address 0 with bytes made from `seed`, each
// page waited for by status polls, as the engine's single-page path does.
void programPages(Outcome& outcome, FT_HANDLE handle, std::uint32_t pages, std::uint8_t seed) {
    for (std::uint32_t page = 0; page < pages && outcome.ok(); ++page) {
        write(outcome, handle, {0x06}, kFrame);
        const auto address = page * 256;
        std::vector<std::uint8_t> command{0x02, static_cast<std::uint8_t>(address >> 16),
                                          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
        for (std::uint32_t i = 0; i < 256; ++i) command.push_back(static_cast<std::uint8_t>(seed + page + i * 7));
        write(outcome, handle, command, kFrame);
        for (int poll = 0; outcome.ok(); ++poll) {
            if (poll == 1000) outcome.fail("the flash stayed busy");
            write(outcome, handle, {0x05}, kCs);
            if ((read(outcome, handle, 1, kRelease)[0] & 0x01) == 0) break;
        }
    }
}

std::vector<std::uint8_t> expectedPages(std::uint32_t pages, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t page = 0; page < pages; ++page)
        for (std::uint32_t i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(seed + page + i * 7));
    return bytes;
}

emu::BoardOptions twoBoards() {
    emu::BoardOptions options;
    options.boards = 2;
    return options;
}

class Library : public ::testing::Test {
protected:
    // A board set as the library's transport, and this test as its first user.
    void start(const emu::BoardOptions& options) {
        m_board = testsupport::makeBoard(options);
        ASSERT_NE(m_board, nullptr);
        useEmulator(m_board);
        Init_libMPSSE();
        std::uint32_t channels = 0;
        ASSERT_EQ(SPI_GetNumChannels(&channels), SpiStatus::Ok);
    }
    // Every user this test started has left by now; one more cleanup is
    // harmless, and closes what a failed test left open.
    void TearDown() override { Cleanup_libMPSSE(); }

    std::shared_ptr<emu::Emulator> m_board;
};

// ---- users -------------------------------------------------------------------

// Each user initialises and cleans up: one user's cleanup (an engine
// destroyed) leaves another's channel open and working; the last closes it,
// and then the library answers nothing until it is initialised again.
TEST_F(Library, OnlyTheLastUsersCleanupClosesWhatIsOpen) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    Init_libMPSSE();  // a second user
    Outcome outcome;
    FT_HANDLE handle = openChannel(outcome, kBoard0);
    ASSERT_TRUE(outcome.ok()) << outcome.failure;

    Cleanup_libMPSSE();  // the second user leaves
    EXPECT_TRUE(m_board->isOpen(0, 0));
    EXPECT_EQ(readId(outcome, handle), kM25p16Id);
    EXPECT_TRUE(outcome.ok()) << outcome.failure;

    Cleanup_libMPSSE();  // the last
    EXPECT_FALSE(m_board->isOpen(0, 0));
    EXPECT_EQ(m_board->pins(0, 0).lowDirection, 0x00) << "final pins on the way out";
    std::vector<std::uint8_t> id(3);
    std::uint32_t moved = 0;
    EXPECT_EQ(SPI_Read(handle, id.data(), 3, &moved, kFrame), SpiStatus::InvalidHandle);

    Cleanup_libMPSSE();  // unmatched: nothing to release
    std::uint32_t channels = 7;
    EXPECT_EQ(SPI_GetNumChannels(&channels), SpiStatus::DeviceListNotReady);
    EXPECT_EQ(channels, 0U);
    EXPECT_EQ(SPI_OpenChannel(0, &handle), SpiStatus::DeviceNotOpened);
    EXPECT_EQ(handle, nullptr);
}

// A transport chosen while a channel is open: the channel goes on over the
// transport that opened it; the scan table, whose indices named that
// transport's channels, is emptied, and the next scan lists the new one's.
TEST_F(Library, ANewTransportLeavesOpenChannelsOnTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    Outcome outcome;
    FT_HANDLE first = openChannel(outcome, kBoard0);
    ASSERT_TRUE(outcome.ok()) << outcome.failure;

    const std::shared_ptr<emu::Emulator> other = testsupport::makeBoard(twoBoards());
    ASSERT_NE(other, nullptr);
    useEmulator(other);
    SpiDeviceInfo info{};
    EXPECT_EQ(SPI_GetChannelInfo(0, &info), SpiStatus::DeviceNotFound);
    FT_HANDLE second = nullptr;
    EXPECT_EQ(SPI_OpenChannel(0, &second), SpiStatus::DeviceNotFound);
    EXPECT_EQ(readId(outcome, first), kM25p16Id);

    std::uint32_t channels = 0;
    ASSERT_EQ(SPI_GetNumChannels(&channels), SpiStatus::Ok);
    EXPECT_EQ(channels, 4U);
    second = openChannel(outcome, kBoard1);
    EXPECT_TRUE(outcome.ok()) << outcome.failure;
    EXPECT_TRUE(other->isOpen(1, 0));
    EXPECT_EQ(SPI_CloseChannel(second), SpiStatus::Ok);
    EXPECT_EQ(SPI_CloseChannel(first), SpiStatus::Ok);
    EXPECT_FALSE(m_board->isOpen(0, 0));
    EXPECT_FALSE(other->isOpen(1, 0));
}

// ---- threads -----------------------------------------------------------------

// Two channels of one bus, each in its own thread from open to close, each
// thread a user of its own: both flashes get their own pages, and neither
// thread's transfers disturb the other's.
TEST_F(Library, TwoChannelsProgramSideBySide) {
    ASSERT_NO_FATAL_FAILURE(start(twoBoards()));
    constexpr std::uint32_t kPages = 24;
    std::array<Outcome, 2> outcomes;
    std::array<std::array<std::uint8_t, 3>, 2> ids{};
    std::latch opened(2);
    auto work = [&](std::size_t board) {
        Outcome& outcome = outcomes[board];
        Init_libMPSSE();
        FT_HANDLE handle = openChannel(outcome, board == 0 ? kBoard0 : kBoard1);
        opened.arrive_and_wait();  // both open before either sends a page
        if (handle != nullptr) {
            ids[board] = readId(outcome, handle);
            programPages(outcome, handle, kPages, static_cast<std::uint8_t>(0x40 * (board + 1)));
            check(outcome, SPI_CloseChannel(handle), "SPI_CloseChannel");
        }
        Cleanup_libMPSSE();
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();

    for (std::size_t board = 0; board < 2; ++board) {
        SCOPED_TRACE(board);
        EXPECT_TRUE(outcomes[board].ok()) << outcomes[board].failure;
        EXPECT_EQ(ids[board], kM25p16Id);
        const std::vector<std::uint8_t> expected = expectedPages(kPages, static_cast<std::uint8_t>(0x40 * (board + 1)));
        const auto contents = m_board->flash(board)->contents();
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), contents.begin()));
        EXPECT_FALSE(m_board->isOpen(board, 0));
    }
    EXPECT_EQ(m_board->statistics().protocolFaults, 0U) << m_board->statistics().lastProtocolFault;
}

// Why an open failed and what a scan saw are the calling thread's own: a
// failed open or a scan of another thread in between changes neither.
TEST_F(Library, LastOpenProblemAndScanAreTheCallingThreads) {
    ASSERT_NO_FATAL_FAILURE(start(twoBoards()));
    Outcome outcome;
    FT_HANDLE held = openChannel(outcome, kBoard0);
    ASSERT_TRUE(outcome.ok()) << outcome.failure;

    // One thread meets a channel in use and scans the whole bus; then board
    // 1 goes, and the other thread scans what is left and asks for a channel
    // past its table.
    std::latch firstDone(1);
    std::latch unplugged(1);
    std::latch secondDone(1);
    struct Seen {
        SpiStatus open = SpiStatus::Ok;
        UsbProblem problem = UsbProblem::None;
        std::uint32_t channels = 0;
        UsbProblem lastChannelAccess = UsbProblem::None;
    };
    Seen busy;
    Seen gone;
    std::thread first([&] {
        std::uint32_t channels = 0;
        (void)SPI_GetNumChannels(&channels);
        FT_HANDLE handle = nullptr;
        busy.open = SPI_OpenChannel(kBoard0, &handle);
        firstDone.count_down();
        secondDone.wait();
        busy.problem = lastOpenProblem();
        busy.channels = scannedChannelCount();
        busy.lastChannelAccess = channelAccess(3);
    });
    std::thread second([&] {
        unplugged.wait();
        std::uint32_t channels = 0;
        (void)SPI_GetNumChannels(&channels);
        FT_HANDLE handle = nullptr;
        gone.open = SPI_OpenChannel(kBoard1, &handle);
        gone.problem = lastOpenProblem();
        gone.channels = scannedChannelCount();
        gone.lastChannelAccess = channelAccess(3);
        secondDone.count_down();
    });
    firstDone.wait();
    m_board->setAttached(1, false);  // neither thread is in the library now
    unplugged.count_down();
    first.join();
    second.join();

    EXPECT_EQ(busy.open, SpiStatus::DeviceNotOpened);
    EXPECT_EQ(busy.problem, UsbProblem::Busy);
    EXPECT_EQ(busy.channels, 4U);
    EXPECT_EQ(busy.lastChannelAccess, UsbProblem::None) << "board 1's channel B, seen by the first scan";
    EXPECT_EQ(gone.open, SpiStatus::DeviceNotFound);
    EXPECT_EQ(gone.problem, UsbProblem::Gone);
    EXPECT_EQ(gone.channels, 2U);
    EXPECT_EQ(gone.lastChannelAccess, UsbProblem::Gone) << "past the second scan's table";
    EXPECT_EQ(lastOpenProblem(), UsbProblem::None) << "this thread's last open succeeded";
    EXPECT_EQ(readId(outcome, held), kM25p16Id);
    EXPECT_TRUE(outcome.ok()) << outcome.failure;
}

// Users come and go in several threads, scanning, opening, using and closing
// channels, while this thread keeps its channel busy: nothing of it is
// disturbed, and each channel is open to one thread at a time.
TEST_F(Library, UsersComingAndGoingLeaveAnOpenChannelAlone) {
    ASSERT_NO_FATAL_FAILURE(start(twoBoards()));
    Outcome mine;
    FT_HANDLE held = openChannel(mine, kBoard0);
    ASSERT_TRUE(mine.ok()) << mine.failure;

    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    std::array<Outcome, kThreads> outcomes;
    std::array<int, kThreads> opened{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Outcome& outcome = outcomes[static_cast<std::size_t>(t)];
            for (int round = 0; round < kRounds && outcome.ok(); ++round) {
                Init_libMPSSE();
                std::uint32_t channels = 0;
                check(outcome, SPI_GetNumChannels(&channels), "SPI_GetNumChannels");
                FT_HANDLE handle = nullptr;
                if (SPI_OpenChannel(kBoard0, &handle) == SpiStatus::Ok) outcome.fail("opened a channel in use");
                if (lastOpenProblem() != UsbProblem::Busy) outcome.fail("a channel in use was not busy");
                // Board 1 is free: one thread at a time gets it.
                const SpiStatus status = SPI_OpenChannel(kBoard1, &handle);
                if (status == SpiStatus::Ok) {
                    ++opened[static_cast<std::size_t>(t)];
                    SpiChannelConfig config{6'000'000, 1, kSpiCsActiveLow, 0x00008080, 0};
                    check(outcome, SPI_InitChannel(handle, &config), "SPI_InitChannel");
                    if (readId(outcome, handle) != kM25p16Id) outcome.fail("board 1 gave another id");
                    check(outcome, SPI_CloseChannel(handle), "SPI_CloseChannel");
                } else if (status == SpiStatus::DeviceNotFound) {
                    // Other threads' scans replace the table between this
                    // one's scan and open, but every scan lists both boards.
                    outcome.fail("board 1 was not in the table");
                } else if (lastOpenProblem() != UsbProblem::Busy) {
                    outcome.fail("board 1 was refused, and not for being busy");
                }
                Cleanup_libMPSSE();
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        if (readId(mine, held) != kM25p16Id) mine.fail("board 0 gave another id");
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_TRUE(mine.ok()) << mine.failure;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(outcomes[static_cast<std::size_t>(t)].ok()) << outcomes[static_cast<std::size_t>(t)].failure;
    }
    EXPECT_GT(opened[0] + opened[1] + opened[2], 0);
    EXPECT_TRUE(m_board->isOpen(0, 0));
    EXPECT_FALSE(m_board->isOpen(1, 0));
    EXPECT_EQ(SPI_CloseChannel(held), SpiStatus::Ok);
    EXPECT_EQ(m_board->statistics().protocolFaults, 0U) << m_board->statistics().lastProtocolFault;
}

}  // namespace
}  // namespace quorbel::spi
