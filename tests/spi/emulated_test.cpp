// The SPI suite over the emulated transport, bare and with a trace at its
// most detailed around it: tracing must change nothing the library sees.
// Then what only the emulated board has, over both: plug times and a time
// line for each board.
#include "emulatedtransport.h"
#include "spisuite.h"
#include "tracingtransport.h"

#include <memory>
#include <string>

namespace quorbel::spi::testing {

namespace {

std::unique_ptr<Transport> makeTracedTransport(std::shared_ptr<emu::Emulator> emulator) {
    std::string error;
    std::shared_ptr<TraceLog> log = TraceLog::create("/dev/null", TraceLevel::Bytes, "# suite", error);
    if (!log) return nullptr;
    return makeTracingTransport(makeEmulatedTransport(std::move(emulator)), std::move(log));
}

}  // namespace

std::vector<TransportMaker> transportsUnderTest() {
    return {TransportMaker{"Emulated", makeEmulatedTransport}, TransportMaker{"Traced", makeTracedTransport}};
}

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

class EmulatedBoards : public SpiSuite {
protected:
    [[nodiscard]] static std::uint32_t channels() {
        std::uint32_t count = 0;
        EXPECT_EQ(SPI_GetNumChannels(&count), SpiStatus::Ok);
        return count;
    }
};

// A program waiting for boards sleeps between scans: on the emulated board
// its sleep is the host's virtual time, in which boards plugged in later
// appear.
TEST_P(EmulatedBoards, ABoardPluggedInLaterAppearsOnceTheHostHasWaitedForIt) {
    ASSERT_NO_FATAL_FAILURE(start(*emu::parseBoardOptions("boards=2,b1.plug=2").options));
    EXPECT_EQ(channels(), 2U);
    sleepNanoseconds(kSecond);
    EXPECT_EQ(clockNanoseconds(), kSecond);
    EXPECT_EQ(channels(), 2U);
    sleepNanoseconds(kSecond);
    EXPECT_EQ(channels(), 4U);
    EXPECT_EQ(channelPortPath(2), "1-2");
}

// Two boards open at once: each waits on its own time line, and the host's
// time catches up with a board when it lets it go.
TEST_P(EmulatedBoards, EachChannelRunsOnItsBoardsTime) {
    emu::BoardOptions options;
    options.boards = 2;
    ASSERT_NO_FATAL_FAILURE(start(options));
    FT_HANDLE first = openChannel(0);
    FT_HANDLE second = openChannel(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::uint64_t secondBefore = clockNanoseconds(second);
    // A sector erase on the first board, waited for.
    ASSERT_EQ(write(first, {0x06}, kSpiChipSelectEnable | kSpiChipSelectDisable), 0);
    ASSERT_EQ(write(first, {0xD8, 0x00, 0x00, 0x00}, kSpiChipSelectEnable | kSpiChipSelectDisable), 0);
    std::vector<std::uint8_t> status{0x01};
    while ((status[0] & 0x01) != 0) {
        ASSERT_EQ(write(first, {0x05}, kSpiChipSelectEnable), 0);
        ASSERT_EQ(read(first, status, 1, kSpiChipSelectDisable), 0);
    }
    const std::uint64_t erased = clockNanoseconds(first);
    EXPECT_GT(erased, kSecond / 10);
    EXPECT_EQ(clockNanoseconds(second), secondBefore) << "the second board waited for the first";
    EXPECT_EQ(clockNanoseconds(), 0U);
    EXPECT_EQ(clockNanoseconds(nullptr), 0U) << "no channel: the host's time";
    ASSERT_EQ(SPI_CloseChannel(first), SpiStatus::Ok);
    EXPECT_GE(clockNanoseconds(), erased) << "the host had the board until now";
    ASSERT_EQ(SPI_CloseChannel(second), SpiStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(Transports, EmulatedBoards, ::testing::ValuesIn(transportsUnderTest()), transportName);

}  // namespace

}  // namespace quorbel::spi::testing
