#include "flashid.h"

#include <algorithm>
#include <cstdio>

namespace quorbel::flash {

namespace {
// Most JEDEC serial flashes give their size as a power of two in the capacity
// byte (0x15: 2 MiB). Only 64 KiB to 16 MiB is plausible for a part on this
// bus: smaller ones hold no configuration image, larger ones need 4-byte
// addresses, which the tool does not send.
constexpr std::uint8_t kSmallestCapacity = 16;
constexpr std::uint8_t kLargestCapacity = 24;
}  // namespace

std::string FlashIdentity::idText() const {
    char text[9];
    std::snprintf(text, sizeof text, "%02X %02X %02X", jedecId[0], jedecId[1], jedecId[2]);
    return text;
}

FlashIdentity identifyJedecId(std::span<const std::uint8_t, 3> jedecId) {
    FlashIdentity identity;
    std::ranges::copy(jedecId, identity.jedecId.begin());
    // A missing or unpowered flash leaves MISO floating high (or pulled low).
    const auto all = [&](std::uint8_t value) { return std::ranges::count(jedecId, value) == 3; };
    if (all(0x00) || all(0xFF)) return identity;
    identity.chip = findFlashChipById(jedecId);
    if (identity.chip != nullptr) {
        identity.kind = IdKind::Known;
        identity.sizeBytes = identity.chip->sizeBytes;
        return identity;
    }
    identity.kind = IdKind::Unknown;
    const std::uint8_t capacity = jedecId[2];
    if (capacity >= kSmallestCapacity && capacity <= kLargestCapacity) identity.sizeBytes = 1U << capacity;
    return identity;
}

}  // namespace quorbel::flash
