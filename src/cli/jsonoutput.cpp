#include "jsonoutput.h"

#include "flashchips.h"
#include "flashreads.h"
#include "spiextras.h"
#include "terminalfrontend.h"
#include "textformat.h"

#include <wx/string.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace quorbel::cli {

namespace {

std::string validUtf8(std::string_view text) {
    const wxString decoded = wxString::FromUTF8(text.data(), text.size());
    if (!decoded.empty() || text.empty()) return std::string(text);
    return wxString::From8BitData(text.data(), text.size()).utf8_string();
}

// A JSON string; bytes that are not UTF-8 are taken as Latin-1, as USB
// strings of old devices may be.
std::string jsonString(std::string_view text) { return text::jsonString(validUtf8(text)); }

std::string accessProblem(spi::UsbProblem problem) {
    switch (problem) {
    case spi::UsbProblem::None: return "null";
    case spi::UsbProblem::PermissionDenied: return jsonString("permission denied");
    case spi::UsbProblem::Busy: return jsonString("busy");
    case spi::UsbProblem::Gone: return jsonString("gone");
    case spi::UsbProblem::Other: return jsonString("cannot be opened");
    }
    return "null";
}

}  // namespace

std::string_view bridgeName(std::uint32_t type) {
    switch (type) {
    case 4: return "FT2232D";
    case 6: return "FT2232H";
    case 7: return "FT4232H";
    case 8: return "FT232H";
    default: return "unknown";
    }
}

std::string scanDocument(const TerminalFrontEnd& engine) {
    std::string document = "{\n  \"boards\": [";
    const auto& entries = engine.deviceEntries();
    const std::size_t count = std::min<std::size_t>(engine.deviceCount, entries.size());
    for (std::uint32_t slot = 0; slot < count; ++slot) {
        const _SPI_DEVICE& device = engine.deviceList[slot];
        SpiDeviceInfo info{};
        const bool known = SPI_GetChannelInfo(device.channelIndex, &info) == SpiStatus::Ok;
        info.serialNumber[sizeof info.serialNumber - 1] = '\0';
        document += slot == 0 ? "\n" : ",\n";
        document += "    {\"name\": " + jsonString(entries[slot].utf8_string());
        document += ", \"slot\": " + std::to_string(slot);
        document += ", \"serial\": " + (known ? jsonString(info.serialNumber) : "null");
        document += ", \"location\": " + (known ? std::to_string(info.locationId) : "null");
        document += ", \"usb_port\": " + (device.portPath.empty() ? "null" : jsonString(device.portPath));
        document += ", \"chip\": " + (known ? jsonString(bridgeName(info.type)) : "null");
        document += ", \"access_problem\": " + accessProblem(spi::channelAccess(device.channelIndex)) + "}";
    }
    document += count == 0 ? "]\n}\n" : "\n  ]\n}\n";
    return document;
}

namespace {

struct OfferedRead {
    std::uint8_t opcode;
    std::string_view name;
};

// Every read the table rates, in the order of their bus width.
constexpr OfferedRead kReads[] = {
    {0x03, "READ"},        {0x0B, "FAST_READ"}, {0x3B, "dual output"},
    {0x6B, "quad output"}, {0xBB, "dual I/O"},  {0xEB, "quad I/O"},
};

}  // namespace

std::string readsOffered(const flash::FlashChip& chip, std::optional<bool> quadEnabled) {
    std::string line = "Reads:";
    const char* separator = " ";
    for (const OfferedRead& read : kReads) {
        const std::uint32_t limit = flash::readLimitHz(chip, read.opcode);
        if (limit == 0) continue;
        char opcode[8];
        std::snprintf(opcode, sizeof opcode, "0x%02X", static_cast<unsigned>(read.opcode));
        line += separator;
        line += std::string(read.name) + " " + opcode + " to " + flash::megahertz(limit);
        separator = ", ";
    }
    const flash::QuadEnable& qe = chip.quadEnable;
    switch (qe.where) {
    case flash::QuadEnableRegister::NoQuadRead: line += "; no quad read"; break;
    case flash::QuadEnableRegister::NotNeeded: line += "; quad reads need no enable bit"; break;
    case flash::QuadEnableRegister::Status:
    case flash::QuadEnableRegister::Status2:
        line += "; quad-enable bit (" + std::string(qe.name) + ") " +
                (quadEnabled ? (*quadEnabled ? "set" : "clear") : "not read");
        break;
    }
    return line;
}

std::string idDocument(std::span<const std::uint8_t, 3> id, const flash::FlashChip* chip, std::uint64_t sizeBytes,
                       std::optional<bool> quadEnabled) {
    std::string document = "{\n  \"id\": [";
    for (std::size_t i = 0; i < id.size(); ++i) document += (i == 0 ? "" : ", ") + std::to_string(id[i]);
    document += "],\n  \"chip\": " + (chip != nullptr ? jsonString(chip->name) : "null");
    document += ",\n  \"size\": " + (sizeBytes != 0 ? std::to_string(sizeBytes) : "null");
    // The reads by opcode, each with the highest SCK the datasheet rates it for.
    document += ",\n  \"reads\": ";
    if (chip == nullptr) {
        document += "null";
    } else {
        document += "[";
        const char* separator = "";
        for (const OfferedRead& read : kReads) {
            const std::uint32_t limit = flash::readLimitHz(*chip, read.opcode);
            if (limit == 0) continue;
            document += std::string(separator) + "{\"opcode\": " + std::to_string(read.opcode) +
                        ", \"maxHz\": " + std::to_string(limit) + "}";
            separator = ", ";
        }
        document += "]";
    }
    document += ",\n  \"quadEnable\": " + std::string(quadEnabled ? (*quadEnabled ? "true" : "false") : "null");
    document += "\n}\n";
    return document;
}

}  // namespace quorbel::cli
