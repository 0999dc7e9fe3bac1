// SHA-256 (FIPS 180-4), for the record of what a board was given: the digest
// of the bytes meant for its flash, written as hex text. Our own, so that the
// tool needs no cryptography library for one digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorbel::text {

class Sha256 {
public:
    static constexpr std::size_t kDigestBytes = 32;
    using Digest = std::array<std::uint8_t, kDigestBytes>;

    Sha256();
    // Any number of calls with any lengths: the digest is that of the bytes
    // of every call, in order.
    void update(std::span<const std::uint8_t> data);
    // The digest of everything given so far; the object starts over.
    [[nodiscard]] Digest finish();

private:
    static constexpr std::size_t kBlockBytes = 64;
    void compress(std::span<const std::uint8_t, kBlockBytes> block);

    std::array<std::uint32_t, 8> m_state{};
    std::array<std::uint8_t, kBlockBytes> m_pending{};
    std::size_t m_pendingBytes = 0;
    std::uint64_t m_totalBytes = 0;
};

[[nodiscard]] Sha256::Digest sha256(std::span<const std::uint8_t> data);

// Bytes as lower-case hex digits, two a byte, as digests are written.
[[nodiscard]] std::string hexDigits(std::span<const std::uint8_t> bytes);

}  // namespace quorbel::text
