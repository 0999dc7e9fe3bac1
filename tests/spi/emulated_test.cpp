// The SPI suite over the emulated transport.
#include "emulatedtransport.h"
#include "spisuite.h"

namespace quorbel::spi::testing {

std::vector<TransportMaker> transportsUnderTest() { return {TransportMaker{"Emulated", makeEmulatedTransport}}; }

}  // namespace quorbel::spi::testing
