#include "commandlayout.h"

#include <algorithm>

namespace quorbel::flash {

namespace {

// The opcodes whose layout is not simply "opcode, then data", from the
// datasheets of the parts in flashchips.cpp (M25P16 "Instructions", W25Q..JV
// "Instruction Set Table 1", MX25L "Command Set", IS25LP "Instruction Set",
// S25FL1-K "Command Set Summary", N25Q "Command Set"). The block erases
// besides 0xD8 come with each chip.
enum class Opcode : std::uint8_t {
    PageProgram = 0x02,
    ReadData = 0x03,
    FastRead = 0x0B,              // one dummy byte after the address
    ReadSfdp = 0x5A,              // one dummy byte after the address, where the chip has the table
    ManufacturerDeviceId = 0x90,  // where the chip has it
    ReleasePowerDown = 0xAB,      // three dummy bytes before the signature, where the chip has one
    SectorErase = 0xD8,
};

}  // namespace

CommandLayout commandLayout(std::uint8_t opcode, const FlashChip* chip) {
    const auto addressed = [](std::size_t dummyBytes) { return CommandLayout{true, 4 + dummyBytes}; };
    switch (static_cast<Opcode>(opcode)) {
    case Opcode::ReadData:
    case Opcode::PageProgram:
    case Opcode::SectorErase: return addressed(0);
    case Opcode::FastRead: return addressed(1);
    case Opcode::ReadSfdp: return chip != nullptr && chip->hasSfdp ? addressed(1) : CommandLayout{};
    case Opcode::ManufacturerDeviceId:
        return chip != nullptr && chip->hasManufacturerDeviceId ? addressed(0) : CommandLayout{};
    case Opcode::ReleasePowerDown:
        return chip != nullptr && chip->electronicSignature ? CommandLayout{false, 4} : CommandLayout{};
    }
    if (chip != nullptr && std::ranges::find(chip->otherErases, opcode, &BlockErase::opcode) != chip->otherErases.end())
        return addressed(0);
    return {};
}

}  // namespace quorbel::flash
