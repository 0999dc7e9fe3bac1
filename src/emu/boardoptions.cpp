#include "boardoptions.h"

#include "flashchips.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

namespace quorbel::emu {

unsigned interfaceCount(ChipType chip) {
    switch (chip) {
    case ChipType::Ft2232d:
    case ChipType::Ft2232h: return 2;
    case ChipType::Ft4232h: return 4;
    case ChipType::Ft232h:
    case ChipType::Ft232r: return 1;
    }
    return 0;
}

unsigned mpsseChannelCount(ChipType chip) {
    switch (chip) {
    case ChipType::Ft2232d: return 1;  // channel B of the D has no MPSSE
    case ChipType::Ft2232h:
    case ChipType::Ft4232h: return 2;  // C and D of the 4232H are UART/bit-bang only
    case ChipType::Ft232h: return 1;
    case ChipType::Ft232r: return 0;
    }
    return 0;
}

// FTDI tells its chips apart by bcdDevice, not by product id (the 2232D and
// the 2232H share 0x6010).
std::uint16_t bcdDeviceOf(ChipType chip) {
    switch (chip) {
    case ChipType::Ft2232d: return 0x0500;
    case ChipType::Ft2232h: return 0x0700;
    case ChipType::Ft4232h: return 0x0800;
    case ChipType::Ft232h: return 0x0900;
    case ChipType::Ft232r: return 0x0600;
    }
    return 0;
}

std::uint16_t productIdOf(ChipType chip) {
    switch (chip) {
    case ChipType::Ft2232d:
    case ChipType::Ft2232h: return 0x6010;
    case ChipType::Ft4232h: return 0x6011;
    case ChipType::Ft232h: return 0x6014;
    case ChipType::Ft232r: return 0x6001;
    }
    return 0;
}

namespace {

// A USB bus has 127 device addresses; more devices than that cannot exist.
constexpr unsigned kMaxDevices = 127;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Decimal, or hexadecimal with 0x; nothing else, no sign, no trailing text.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (end != text.data() + text.size()) return std::nullopt;
    // Too many digits is still a number, just out of every range.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

// Seconds as written for plug and unplug: "2", "0.5", "1.25"; at most nine
// decimals (nanoseconds), nothing else.
std::optional<std::uint64_t> parseSeconds(std::string_view text) {
    constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    const auto digitsOnly = [](std::string_view digits) {
        return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !digitsOnly(whole) || !digitsOnly(fraction) || fraction.size() > 9) return std::nullopt;
    if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (ec != std::errc{} || seconds > std::numeric_limits<std::uint64_t>::max() / kNsPerSecond - 1)
        return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t ns = 0;
    for (std::size_t i = 0; i < 9; ++i)
        ns = ns * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    return seconds * kNsPerSecond + ns;
}

// The options a board may have of its own; the others (boards, extra, nobus,
// realtime, trace) concern the bus or the process.
// clang-format off
constexpr std::string_view kBoardKeys[] = {
    "chip", "flash", "image", "fail-after", "short-after", "interrupt-after", "terminate-after", "busy", "denied",
    "stuck", "protect", "wp-low", "id", "qe", "slow", "jitter", "seed", "sck-limit", "plug", "unplug"};
// clang-format on

// "b2.fail-after": board 2's own fail-after. Nothing for a key without the
// prefix; a number too large for any board becomes the largest there is.
struct BoardPrefix {
    std::uint64_t board = 0;
    std::size_t length = 0;  // of "b2."
};
std::optional<BoardPrefix> boardPrefixOf(std::string_view key) {
    const auto dot = key.find('.');
    if (key.empty() || key[0] != 'b' || dot == std::string_view::npos || dot < 2) return std::nullopt;
    const std::string_view digits = key.substr(1, dot - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    BoardPrefix prefix{.board = 0, .length = dot + 1};
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix.board);
    if (ec != std::errc{}) prefix.board = std::numeric_limits<std::uint64_t>::max();
    return prefix;
}

std::string_view keyOf(std::string_view item) { return trim(item.substr(0, item.find('='))); }

// Appended piece by piece: GCC 12 at -O3 takes `"text" + std::string` for
// overlapping copies (a false -Wrestrict in the inlined library).
std::string boardItemText(std::size_t board, std::string_view item) {
    std::string text = "b";
    text += std::to_string(board);
    text += '.';
    text += item;
    return text;
}

class Parser {
public:
    ParsedBoardOptions run(std::string_view text);
    // optionsOfBoard: the board's own items over `options`.
    ParsedBoardOptions resolve(const BoardOptions& options, std::size_t board);

private:
    bool item(std::string_view itemText);
    // The item's value into m_options; itemText names it in messages.
    bool assign(std::string_view itemText, std::string_view key, bool hasValue, std::string_view value);
    // One of a board's own items (`item` without its prefix) over m_options.
    bool assignOwn(std::string_view itemText, std::string_view item);
    // The checks of each board with its own items applied: m_options and the
    // m_...Item texts hold what only its own items gave.
    bool checkOwn();
    bool checkBoards();
    bool fail(std::string_view itemText, std::string_view why) {
        m_error = "emulate option \"" + std::string(itemText) + "\": " + std::string(why);
        return false;
    }
    std::optional<unsigned> number(std::string_view itemText, std::string_view value, std::uint64_t min,
                                   std::uint64_t max);

    BoardOptions m_options;
    std::string m_error;
    std::set<std::string, std::less<>> m_seen;
    std::string m_imageItem;
    std::string m_stuckItem;
    std::string m_protectItem;
    std::string m_writeProtectItem;
    std::string m_idItem;
    std::string m_jitterItem;
    std::string m_seedItem;
    std::string m_boardsItem;
    std::string m_quadEnableItem;
    std::string m_sckLimitItem;
    std::string m_plugItem;
    std::string m_unplugItem;
    // Each board's own items as written, in the order of m_options.boardItems.
    std::vector<std::string> m_boardItemTexts;
    bool m_anyFlash = false;       // a board has one, with its own options applied
    bool m_anySeedDrawer = false;  // a jitter or sck-limit is given, for every board or for one
};

std::optional<unsigned> Parser::number(std::string_view itemText, std::string_view value, std::uint64_t min,
                                       std::uint64_t max) {
    const auto parsed = parseNumber(value);
    if (!parsed) {
        fail(itemText, "not a number");
        return std::nullopt;
    }
    if (*parsed < min || *parsed > max) {
        fail(itemText, "must be between " + std::to_string(min) + " and " + std::to_string(max));
        return std::nullopt;
    }
    return static_cast<unsigned>(*parsed);
}

bool Parser::item(std::string_view itemText) {
    const auto eq = itemText.find('=');
    const std::string_view key = trim(itemText.substr(0, eq));
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? trim(itemText.substr(eq + 1)) : std::string_view{};

    if (key.empty()) return fail(itemText, "no option name");
    if (const std::optional<BoardPrefix> prefix = boardPrefixOf(key)) {
        const std::string_view ownKey = key.substr(prefix->length);
        if (ownKey.empty()) return fail(itemText, "no option name");
        // The board's number as we write it, so that b02 and b2 are one board.
        const std::string normalKey = boardItemText(prefix->board, ownKey);
        if (m_seen.contains(normalKey)) return fail(itemText, "given more than once");
        m_seen.emplace(normalKey);
        // Checked on its own now, so that a bad value is named at once.
        const std::string_view ownItem = itemText.substr(itemText.find('.') + 1);
        Parser alone;
        if (!alone.assignOwn(itemText, ownItem)) {
            m_error = alone.m_error;
            return false;
        }
        m_boardItemTexts.emplace_back(itemText);
        // Past any board: named once the number of boards is known.
        const auto board = static_cast<unsigned>(std::min<std::uint64_t>(prefix->board, kMaxDevices));
        m_options.boardItems.push_back(BoardItem{.board = board, .item = std::string(ownItem)});
        return true;
    }
    if (m_seen.contains(key)) return fail(itemText, "given more than once");
    m_seen.emplace(key);
    return assign(itemText, key, hasValue, value);
}

bool Parser::assign(std::string_view itemText, std::string_view key, bool hasValue, std::string_view value) {
    const bool isFlag =
        key == "busy" || key == "denied" || key == "nobus" || key == "realtime" || key == "slow" || key == "wp-low";
    if (isFlag) {
        if (hasValue) return fail(itemText, "takes no value");
        if (key == "busy")
            m_options.busy = true;
        else if (key == "denied")
            m_options.denied = true;
        else if (key == "nobus")
            m_options.noBus = true;
        else if (key == "slow")
            m_options.slow = true;
        else if (key == "wp-low")
            m_options.writeProtectLow = true;
        else
            m_options.realtime = true;
        if (key == "wp-low") m_writeProtectItem = itemText;
        return true;
    }
    static constexpr std::string_view kKeys[] = {
        "boards",          "chip",  "flash",   "extra", "image", "fail-after", "short-after", "interrupt-after",
        "terminate-after", "stuck", "protect", "id",    "trace", "jitter",     "seed",        "qe",
        "sck-limit",       "plug",  "unplug"};
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
        return fail(itemText,
                    "unknown option (known: boards, chip, flash, extra, image, "
                    "fail-after, short-after, interrupt-after, terminate-after, busy, denied, nobus, "
                    "stuck, protect, wp-low, id, realtime, trace, slow, jitter, seed, qe, sck-limit, plug, "
                    "unplug); bN.KEY=VALUE gives board N its own");
    }
    if (!hasValue || value.empty()) return fail(itemText, "needs a value");

    if (key == "boards") {
        const auto n = number(itemText, value, 0, kMaxDevices);
        if (!n) return false;
        m_options.boards = *n;
        m_boardsItem = itemText;
    } else if (key == "extra") {
        const auto n = number(itemText, value, 0, kMaxDevices);
        if (!n) return false;
        m_options.extra = *n;
    } else if (key == "chip") {
        if (value == "ft2232h")
            m_options.chip = ChipType::Ft2232h;
        else if (value == "ft2232d")
            m_options.chip = ChipType::Ft2232d;
        else
            return fail(itemText, "unknown chip (known: ft2232h, ft2232d)");
    } else if (key == "flash") {
        if (value != "none" && flash::findFlashChip(value) == nullptr) {
            std::string known;
            for (const flash::FlashChip& chip : flash::flashChips()) known += std::string(chip.key) + ", ";
            return fail(itemText, "unknown flash chip (known: " + known + "none)");
        }
        m_options.flash = std::string(value);
    } else if (key == "image") {
        m_options.image = std::string(value);
        m_imageItem = itemText;
    } else if (key == "trace") {
        m_options.trace = std::string(value);
    } else if (key == "fail-after" || key == "short-after" || key == "interrupt-after" || key == "terminate-after") {
        // Transfers are counted from 1: the first one after open is number 1.
        const auto n = number(itemText, value, 1, std::numeric_limits<unsigned>::max());
        if (!n) return false;
        (key == "fail-after"        ? m_options.failAfter
         : key == "short-after"     ? m_options.shortAfter
         : key == "interrupt-after" ? m_options.interruptAfter
                                    : m_options.terminateAfter) = *n;
    } else if (key == "stuck") {
        // Only the range of a 32-bit address here; the chip's size is known
        // once the emulator is built.
        const auto n = number(itemText, value, 0, std::numeric_limits<std::uint32_t>::max());
        if (!n) return false;
        m_options.stuck = *n;
        m_stuckItem = itemText;
    } else if (key == "protect") {
        // A status register byte; which of its bits the chip lets a status
        // write set is known once the emulator is built.
        const auto n = number(itemText, value, 0, 0xFF);
        if (!n) return false;
        m_options.protect = static_cast<std::uint8_t>(*n);
        m_protectItem = itemText;
    } else if (key == "jitter") {
        const auto n = number(itemText, value, 0, 100);
        if (!n) return false;
        m_options.jitterPercent = *n;
        m_jitterItem = itemText;
    } else if (key == "seed") {
        const auto n = number(itemText, value, 0, std::numeric_limits<std::uint32_t>::max());
        if (!n) return false;
        m_options.seed = *n;
        m_seedItem = itemText;
    } else if (key == "qe") {
        // Which register holds the bit is the chip's business, known once
        // the emulator is built.
        if (value != "0" && value != "1") return fail(itemText, "must be 0 or 1");
        m_options.quadEnable = value == "1";
        m_quadEnableItem = itemText;
    } else if (key == "sck-limit") {
        const auto n = number(itemText, value, 1, std::numeric_limits<std::uint32_t>::max());
        if (!n) return false;
        m_options.sckLimitHz = *n;
        m_sckLimitItem = itemText;
    } else if (key == "id") {
        // Manufacturer, type and capacity byte, as one number: 0xEF4018.
        const auto n = number(itemText, value, 0, 0xFFFFFF);
        if (!n) return false;
        m_options.jedecId = std::array{static_cast<std::uint8_t>(*n >> 16), static_cast<std::uint8_t>(*n >> 8),
                                       static_cast<std::uint8_t>(*n)};
        m_idItem = itemText;
    } else if (key == "plug" || key == "unplug") {
        const auto ns = parseSeconds(value);
        if (!ns) return fail(itemText, "not a number of seconds");
        // A year of virtual time is beyond any run, and far from overflow.
        if (*ns > std::uint64_t{366} * 24 * 3600 * 1'000'000'000) return fail(itemText, "more than a year");
        (key == "plug" ? m_options.plugNs : m_options.unplugNs) = *ns;
        (key == "plug" ? m_plugItem : m_unplugItem) = itemText;
    }
    return true;
}

bool Parser::assignOwn(std::string_view itemText, std::string_view item) {
    const auto eq = item.find('=');
    const std::string_view key = trim(item.substr(0, eq));
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? trim(item.substr(eq + 1)) : std::string_view{};
    if (key.empty()) return fail(itemText, "no option name");
    if (m_seen.contains(key)) return fail(itemText, "given more than once");
    m_seen.emplace(key);
    if (std::find(std::begin(kBoardKeys), std::end(kBoardKeys), key) == std::end(kBoardKeys)) {
        if (key == "boards" || key == "extra" || key == "nobus" || key == "realtime" || key == "trace")
            return fail(itemText, "applies to every board, not to one");
        return assign(itemText, key, hasValue, value);  // names it unknown
    }
    // A board's own timing replaces the shared one.
    if (key == "slow") m_options.jitterPercent = 0;
    if (key == "jitter") m_options.slow = false;
    return assign(itemText, key, hasValue, value);
}

bool Parser::checkOwn() {
    const std::string_view why = "needs a flash, but the board has no flash";
    if (m_options.flash == "none") {
        for (const std::string* own :
             {&m_imageItem, &m_stuckItem, &m_idItem, &m_protectItem, &m_writeProtectItem, &m_quadEnableItem})
            if (!own->empty()) return fail(*own, why);
    }
    if (m_seen.contains("slow") && !m_jitterItem.empty())
        return fail(m_jitterItem, "slow already fixes every time at its maximum");
    if (!m_seedItem.empty() && m_options.jitterPercent == 0 && !m_options.sckLimitHz)
        return fail(m_seedItem, "only jitter and sck-limit draw from the seed, and neither is given");
    return true;
}

ParsedBoardOptions Parser::resolve(const BoardOptions& options, std::size_t board) {
    m_options = options;
    m_options.boardItems.clear();
    for (const BoardItem& own : options.boardItems) {
        if (own.board == board && !assignOwn(boardItemText(board, own.item), own.item)) return {std::nullopt, m_error};
    }
    if (!checkOwn()) return {std::nullopt, m_error};
    return {std::move(m_options), {}};
}

// The shared options' checks that depend on every board's own options, then
// each board's own.
bool Parser::checkBoards() {
    const std::vector<BoardItem>& items = m_options.boardItems;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].board < m_options.boards) continue;
        if (m_options.boards == 0) return fail(m_boardItemTexts[i], "there is no board");
        return fail(m_boardItemTexts[i],
                    "no such board (the boards are numbered 0 to " + std::to_string(m_options.boards - 1) + ")");
    }
    std::vector<BoardOptions> boards;
    for (std::size_t board = 0; board < m_options.boards; ++board) {
        ParsedBoardOptions each = Parser{}.resolve(m_options, board);
        if (!each.options) {
            m_error = each.error;
            return false;
        }
        boards.push_back(*std::move(each.options));
    }
    const auto ownItem = [&](std::size_t board, std::string_view key) -> std::string {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].board == board && keyOf(items[i].item) == key) return m_boardItemTexts[i];
        return {};
    };
    for (std::size_t board = 0; board < boards.size(); ++board) {
        const BoardOptions& each = boards[board];
        if (each.plugNs && each.unplugNs && *each.unplugNs <= *each.plugNs) {
            const std::string plug = ownItem(board, "plug");
            const std::string unplug = ownItem(board, "unplug");
            return fail(unplug.empty() ? m_unplugItem : unplug,
                        "must come after the board is plugged in (" + (plug.empty() ? m_plugItem : plug) + ")");
        }
    }
    m_anyFlash =
        std::any_of(boards.begin(), boards.end(), [](const BoardOptions& each) { return each.flash != "none"; });
    m_anySeedDrawer = !m_jitterItem.empty() || !m_sckLimitItem.empty() ||
                      std::any_of(items.begin(), items.end(), [](const BoardItem& own) {
                          return keyOf(own.item) == "jitter" || keyOf(own.item) == "sck-limit";
                      });
    return true;
}

ParsedBoardOptions Parser::run(std::string_view text) {
    ParsedBoardOptions result;
    if (!trim(text).empty()) {
        std::size_t start = 0;
        while (true) {
            const auto comma = text.find(',', start);
            const std::string_view itemText =
                trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (itemText.empty()) {
                result.error = "emulate options \"" + std::string(text) + "\": empty item";
                return result;
            }
            if (!item(itemText)) {
                result.error = m_error;
                return result;
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    // Combinations that describe no possible board set.
    if (!checkBoards()) {
        result.error = m_error;
        return result;
    }
    const bool noFlash = !m_anyFlash;
    const std::string_view why = m_options.boards == 0   ? "there is no board"
                                 : m_options.boards == 1 ? "the board has no flash"
                                                         : "no board has a flash";
    if (noFlash && !m_options.image.empty()) {
        fail(m_imageItem, "needs a flash, but " + std::string(why));
    } else if (noFlash && m_options.stuck) {
        fail(m_stuckItem, "needs a flash, but " + std::string(why));
    } else if (noFlash && m_options.jedecId) {
        fail(m_idItem, "needs a flash, but " + std::string(why));
    } else if (noFlash && m_options.protect) {
        fail(m_protectItem, "needs a flash, but " + std::string(why));
    } else if (noFlash && m_options.writeProtectLow) {
        fail(m_writeProtectItem, "needs a flash, but " + std::string(why));
    } else if (noFlash && m_options.quadEnable) {
        fail(m_quadEnableItem, "needs a flash, but " + std::string(why));
    } else if (m_options.slow && !m_jitterItem.empty()) {
        fail(m_jitterItem, "slow already fixes every time at its maximum");
    } else if (!m_seedItem.empty() && !m_anySeedDrawer) {
        fail(m_seedItem, "only jitter and sck-limit draw from the seed, and neither is given");
    } else if (m_options.boards + m_options.extra > kMaxDevices) {
        fail(m_boardsItem.empty() ? "boards=1" : m_boardsItem, "with extra=" + std::to_string(m_options.extra) +
                                                                   " more than " + std::to_string(kMaxDevices) +
                                                                   " USB devices");
    }
    if (!m_error.empty()) {
        result.error = m_error;
        return result;
    }
    result.options = std::move(m_options);
    return result;
}

}  // namespace

ParsedBoardOptions parseBoardOptions(std::string_view text) { return Parser{}.run(text); }

ParsedBoardOptions optionsOfBoard(const BoardOptions& options, std::size_t board) {
    return Parser{}.resolve(options, board);
}

}  // namespace quorbel::emu
