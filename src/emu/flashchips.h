// SPI NOR flash chips the emulated board can carry: pure data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorbel::emu {

struct FlashTimings {
    std::uint64_t pageProgramNs;
    std::uint64_t sectorEraseNs;
    std::uint64_t bulkEraseNs;
    std::uint64_t statusWriteNs;
};

struct FlashChip {
    std::string_view key;    // option value, e.g. "m25p16"
    std::string_view name;   // as the vendor writes it, e.g. "M25P16"
    std::array<std::uint8_t, 3> jedecId;  // manufacturer, type, capacity
    std::uint32_t sizeBytes;
    std::uint32_t sectorBytes;
    std::uint32_t pageBytes;
    FlashTimings typical;
    FlashTimings maximum;
    bool hasChipErase60;  // accepts 0x60 as well as 0xC7
    // Status register bits that 0x01 can change (block protection and the
    // like); the rest read as the chip drives them.
    std::uint8_t statusWritableBits;
    // Bit 5 selects protection from the bottom of the array instead of the top.
    bool hasTopBottomBit;
};

[[nodiscard]] std::span<const FlashChip> flashChips();
[[nodiscard]] const FlashChip* findFlashChip(std::string_view key);
[[nodiscard]] const FlashChip* findFlashChipById(std::span<const std::uint8_t> jedecId);

}  // namespace quorbel::emu
