// Many boards on one emulated bus: each with options of its own, plugged in
// and pulled out at virtual times, each on its own time line (driven from
// threads of their own at once: boardthreads_test.cpp).
#include "emulatedboards.h"
#include "mpssehost.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorbel::emu::test {
namespace {

namespace fs = std::filesystem;

using testsupport::makeBoard;

constexpr VirtualClock::Nanos kSecond = 1'000'000'000;

// ---- one board's own options ------------------------------------------------

// What a fault looks like from the host, on one board of a fresh bus.
struct OwnFaultCase {
    const char* name;
    const char* options;  // on four boards, naming one of them
    std::size_t board;    // the one named
    std::function<bool(const std::shared_ptr<Emulator>&, std::size_t)> shows;
};

bool openFails(Emulator& emu, std::size_t board, UsbError error) { return emu.open(board, 0).error == error; }

// The JEDEC identification, through a channel set up for SPI.
Bytes jedecId(const std::shared_ptr<Emulator>& emu, std::size_t board) {
    Host host(emu, board);
    return host.command({0x9F}, 3);
}

// clang-format off
const OwnFaultCase kOwnFaults[] = {
    {"FailAfter", "boards=4,b2.fail-after=2", 2, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         EXPECT_TRUE(emu->open(board, 0).ok());
         EXPECT_TRUE(emu->write(board, 0, Bytes{0x82, 0x00, 0x00}).ok());
         return emu->write(board, 0, Bytes{0x82, 0x00, 0x00}).error == UsbError::NoDevice && !emu->device(board).attached;
     }},
    {"Busy", "boards=4,b1.busy", 1, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return openFails(*emu, board, UsbError::Busy);
     }},
    {"Denied", "boards=4,b3.denied", 3, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return openFails(*emu, board, UsbError::AccessDenied) && emu->readStrings(board) == UsbError::AccessDenied;
     }},
    {"NoFlash", "boards=4,b3.flash=none", 3, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return emu->flash(board) == nullptr;
     }},
    {"OtherFlash", "boards=4,b0.flash=w25q32", 0, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return emu->flash(board)->chip().sizeBytes == 4u * 1024 * 1024;
     }},
    {"Stuck", "boards=4,b1.stuck=0x100", 1, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         Host host(emu, board);
         host.writeEnable();
         host.command({0x02, 0x00, 0x01, 0x00, 0x00});
         host.clock().advance(host.flash().chip().maximum.pageProgramNs);
         return host.flash().contents()[0x100] != 0x00;
     }},
    {"Protect", "boards=4,b2.protect=0x1C", 2, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return (emu->flash(board)->statusRegister() & 0x1C) == 0x1C;
     }},
    {"Id", "boards=4,b1.id=0xEF4018", 1, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return jedecId(emu, board) == Bytes{0xEF, 0x40, 0x18};
     }},
    {"QuadEnable", "boards=4,flash=w25q32,b1.qe=1", 1, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return emu->flash(board)->quadEnabled();
     }},
    // A 64 KiB read at 30 MHz: the limited board's wiring flips a few bits.
    {"SckLimit", "boards=4,b2.sck-limit=10000000", 2, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         Host host(emu, board);
         host.send({0x86, 0x00, 0x00});
         const Bytes data = host.command({0x0B, 0x00, 0x00, 0x00, 0x00}, 65536);
         return std::any_of(data.begin(), data.end(), [](std::uint8_t byte) { return byte != 0xFF; });
     }},
    {"Bridge", "boards=4,b2.chip=ft2232d", 2, [](const std::shared_ptr<Emulator>& emu, std::size_t board) {
         return emu->device(board).bcdDevice == 0x0500;
     }},
};
// clang-format on

class OwnFaults : public ::testing::TestWithParam<OwnFaultCase> {};

// The named board shows it, and no other board does.
TEST_P(OwnFaults, ShowOnTheirBoardAlone) {
    const OwnFaultCase& c = GetParam();
    for (std::size_t board = 0; board < 4; ++board) {
        const std::shared_ptr<Emulator> emu = makeBoard(c.options);
        ASSERT_TRUE(emu);
        EXPECT_EQ(c.shows(emu, board), board == c.board) << "board " << board;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, OwnFaults, ::testing::ValuesIn(kOwnFaults),
                         [](const auto& test) { return std::string(test.param.name); });

// A flash option given for every board goes to the boards that have one.
TEST(OwnOptions, WhatIsGivenForEveryBoardSkipsTheBoardsWithoutAFlash) {
    const std::shared_ptr<Emulator> emu = makeBoard("boards=2,stuck=0x100,protect=0x1C,b0.flash=none");
    ASSERT_TRUE(emu);
    EXPECT_EQ(emu->flash(0), nullptr);
    EXPECT_EQ(emu->flash(1)->statusRegister() & 0x1C, 0x1C);
    std::string error;
    BoardOptions none;
    none.boards = 2;
    none.flash = "none";
    none.stuck = 5;
    EXPECT_FALSE(Emulator::create(none, error));
    EXPECT_EQ(error, "emulate option \"stuck=0x000005\": no board has a flash");
}

TEST(OwnOptions, TheFlashErrorsNameTheBoardsItem) {
    std::string error;
    EXPECT_FALSE(Emulator::create(*parseBoardOptions("boards=2,b1.stuck=0x200000").options, error));
    EXPECT_EQ(error, "emulate option \"b1.stuck=0x200000\": beyond the end of the M25P16 (2097152 bytes)");
    EXPECT_FALSE(Emulator::create(*parseBoardOptions("boards=2,b1.flash=w25q16,protect=0x40").options, error));
    EXPECT_EQ(error, "emulate option \"protect=0x40\": the M25P16's status register takes only the bits 0x9C");
    EXPECT_FALSE(Emulator::create(*parseBoardOptions("boards=2,flash=w25q32,b1.flash=m25p16,qe=1").options, error));
    EXPECT_EQ(error, "emulate option \"qe=1\": the M25P16 has no quad read and no quad-enable bit");
    EXPECT_FALSE(Emulator::create(*parseBoardOptions("boards=2,b1.qe=0").options, error));
    EXPECT_EQ(error, "emulate option \"b1.qe=0\": the M25P16 has no quad read and no quad-enable bit");
}

// ---- image files --------------------------------------------------------------

class OwnImages : public ::testing::Test {
protected:
    std::string path(const char* name) const { return (m_dir / name).string(); }

    const testsupport::TempDir m_dir;
};

TEST_F(OwnImages, ABoardsOwnFileReplacesItsNumberedOne) {
    auto emu = makeBoard("boards=4,image=" + path("f.bin") + ",b1.image=" + path("one.bin") + ",b3.flash=none");
    ASSERT_TRUE(emu);
    EXPECT_TRUE(fs::exists(path("f.bin")));
    EXPECT_TRUE(fs::exists(path("one.bin")));
    EXPECT_FALSE(fs::exists(path("f.bin.1")));
    EXPECT_TRUE(fs::exists(path("f.bin.2")));
    EXPECT_FALSE(fs::exists(path("f.bin.3"))) << "a board without a flash has no image";
    emu->flash(1)->contents()[7] = 0x42;
    EXPECT_EQ(testsupport::readBytes(path("one.bin"))[7], 0x42);
}

TEST_F(OwnImages, TwoBoardsOnOneFileAreRefused) {
    std::string error;
    const auto options = parseBoardOptions("boards=3,image=" + path("f.bin") + ",b2.image=" + path("f.bin"));
    ASSERT_TRUE(options.options) << options.error;
    EXPECT_FALSE(Emulator::create(*options.options, error));
    EXPECT_EQ(error, "emulate option \"b2.image=" + path("f.bin") + "\": " + path("f.bin") +
                         " is board 0's image file already");
}

// ---- plugged in, pulled out, and whose time ---------------------------------------

TEST(PlugTimes, ABoardIsOnTheBusFromItsPlugTimeOn) {
    auto emu = makeBoard("boards=2,b1.plug=2");
    ASSERT_TRUE(emu);
    EXPECT_TRUE(emu->device(0).attached);
    EXPECT_FALSE(emu->device(1).attached);
    EXPECT_EQ(emu->readStrings(1), UsbError::NoDevice);
    EXPECT_EQ(emu->open(1, 0).error, UsbError::NoDevice);
    emu->hostClock().advance(2 * kSecond - 1);
    EXPECT_FALSE(emu->device(1).attached);
    emu->hostClock().advance(1);
    EXPECT_TRUE(emu->device(1).attached);
    ASSERT_TRUE(emu->open(1, 0).ok());
    EXPECT_EQ(emu->clock(1).now(), 2 * kSecond) << "opened at the host's time";
    EXPECT_EQ(emu->clock(0).now(), 0u) << "the other board has done nothing";
}

// Its own time reaching the unplug time pulls the board out: transfers meet
// a board gone, and scans no longer list it, whatever the host's time.
TEST(PlugTimes, ABoardLeavesWhenItsOwnTimeReachesItsUnplugTime) {
    const std::shared_ptr<Emulator> emu = makeBoard("boards=2,b0.unplug=0.5");
    ASSERT_TRUE(emu);
    Host host(emu, 0);
    unsigned reads = 0;
    while (emu->clock(0).now() < kSecond / 2 && reads < 100'000) {
        EXPECT_EQ(host.status(), 0);
        ++reads;
    }
    EXPECT_GT(reads, 10u);
    EXPECT_EQ(emu->write(0, 0, Bytes{0x87}).error, UsbError::NoDevice);
    EXPECT_EQ(emu->hostClock().now(), 0u);
    EXPECT_FALSE(emu->device(0).attached);
    EXPECT_TRUE(emu->device(1).attached);
    // And it stays out: a scan later on does not find it either.
    emu->hostClock().advance(10 * kSecond);
    EXPECT_FALSE(emu->device(0).attached);
    EXPECT_EQ(emu->open(1, 0).error, UsbError::None);
}

TEST(PlugTimes, APullBeforeAnyOpenShowsAtTheHostsTime) {
    auto emu = makeBoard("plug=1,unplug=3");
    ASSERT_TRUE(emu);
    const bool expected[] = {false, true, true, false, false};
    for (const bool attached : expected) {
        EXPECT_EQ(emu->device(0).attached, attached) << "at " << emu->hostClock().now();
        emu->hostClock().advance(kSecond);
    }
    EXPECT_EQ(emu->open(0, 0).error, UsbError::NoDevice);
}

// Two boards driven one after the other in time of their own: the second
// does not wait for the first; closing gives the host the board's time.
TEST(BoardTime, EachBoardHasItsOwnTimeLineAndTheHostCatchesUp) {
    auto shared = std::shared_ptr<Emulator>(makeBoard("boards=2"));
    ASSERT_TRUE(shared);
    {
        Host first(shared, 0);
        Host second(shared, 1);
        first.writeEnable();
        first.command({0xD8, 0x00, 0x00, 0x00});  // a sector erase: most of a second
        while ((first.status() & SpiFlash::kStatusWip) != 0) {
        }
        EXPECT_GT(shared->clock(0).now(), kSecond / 10);
        EXPECT_LT(shared->clock(1).now(), kSecond / 100) << "board 1 waited for board 0";
        EXPECT_EQ(shared->latestNanoseconds(), shared->clock(0).now());
        EXPECT_EQ(second.status(), 0);
    }
    EXPECT_EQ(shared->hostClock().now(), shared->clock(0).now()) << "the host had board 0 until it closed";
    // Opened again, board 1 starts at the host's time.
    ASSERT_TRUE(shared->open(1, 0).ok());
    EXPECT_EQ(shared->clock(1).now(), shared->hostClock().now());
}

}  // namespace
}  // namespace quorbel::emu::test
