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
// the type in bits 15:13, the opcode in 12:11 (Table 5-23: 00 NOP, 01 read,
// 10 write), the register in 10:5 and the word count in 4:0 (Table 5-24),
// its data words following (Table 5-25). A type-2 packet (type 010) writes a
// long block whose 32-bit word count follows its header: the frame data,
// where the register writes of a bitstream's header end.
constexpr unsigned kType1 = 1;
constexpr unsigned kOpcodeWrite = 2;

// The registers read here, by their addresses in the packets (UG380,
// "Configuration Registers"; shipped Spartan-6 bitstreams write them as the
// headers 0x30A1, 0x3281, 0x3301, 0x31C2 and 0x3381).
constexpr unsigned kCmdRegister = 0x05;
constexpr unsigned kIdcodeRegister = 0x0E;  // two words, high half first
constexpr unsigned kIdcodeWords = 2;
constexpr unsigned kGeneral2Register = 0x14;
constexpr unsigned kModeRegister = 0x18;
constexpr unsigned kCclkFreqRegister = 0x1C;

// UG380 Table 5-33: the command that reboots the FPGA from the address,
// with the read command and in the bus width, that GENERAL1/2 and MODE hold.
constexpr std::uint16_t kIprog = 0x0E;
// UG380 Table 5-41 and 5-42: GENERAL2 bits 15:8 are the SPI read command.
constexpr unsigned kGeneral2OpcodeShift = 8;
// UG380 Table 5-44: MODE bits 12:11 are the bus width to reboot in (SPI:
// 00 x1, 01 x2, 10 x4).
constexpr unsigned kModeBusWidthShift = 11;

// UG380, "Master SPI Configuration Interface": the FPGA starts reading its
// flash one bit wide with FAST_READ (0x0B); for x2 and x4 the bitstream
// reboots it with the dual (0x3B) or quad (0x6B) output fast read. Each takes
// eight dummy clocks after the address. (That chapter's text was not at hand
// to quote: the reboot is what Table 5-5's note, "The x2 and x4 SPI
// configuration modes require additional commands", and MODE's "buswidth
// setting to reboot" describe; XAPP586 gives the same start for the 7
// series.)
constexpr std::uint8_t kFastRead = 0x0B;
constexpr std::uint8_t kDualOutputRead = 0x3B;
constexpr std::uint8_t kQuadOutputRead = 0x6B;

// CCLK_FREQ: bit 14 (EXT_MCLK) takes the configuration clock from the
// external master clock pin; bits 9:0 divide the internal oscillator's
// 400 MHz. BitGen's default ConfigRate of 2 (MHz) writes 200 there (0x3CC8 in
// shipped Spartan-6 bitstreams). The copy of UG380 at hand names the
// register but not its fields; this layout is the one public bitstream
// documentation (prjcombine's Spartan-6 database) gives, with the divider
// read as the shipped bitstreams show it.
constexpr std::uint16_t kExternalMasterClock = 0x4000;
constexpr std::uint16_t kOscillatorDivider = 0x03FF;
constexpr std::uint32_t kOscillatorHz = 400'000'000;
// DS162, "Configuration Switching Characteristics", FMCCKTOL: the master
// CCLK runs up to 50 % off its nominal rate. (No copy of DS162 was at hand
// to check the figure against.)
constexpr std::uint32_t kToleranceNumerator = 3;
constexpr std::uint32_t kToleranceDenominator = 2;

// The device ID check (UG380, "Check Device ID (Step 5)") comes before any
// frame data, and frame data is the first type-2 packet; this bound only
// stops a walk through data that merely happens to follow a sync word.
constexpr int kMaxPacketsBeforeId = 64;
// The whole header of register writes before the frame data, a reboot's
// included: some forty packets in shipped bitstreams, NOPs counted.
constexpr int kMaxHeaderPackets = 512;

std::uint16_t wordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// Where the first sync word in the `length` bytes from `from` ends.
std::optional<std::size_t> syncEnd(std::span<const std::uint8_t> image, std::size_t from, std::size_t length) {
    if (from >= image.size()) return std::nullopt;
    const auto window = image.subspan(from, std::min(image.size() - from, length));
    // The iterator form: clang's front end (as in clang-tidy 14) cannot
    // instantiate the subrange that std::ranges::search returns.
    const auto sync = std::search(window.begin(), window.end(), kSyncWord.begin(), kSyncWord.end());
    if (sync == window.end()) return std::nullopt;
    return from + static_cast<std::size_t>(sync - window.begin()) + kSyncWord.size();
}

struct Type1Packet {
    unsigned opcode = 0;
    unsigned registerAddress = 0;
    unsigned words = 0;
    std::size_t dataOffset = 0;
};

// The type-1 packets from an offset on, one by one.
class PacketWalk {
public:
    PacketWalk(std::span<const std::uint8_t> image, std::size_t offset) : m_image(image), m_offset(offset) {}

    // The next packet; empty at a type-2 packet, at a word that is no packet
    // header, or where the data ends, inside a packet or before one.
    std::optional<Type1Packet> next() {
        if (m_offset + 2 > m_image.size()) return std::nullopt;
        const std::uint16_t header = wordAt(m_image, m_offset);
        if (header >> 13 != kType1) return std::nullopt;
        const Type1Packet packet{.opcode = (header >> 11) & 0x3U,
                                 .registerAddress = (header >> 5) & 0x3FU,
                                 .words = header & 0x1FU,
                                 .dataOffset = m_offset + 2};
        if (packet.dataOffset + 2 * std::size_t{packet.words} > m_image.size()) return std::nullopt;
        m_offset = packet.dataOffset + 2 * std::size_t{packet.words};
        return packet;
    }
    [[nodiscard]] std::size_t offset() const { return m_offset; }

private:
    std::span<const std::uint8_t> m_image;
    std::size_t m_offset;
};

bool isReboot(std::span<const std::uint8_t> image, const Type1Packet& packet) {
    return packet.opcode == kOpcodeWrite && packet.registerAddress == kCmdRegister && packet.words >= 1 &&
           wordAt(image, packet.dataOffset) == kIprog;
}

// Calls `visit` with each type-1 packet after the first sync word, up to the
// frame data and at most `maxPackets`, until it returns false. A reboot
// (IPROG) is followed as the FPGA follows it: it reads on from the next sync
// word, at the address GENERAL1/2 give, where the header proper goes on.
template <typename Visit>
void walkHeader(std::span<const std::uint8_t> image, int maxPackets, Visit visit) {
    std::optional<std::size_t> from = syncEnd(image, 0, kSyncSearchLength);
    int packets = 0;
    while (from) {
        PacketWalk walk(image, *from);
        from.reset();
        while (packets < maxPackets) {
            const std::optional<Type1Packet> next = walk.next();
            if (!next) break;
            ++packets;
            if (!visit(*next)) return;
            if (isReboot(image, *next)) {
                from = syncEnd(image, walk.offset(), kSyncSearchLength);
                break;
            }
        }
    }
}

unsigned busWidthOf(std::uint16_t mode) {
    switch ((mode >> kModeBusWidthShift) & 0x3U) {
    case 1: return 2;
    case 2: return 4;
    default: return 1;  // 00, and 11, which the table leaves undefined
    }
}

ConfigurationClock clockOf(std::uint16_t cclkFreq) {
    if ((cclkFreq & kExternalMasterClock) != 0) return {.external = true, .nominalHz = 0, .fastestHz = 0};
    const std::uint32_t divider = cclkFreq & kOscillatorDivider;
    if (divider == 0) return {};
    const std::uint32_t nominal = kOscillatorHz / divider;
    return {
        .external = false,
        .nominalHz = nominal,
        .fastestHz = static_cast<std::uint32_t>(std::uint64_t{nominal} * kToleranceNumerator / kToleranceDenominator)};
}

}  // namespace

std::span<const Spartan6Part> spartan6Parts() { return kParts; }

const Spartan6Part* findSpartan6Part(std::uint32_t idcode) {
    const auto it = std::ranges::find(kParts, idcode & ~kRevisionMask, &Spartan6Part::idcode);
    return it == kParts.end() ? nullptr : &*it;
}

ConfigurationStart inspectConfiguration(std::span<const std::uint8_t> image) {
    ConfigurationStart start;
    start.syncFound = syncEnd(image, 0, kSyncSearchLength).has_value();
    walkHeader(image, kMaxPacketsBeforeId, [&](const Type1Packet& packet) {
        if (packet.opcode != kOpcodeWrite || packet.registerAddress != kIdcodeRegister ||
            packet.words != kIdcodeWords) {
            return true;
        }
        start.idcode = std::uint32_t{wordAt(image, packet.dataOffset)} << 16 | wordAt(image, packet.dataOffset + 2);
        return false;
    });
    return start;
}

std::optional<SpiBoot> readSpiBoot(std::span<const std::uint8_t> image) {
    if (!syncEnd(image, 0, kSyncSearchLength)) return std::nullopt;
    SpiBoot boot;
    // MODE and GENERAL2 as the packets have left them so far: they take
    // effect only when IPROG reboots the FPGA. A MultiBoot design writes
    // them for a later reboot and is still read one bit wide at power-up.
    std::optional<std::uint16_t> mode;
    std::optional<std::uint16_t> general2;
    walkHeader(image, kMaxHeaderPackets, [&](const Type1Packet& packet) {
        if (packet.opcode != kOpcodeWrite || packet.words == 0) return true;
        const std::uint16_t value = wordAt(image, packet.dataOffset);
        switch (packet.registerAddress) {
        case kModeRegister: mode = value; break;
        case kGeneral2Register: general2 = value; break;
        case kCclkFreqRegister: boot.clock = clockOf(value); break;
        default: break;
        }
        if (isReboot(image, packet)) {
            boot.busWidth = mode ? busWidthOf(*mode) : 1;
            const std::uint8_t opcode =
                general2 ? static_cast<std::uint8_t>(*general2 >> kGeneral2OpcodeShift) : std::uint8_t{0};
            boot.readCommand = opcode != 0          ? opcode
                               : boot.busWidth == 4 ? kQuadOutputRead
                               : boot.busWidth == 2 ? kDualOutputRead
                                                    : kFastRead;
        }
        return true;
    });
    return boot;
}

}  // namespace quorbel::image
