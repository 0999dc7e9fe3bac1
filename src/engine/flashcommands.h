// The serial-flash command set the engine speaks, and the status register
// bits it reads. Internal to the engine.
#pragma once

namespace quorbel::engine {

enum class FlashOpcode : unsigned char {
    WriteStatus = 0x01,
    PageProgram = 0x02,
    ReadData = 0x03,
    ReadStatus = 0x05,
    ReadStatus2 = 0x35,  // where the part has a second status register (W25Q, S25FL1-K)
    WriteEnable = 0x06,
    ReadId = 0x9F,
    BulkErase = 0xC7,
    SectorErase = 0xD8,
};

constexpr unsigned char opcodeByte(FlashOpcode opcode) { return static_cast<unsigned char>(opcode); }

constexpr unsigned char kWriteInProgress = 0x01;   // status register bit 0
constexpr unsigned char kWriteEnableLatch = 0x02;  // status register bit 1

}  // namespace quorbel::engine
