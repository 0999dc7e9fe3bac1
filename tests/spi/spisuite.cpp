// The SPI library over one transport, checked against what the emulated
// board saw: its pins, its flash, its trace of chip-select cycles.
#include "spisuite.h"

#include "emulatedboards.h"
#include "spiflash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

namespace quorbel::spi::testing {

using emu::BoardOptions;
using emu::ChipType;
using emu::ExtraDevice;

// ---- fixture -----------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(Over, SpiSuite, ::testing::ValuesIn(transportsUnderTest()), transportName);

void SpiBoardTest::TearDown() {
    Cleanup_libMPSSE();
    m_emulator.reset();
}

void SpiBoardTest::start(const BoardOptions& options, const TransportWrapper& wrap) {
    Cleanup_libMPSSE();
    m_emulator.reset();
    m_emulator = testsupport::makeBoard(options);
    ASSERT_NE(m_emulator, nullptr);
    std::unique_ptr<Transport> link = transport().make(m_emulator);
    ASSERT_NE(link, nullptr);
    if (wrap) link = wrap(std::move(link));
    useTransport(std::move(link));
    Init_libMPSSE();
}

FT_HANDLE SpiBoardTest::openChannel(std::uint32_t index, SpiChannelConfig config) {
    std::uint32_t count = 0;
    EXPECT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
    EXPECT_LT(index, count);
    FT_HANDLE handle = nullptr;
    const SpiStatus opened = SPI_OpenChannel(index, &handle);
    EXPECT_EQ(opened, SpiStatus::Ok);
    if (opened != SpiStatus::Ok) return nullptr;
    const SpiStatus initialised = SPI_InitChannel(handle, &config);
    EXPECT_EQ(initialised, SpiStatus::Ok);
    if (initialised != SpiStatus::Ok) {
        EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
        return nullptr;
    }
    return handle;
}

int SpiBoardTest::write(FT_HANDLE handle, std::vector<std::uint8_t> data, std::uint32_t options) {
    std::uint32_t moved = 0;
    const auto size = static_cast<std::uint32_t>(data.size());
    const SpiStatus status = SPI_Write(handle, data.data(), size, &moved, options);
    if (status != SpiStatus::Ok) return toInt(status);
    return moved == size ? 0 : 18;
}

int SpiBoardTest::read(FT_HANDLE handle, std::vector<std::uint8_t>& data, std::uint32_t size, std::uint32_t options) {
    data.assign(size, 0);
    std::uint32_t moved = 0;
    const SpiStatus status = SPI_Read(handle, data.data(), size, &moved, options);
    if (status != SpiStatus::Ok) return toInt(status);
    return moved == size ? 0 : 18;
}

namespace {

constexpr std::uint32_t kCs = kSpiChipSelectEnable;
constexpr std::uint32_t kRelease = kSpiChipSelectDisable;
constexpr std::uint32_t kFrame = kCs | kRelease;

const std::vector<std::uint8_t> kM25p16Id = {0x20, 0x20, 0x15};

// Flash contents that differ at every address of a page and between pages.
void fillPattern(std::span<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 13 + 3) & 0xFF);
}

std::vector<std::uint8_t> slice(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

// ---- transport decorators for the faults a board cannot be told to have -------

// Passes everything through until armed; then the device's replies are
// consumed and dropped, as when a board stops answering mid-read. The inner
// read still runs, so the transport's clock moves as it would.
class SilencingTransport final : public Transport {
public:
    SilencingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<bool> silent)
        : m_inner(std::move(inner)), m_silent(std::move(silent)) {}

    bool enumerate(std::vector<TransportChannel>& channels) override { return m_inner->enumerate(channels); }
    std::unique_ptr<TransportLink> open(const TransportChannel& channel, UsbProblem& problem) override {
        std::unique_ptr<TransportLink> link = m_inner->open(channel, problem);
        if (!link) return nullptr;
        return std::make_unique<Link>(std::move(link), m_silent);
    }
    std::uint64_t nowNanoseconds() const override { return m_inner->nowNanoseconds(); }
    void sleepNanoseconds(std::uint64_t nanoseconds) override { m_inner->sleepNanoseconds(nanoseconds); }
    std::size_t maxWriteChunk() const override { return m_inner->maxWriteChunk(); }

private:
    class Link final : public TransportLink {
    public:
        Link(std::unique_ptr<TransportLink> inner, std::shared_ptr<bool> silent)
            : m_inner(std::move(inner)), m_silent(std::move(silent)) {}
        IoResult write(std::span<const std::uint8_t> data) override { return m_inner->write(data); }
        IoResult read(std::span<std::uint8_t> buffer) override {
            IoResult result = m_inner->read(buffer);
            if (*m_silent && result.ok()) result.bytes = 0;
            return result;
        }
        IoResult setLatencyTimer(unsigned milliseconds) override { return m_inner->setLatencyTimer(milliseconds); }
        IoResult setBitMode(std::uint8_t mask, std::uint8_t mode) override { return m_inner->setBitMode(mask, mode); }
        IoResult purge() override { return m_inner->purge(); }
        std::uint64_t nowNanoseconds() const override { return m_inner->nowNanoseconds(); }

    private:
        std::unique_ptr<TransportLink> m_inner;
        std::shared_ptr<bool> m_silent;
    };

    std::unique_ptr<Transport> m_inner;
    std::shared_ptr<bool> m_silent;
};

// A machine without a readable USB bus.
class NoBusTransport final : public Transport {
public:
    explicit NoBusTransport(std::unique_ptr<Transport> inner) : m_inner(std::move(inner)) {}
    bool enumerate(std::vector<TransportChannel>& channels) override {
        channels.clear();
        return false;
    }
    std::unique_ptr<TransportLink> open(const TransportChannel&, UsbProblem& problem) override {
        problem = UsbProblem::Gone;
        return nullptr;
    }
    std::uint64_t nowNanoseconds() const override { return m_inner->nowNanoseconds(); }
    void sleepNanoseconds(std::uint64_t nanoseconds) override { m_inner->sleepNanoseconds(nanoseconds); }
    std::size_t maxWriteChunk() const override { return m_inner->maxWriteChunk(); }

private:
    std::unique_ptr<Transport> m_inner;
};

}  // namespace

// ---- discovery ---------------------------------------------------------------

struct ListedChannel {
    std::string description;
    std::string serial;
    std::uint32_t type;
    std::uint32_t id;
};

struct ScanCase {
    std::string name;
    BoardOptions options;
    std::vector<ListedChannel> channels;
};

BoardOptions boardsWith(unsigned boards, ChipType chip, std::vector<ExtraDevice> extra) {
    BoardOptions options;
    options.boards = boards;
    options.chip = chip;
    options.extraDevices = std::move(extra);
    return options;
}

const std::vector<ScanCase> kScanCases = {
    {"NothingPluggedIn", boardsWith(0, ChipType::Ft2232h, {}), {}},
    {"EveryKindOfChip",
     boardsWith(0, ChipType::Ft2232h,
                {{ChipType::Ft2232h, "Dual RS232-HS", "FT01", 0x0403},
                 {ChipType::Ft232r, "FT232R USB UART", "R0001", 0x0403},
                 {ChipType::Ft2232d, "Dual RS232", "D123", 0x0403},
                 {ChipType::Ft4232h, "Quad RS232-HS", "Q77", 0x0403},
                 {ChipType::Ft232h, "Single RS232-HS", "S9", 0x0403},
                 {ChipType::Ft232h, "Not an FTDI part", "X1", 0x1234}}),
     {{"Dual RS232-HS A", "FT01A", 6, 0x04036010},
      {"Dual RS232-HS B", "FT01B", 6, 0x04036010},
      {"Dual RS232 A", "D123A", 4, 0x04036010},
      {"Quad RS232-HS A", "Q77A", 7, 0x04036011},
      {"Quad RS232-HS B", "Q77B", 7, 0x04036011},
      {"Single RS232-HS", "S9", 8, 0x04036014}}},
    {"NoSerialString",
     boardsWith(0, ChipType::Ft2232h, {{ChipType::Ft232h, "Single RS232-HS", "", 0x0403}}),
     {{"Single RS232-HS", "", 8, 0x04036014}}},
    // A description that does not fit the record is cut, not overrun.
    {"DescriptionTooLong",
     boardsWith(0, ChipType::Ft2232h, {{ChipType::Ft2232h, std::string(70, 'x'), "LONGSERIALNUMBER12", 0x0403}}),
     {{std::string(63, 'x'), "LONGSERIALNUMBE", 6, 0x04036010},
      {std::string(63, 'x'), "LONGSERIALNUMBE", 6, 0x04036010}}},
};

using ScanRows = SpiRows<ScanCase>;
INSTANTIATE_TEST_SUITE_P(Over, ScanRows, overTransports(kScanCases), rowName<ScanCase>);

TEST_P(ScanRows, ListsOnlyMpsseChannelsInDeviceOrderWithTheirNames) {
    const ScanCase& scan = row();
    ASSERT_NO_FATAL_FAILURE(start(scan.options));
    std::uint32_t count = 99;
    ASSERT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
    ASSERT_EQ(count, scan.channels.size());
    std::vector<std::uint32_t> locations;
    for (std::uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        SpiDeviceInfo info;
        std::memset(&info, 0xCC, sizeof info);
        ASSERT_EQ(SPI_GetChannelInfo(i, &info), SpiStatus::Ok);
        // The engine reads the description as a C string at byte 32.
        const char* description = reinterpret_cast<const char*>(&info) + 32;
        EXPECT_EQ(std::string(description), scan.channels[i].description);
        EXPECT_EQ(std::string(info.serialNumber), scan.channels[i].serial);
        EXPECT_EQ(info.type, scan.channels[i].type);
        EXPECT_EQ(info.id, scan.channels[i].id);
        EXPECT_EQ(info.handle, nullptr);
        EXPECT_EQ(info.flags & 1U, 0U);
        locations.push_back(info.locationId);
    }
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(std::adjacent_find(locations.begin(), locations.end()), locations.end())
        << "two channels share a location id";
    SpiDeviceInfo info{};
    EXPECT_NE(SPI_GetChannelInfo(count, &info), SpiStatus::Ok);
}

// The port path names the device's place on the bus as Linux does, so that
// a user can tell which of identical boards is which: the same for both
// channels of one board, and nothing past the scan.
TEST_P(SpiSuite, ChannelsCarryThePortPathOfTheirDevice) {
    BoardOptions options;
    options.boards = 2;
    options.extra = 1;
    ASSERT_NO_FATAL_FAILURE(start(options));
    std::uint32_t count = 0;
    ASSERT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < count; ++i) paths.push_back(channelPortPath(i));
    EXPECT_EQ(paths, (std::vector<std::string>{"1-1", "1-1", "1-2", "1-2", "1-3"}));
    EXPECT_EQ(channelPortPath(count), "");
}

TEST_P(SpiSuite, BoardChannelsCarryTheBoardsDescription) {
    BoardOptions options;
    options.boards = 2;
    options.extra = 1;
    ASSERT_NO_FATAL_FAILURE(start(options));
    std::uint32_t count = 0;
    ASSERT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
    ASSERT_EQ(count, 5U);  // A and B of each board, then the extra channel
    const std::array<std::string, 4> expected = {"Quorbel Spartan 6 FPGA Board A", "Quorbel Spartan 6 FPGA Board B",
                                                 "Quorbel Spartan 6 FPGA Board A", "Quorbel Spartan 6 FPGA Board B"};
    for (std::uint32_t i = 0; i < 4; ++i) {
        SpiDeviceInfo info{};
        ASSERT_EQ(SPI_GetChannelInfo(i, &info), SpiStatus::Ok);
        EXPECT_EQ(std::string(info.description), expected[i]) << i;
    }
    SpiDeviceInfo extra{};
    ASSERT_EQ(SPI_GetChannelInfo(4, &extra), SpiStatus::Ok);
    EXPECT_EQ(std::string(extra.description).find("Quorbel"), std::string::npos);
}

TEST_P(SpiSuite, AnUnreadableBusCountsNoChannelAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(start({}, [](std::unique_ptr<Transport> inner) -> std::unique_ptr<Transport> {
        return std::make_unique<NoBusTransport>(std::move(inner));
    }));
    std::uint32_t count = 7;
    EXPECT_NE(SPI_GetNumChannels(&count), SpiStatus::Ok);
    EXPECT_EQ(count, 0U);
    FT_HANDLE handle = nullptr;
    EXPECT_NE(SPI_OpenChannel(0, &handle), SpiStatus::Ok);
    EXPECT_EQ(handle, nullptr);
}

TEST_P(SpiSuite, TheRecordOfAnOpenChannelNamesItsHandle) {
    ASSERT_NO_FATAL_FAILURE(start());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    SpiDeviceInfo a{};
    SpiDeviceInfo b{};
    ASSERT_EQ(SPI_GetChannelInfo(0, &a), SpiStatus::Ok);
    ASSERT_EQ(SPI_GetChannelInfo(1, &b), SpiStatus::Ok);
    EXPECT_EQ(a.handle, handle);
    EXPECT_EQ(a.flags & 1U, 1U);
    EXPECT_EQ(b.handle, nullptr);
    EXPECT_EQ(b.flags & 1U, 0U);
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    ASSERT_EQ(SPI_GetChannelInfo(0, &a), SpiStatus::Ok);
    EXPECT_EQ(a.handle, nullptr);
}

// ---- opening -----------------------------------------------------------------

struct RefusedOpenCase {
    std::string name;
    BoardOptions options;
    std::function<void(emu::Emulator&)> afterScan;
    UsbProblem accessBeforeOpen;
    UsbProblem problem;
};

BoardOptions withFault(void (*set)(BoardOptions&)) {
    BoardOptions options;
    set(options);
    return options;
}

// clang-format off
const std::vector<RefusedOpenCase> kRefusedOpens = {
    {"AnotherProgramHoldsTheBoard", withFault([](BoardOptions& o) { o.busy = true; }), {}, UsbProblem::None,
     UsbProblem::Busy},
    {"NoPermission", withFault([](BoardOptions& o) { o.denied = true; }), {}, UsbProblem::PermissionDenied,
     UsbProblem::PermissionDenied},
    {"UnpluggedAfterTheScan", BoardOptions{}, [](emu::Emulator& e) { e.setAttached(0, false); }, UsbProblem::None,
     UsbProblem::Gone},
};
// clang-format on

using RefusedOpenRows = SpiRows<RefusedOpenCase>;
INSTANTIATE_TEST_SUITE_P(Over, RefusedOpenRows, overTransports(kRefusedOpens), rowName<RefusedOpenCase>);

TEST_P(RefusedOpenRows, LeaveNoHandleAndSayWhy) {
    const RefusedOpenCase& refused = row();
    ASSERT_NO_FATAL_FAILURE(start(refused.options));
    std::uint32_t count = 0;
    ASSERT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
    ASSERT_GE(count, 1U);
    // Listed under its own name even when it cannot be opened.
    SpiDeviceInfo info{};
    ASSERT_EQ(SPI_GetChannelInfo(0, &info), SpiStatus::Ok);
    EXPECT_EQ(std::string(info.description), "Quorbel Spartan 6 FPGA Board A");
    EXPECT_EQ(channelAccess(0), refused.accessBeforeOpen);
    if (refused.afterScan) refused.afterScan(emulator());
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(SPI_OpenChannel(0, &handle), SpiStatus::DeviceNotOpened);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lastOpenProblem(), refused.problem);
    EXPECT_FALSE(emulator().isOpen(0, 0));
}

TEST_P(SpiSuite, AChannelOpensOnlyOnceAndAnUnknownIndexNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(start());
    FT_HANDLE first = openChannel(0);
    ASSERT_NE(first, nullptr);
    FT_HANDLE second = nullptr;
    EXPECT_NE(SPI_OpenChannel(0, &second), SpiStatus::Ok);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(SPI_OpenChannel(2, &second), SpiStatus::Ok);
    EXPECT_EQ(second, nullptr);
    // The other channel of the same chip is independent.
    ASSERT_EQ(SPI_OpenChannel(1, &second), SpiStatus::Ok);
    EXPECT_NE(second, first);
    EXPECT_EQ(SPI_CloseChannel(second), SpiStatus::Ok);
    EXPECT_EQ(SPI_CloseChannel(first), SpiStatus::Ok);
    // A handle that was closed is no longer a channel.
    std::vector<std::uint8_t> data;
    EXPECT_NE(read(first, data, 1, kFrame), 0);
    EXPECT_NE(SPI_CloseChannel(first), SpiStatus::Ok);
}

// ---- configuration -------------------------------------------------------------

struct PinCase {
    std::string name;
    ChipType chip;
    SpiChannelConfig config;
    std::uint8_t direction;  // ADBUS directions while open
    std::uint8_t value;      // ADBUS levels of the outputs while open
    std::uint32_t sckHz;
    std::uint8_t finalDirection;
    std::uint8_t finalValue;
};

const std::vector<PinCase> kPinCases = {
    {"EngineSettingsHighSpeedChip", ChipType::Ft2232h, SpiBoardTest::engineConfig(), 0x8B, 0x88, 6'000'000, 0x00, 0x00},
    {"EngineSettingsFullSpeedChip", ChipType::Ft2232d, SpiBoardTest::engineConfig(), 0x8B, 0x88, 6'000'000, 0x00, 0x00},
    // Mode 3, select on ADBUS5 active high, pins kept after close.
    {"Mode3SelectOnAdbus5ActiveHigh", ChipType::Ft2232h,
     SpiChannelConfig{30'000'000, 16, 0x03 | (2 << 2), 0x00404040, 0}, 0x63, 0x41, 30'000'000, 0x40, 0x00},
    // A pin word that claims MISO and drives the SPI lines gets them put right.
    {"PinWordClaimingTheSpiLines", ChipType::Ft2232h, SpiChannelConfig{1'000'000, 2, 0x20 | (4 << 2), 0xF0F0FF04, 0},
     0x83, 0x80, 1'000'000, 0xF0, 0xF0},
    // A clock between divisor steps runs slower, never faster.
    {"ClockBetweenDivisorSteps", ChipType::Ft2232d, SpiChannelConfig{5'000'000, 1, 0x20, 0, 0}, 0x0B, 0x08, 3'000'000,
     0x00, 0x00},
};

using PinRows = SpiRows<PinCase>;
INSTANTIATE_TEST_SUITE_P(Over, PinRows, overTransports(kPinCases), rowName<PinCase>);

TEST_P(PinRows, InitDrivesThePinsClockAndLatencyAndCloseReleasesThem) {
    const PinCase& pins = row();
    BoardOptions options;
    options.chip = pins.chip;
    ASSERT_NO_FATAL_FAILURE(start(options));
    FT_HANDLE handle = openChannel(0, pins.config);
    ASSERT_NE(handle, nullptr);
    const emu::PinState open = emulator().pins(0, 0);
    EXPECT_EQ(open.lowDirection, pins.direction);
    EXPECT_EQ(open.lowValue & pins.direction, pins.value);
    EXPECT_EQ(emulator().sckHz(0, 0), pins.sckHz);
    EXPECT_EQ(emulator().latencyTimer(0, 0), pins.config.latencyTimer);
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    EXPECT_FALSE(emulator().isOpen(0, 0));
    const emu::PinState closed = emulator().pins(0, 0);
    EXPECT_EQ(closed.lowDirection, pins.finalDirection);
    EXPECT_EQ(closed.lowValue & pins.finalDirection, pins.finalValue);
    // Our own sync probe is the one bad command a channel ever gets.
    EXPECT_EQ(emulator().statistics().badCommands, 1U);
    EXPECT_EQ(emulator().statistics().protocolFaults, 0U);
}

struct RefusedConfigCase {
    std::string name;
    SpiChannelConfig config;
    SpiStatus status;
};

const std::vector<RefusedConfigCase> kRefusedConfigs = {
    {"NoClock", {0, 1, 0x20, 0x8080, 0}, SpiStatus::InvalidBaudRate},
    {"SlowerThanTheDivisorReaches", {400, 1, 0x20, 0x8080, 0}, SpiStatus::InvalidBaudRate},
    {"ChipSelectBeyondAdbus7", {6'000'000, 1, 0x20 | (5 << 2), 0x8080, 0}, SpiStatus::InvalidParameter},
    {"LatencyTimer0", {6'000'000, 0, 0x20, 0x8080, 0}, SpiStatus::InvalidParameter},
};

using RefusedConfigRows = SpiRows<RefusedConfigCase>;
INSTANTIATE_TEST_SUITE_P(Over, RefusedConfigRows, overTransports(kRefusedConfigs), rowName<RefusedConfigCase>);

TEST_P(RefusedConfigRows, InitRejectsWhatItCannotHonour) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::uint32_t count = 0;
    ASSERT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(SPI_OpenChannel(0, &handle), SpiStatus::Ok);
    SpiChannelConfig config = row().config;
    EXPECT_EQ(SPI_InitChannel(handle, &config), row().status);
    // Nothing half-configured: transfers are refused, and none reached the wire.
    EXPECT_NE(write(handle, {0x05}, kFrame), 0);
    EXPECT_EQ(emulator().statistics().sckCycles, 0U);
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

// ---- null handle and arguments ---------------------------------------------------

// What a call may pass: an open, configured channel, a byte, a count.
struct CallArguments {
    FT_HANDLE handle = nullptr;
    std::uint8_t byte = 0x9F;
    std::uint32_t moved = 12345;
    SpiChannelConfig config = SpiBoardTest::engineConfig();
};

// A call missing its handle or one of its arguments.
struct NullArgumentCase {
    std::string name;
    std::function<SpiStatus(CallArguments&)> call;
};

const std::vector<NullArgumentCase> kNullArguments = {
    {"CountOfChannels", [](CallArguments&) { return SPI_GetNumChannels(nullptr); }},
    {"ChannelRecord", [](CallArguments&) { return SPI_GetChannelInfo(0, nullptr); }},
    {"HandleToOpenInto", [](CallArguments&) { return SPI_OpenChannel(1, nullptr); }},
    {"InitWithoutHandle", [](CallArguments& a) { return SPI_InitChannel(nullptr, &a.config); }},
    {"InitWithoutConfiguration", [](CallArguments& a) { return SPI_InitChannel(a.handle, nullptr); }},
    {"CloseWithoutHandle", [](CallArguments&) { return SPI_CloseChannel(nullptr); }},
    {"WriteWithoutHandle", [](CallArguments& a) { return SPI_Write(nullptr, &a.byte, 1, &a.moved, kFrame); }},
    {"WriteWithoutBuffer", [](CallArguments& a) { return SPI_Write(a.handle, nullptr, 1, &a.moved, kFrame); }},
    {"WriteWithoutCount", [](CallArguments& a) { return SPI_Write(a.handle, &a.byte, 1, nullptr, kFrame); }},
    {"ReadWithoutHandle", [](CallArguments& a) { return SPI_Read(nullptr, &a.byte, 1, &a.moved, kFrame); }},
    {"ReadWithoutBuffer", [](CallArguments& a) { return SPI_Read(a.handle, nullptr, 1, &a.moved, kFrame); }},
    {"ReadWithoutCount", [](CallArguments& a) { return SPI_Read(a.handle, &a.byte, 1, nullptr, kFrame); }},
};

using NullArgumentRows = SpiRows<NullArgumentCase>;
INSTANTIATE_TEST_SUITE_P(Over, NullArgumentRows, overTransports(kNullArguments), rowName<NullArgumentCase>);

TEST_P(NullArgumentRows, IsStatus6AndTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    CallArguments arguments;
    arguments.handle = openChannel(0);
    ASSERT_NE(arguments.handle, nullptr);
    EXPECT_EQ(row().call(arguments), SpiStatus::InvalidParameter);
    EXPECT_TRUE(arguments.moved == 12345 || arguments.moved == 0) << "a refused call reported bytes moved";
    // Nothing reached the flash, and the channel still works.
    EXPECT_TRUE(emulator().trace().empty());
    std::vector<std::uint8_t> id;
    ASSERT_EQ(write(arguments.handle, {0x9F}, kCs), 0);
    ASSERT_EQ(read(arguments.handle, id, 3, kRelease), 0);
    EXPECT_EQ(id, kM25p16Id);
    EXPECT_EQ(SPI_CloseChannel(arguments.handle), SpiStatus::Ok);
}

// ---- chip-select framing ---------------------------------------------------------

struct Block {
    bool isRead;
    std::vector<std::uint8_t> bytes;  // written
    std::uint32_t readSize;
    std::uint32_t options;
};

Block out(std::vector<std::uint8_t> bytes, std::uint32_t options) { return {false, std::move(bytes), 0, options}; }
Block in(std::uint32_t size, std::uint32_t options) { return {true, {}, size, options}; }

struct Cycle {
    std::uint8_t opcode;
    std::optional<std::uint32_t> address;
    std::size_t dataLength;
    bool accepted;
};

struct FramingCase {
    std::string name;
    std::vector<Block> blocks;
    std::vector<Cycle> cycles;
    bool writeEnabled;     // the flash's latch afterwards
    std::size_t readFrom;  // flash address the reads return, if any
};

// clang-format off
const std::vector<FramingCase> kFramings = {
    {"OneBlockAssertedAndReleased", {out({0x06}, kFrame)}, {{0x06, {}, 0, true}}, true, 0},
    // Released in separate blocks: two commands.
    {"ReleasedInSeparateBlocks", {out({0x06}, kFrame), out({0x04}, kFrame)},
     {{0x06, {}, 0, true}, {0x04, {}, 0, true}}, false, 0},
    // Held across blocks: one command with a stray byte, ignored.
    {"HeldAcrossBlocks", {out({0x06}, kCs), out({0x04}, kRelease)}, {{0x06, {}, 1, false}}, false, 0},
    // Command, address bytes asserting again, then data read and released.
    {"AddressBytesAssertingAgain",
     {out({0x03}, kCs), out({0x00}, kCs), out({0x01}, kCs), out({0x23}, kCs), in(5, kRelease)},
     {{0x03, 0x000123, 5, true}}, false, 0x123},
    // A read without release continues the same cycle.
    {"ReadWithoutRelease", {out({0x03, 0x00, 0x10, 0x00}, kCs), in(3, 0), in(4, kRelease)},
     {{0x03, 0x001000, 7, true}}, false, 0x1000},
};
// clang-format on

using FramingRows = SpiRows<FramingCase>;
INSTANTIATE_TEST_SUITE_P(Over, FramingRows, overTransports(kFramings), rowName<FramingCase>);

TEST_P(FramingRows, ChipSelectFramesFollowTheOptionBits) {
    const FramingCase& framing = row();
    ASSERT_NO_FATAL_FAILURE(start());
    fillPattern(emulator().flash(0)->contents());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    std::vector<std::uint8_t> got;
    for (const Block& block : framing.blocks) {
        std::vector<std::uint8_t> data;
        if (block.isRead) {
            ASSERT_EQ(read(handle, data, block.readSize, block.options), 0);
            got.insert(got.end(), data.begin(), data.end());
        } else {
            ASSERT_EQ(write(handle, block.bytes, block.options), 0);
        }
    }
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    const auto& trace = emulator().trace();
    ASSERT_EQ(trace.size(), framing.cycles.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace[i].opcode, framing.cycles[i].opcode);
        if (framing.cycles[i].address) {
            EXPECT_EQ(trace[i].address, framing.cycles[i].address);
        }
        EXPECT_EQ(trace[i].dataLength, framing.cycles[i].dataLength);
        EXPECT_EQ(trace[i].accepted, framing.cycles[i].accepted);
    }
    EXPECT_EQ((emulator().flash(0)->statusRegister() & 0x02) != 0, framing.writeEnabled);
    EXPECT_EQ(got, slice(emulator().flash(0)->contents(), framing.readFrom, got.size()));
    EXPECT_EQ(emulator().statistics().protocolFaults, 0U);
}

TEST_P(SpiSuite, SizesInBitsShiftMostSignificantBitFirst) {
    ASSERT_NO_FATAL_FAILURE(start());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    std::uint8_t command = 0x9F;
    std::uint32_t moved = 0;
    ASSERT_EQ(SPI_Write(handle, &command, 8, &moved, kSpiTransferSizeInBits | kCs), SpiStatus::Ok);
    EXPECT_EQ(moved, 8U);
    std::array<std::uint8_t, 3> id{};
    ASSERT_EQ(SPI_Read(handle, id.data(), 20, &moved, kSpiTransferSizeInBits | kRelease), SpiStatus::Ok);
    EXPECT_EQ(moved, 20U);
    EXPECT_EQ(id[0], kM25p16Id[0]);
    EXPECT_EQ(id[1], kM25p16Id[1]);
    EXPECT_EQ(id[2], kM25p16Id[2] & 0xF0) << "the last four bits belong in the top of the byte";
    ASSERT_EQ(emulator().trace().size(), 1U);
    EXPECT_EQ(emulator().trace()[0].opcode, 0x9F);
    EXPECT_EQ(emulator().statistics().protocolFaults, 0U);
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

// Only mode 0 suits the board's flash; the other modes must really reach the
// wire (and so upset the flash) rather than be ignored.
struct ModeCase {
    std::string name;
    std::uint32_t mode;
};

const std::vector<ModeCase> kModes = {{"Mode0", 0}, {"Mode1", 1}, {"Mode2", 2}, {"Mode3", 3}};

using ModeRows = SpiRows<ModeCase>;
INSTANTIATE_TEST_SUITE_P(Over, ModeRows, overTransports(kModes), rowName<ModeCase>);

TEST_P(ModeRows, DecidesTheEdgesOnTheWire) {
    const std::uint32_t mode = row().mode;
    ASSERT_NO_FATAL_FAILURE(start());
    SpiChannelConfig config = engineConfig();
    config.configOptions = (config.configOptions & ~kSpiModeMask) | mode;
    FT_HANDLE handle = openChannel(0, config);
    ASSERT_NE(handle, nullptr);
    std::vector<std::uint8_t> id;
    ASSERT_EQ(write(handle, {0x9F}, kCs), 0);
    ASSERT_EQ(read(handle, id, 3, kRelease), 0);
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    if (mode == 0) {
        EXPECT_EQ(emulator().statistics().protocolFaults, 0U);
        EXPECT_EQ(id, kM25p16Id);
    } else {
        EXPECT_GT(emulator().statistics().protocolFaults, 0U);
        EXPECT_NE(id, kM25p16Id);
    }
}

// ---- data through the flash --------------------------------------------------------

TEST_P(SpiSuite, APageProgramAndItsStatusPollTakeOneUsbWriteEach) {
    ASSERT_NO_FATAL_FAILURE(start());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    std::vector<std::uint8_t> page(256);
    fillPattern(page);
    const std::uint32_t address = 0x010200;
    const std::uint64_t writesBefore = emulator().statistics().usbWrites;

    ASSERT_EQ(write(handle, {0x06}, kFrame), 0);
    ASSERT_EQ(write(handle, {0x02}, kCs), 0);
    ASSERT_EQ(write(handle, {0x01}, kCs), 0);
    ASSERT_EQ(write(handle, {0x02}, kCs), 0);
    ASSERT_EQ(write(handle, {0x00}, kCs), 0);
    ASSERT_EQ(write(handle, page, kRelease), 0);
    std::vector<std::uint8_t> status{0x01};
    unsigned polls = 0;
    const std::uint64_t pollStart = clockNanoseconds(handle);
    while ((status[0] & 0x01) != 0) {
        ASSERT_LT(clockNanoseconds(handle) - pollStart, 100'000'000ULL) << "the flash never finished";
        ASSERT_EQ(write(handle, {0x05}, kCs), 0);
        ASSERT_EQ(read(handle, status, 1, kRelease), 0);
        ++polls;
    }
    EXPECT_GE(polls, 1U);
    EXPECT_EQ(emulator().statistics().usbWrites - writesBefore, polls);
    EXPECT_EQ(slice(emulator().flash(0)->contents(), address, page.size()), page);
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    EXPECT_EQ(emulator().statistics().protocolFaults, 0U);
}

// Every pass of the engine waits on reads; one that sat out the latency
// timer would make each status poll cost milliseconds.
TEST_P(SpiSuite, AReadComesBackWithoutWaitingForTheLatencyTimer) {
    ASSERT_NO_FATAL_FAILURE(start());
    SpiChannelConfig config = engineConfig();
    config.latencyTimer = 16;
    FT_HANDLE handle = openChannel(0, config);
    ASSERT_NE(handle, nullptr);
    const std::uint64_t before = clockNanoseconds(handle);
    std::vector<std::uint8_t> id;
    ASSERT_EQ(write(handle, {0x9F}, kCs), 0);
    ASSERT_EQ(read(handle, id, 3, kRelease), 0);
    EXPECT_LT(clockNanoseconds(handle) - before, 16'000'000ULL);
    EXPECT_EQ(id, kM25p16Id);
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

TEST_P(SpiSuite, LongTransfersArriveWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    fillPattern(emulator().flash(0)->contents());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    // More than one shifting command holds.
    constexpr std::uint32_t kLength = 70'000;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(write(handle, {0x03, 0x00, 0x00, 0x00}, kCs), 0);
    ASSERT_EQ(read(handle, data, kLength, kRelease), 0);
    EXPECT_TRUE(data == slice(emulator().flash(0)->contents(), 0, kLength));

    // More queued commands than one USB write carries: none may be lost or
    // reordered when the queue is sent in parts.
    emulator().clearTrace();
    const std::uint64_t writesBefore = emulator().statistics().usbWrites;
    constexpr unsigned kCycles = 8000;
    for (unsigned i = 0; i < kCycles; ++i)
        ASSERT_EQ(write(handle, {static_cast<std::uint8_t>(i % 2 == 0 ? 0x06 : 0x04)}, kFrame), 0);
    std::vector<std::uint8_t> status;
    ASSERT_EQ(write(handle, {0x05}, kCs), 0);
    ASSERT_EQ(read(handle, status, 1, kRelease), 0);
    const auto& trace = emulator().trace();
    ASSERT_EQ(trace.size(), kCycles + 1);
    for (unsigned i = 0; i < kCycles; ++i) {
        ASSERT_EQ(trace[i].opcode, i % 2 == 0 ? 0x06 : 0x04) << i;
        ASSERT_TRUE(trace[i].accepted) << i;
    }
    EXPECT_GE(emulator().statistics().usbWrites - writesBefore, 2U) << "the queue was never split";
    EXPECT_EQ(status[0] & 0x02, 0) << "the last command, write disable, must have taken effect";
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

// ---- deferred reads ----------------------------------------------------------------

// The program pass's batch: per page a write enable, a status read, the page
// program and a status read held over the program time at a slower clock.
// All of it leaves in one USB write; an SPI_Read in between gets its own
// answer and leaves the deferred ones, in order, for receiveQueued.
TEST_P(SpiSuite, DeferredReadsTravelInOneWriteAndAnswerInOrder) {
    ASSERT_NO_FATAL_FAILURE(start());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    const std::array<std::uint32_t, 2> pages = {0x000300, 0x1F0000};
    std::vector<std::uint8_t> data(256);
    fillPattern(data);
    // 1.5 ms of samples at 375 kHz, 21.3 us apart: longer than a page program.
    constexpr std::uint32_t kSlowHz = 375'000;
    constexpr std::uint32_t kSamples = 70;
    const std::uint64_t writesBefore = emulator().statistics().usbWrites;
    const std::uint64_t cyclesBefore = emulator().statistics().sckCycles;
    for (const std::uint32_t address : pages) {
        ASSERT_EQ(write(handle, {0x06}, kFrame), 0);
        ASSERT_EQ(write(handle, {0x05}, kCs), 0);
        ASSERT_EQ(queueRead(handle, 1, kRelease), SpiStatus::Ok);
        ASSERT_EQ(write(handle,
                        {0x02, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                         static_cast<std::uint8_t>(address)},
                        kCs),
                  0);
        ASSERT_EQ(write(handle, data, kRelease), 0);
        ASSERT_EQ(write(handle, {0x05}, kCs), 0);
        ASSERT_EQ(queueRead(handle, kSamples, kRelease, kSlowHz), SpiStatus::Ok);
    }
    EXPECT_EQ(readClockHz(handle, kSlowHz), kSlowHz);
    EXPECT_EQ(readClockHz(handle), 6'000'000U);
    EXPECT_EQ(readClockHz(handle, 12'000'000), 6'000'000U) << "never faster than the channel";
    const std::uint64_t sentAt = clockNanoseconds(handle);
    ASSERT_EQ(sendQueued(handle), SpiStatus::Ok);
    EXPECT_EQ(emulator().statistics().usbWrites - writesBefore, 1U);
    // The slow samples took their time on the wire, and the clock came back.
    EXPECT_GE(clockNanoseconds(handle) - sentAt, 2ULL * kSamples * 8 * 1'000'000'000ULL / kSlowHz);
    EXPECT_EQ(emulator().sckHz(0, 0), 6'000'000U);

    std::vector<std::uint8_t> id;
    ASSERT_EQ(write(handle, {0x9F}, kCs), 0);
    ASSERT_EQ(read(handle, id, 3, kRelease), 0);
    EXPECT_EQ(id, kM25p16Id);

    std::vector<std::uint8_t> answers(2 * (1 + kSamples));
    ASSERT_EQ(receiveQueued(handle, answers), SpiStatus::Ok);
    for (std::size_t page = 0; page < pages.size(); ++page) {
        SCOPED_TRACE(page);
        const std::span<const std::uint8_t> slot(answers.data() + page * (1 + kSamples), 1 + kSamples);
        EXPECT_EQ(slot[0] & 0x03, 0x02) << "write enable latched on an idle flash";
        EXPECT_EQ(slot[1] & 0x01, 0x01) << "busy right after the page program";
        EXPECT_EQ(slot.back() & 0x03, 0x00) << "idle, latch cleared, before the samples end";
        // Busy, then idle for good: the samples show the moment it finished.
        const auto firstIdle = std::ranges::find_if(slot.subspan(1), [](std::uint8_t s) { return (s & 1) == 0; });
        EXPECT_TRUE(std::all_of(firstIdle, slot.end(), [](std::uint8_t s) { return (s & 1) == 0; }));
        EXPECT_EQ(slice(emulator().flash(0)->contents(), pages[page], data.size()), data);
    }
    EXPECT_GT(emulator().statistics().sckCycles - cyclesBefore, 2U * kSamples * 8);
    // Nothing more is owed.
    std::array<std::uint8_t, 1> extra{};
    EXPECT_EQ(receiveQueued(handle, extra), SpiStatus::InvalidParameter);
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    EXPECT_EQ(emulator().statistics().protocolFaults, 0U);
}

TEST_P(SpiSuite, DeferredAnswersStillQueuedAreSentWhenAskedFor) {
    ASSERT_NO_FATAL_FAILURE(start());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(write(handle, {0x9F}, kCs), 0);
    ASSERT_EQ(queueRead(handle, 3, kRelease), SpiStatus::Ok);
    std::array<std::uint8_t, 3> id{};
    ASSERT_EQ(receiveQueued(handle, id), SpiStatus::Ok);
    EXPECT_TRUE(std::ranges::equal(id, kM25p16Id));
    ASSERT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

TEST_P(SpiSuite, DeferredReadsRefuseWhatTheyCannotDo) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(queueRead(nullptr, 1, kFrame), SpiStatus::InvalidParameter);
    EXPECT_EQ(sendQueued(nullptr), SpiStatus::InvalidParameter);
    std::array<std::uint8_t, 1> one{};
    EXPECT_EQ(receiveQueued(nullptr, one), SpiStatus::InvalidParameter);
    EXPECT_EQ(answerRoom(nullptr), 0U);
    EXPECT_EQ(readClockHz(nullptr), 0U);
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(queueRead(handle, 9, kFrame | kSpiTransferSizeInBits), SpiStatus::InvalidParameter);
    EXPECT_EQ(receiveQueued(handle, one), SpiStatus::InvalidParameter) << "nothing is owed";
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    EXPECT_EQ(queueRead(handle, 1, kFrame), SpiStatus::InvalidHandle);
}

// The chip holds this many answer bytes before its MPSSE stops for the host.
struct AnswerRoomCase {
    std::string name;
    ChipType chip;
    std::size_t room;
};

const std::vector<AnswerRoomCase> kAnswerRooms = {{"Ft2232h", ChipType::Ft2232h, 4096},
                                                  {"Ft2232d", ChipType::Ft2232d, 384}};

using AnswerRoomRows = SpiRows<AnswerRoomCase>;
INSTANTIATE_TEST_SUITE_P(Over, AnswerRoomRows, overTransports(kAnswerRooms), rowName<AnswerRoomCase>);

TEST_P(AnswerRoomRows, IsTheChipsTransmitBuffer) {
    BoardOptions options;
    options.chip = row().chip;
    ASSERT_NO_FATAL_FAILURE(start(options));
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(answerRoom(handle), row().room);
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

// What one USB write may hold is bounded by the chip: answers the host has not
// read wait in its transmit buffer (DS_FT2232D: 384 bytes), then its MPSSE
// stops and what follows waits in its receive buffer (128 bytes). A write
// that overruns both never completes: it fails after libftdi's 5 s USB
// timeout, and the channel, out of step, refuses more.
TEST_P(SpiSuite, AWriteOwingMoreThanTheFullSpeedChipHoldsFails) {
    BoardOptions options;
    options.chip = ChipType::Ft2232d;
    ASSERT_NO_FATAL_FAILURE(start(options));
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(answerRoom(handle), 384U);
    ASSERT_EQ(write(handle, {0x03, 0x00, 0x00, 0x00}, kCs), 0);
    ASSERT_EQ(queueRead(handle, 1000, kRelease), SpiStatus::Ok);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(write(handle, {0x05}, kFrame), 0);
    const std::uint64_t before = clockNanoseconds(handle);
    EXPECT_NE(sendQueued(handle), SpiStatus::Ok);
    EXPECT_GE(clockNanoseconds(handle) - before, 5'000'000'000ULL);
    EXPECT_NE(queueRead(handle, 1, kFrame), SpiStatus::Ok) << "the channel lost step and must refuse";
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    EXPECT_EQ(emulator().statistics().protocolFaults, 0U);
}

TEST_P(SpiSuite, DeferredAnswersThatNeverComeEndWithinTheBound) {
    auto silent = std::make_shared<bool>(false);
    ASSERT_NO_FATAL_FAILURE(start({}, [silent](std::unique_ptr<Transport> inner) -> std::unique_ptr<Transport> {
        return std::make_unique<SilencingTransport>(std::move(inner), silent);
    }));
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(write(handle, {0x05}, kCs), 0);
    ASSERT_EQ(queueRead(handle, 4, kRelease), SpiStatus::Ok);
    ASSERT_EQ(sendQueued(handle), SpiStatus::Ok);
    *silent = true;
    const std::uint64_t before = clockNanoseconds(handle);
    std::array<std::uint8_t, 4> status{};
    EXPECT_NE(receiveQueued(handle, status), SpiStatus::Ok);
    const std::uint64_t waited = clockNanoseconds(handle) - before;
    EXPECT_GE(waited, 1'000'000'000ULL);
    EXPECT_LE(waited, 30'000'000'000ULL);
    *silent = false;
    EXPECT_NE(queueRead(handle, 1, kFrame), SpiStatus::Ok) << "the channel lost step and must refuse";
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

// ---- faults ----------------------------------------------------------------------

// A few flash operations as the engine runs them; returns the first
// non-zero engine-level status, 0 if all went through.
int runEngineLikeTraffic(FT_HANDLE handle, std::vector<std::uint8_t>& id) {
    for (int round = 0; round < 3; ++round) {
        if (const int status = SpiBoardTest::write(handle, {0x06}, kFrame); status != 0) return status;
        if (const int status = SpiBoardTest::write(handle, {0x05}, kCs); status != 0) return status;
        std::vector<std::uint8_t> reply;
        if (const int status = SpiBoardTest::read(handle, reply, 1, kRelease); status != 0) return status;
        if (const int status = SpiBoardTest::write(handle, {0x9F}, kCs); status != 0) return status;
        if (const int status = SpiBoardTest::read(handle, id, 3, kRelease); status != 0) return status;
    }
    return 0;
}

enum class Phase { Open, Init, Transfer, None };

struct FaultRun {
    Phase failedIn = Phase::None;
    int status = 0;
    int laterStatus = 0;  // of a transfer tried after the failed one
};

// Runs open, init and engine-like traffic on a board with a fault armed,
// noting where it struck; closes the channel in every case.
FaultRun runWithFault(emu::Emulator& emulator, FT_HANDLE& handle) {
    FaultRun run;
    std::uint32_t count = 0;
    if (SPI_GetNumChannels(&count) != SpiStatus::Ok || count == 0) return run;
    if (const SpiStatus opened = SPI_OpenChannel(0, &handle); opened != SpiStatus::Ok) {
        run.failedIn = Phase::Open;
        run.status = toInt(opened);
        return run;
    }
    SpiChannelConfig config{6'000'000, 1, 0x20, 0x8080, 0};
    if (const SpiStatus initialised = SPI_InitChannel(handle, &config); initialised != SpiStatus::Ok) {
        run.failedIn = Phase::Init;
        run.status = toInt(initialised);
    } else {
        std::vector<std::uint8_t> id;
        run.status = runEngineLikeTraffic(handle, id);
        if (run.status != 0) {
            run.failedIn = Phase::Transfer;
            std::vector<std::uint8_t> again;
            run.laterStatus = SpiBoardTest::write(handle, {0x05}, kCs);
            if (run.laterStatus == 0) run.laterStatus = SpiBoardTest::read(handle, again, 1, kRelease);
        } else {
            EXPECT_EQ(id, kM25p16Id);
        }
    }
    (void)SPI_CloseChannel(handle);  // may fail after the fault; checked by the caller
    EXPECT_FALSE(emulator.isOpen(0, 0)) << "the channel stays open after close";
    return run;
}

TEST_P(SpiSuite, FailedTransfersAreReportedAndStayFailed) {
    bool sawTransferFailure = false;
    for (unsigned n = 1; n < 40; ++n) {
        SCOPED_TRACE("fail-after=" + std::to_string(n));
        BoardOptions options;
        options.failAfter = n;
        ASSERT_NO_FATAL_FAILURE(start(options));
        FT_HANDLE handle = nullptr;
        const FaultRun run = runWithFault(emulator(), handle);
        if (run.failedIn == Phase::None) {
            // Past the last transfer of the run: nothing left to fail.
            EXPECT_TRUE(sawTransferFailure);
            break;
        }
        EXPECT_NE(run.status, 0);
        if (run.failedIn == Phase::Open) {
            EXPECT_EQ(lastOpenProblem(), UsbProblem::Gone) << "the fault is a pulled cable";
        }
        if (run.failedIn == Phase::Transfer) {
            sawTransferFailure = true;
            EXPECT_EQ(run.status, 4) << "a dead board is an I/O error, not a short transfer";
            EXPECT_EQ(run.laterStatus, 4) << "and stays one for every later transfer";
        }
    }
    EXPECT_TRUE(sawTransferFailure);
}

// A short USB read is not a fault (the rest follows in the next one) and
// must go unnoticed; a short write leaves the chip with a cut-off command.
TEST_P(SpiSuite, AShortTransferIsStatus18ToTheEngine) {
    bool sawTransferFailure = false;
    for (unsigned n = 1; n <= 24; ++n) {
        SCOPED_TRACE("short-after=" + std::to_string(n));
        BoardOptions options;
        options.shortAfter = n;
        ASSERT_NO_FATAL_FAILURE(start(options));
        FT_HANDLE handle = nullptr;
        const FaultRun run = runWithFault(emulator(), handle);
        switch (run.failedIn) {
        case Phase::None: break;  // a read was cut short; the data came whole anyway
        case Phase::Open:
        case Phase::Init: EXPECT_NE(run.status, 0); break;
        case Phase::Transfer:
            sawTransferFailure = true;
            EXPECT_EQ(run.status, 18);
            // What follows a short write could be read by the chip as part
            // of the cut-off command: nothing more may go out.
            EXPECT_EQ(run.laterStatus, 18);
            break;
        }
    }
    EXPECT_TRUE(sawTransferFailure);
}

TEST_P(SpiSuite, AReadTheBoardNeverAnswersEndsWithinTheBound) {
    auto silent = std::make_shared<bool>(false);
    ASSERT_NO_FATAL_FAILURE(start({}, [silent](std::unique_ptr<Transport> inner) -> std::unique_ptr<Transport> {
        return std::make_unique<SilencingTransport>(std::move(inner), silent);
    }));
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    *silent = true;
    const std::uint64_t before = clockNanoseconds(handle);
    std::array<std::uint8_t, 3> id{};
    std::uint32_t moved = 99;
    ASSERT_EQ(write(handle, {0x9F}, kCs), 0);
    EXPECT_NE(SPI_Read(handle, id.data(), 3, &moved, kRelease), SpiStatus::Ok);
    EXPECT_EQ(moved, 0U);
    const std::uint64_t waited = clockNanoseconds(handle) - before;
    // Long enough for any live board at the configured clock, short enough
    // for a user to be told.
    EXPECT_GE(waited, 1'000'000'000ULL);
    EXPECT_LE(waited, 30'000'000'000ULL);

    // The board answers again, but the channel cannot know what it missed:
    // it refuses transfers until it is closed and opened anew.
    *silent = false;
    std::vector<std::uint8_t> status;
    EXPECT_NE(read(handle, status, 1, kFrame), 0);
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
    EXPECT_EQ(emulator().pins(0, 0).lowDirection, 0x00) << "final pins after the resynchronised close";
    handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    std::vector<std::uint8_t> again;
    ASSERT_EQ(write(handle, {0x9F}, kCs), 0);
    ASSERT_EQ(read(handle, again, 3, kRelease), 0);
    EXPECT_EQ(again, kM25p16Id);
    EXPECT_EQ(SPI_CloseChannel(handle), SpiStatus::Ok);
}

TEST_P(SpiSuite, CleanupClosesWhatIsStillOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    FT_HANDLE handle = openChannel(0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(write(handle, {0x06}, kFrame), 0);  // queued, not yet sent
    Cleanup_libMPSSE();
    EXPECT_FALSE(emulator().isOpen(0, 0));
    EXPECT_EQ(emulator().pins(0, 0).lowDirection, 0x00);
    ASSERT_EQ(emulator().trace().size(), 1U) << "a queued command was dropped at cleanup";
    EXPECT_TRUE(emulator().trace()[0].accepted);
}

}  // namespace quorbel::spi::testing
