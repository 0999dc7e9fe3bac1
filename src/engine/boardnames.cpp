#include "boardnames.h"

#include "quorbelconfig.h"

#include <charconv>

namespace quorbel {

namespace {

wxString partOrUnknown(const std::string& text) {
    return text.empty() ? wxString("unknown") : wxString::FromUTF8(text);
}

}  // namespace

wxString boardIdentity(const _SPI_DEVICE& device) {
    return "serial " + partOrUnknown(device.serialNumber) + ", USB port " + partOrUnknown(device.portPath);
}

wxString boardRunLine(const quorbelConfig& engine, std::uint32_t slot) {
    if (slot >= engine.deviceCount) return {};
    return "Board \"" + engine.deviceEntry(slot) + "\", " + boardIdentity(engine.deviceList[slot]);
}

std::string BoardSelector::written() const {
    switch (kind) {
    case Kind::Number: {
        char digits[9] = {};
        const auto result = std::to_chars(std::begin(digits), std::end(digits), number, 16);
        return std::string(std::begin(digits), result.ptr);
    }
    case Kind::Serial: return "serial:" + text;
    case Kind::Port: return "usb:" + text;
    }
    return {};
}

std::optional<BoardSelector> parseBoardSelector(std::string_view text) {
    BoardSelector selector;
    for (const auto& [prefix, kind] :
         {std::pair<std::string_view, BoardSelector::Kind>{"serial:", BoardSelector::Kind::Serial},
          std::pair<std::string_view, BoardSelector::Kind>{"usb:", BoardSelector::Kind::Port}}) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            if (text.empty()) return std::nullopt;
            selector.kind = kind;
            selector.text = std::string(text);
            return selector;
        }
    }
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, selector.number, 16);
    if (text.empty() || result.ec != std::errc{} || result.ptr != end) return std::nullopt;
    return selector;
}

namespace {

// What the selector's kind compares in a slot, as the scan prints it.
std::string keyOf(const quorbelConfig& engine, std::uint32_t slot, BoardSelector::Kind kind) {
    const _SPI_DEVICE& device = engine.deviceList[slot];
    switch (kind) {
    case BoardSelector::Kind::Number: return BoardSelector{kind, device.channelIndex, {}}.written();
    case BoardSelector::Kind::Serial: return device.serialNumber;
    case BoardSelector::Kind::Port: return device.portPath;
    }
    return {};
}

}  // namespace

std::vector<std::uint32_t> matchingSlots(const quorbelConfig& engine, const BoardSelector& selector) {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t slot = 0; slot < engine.deviceCount; ++slot) {
        const bool matches = selector.kind == BoardSelector::Kind::Number
                                 ? engine.deviceList[slot].channelIndex == selector.number
                                 : !selector.text.empty() && keyOf(engine, slot, selector.kind) == selector.text;
        if (matches) slots.push_back(slot);
    }
    return slots;
}

std::string listedAs(const quorbelConfig& engine, BoardSelector::Kind kind) {
    std::string list;
    for (std::uint32_t slot = 0; slot < engine.deviceCount; ++slot) {
        std::string key = keyOf(engine, slot, kind);
        if (key.empty()) key = "unknown";
        list += (slot == 0 ? "" : ", ") + key;
    }
    return list.empty() ? "none" : list;
}

}  // namespace quorbel
