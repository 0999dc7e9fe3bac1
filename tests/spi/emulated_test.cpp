// The SPI suite over the emulated transport, bare and with a trace at its
// most detailed around it: tracing must change nothing the library sees.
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

}  // namespace quorbel::spi::testing
