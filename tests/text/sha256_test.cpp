// SHA-256 against the examples NIST publishes for FIPS 180-4 (SHA256.pdf,
// "Cryptographic Standards and Guidelines: Examples with Intermediate
// Values") and FIPS 180-2's one million "a"; then the lengths around the
// padding's block boundary, where the length field does or does not fit in
// the last block, checked against GNU coreutils' sha256sum.
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorbel::text {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// clang-format off
const Vector kVectors[] = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"OneBlock", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"TwoBlocks896Bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"MillionA", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"A55", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"A56", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"A63", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"A64", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"A65", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {"A119", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {"A120", std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
};
// clang-format on

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Vectors, WholeMessage) { EXPECT_EQ(hexDigits(sha256(bytesOf(GetParam().message))), GetParam().digest); }

// The same message in pieces of every awkward size: the digest must not
// depend on where the calls cut it, and the object starts over after finish.
TEST_P(Sha256Vectors, MessageInPieces) {
    const std::span<const std::uint8_t> message = bytesOf(GetParam().message);
    Sha256 hash;
    hash.update(bytesOf("left over from an earlier message"));
    static_cast<void>(hash.finish());
    const std::size_t pieces[] = {1, 63, 64, 65, 0, 7, 128, 1000};
    std::size_t at = 0;
    for (std::size_t i = 0; at < message.size(); ++i) {
        const std::size_t size = std::min(pieces[i % std::size(pieces)], message.size() - at);
        hash.update(message.subspan(at, size));
        at += size;
    }
    EXPECT_EQ(hexDigits(hash.finish()), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Messages, Sha256Vectors, ::testing::ValuesIn(kVectors),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorbel::text
