// The SPI library's suite, run through the libftdi transport linked against
// the libftdi/libusb stand-in: the same assertions as over the emulated
// transport, now through the code that meets real boards.

#include "emulator.h"
#include "fakeftdi.h"
#include "ftditransport.h"
#include "spisuite.h"
#include "sysfstree.h"

#include <memory>
#include <vector>

namespace {

// The kernel's USB attributes for every device on the emulated bus, so a
// board whose strings the transport may not read is still listed by name, as
// on a machine without the udev rule.
fakeftdi::SysfsTree& sysfs() {
    static fakeftdi::SysfsTree tree;
    return tree;
}

std::unique_ptr<quorbel::spi::Transport> makeTransport(std::shared_ptr<quorbel::emu::Emulator> emulator) {
    sysfs().mirror(*emulator);
    fakeftdi::attach(emulator);
    // Read bounds run on virtual time, as over the emulated transport: the
    // latest any of the emulator's clocks has reached stands for the one wall
    // clock of real hardware. The transport's libusb objects never outlive
    // the board.
    std::weak_ptr<quorbel::emu::Emulator> board = emulator;
    return quorbel::spi::makeFtdiTransport(sysfs().root(), [board] {
        const std::shared_ptr<quorbel::emu::Emulator> alive = board.lock();
        return alive ? alive->latestNanoseconds() : 0;
    });
}

}  // namespace

namespace quorbel::spi::testing {

std::vector<TransportMaker> transportsUnderTest() { return {TransportMaker{"Libftdi", makeTransport}}; }

}  // namespace quorbel::spi::testing
