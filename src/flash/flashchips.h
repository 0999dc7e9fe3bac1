// The SPI NOR flash chips the tool knows: pure data, shared by the emulated
// board (which models them), the engine (whose busy waits must outlast them)
// and the front ends (which name them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorbel::flash {

struct FlashTimings {
    std::uint64_t pageProgramNs;
    std::uint64_t sectorEraseNs;  // one sector (sectorBytes) by 0xD8
    std::uint64_t bulkEraseNs;
    std::uint64_t statusWriteNs;
};

// An erase command besides the sector erase 0xD8 and the chip erases: it
// clears the aligned block of `bytes` that holds the address it carries.
struct BlockErase {
    std::uint8_t opcode;
    std::uint32_t bytes;
    std::uint64_t typicalNs;
    std::uint64_t maximumNs;
};

// The highest SCK each read command is rated for, from the part's datasheet
// (its AC characteristics table); 0 where the part lacks the command. Every
// read but 0x03 takes eight dummy clocks (one byte's time on one line) after
// its address at these rates; the dual and quad reads send the command and
// address on one line and only the data on two or four.
struct ReadLimits {
    std::uint32_t readHz;        // READ 0x03, no dummy byte
    std::uint32_t fastReadHz;    // FAST_READ 0x0B; also the limit of every other command
    std::uint32_t dualOutputHz;  // 0x3B, data on two lines
    std::uint32_t quadOutputHz;  // 0x6B, data on four lines
    std::uint32_t dualIoHz;      // 0xBB, address and data on two lines
    std::uint32_t quadIoHz;      // 0xEB, address and data on four lines
};

// Where a part keeps the bit that turns its W#/WP# and HOLD# pins into the
// data lines IO2 and IO3, without which a quad read does not work.
enum class QuadEnableRegister : std::uint8_t {
    NoQuadRead,  // the part has no quad read to enable (M25P, MX25L1606E)
    NotNeeded,   // its quad reads work as the part leaves the factory (N25Q)
    Status,      // the status register: read by 0x05, written by 0x01 (MX25L..F, IS25LP)
    Status2,     // status register 2: read by 0x35, written by 0x01 with a second byte (W25Q, S25FL1-K)
};

struct QuadEnable {
    QuadEnableRegister where;
    std::uint8_t bit;        // its mask within that register (0 where there is none)
    bool writeStatus2Alone;  // 0x31 writes status register 2 by itself (W25Q..JV)
    std::string_view name;   // for messages, e.g. "QE, bit 1 of status register 2"
};

struct FlashChip {
    std::string_view key;                 // option value, e.g. "m25p16"
    std::string_view name;                // as the vendor writes it, e.g. "M25P16"
    std::array<std::uint8_t, 3> jedecId;  // manufacturer, type, capacity
    std::uint32_t sizeBytes;
    std::uint32_t sectorBytes;  // what 0xD8 erases: 64 KiB on every part here
    std::uint32_t pageBytes;
    FlashTimings typical;
    FlashTimings maximum;
    bool hasChipErase60;  // accepts 0x60 as well as 0xC7
    std::span<const BlockErase> otherErases;
    // Status register bits that 0x01 can change (block protection and the
    // like); the rest read as the chip drives them.
    std::uint8_t statusWritableBits;
    // Block protection (blockprotection.h reads it): the status bits that
    // hold BP0, BP1, ... (lowest bit first), the bit that moves the protected
    // area from the top of the array to the bottom, the bit that makes BP
    // count 4 KiB sectors instead of blocks (0: the chip has none), and what
    // BP = 1 protects; each further step doubles it, up to the whole array.
    std::uint8_t blockProtectBits;
    std::uint8_t topBottomBit;
    std::uint8_t sectorProtectBit;
    std::uint32_t protectUnitBytes;
    // The quad-enable bit: set, the write-protect pin W#/WP# is a data line
    // and no longer locks the status register.
    QuadEnable quadEnable;
    ReadLimits readLimits;
    // What 0xAB answers after its three dummy bytes, besides releasing the
    // chip from deep power-down (empty: it only releases it).
    std::optional<std::uint8_t> electronicSignature;
    // 0x90 answers the manufacturer byte and the electronic signature.
    bool hasManufacturerDeviceId;
    // 0x5A reads a JEDEC JESD216 parameter table.
    bool hasSfdp;
};

// The status register write disable bit, SRWD (SRP0 on the Winbond and
// Spansion parts), bit 7 on every part here: set while the write-protect pin
// W#/WP# is driven low, the status register cannot be written, so neither can
// its block protection be cleared (M25P16 "Protection modes", W25Q..JV
// "Status Register Protect", MX25L "Hardware protection", IS25LP "Status
// Register Write Disable").
inline constexpr std::uint8_t kStatusRegisterWriteDisable = 0x80;

// How long a host waits for a program, erase or status write before it takes
// the flash for dead. Far above every maximum in the table (flashchips.cpp
// checks that at compile time), so that a slow part at the end of its life
// still finishes, while a flash that never answers (status reads 0xFF, the
// busy bit never clears) cannot hang the tool. A status write's tW is at most
// 8 ms (N25Q) to 200 ms (S25FL1-K) by the datasheets' AC tables.
struct BusyWaitLimits {
    std::uint64_t pageProgramNs;
    std::uint64_t sectorEraseNs;
    std::uint64_t bulkEraseNs;
    std::uint64_t statusWriteNs;
};
inline constexpr BusyWaitLimits kBusyWaitLimits{
    .pageProgramNs = 50'000'000ULL,      // tPP at most 5 ms (M25P, N25Q)
    .sectorEraseNs = 10'000'000'000ULL,  // 64 KiB erase at most 3 s (M25P, N25Q)
    .bulkEraseNs = 600'000'000'000ULL,   // chip erase at most 250 s (N25Q128A)
    .statusWriteNs = 1'000'000'000ULL,   // tW at most 200 ms (S25FL1-K)
};

// The quad-enable bit where it shares the status register read by 0x05 (0:
// elsewhere, or none), the bits a status write of one byte can reach.
[[nodiscard]] constexpr std::uint8_t statusQuadEnableBit(const FlashChip& chip) {
    return chip.quadEnable.where == QuadEnableRegister::Status ? chip.quadEnable.bit : 0;
}

[[nodiscard]] std::span<const FlashChip> flashChips();
[[nodiscard]] const FlashChip* findFlashChip(std::string_view key);
[[nodiscard]] const FlashChip* findFlashChipById(std::span<const std::uint8_t, 3> jedecId);

}  // namespace quorbel::flash
