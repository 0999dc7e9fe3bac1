// What the block-protect bits of a flash's status register keep from being
// programmed and erased. One reading of every family's protection table,
// shared by the emulated flash, which obeys it, and the engine, which checks
// it before erasing: the two cannot disagree.
#pragma once

#include "flashchips.h"

#include <cstdint>

namespace quorbel::flash {

// The flash addresses from `first` up to, not including, `end`.
struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;

    [[nodiscard]] constexpr bool empty() const { return first >= end; }
    // Whether any of the `length` bytes from `address` lies in the range.
    [[nodiscard]] constexpr bool overlaps(std::uint64_t address, std::uint64_t length) const {
        return length != 0 && address < end && address + length > first;
    }
    friend constexpr bool operator==(const AddressRange&, const AddressRange&) = default;
};

// The status bits that protect blocks: the chip's BP bits, or for a part the
// table lacks (null) 0x1C, where most serial flashes keep BP2..BP0.
[[nodiscard]] std::uint8_t blockProtectMask(const FlashChip* chip);

// What `status` in the status register protects. A part the table lacks
// (null) has a layout nobody here knows: any bit of blockProtectMask set
// counts as protecting everything three address bytes reach.
[[nodiscard]] AddressRange protectedRange(const FlashChip* chip, std::uint8_t status);

}  // namespace quorbel::flash
