// What only the libftdi transport does, run against the libftdi/libusb
// stand-in: how it reads the chip type and strings (with libftdi 1.5's
// quirks), the sysfs fallback for boards it may not open, how open failures
// are told apart, and that a scan leaves every device as it found it.

#include "emulatedboards.h"
#include "emulator.h"
#include "fakeftdi.h"
#include "ftditransport.h"
#include "sysfstree.h"
#include "testfiles.h"
#include "tracelines.h"
#include "tracingtransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fakeftdi::Event;
using fakeftdi::EventKind;
using quorbel::emu::BoardOptions;
using quorbel::emu::ChipType;
using quorbel::emu::Emulator;
using quorbel::emu::ExtraDevice;
using quorbel::spi::FtdiChip;
using quorbel::spi::Transport;
using quorbel::spi::TransportChannel;
using quorbel::spi::TransportLink;
using quorbel::spi::UsbProblem;

using fakeftdi::SysfsTree;

class FtdiTransportTest : public ::testing::Test {
protected:
    void TearDown() override {
        m_transport.reset();
        fakeftdi::attach(nullptr);
        m_emulator.reset();
        EXPECT_EQ(fakeftdi::liveObjects(), 0U) << "a context, device reference or handle leaked";
        EXPECT_EQ(fakeftdi::violations().size(), m_violationsBefore)
            << "USB stack misused: " << fakeftdi::violations().back();
    }

    Emulator& build(const BoardOptions& options) {
        m_emulator = quorbel::testsupport::makeBoard(options);
        if (!m_emulator) throw std::runtime_error("no emulated board");
        fakeftdi::attach(m_emulator);
        m_violationsBefore = fakeftdi::violations().size();
        m_transport = quorbel::spi::makeFtdiTransport(m_sysfs.root(), [this] { return m_emulator->clock().now(); });
        return *m_emulator;
    }

    std::vector<TransportChannel> scan() {
        std::vector<TransportChannel> channels;
        EXPECT_TRUE(m_transport->enumerate(channels));
        return channels;
    }

    static std::vector<TransportChannel> withProduct(const std::vector<TransportChannel>& channels,
                                                     const std::string& product) {
        std::vector<TransportChannel> found;
        for (const TransportChannel& channel : channels) {
            if (channel.product == product) found.push_back(channel);
        }
        return found;
    }

    static std::size_t countKind(const std::vector<Event>& events, EventKind kind) {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [kind](const Event& e) { return e.kind == kind; }));
    }

    SysfsTree m_sysfs;
    std::shared_ptr<Emulator> m_emulator;
    std::unique_ptr<Transport> m_transport;
    std::size_t m_violationsBefore = 0;
};

// ---- chip type and channels from the device descriptor ----------------------

struct ChipCase {
    ChipType emulated;
    FtdiChip expected;
    unsigned interfaces;
};

class FtdiChipTypeTest : public FtdiTransportTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(FtdiChipTypeTest, BcdDeviceGivesChipTypeAndOneChannelPerInterface) {
    const ChipCase& c = GetParam();
    BoardOptions options;
    options.extraDevices = {ExtraDevice{c.emulated, "Probe", "P1", 0x0403}};
    build(options);

    const std::vector<TransportChannel> channels = withProduct(scan(), "Probe");
    ASSERT_EQ(channels.size(), c.interfaces);
    for (unsigned i = 0; i < c.interfaces; ++i) {
        EXPECT_EQ(channels[i].chip, c.expected);
        EXPECT_EQ(channels[i].interface, i);
        EXPECT_EQ(channels[i].vendorId, 0x0403);
        EXPECT_EQ(channels[i].productId, quorbel::emu::productIdOf(c.emulated));
        EXPECT_EQ(channels[i].serial, "P1");
        EXPECT_EQ(channels[i].access, UsbProblem::None);
        EXPECT_EQ(channels[i].deviceKey, channels[0].deviceKey);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, FtdiChipTypeTest,
                         ::testing::Values(ChipCase{ChipType::Ft2232d, FtdiChip::Ft2232d, 2},
                                           ChipCase{ChipType::Ft2232h, FtdiChip::Ft2232h, 2},
                                           ChipCase{ChipType::Ft4232h, FtdiChip::Ft4232h, 4},
                                           ChipCase{ChipType::Ft232h, FtdiChip::Ft232h, 1},
                                           ChipCase{ChipType::Ft232r, FtdiChip::Other, 1}));

TEST_F(FtdiTransportTest, ScanKeepsBusOrderAndSkipsForeignDevices) {
    BoardOptions options;
    options.extraDevices = {ExtraDevice{ChipType::Ft232h, "Single", "S1", 0x0403},
                            ExtraDevice{ChipType::Ft232h, "Foreign", "F1", 0x1d50},
                            ExtraDevice{ChipType::Ft4232h, "Quad", "Q1", 0x0403}};
    Emulator& emulator = build(options);
    const std::string board = emulator.device(0).product;

    const std::vector<TransportChannel> channels = scan();
    std::vector<std::string> products;
    for (const TransportChannel& channel : channels) products.push_back(channel.product);
    EXPECT_EQ(products, (std::vector<std::string>{board, board, "Single", "Quad", "Quad", "Quad", "Quad"}));

    // Location ids tell the interfaces apart, as D2XX's do.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        for (std::size_t j = i + 1; j < channels.size(); ++j) {
            EXPECT_NE(channels[i].locationId, channels[j].locationId) << i << " and " << j;
        }
    }
}

// ---- strings ------------------------------------------------------------------

struct StringCase {
    const char* name;
    std::string product;
    std::string serial;
};

class FtdiStringsTest : public FtdiTransportTest, public ::testing::WithParamInterface<StringCase> {};

// libftdi 1.5 fails with -9 when the chip has no serial string and with -8
// when it has no product string; neither may hide the device or the other
// string.
TEST_P(FtdiStringsTest, MissingStringIsEmptyAndDeviceStaysListed) {
    const StringCase& c = GetParam();
    BoardOptions options;
    options.extraDevices = {ExtraDevice{ChipType::Ft232h, c.product, c.serial, 0x0403}};
    Emulator& emulator = build(options);

    const std::vector<TransportChannel> channels = scan();
    ASSERT_EQ(channels.size(), 3U);  // the board's two interfaces, then the FT232H
    EXPECT_EQ(channels[0].product, emulator.device(0).product);
    EXPECT_EQ(channels[2].chip, FtdiChip::Ft232h);
    EXPECT_EQ(channels[2].product, c.product);
    EXPECT_EQ(channels[2].serial, c.serial);
    EXPECT_EQ(channels[2].access, UsbProblem::None);
}

INSTANTIATE_TEST_SUITE_P(Strings, FtdiStringsTest,
                         ::testing::Values(StringCase{"Both", "Probe", "P1"}, StringCase{"NoSerial", "Probe", ""},
                                           StringCase{"NoProduct", "", "P1"}),
                         [](const ::testing::TestParamInfo<StringCase>& test) { return test.param.name; });

// Without permission the strings come from sysfs, so the board is still
// listed, and it is marked as one we may not open.
TEST_F(FtdiTransportTest, DeniedBoardIsListedFromSysfs) {
    BoardOptions options;
    options.boards = 2;
    options.denied = true;
    Emulator& emulator = build(options);
    m_sysfs.addDevice(emulator.device(0), "Quorbel Spartan 6 FPGA Board", "QB0001");
    // The second board has no sysfs entry: listed all the same, without strings.

    const std::vector<TransportChannel> channels = scan();
    ASSERT_EQ(channels.size(), 4U);
    for (const TransportChannel& channel : channels) {
        EXPECT_EQ(channel.access, UsbProblem::PermissionDenied);
        EXPECT_EQ(channel.chip, FtdiChip::Ft2232h);
    }
    EXPECT_EQ(channels[0].product, "Quorbel Spartan 6 FPGA Board");
    EXPECT_EQ(channels[0].serial, "QB0001");
    EXPECT_EQ(channels[1].product, "Quorbel Spartan 6 FPGA Board");
    EXPECT_EQ(channels[2].product, "");
    EXPECT_EQ(channels[2].serial, "");

    UsbProblem problem = UsbProblem::None;
    EXPECT_EQ(m_transport->open(channels[0], problem), nullptr);
    EXPECT_EQ(problem, UsbProblem::PermissionDenied);
    EXPECT_EQ(countKind(fakeftdi::events(), EventKind::Claim), 0U);
}

// ---- opening ------------------------------------------------------------------

TEST_F(FtdiTransportTest, BusyBoardIsListedButCannotBeOpened) {
    BoardOptions options;
    options.busy = true;
    build(options);
    const std::vector<TransportChannel> channels = scan();
    ASSERT_FALSE(channels.empty());
    EXPECT_EQ(channels[0].access, UsbProblem::None);

    fakeftdi::clearEvents();
    UsbProblem problem = UsbProblem::None;
    EXPECT_EQ(m_transport->open(channels[0], problem), nullptr);
    EXPECT_EQ(problem, UsbProblem::Busy);
    const std::vector<Event> events = fakeftdi::events();
    EXPECT_EQ(countKind(events, EventKind::DriverDetach), 0U);
    EXPECT_EQ(countKind(events, EventKind::Claim), 0U);
}

struct OpenCodeCase {
    int code;
    UsbProblem expected;
};

class FtdiOpenCodeTest : public FtdiTransportTest, public ::testing::WithParamInterface<OpenCodeCase> {};

// ftdi_usb_open_dev's codes that the emulated board cannot produce by itself.
TEST_P(FtdiOpenCodeTest, OpenFailureNamesItsCause) {
    build(BoardOptions{});
    const std::vector<TransportChannel> channels = scan();
    ASSERT_FALSE(channels.empty());
    fakeftdi::forceOpenResult(GetParam().code);
    UsbProblem problem = UsbProblem::None;
    EXPECT_EQ(m_transport->open(channels[0], problem), nullptr);
    EXPECT_EQ(problem, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, FtdiOpenCodeTest,
                         ::testing::Values(OpenCodeCase{-3, UsbProblem::Busy},  // configuration held
                                           OpenCodeCase{-5, UsbProblem::Busy},  // claim refused
                                           OpenCodeCase{-8, UsbProblem::PermissionDenied},
                                           OpenCodeCase{-6, UsbProblem::Other},  // reset failed
                                           OpenCodeCase{-7, UsbProblem::Other},  // baud rate failed
                                           OpenCodeCase{-12, UsbProblem::Other}));

TEST_F(FtdiTransportTest, UnpluggedBoardIsGone) {
    BoardOptions options;
    options.boards = 2;
    Emulator& emulator = build(options);
    const std::vector<TransportChannel> before = scan();
    ASSERT_EQ(before.size(), 4U);

    emulator.setAttached(0, false);
    UsbProblem problem = UsbProblem::None;
    EXPECT_EQ(m_transport->open(before[0], problem), nullptr);
    EXPECT_EQ(problem, UsbProblem::Gone);

    const std::vector<TransportChannel> after = scan();
    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[0].product, emulator.device(1).product);
    // A channel from the earlier, longer list names no device any more.
    EXPECT_EQ(m_transport->open(before[3], problem), nullptr);
    EXPECT_EQ(problem, UsbProblem::Gone);
}

// The scan reads descriptors and strings only; opening one channel detaches
// and claims that one interface; closing releases it and touches nothing else.
TEST_F(FtdiTransportTest, ScanAndOpenDisturbOnlyTheOpenedInterface) {
    BoardOptions options;
    options.boards = 2;
    options.extraDevices = {ExtraDevice{ChipType::Ft4232h, "Quad", "Q1", 0x0403}};
    build(options);

    const std::vector<TransportChannel> channels = scan();
    ASSERT_EQ(channels.size(), 8U);
    std::vector<Event> events = fakeftdi::events();
    EXPECT_EQ(countKind(events, EventKind::HandleOpen), 3U);  // one string read per device
    EXPECT_EQ(events.size(), 3U) << "the scan claimed or detached something";

    fakeftdi::clearEvents();
    const TransportChannel& secondBoardA = channels[2];
    UsbProblem problem = UsbProblem::None;
    std::unique_ptr<TransportLink> link = m_transport->open(secondBoardA, problem);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(problem, UsbProblem::None);
    EXPECT_EQ(
        fakeftdi::events(),
        (std::vector<Event>{{EventKind::HandleOpen, 1, 0}, {EventKind::DriverDetach, 1, 0}, {EventKind::Claim, 1, 0}}));

    // A rescan while the channel is open still leaves everything alone.
    fakeftdi::clearEvents();
    EXPECT_EQ(scan().size(), 8U);
    EXPECT_EQ(fakeftdi::events().size(), countKind(fakeftdi::events(), EventKind::HandleOpen));

    fakeftdi::clearEvents();
    link.reset();
    EXPECT_EQ(fakeftdi::events(), (std::vector<Event>{{EventKind::Release, 1, 0}}));
    EXPECT_FALSE(m_emulator->isOpen(1, 0));
}

TEST_F(FtdiTransportTest, ChannelBOpensInterfaceB) {
    build(BoardOptions{});
    const std::vector<TransportChannel> channels = scan();
    ASSERT_EQ(channels.size(), 2U);
    UsbProblem problem = UsbProblem::None;
    const std::unique_ptr<TransportLink> link = m_transport->open(channels[1], problem);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(m_emulator->isOpen(0, 1));
    EXPECT_FALSE(m_emulator->isOpen(0, 0));
}

// ---- the bus itself -----------------------------------------------------------

// Without a USB file system libusb either starts and lists nothing at all,
// not even a root hub, or does not start; either way the scan says it could
// not read the bus, and a later scan tries again.
struct NoBusCase {
    const char* name;
    void (*takeBusAway)();
};

class FtdiNoBusTest : public FtdiTransportTest, public ::testing::WithParamInterface<NoBusCase> {};

TEST_P(FtdiNoBusTest, ScanFailsThenRecoversWhenTheBusComesBack) {
    build(BoardOptions{});
    GetParam().takeBusAway();
    m_transport = quorbel::spi::makeFtdiTransport(m_sysfs.root());

    std::vector<TransportChannel> channels{TransportChannel{}};
    EXPECT_FALSE(m_transport->enumerate(channels));
    EXPECT_TRUE(channels.empty());

    fakeftdi::attach(m_emulator);
    EXPECT_TRUE(m_transport->enumerate(channels));
    EXPECT_EQ(channels.size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(NoBus, FtdiNoBusTest,
                         ::testing::Values(NoBusCase{"EmptyBus", [] { fakeftdi::attach(nullptr); }},
                                           NoBusCase{"NoLibusb", [] { fakeftdi::failLibusbInit(); }}),
                         [](const ::testing::TestParamInfo<NoBusCase>& test) { return test.param.name; });

// An empty bus still has its root hub: nothing plugged in is a good scan.
TEST_F(FtdiTransportTest, NothingPluggedInIsAnEmptyScan) {
    BoardOptions options;
    options.boards = 0;
    build(options);
    EXPECT_TRUE(scan().empty());
}

// ---- the open link ------------------------------------------------------------

TEST_F(FtdiTransportTest, LinkReadsWhatArrivesAndNothingWhileOnlyStatusArrives) {
    build(BoardOptions{});
    UsbProblem problem = UsbProblem::None;
    const std::unique_ptr<TransportLink> link = m_transport->open(scan().at(0), problem);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->setBitMode(0x00, 0x02).ok());  // MPSSE
    ASSERT_TRUE(link->purge().ok());

    std::uint8_t buffer[8] = {};
    const quorbel::spi::IoResult idle = link->read(buffer);
    EXPECT_TRUE(idle.ok());
    EXPECT_EQ(idle.bytes, 0U);

    // Read the low pins, answer at once.
    const std::uint8_t command[] = {0x81, 0x87};
    const quorbel::spi::IoResult written = link->write(command);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.bytes, sizeof command);

    std::size_t got = 0;
    for (int attempt = 0; attempt < 10 && got == 0; ++attempt) {
        const quorbel::spi::IoResult result = link->read(buffer);
        ASSERT_TRUE(result.ok());
        got += result.bytes;
    }
    EXPECT_EQ(got, 1U);
}

TEST_F(FtdiTransportTest, LatencyTimerOutsideTheChipsByteIsRefused) {
    build(BoardOptions{});
    UsbProblem problem = UsbProblem::None;
    const std::unique_ptr<TransportLink> link = m_transport->open(scan().at(0), problem);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->setLatencyTimer(7).ok());
    EXPECT_EQ(link->setLatencyTimer(0).problem, UsbProblem::Other);
    EXPECT_EQ(link->setLatencyTimer(256).problem, UsbProblem::Other);  // would wrap to 0 in the request
    EXPECT_EQ(m_emulator->latencyTimer(0, 0), 7U);
    EXPECT_TRUE(link->setLatencyTimer(255).ok());
    EXPECT_EQ(m_emulator->latencyTimer(0, 0), 255U);
}

// libftdi folds libusb's "no device" into codes of its own for writes and
// control calls alike; every call must still say the board is gone.
TEST_F(FtdiTransportTest, UnplugIsReportedAsGoneByEveryCall) {
    build(BoardOptions{});
    UsbProblem problem = UsbProblem::None;
    const std::unique_ptr<TransportLink> link = m_transport->open(scan().at(0), problem);
    ASSERT_NE(link, nullptr);
    m_emulator->setAttached(0, false);
    std::uint8_t buffer[4] = {};
    const quorbel::spi::IoResult read = link->read(buffer);
    EXPECT_EQ(read.problem, UsbProblem::Gone);
    const std::uint8_t command[] = {0x87};
    const quorbel::spi::IoResult written = link->write(command);
    EXPECT_EQ(written.problem, UsbProblem::Gone);
    EXPECT_EQ(written.bytes, 0U);
    EXPECT_EQ(link->setLatencyTimer(16).problem, UsbProblem::Gone);
    EXPECT_EQ(link->setBitMode(0, 0x02).problem, UsbProblem::Gone);
    EXPECT_EQ(link->purge().problem, UsbProblem::Gone);
}

// A link may outlive the transport that opened it (the library closes
// channels after the scan state is gone); its handle and device must stay
// valid until it closes.
TEST_F(FtdiTransportTest, LinkOutlivesItsTransport) {
    build(BoardOptions{});
    UsbProblem problem = UsbProblem::None;
    std::unique_ptr<TransportLink> link = m_transport->open(scan().at(0), problem);
    ASSERT_NE(link, nullptr);
    m_transport.reset();
    EXPECT_TRUE(link->purge().ok());
    link.reset();
    EXPECT_FALSE(m_emulator->isOpen(0, 0));
    EXPECT_EQ(fakeftdi::liveObjects(), 0U);
}

// What -vv shows of a real board: every libftdi call the transport makes and
// what it returned, each before the line of the call it served, with
// libftdi's and libusb's own words for a failure.
TEST_F(FtdiTransportTest, TraceShowsEveryLibftdiResult) {
    const quorbel::testsupport::TempDir dir;
    std::string error;
    const auto log =
        quorbel::spi::TraceLog::create((dir / "run.log").string(), quorbel::spi::TraceLevel::Bytes, "# libftdi", error);
    ASSERT_NE(log, nullptr) << error;
    build(BoardOptions{});
    m_transport = quorbel::spi::makeTracingTransport(std::move(m_transport), log);
    {
        UsbProblem problem = UsbProblem::None;
        const std::unique_ptr<TransportLink> link = m_transport->open(scan().at(0), problem);
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(link->setBitMode(0, 0x02).ok());
        const std::uint8_t probe[] = {0xAA, 0x87};
        ASSERT_TRUE(link->write(probe).ok());
        std::uint8_t answer[2] = {};
        ASSERT_EQ(link->read(answer).bytes, 2U);
        m_emulator->setAttached(0, false);
        EXPECT_EQ(link->write(probe).problem, UsbProblem::Gone);
    }
    ASSERT_EQ(log->finish(), 0);

    std::vector<std::string> calls;  // "function returned" or "kind result", in order
    for (const quorbel::testsupport::TraceLine& line : quorbel::testsupport::readTrace(dir / "run.log")) {
        if (line.has("platform")) {
            std::string call = line.text("platform") + " " + line.text("returned");
            if (line.has("message")) call += " " + line.text("message");
            calls.push_back(call);
        } else if (line.kind != "listed" && line.kind != "scan") {
            calls.push_back(line.kind + (line.has("result") ? " " + line.text("result") : ""));
        }
    }
    const std::vector<std::string> expected{
        "ftdi_usb_open_dev 0",
        "open ok",
        "ftdi_set_bitmode 0",
        "bitmode ok",
        "ftdi_write_data 2",
        "write ok",
        "ftdi_read_data 2",
        "read ok",
        "ftdi_write_data -1 usb bulk write failed",
        "libusb_control_transfer -4 LIBUSB_ERROR_NO_DEVICE",
        "write gone",
        "ftdi_usb_close 0",
        "closed",
    };
    // The scan's calls come first: every device listed, its strings read.
    const auto opened = std::find(calls.begin(), calls.end(), expected.front());
    ASSERT_NE(opened, calls.end());
    EXPECT_EQ(std::vector<std::string>(opened, calls.end()), expected);
    EXPECT_NE(std::find(calls.begin(), opened, "ftdi_usb_find_all 1"), opened);
    EXPECT_NE(std::find(calls.begin(), opened, "ftdi_usb_get_strings 0"), opened);
}

}  // namespace
