#include "spartan6.h"

#include <algorithm>
#include <array>

namespace quorbel::image {

namespace {

// Xilinx UG380, Spartan-6 FPGA Configuration User Guide (v2.7), Table 5-13
// "ID Codes". The table writes the first digit as X: those four revision bits
// differ between steppings and the tools ignore them when they check the ID.
constexpr std::array kParts{
    Spartan6Part{"XC6SLX4", 0x04000093},    Spartan6Part{"XC6SLX9", 0x04001093},
    Spartan6Part{"XC6SLX16", 0x04002093},   Spartan6Part{"XC6SLX25", 0x04004093},
    Spartan6Part{"XC6SLX25T", 0x04024093},  Spartan6Part{"XC6SLX45", 0x04008093},
    Spartan6Part{"XC6SLX45T", 0x04028093},  Spartan6Part{"XC6SLX75", 0x0400E093},
    Spartan6Part{"XC6SLX75T", 0x0402E093},  Spartan6Part{"XC6SLX100", 0x04011093},
    Spartan6Part{"XC6SLX100T", 0x04031093}, Spartan6Part{"XC6SLX150", 0x0401D093},
    Spartan6Part{"XC6SLX150T", 0x0403D093},
};
constexpr std::uint32_t kRevisionMask = 0xF0000000;

// UG380 (v2.7), Table 5-8: the sync word as it stands in a bitstream (SPI
// flash images are not bit-swapped).
constexpr std::array<std::uint8_t, 4> kSyncWord{0xAA, 0x99, 0x55, 0x66};

// UG380 (v2.7), "Configuration Packets": 16-bit words; a type-1 header holds
// the type in bits 15:13, the opcode in 12:11 (Table 5-23: 10 is a write),
// the register in 10:5 and the word count in 4:0 (Table 5-24). The IDCODE
// register is at address 0x0E and takes two words, high half first.
constexpr unsigned kType1 = 1;
constexpr unsigned kOpcodeWrite = 2;
constexpr unsigned kIdcodeRegister = 0x0E;
constexpr unsigned kIdcodeWords = 2;

// The device ID check (UG380, "Check Device ID (Step 5)") comes before any
// frame data, and frame data is the first type-2 packet; this bound only
// stops a walk through data that merely happens to follow a sync word.
constexpr int kMaxPacketsBeforeId = 64;

std::uint16_t wordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

}  // namespace

std::span<const Spartan6Part> spartan6Parts() { return kParts; }

const Spartan6Part* findSpartan6Part(std::uint32_t idcode) {
    const auto it = std::ranges::find(kParts, idcode & ~kRevisionMask, &Spartan6Part::idcode);
    return it == kParts.end() ? nullptr : &*it;
}

ConfigurationStart inspectConfiguration(std::span<const std::uint8_t> image) {
    ConfigurationStart start;
    const auto head = image.first(std::min(image.size(), kSyncSearchLength));
    // The iterator form: clang's front end (as in clang-tidy 14) cannot
    // instantiate the subrange that std::ranges::search returns.
    const auto sync = std::search(head.begin(), head.end(), kSyncWord.begin(), kSyncWord.end());
    if (sync == head.end()) return start;
    start.syncFound = true;

    std::size_t offset = static_cast<std::size_t>(sync - head.begin()) + kSyncWord.size();
    for (int packet = 0; packet < kMaxPacketsBeforeId && offset + 2 <= image.size(); ++packet) {
        const std::uint16_t header = wordAt(image, offset);
        offset += 2;
        if (header >> 13 != kType1) break;
        const unsigned opcode = (header >> 11) & 0x3U;
        const unsigned registerAddress = (header >> 5) & 0x3FU;
        const unsigned words = header & 0x1FU;
        if (opcode == kOpcodeWrite && registerAddress == kIdcodeRegister && words == kIdcodeWords) {
            if (offset + 4 > image.size()) break;
            start.idcode = std::uint32_t{wordAt(image, offset)} << 16 | wordAt(image, offset + 2);
            break;
        }
        offset += 2 * std::size_t{words};
    }
    return start;
}

}  // namespace quorbel::image
