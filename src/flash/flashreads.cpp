#include "flashreads.h"

#include <cstdio>

namespace quorbel::flash {

namespace {

// The read opcodes, as every family here numbers them.
enum class ReadOpcode : std::uint8_t {
    Read = 0x03,
    FastRead = 0x0B,
    DualOutput = 0x3B,
    QuadOutput = 0x6B,
    DualIo = 0xBB,
    QuadIo = 0xEB,
};

std::string hexByte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

std::string widthWords(unsigned busWidth) {
    switch (busWidth) {
    case 2: return "two bits wide";
    case 4: return "four bits wide";
    default: return "one bit wide";
    }
}

}  // namespace

std::string megahertz(std::uint32_t hz) {
    const std::uint32_t tenths = (hz + 50'000) / 100'000;
    char text[32];
    if (tenths % 10 == 0) {
        std::snprintf(text, sizeof text, "%u MHz", tenths / 10);
    } else {
        std::snprintf(text, sizeof text, "%u.%u MHz", tenths / 10, tenths % 10);
    }
    return text;
}

std::string readCommandName(std::uint8_t opcode) {
    switch (static_cast<ReadOpcode>(opcode)) {
    case ReadOpcode::Read: return "READ (0x03)";
    case ReadOpcode::FastRead: return "FAST_READ (0x0B)";
    case ReadOpcode::DualOutput: return "the dual output read (0x3B)";
    case ReadOpcode::QuadOutput: return "the quad output read (0x6B)";
    case ReadOpcode::DualIo: return "the dual I/O read (0xBB)";
    case ReadOpcode::QuadIo: return "the quad I/O read (0xEB)";
    }
    return "the read " + hexByte(opcode);
}

std::uint32_t readLimitHz(const FlashChip& chip, std::uint8_t opcode) {
    const ReadLimits& limits = chip.readLimits;
    switch (static_cast<ReadOpcode>(opcode)) {
    case ReadOpcode::Read: return limits.readHz;
    case ReadOpcode::FastRead: return limits.fastReadHz;
    case ReadOpcode::DualOutput: return limits.dualOutputHz;
    case ReadOpcode::QuadOutput: return limits.quadOutputHz;
    case ReadOpcode::DualIo: return limits.dualIoHz;
    case ReadOpcode::QuadIo: return limits.quadIoHz;
    }
    return 0;
}

std::optional<ReadCommand> readCommandFor(const FlashChip& chip, std::uint32_t sckHz) {
    if (sckHz <= chip.readLimits.readHz) {
        return ReadCommand{
            .opcode = static_cast<std::uint8_t>(ReadOpcode::Read), .dummyBytes = 0, .limitHz = chip.readLimits.readHz};
    }
    if (sckHz <= chip.readLimits.fastReadHz) return fastestRead(chip);
    return std::nullopt;
}

ReadCommand fastestRead(const FlashChip& chip) {
    return {.opcode = static_cast<std::uint8_t>(ReadOpcode::FastRead),
            .dummyBytes = 1,
            .limitHz = chip.readLimits.fastReadHz};
}

std::vector<std::string> bootReadWarnings(const FlashChip& chip, const BootRead& boot,
                                          std::optional<bool> quadEnableSet) {
    std::vector<std::string> lines;
    const std::string name(chip.name);
    const std::string reads = "this design reads the flash " + widthWords(boot.busWidth);
    const std::string wontBoot = ": the FPGA will not configure from it";

    const std::uint32_t limit = readLimitHz(chip, boot.command);
    if (limit == 0) {
        const ReadLimits& r = chip.readLimits;
        const bool noneOfThatWidth = (boot.busWidth == 2 && r.dualOutputHz == 0 && r.dualIoHz == 0) ||
                                     (boot.busWidth == 4 && r.quadOutputHz == 0 && r.quadIoHz == 0);
        if (noneOfThatWidth) {
            lines.push_back(reads + "; the " + name + " has no " + (boot.busWidth == 2 ? "dual" : "quad") + " read" +
                            wontBoot);
        } else {
            lines.push_back(reads + " with command " + hexByte(boot.command) + "; the " + name + " has no such read" +
                            wontBoot);
        }
        return lines;  // nothing else matters for a read the part lacks
    }

    const QuadEnable& qe = chip.quadEnable;
    const bool needsQe = qe.where == QuadEnableRegister::Status || qe.where == QuadEnableRegister::Status2;
    if (boot.busWidth == 4 && needsQe && quadEnableSet != true) {
        const std::string bit = "quad-enable bit (" + std::string(qe.name) + ")";
        if (quadEnableSet == false) {
            lines.push_back(reads + "; the " + name + "'s " + bit + " is clear" + wontBoot + " until the bit is set");
        } else {
            lines.push_back(reads + "; the " + name + " serves that only with its " + bit + " set");
        }
    }

    const std::uint32_t fastest = boot.fastestHz != 0 ? boot.fastestHz : boot.clockHz;
    if (fastest > limit) {
        std::string clock = "this design clocks the flash at ";
        clock += boot.fastestHz != 0 && boot.clockHz != 0 && boot.fastestHz != boot.clockHz
                     ? "up to " + megahertz(boot.fastestHz) + " (" + megahertz(boot.clockHz) + " nominal)"
                     : megahertz(fastest);
        lines.push_back(clock + "; the " + name + " serves " + readCommandName(boot.command) + " at " +
                        megahertz(limit) + " at most: the FPGA may read wrong bits and not configure");
    }
    return lines;
}

}  // namespace quorbel::flash
