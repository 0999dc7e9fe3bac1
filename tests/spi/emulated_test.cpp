// The SPI suite over the emulated transport.
#include "emulatedtransport.h"
#include "spisuite.h"

namespace quorbel::spi::testing {

INSTANTIATE_TEST_SUITE_P(Transports, SpiSuite,
                         ::testing::Values(TransportMaker{"Emulated", makeEmulatedTransport}), transportName);

}  // namespace quorbel::spi::testing
