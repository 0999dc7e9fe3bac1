// The USB side of the emulated bus: devices as a host enumerates them, the
// open and transfer faults, and flash images on disk.
#include "emulatedboards.h"
#include "mpssehost.h"
#include "testfiles.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace quorbel::emu::test {
namespace {

namespace fs = std::filesystem;

using testsupport::makeBoard;
using testsupport::readBytes;
using testsupport::writeBytes;

TEST(UsbBus, BoardsComeFirstThenForeignDevices) {
    BoardOptions options;
    options.boards = 2;
    options.extra = 1;
    options.extraDevices.resize(1);
    options.extraDevices[0].chip = ChipType::Ft4232h;
    options.extraDevices[0].product = "Quad RS232-HS";
    auto emu = makeBoard(options);
    ASSERT_EQ(emu->deviceCount(), 4u);
    struct Expected {
        const char* product;
        const char* serial;
        ChipType chip;
        std::uint16_t pid;
        std::uint16_t bcd;
    };
    const Expected expected[] = {
        {"Quorbel Spartan 6 FPGA Board", "QB000001", ChipType::Ft2232h, 0x6010, 0x0700},
        {"Quorbel Spartan 6 FPGA Board", "QB000002", ChipType::Ft2232h, 0x6010, 0x0700},
        {"Single RS232-HS", "FT000001", ChipType::Ft232h, 0x6014, 0x0900},
        {"Quad RS232-HS", "", ChipType::Ft4232h, 0x6011, 0x0800},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const UsbDeviceInfo& d = emu->device(i);
        EXPECT_EQ(d.product, expected[i].product);
        EXPECT_EQ(d.serial, expected[i].serial);
        EXPECT_EQ(d.chip, expected[i].chip);
        EXPECT_EQ(d.vendorId, 0x0403);
        EXPECT_EQ(d.productId, expected[i].pid);
        EXPECT_EQ(d.bcdDevice, expected[i].bcd);
        EXPECT_TRUE(d.attached);
    }
    EXPECT_NE(emu->flash(0), emu->flash(1));
    EXPECT_EQ(emu->flash(2), nullptr);

    options.chip = ChipType::Ft2232d;
    auto d = makeBoard(options);
    EXPECT_EQ(d->device(0).bcdDevice, 0x0500);
    EXPECT_EQ(d->device(0).productId, 0x6010);
}

// Each board's channel A reaches its own flash, and only that one.
TEST(UsbBus, EachBoardHasItsOwnFlash) {
    BoardOptions options;
    options.boards = 2;
    Host second(options, 1);
    second.writeEnable();
    EXPECT_EQ(second.status(), SpiFlash::kStatusWel);
    EXPECT_EQ(second.emu().flash(0)->statusRegister(), 0);
    EXPECT_EQ(second.emu().trace().back().board, 1u);
}

struct OpenCase {
    const char* name;
    const char* options;
    std::size_t device;
    UsbError open;
    UsbError strings;
};

void PrintTo(const OpenCase& param, std::ostream* os) { *os << param.name; }

class UsbOpens : public ::testing::TestWithParam<OpenCase> {};

TEST_P(UsbOpens, ReportTheBoardsState) {
    const OpenCase& c = GetParam();
    auto emu = makeBoard(c.options);
    ASSERT_TRUE(emu);
    EXPECT_EQ(emu->readStrings(c.device), c.strings);
    EXPECT_EQ(emu->open(c.device, 0).error, c.open);
    EXPECT_EQ(emu->isOpen(c.device, 0), c.open == UsbError::None);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, UsbOpens,
    ::testing::Values(OpenCase{"Free", "", 0, UsbError::None, UsbError::None},
                      OpenCase{"Busy", "busy,extra=1", 0, UsbError::Busy, UsbError::None},
                      // someone else's device
                      OpenCase{"ForeignDeviceBesideABusyBoard", "busy,extra=1", 1, UsbError::None, UsbError::None},
                      OpenCase{"Denied", "denied", 0, UsbError::AccessDenied, UsbError::AccessDenied}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UsbBus, OpenFailures) {
    auto emu = makeBoard(BoardOptions{});
    EXPECT_EQ(emu->open(0, 2).error, UsbError::InvalidArgument);
    EXPECT_EQ(emu->open(1, 0).error, UsbError::InvalidArgument);
    Bytes buffer(1);
    EXPECT_EQ(emu->write(0, 0, buffer).error, UsbError::NotOpen);
    EXPECT_EQ(emu->read(0, 0, buffer).error, UsbError::NotOpen);
    EXPECT_EQ(emu->setBitMode(0, 0, 0, 2), UsbError::NotOpen);
    ASSERT_TRUE(emu->open(0, 0).ok());
    EXPECT_EQ(emu->open(0, 0).error, UsbError::Busy);  // already held
    EXPECT_TRUE(emu->open(0, 1).ok());                 // the other interface is free
}

TEST(UsbBus, UnplugKillsHandlesUntilReopened) {
    Host host;
    // Pulled in the middle of a write enable: chip select still low.
    Bytes started{0x80, kCsLow, kDirections};
    appendWrite(started, {0x06});
    host.send(started);
    host.emu().setAttached(0, false);
    EXPECT_FALSE(host.emu().device(0).attached);
    EXPECT_EQ(host.emu().write(0, 0, Bytes{0x81}).error, UsbError::NoDevice);
    EXPECT_EQ(host.emu().open(0, 1).error, UsbError::NoDevice);
    EXPECT_EQ(host.emu().readStrings(0), UsbError::NoDevice);
    host.emu().setAttached(0, true);
    EXPECT_EQ(host.emu().write(0, 0, Bytes{0x81}).error, UsbError::NoDevice);  // the old handle
    host.emu().close(0, 0);
    ASSERT_TRUE(host.emu().open(0, 0).ok());
    EXPECT_EQ(host.emu().pins(0, 0).lowDirection, 0);  // the chip started afresh
    EXPECT_EQ(host.emu().write(0, 0, Bytes{0x81}).bytes, 1u);
    // Releasing chip select at power-on did not complete the lost command.
    ASSERT_FALSE(host.emu().trace().empty());
    EXPECT_FALSE(host.emu().trace().back().accepted);
    EXPECT_EQ(host.flash().statusRegister(), 0);
}

TEST(UsbFaults, FailAfterKillsTheNthTransferAndEveryLaterOne) {
    auto emu = makeBoard("fail-after=3");
    ASSERT_TRUE(emu->open(0, 0).ok());
    ASSERT_EQ(emu->setBitMode(0, 0, 0, 2), UsbError::None);
    Bytes buffer(4);
    EXPECT_EQ(emu->read(0, 0, buffer).bytes, 0u);                        // nothing moved: not a transfer
    EXPECT_TRUE(emu->write(0, 0, Bytes{0x81, 0x87}).ok());               // 1
    EXPECT_EQ(emu->read(0, 0, buffer).bytes, 1u);                        // 2
    EXPECT_EQ(emu->write(0, 0, Bytes{0x81}).error, UsbError::NoDevice);  // 3
    EXPECT_EQ(emu->write(0, 0, Bytes{0x81}).error, UsbError::NoDevice);
    EXPECT_EQ(emu->read(0, 0, buffer).error, UsbError::NoDevice);
    EXPECT_FALSE(emu->device(0).attached);  // as if unplugged
    EXPECT_EQ(emu->statistics().usbWrites, 1u);
}

TEST(UsbFaults, ShortAfterShortensOnlyTheNthTransfer) {
    auto emu = makeBoard("short-after=2");
    ASSERT_TRUE(emu->open(0, 0).ok());
    ASSERT_EQ(emu->setBitMode(0, 0, 0, 2), UsbError::None);
    EXPECT_EQ(emu->write(0, 0, Bytes{0x82, 0x01, 0xFF}).bytes, 3u);  // 1
    // 2: only the first command gets to the chip.
    EXPECT_EQ(emu->write(0, 0, Bytes{0x82, 0x02, 0xFF, 0x82, 0x03, 0xFF}).bytes, 3u);
    EXPECT_EQ(emu->pins(0, 0).highValue, 0x02);
    EXPECT_EQ(emu->write(0, 0, Bytes{0x83, 0x83, 0x83, 0x83, 0x87}).bytes, 5u);  // 3
    Bytes buffer(4);
    EXPECT_EQ(emu->read(0, 0, buffer).bytes, 4u);  // 4

    auto reads = makeBoard("short-after=2");
    ASSERT_TRUE(reads->open(0, 0).ok());
    ASSERT_EQ(reads->setBitMode(0, 0, 0, 2), UsbError::None);
    EXPECT_EQ(reads->write(0, 0, Bytes{0x83, 0x83, 0x83, 0x83, 0x87}).bytes, 5u);  // 1
    EXPECT_EQ(reads->read(0, 0, buffer).bytes, 2u);                                // 2: half of what was there
    EXPECT_EQ(reads->read(0, 0, buffer).bytes, 2u);                                // the rest is not lost
}

constexpr std::size_t kFlashSize = 2 * 1024 * 1024;  // the default M25P16

class ImageFiles : public ::testing::Test {
protected:
    std::string path(const char* name) const { return (m_dir / name).string(); }
    std::size_t filesInDir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator{}));
    }

    const testsupport::TempDir m_dir;
};

// The page program at 0x10 that the tests send: one byte, 0x5A.
void programByte(Host& host) {
    host.writeEnable();
    host.command({0x02, 0x00, 0x00, 0x10, 0x5A});
}

TEST_F(ImageFiles, AbsentImagesAreCreatedErasedAndHoldEveryChangeAsItHappens) {
    BoardOptions options;
    options.boards = 2;
    options.image = path("flash.bin");
    {
        Host host(options);
        // Made whole before anything uses them, each board its own.
        for (const std::string& file : {options.image, options.image + ".1"}) {
            const Bytes created = readBytes(file);
            ASSERT_EQ(created.size(), kFlashSize) << file;
            EXPECT_TRUE(std::all_of(created.begin(), created.end(), [](std::uint8_t b) { return b == 0xFF; }));
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(fs::status(file).permissions(), fs::perms(0666 & ~mask)) << "an ordinary file of the user's";
        }
        programByte(host);
        // On disk at once, the channel still open.
        const Bytes saved = readBytes(options.image);
        EXPECT_EQ(saved[0x10], 0x5A);
        EXPECT_EQ(saved[0x11], 0xFF);
    }
    EXPECT_EQ(filesInDir(), 2u);  // no temporary file
    // And the next emulator starts from them.
    auto again = makeBoard(options);
    EXPECT_EQ(again->flash(0)->contents()[0x10], 0x5A);
}

// A new file's name is on disk only once its folder is synced: a failed
// sync is an error, not a board that may vanish with the next crash.
TEST_F(ImageFiles, AFailedFolderSyncOfANewImageIsReported) {
    BoardOptions options;
    options.image = path("flash.bin");
    ::setenv("QUORBEL_FAIL_FSYNC_FOLDER", fs::canonical(m_dir.path()).c_str(), 1);
    std::string error;
    const bool created = Emulator::create(options, error) != nullptr;
    ::unsetenv("QUORBEL_FAIL_FSYNC_FOLDER");
    EXPECT_FALSE(created);
    EXPECT_EQ(error, "emulate option \"image=" + options.image + "\": cannot create \"" + options.image +
                         "\": " + std::strerror(EIO));
}

struct ImageFileCase {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;  // after "emulate option "image=PATH": "
};

void PrintTo(const ImageFileCase& param, std::ostream* os) { *os << param.name; }

class RefusedImageFiles : public ImageFiles, public ::testing::WithParamInterface<ImageFileCase> {};

TEST_P(RefusedImageFiles, OnlyARegularFileOfTheFlashsSizeIsTaken) {
    const ImageFileCase& c = GetParam();
    const std::string file = path("image");
    c.make(file);
    BoardOptions options;
    options.image = file;
    std::string error;
    ::alarm(10);  // a hang ends the test program instead of the CI run
    EXPECT_FALSE(Emulator::create(options, error));
    ::alarm(0);
    EXPECT_EQ(error, "emulate option \"image=" + file + "\": \"" + file + "\" " + c.error);
}

std::function<void(const std::string&)> sized(std::size_t size) {
    return [size](const std::string& file) { writeBytes(file, Bytes(size, 0)); };
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedImageFiles,
    ::testing::Values(
        ImageFileCase{"Empty", sized(0), "has 0 bytes, but the flash holds exactly 2097152"},
        ImageFileCase{"OneByteShort", sized(kFlashSize - 1), "has 2097151 bytes, but the flash holds exactly 2097152"},
        ImageFileCase{"OneByteMore", sized(kFlashSize + 1), "has 2097153 bytes, but the flash holds exactly 2097152"},
        ImageFileCase{"Folder", [](const std::string& file) { fs::create_directory(file); }, "is not a regular file"},
        // opening a FIFO for reading would wait for a writer forever
        ImageFileCase{"NamedPipe", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                      "is not a regular file"}),
    [](const auto& test) { return std::string(test.param.name); });

// As a board another program holds: a second emulator on the same image
// file finds the board busy while the first has its channel open, and sees
// the flash as the first left it once it is closed.
TEST_F(ImageFiles, IsTheirsWhoOpenedTheBoardFirst) {
    BoardOptions options;
    options.image = path("flash.bin");
    Host first(options);
    auto second = makeBoard(options);
    EXPECT_EQ(second->open(0, 0).error, UsbError::Busy);
    EXPECT_TRUE(second->open(0, 1).ok()) << "channel B has no flash";
    programByte(first);
    first.emu().close(0, 0);
    EXPECT_TRUE(second->open(0, 0).ok());
    EXPECT_EQ(second->flash(0)->contents()[0x10], 0x5A);
    EXPECT_FALSE(first.emu().open(0, 0).ok()) << "now the second holds it";
}

// Using the board without changing its flash leaves the file alone: same
// mode, same modification time.
TEST_F(ImageFiles, UnchangedImageIsNotRewrittenAndKeepsItsMode) {
    BoardOptions options;
    options.image = path("flash.bin");
    writeBytes(options.image, Bytes(kFlashSize, 0x11));
    fs::permissions(options.image, fs::perms(0640));
    const auto before = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(options.image, before);
    {
        Host host(options);
        host.command({0x9F}, 3);
        host.command({0x03, 0x00, 0x00, 0x00}, 16);
        std::string error;
        EXPECT_TRUE(host.emu().syncImages(error)) << error;
    }
    EXPECT_EQ(fs::last_write_time(options.image), before);
    EXPECT_EQ(fs::status(options.image).permissions(), fs::perms(0640));
    EXPECT_EQ(filesInDir(), 1u);
}

// Killed with the flash half-programmed, the process leaves the file holding
// what the flash held, as real flash would.
TEST_F(ImageFiles, AKilledProcessLeavesWhatTheFlashHeld) {
    BoardOptions options;
    options.image = path("flash.bin");
    writeBytes(options.image, Bytes(kFlashSize, 0x11));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Host host(options);
        programByte(host);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const Bytes saved = readBytes(options.image);
    ASSERT_EQ(saved.size(), kFlashSize);
    EXPECT_EQ(saved[0x10], 0x11 & 0x5A);
    EXPECT_EQ(saved[0x11], 0x11);
    EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(ImageFiles, TraceLinesAreWrittenAsCyclesEnd) {
    BoardOptions options;
    options.trace = path("run.trace");
    Host host(options);
    host.command({0x9F}, 3);
    host.writeEnable();
    host.command({0xD8, 0x01, 0x00, 0x00});
    // Read while the emulator is still alive: nothing waits for the end.
    std::ifstream in(options.trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    const TraceRecord& erase = host.emu().trace()[2];
    EXPECT_EQ(lines[2], "board=0 opcode=0xD8 address=0x010000 length=0 accepted=yes start=" +
                            std::to_string(erase.start) + " end=" + std::to_string(erase.end));
    EXPECT_EQ(lines[0].substr(0, 45), "board=0 opcode=0x9F address=- length=3 accept");

    BoardOptions badTrace;
    badTrace.trace = (m_dir / "missing" / "run.trace").string();
    std::string error;
    EXPECT_FALSE(Emulator::create(badTrace, error));
    EXPECT_NE(error.find("trace="), std::string::npos);
}

TEST(Realtime, OptionSwitchesEveryClockToWallTime) {
    auto emu = makeBoard("realtime,boards=2");
    EXPECT_TRUE(emu->hostClock().realtime());
    EXPECT_TRUE(emu->clock(0).realtime());
    EXPECT_TRUE(emu->clock(1).realtime());
    EXPECT_FALSE(makeBoard(BoardOptions{})->clock(0).realtime());
}

}  // namespace
}  // namespace quorbel::emu::test
