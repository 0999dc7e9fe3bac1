// The MPSSE command set as AN_108 ("Command Processor for MPSSE and MCU Host
// Bus Emulation Modes") defines it, read for what reaches the flash: the
// low-byte pins (chip select, MOSI), the data-shifting commands and the
// clock-only ones, and which commands owe the host an answer.
#include "mpssedecoder.h"
#include "commandlayout.h"
#include "flashid.h"
#include "mpsseprotocol.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quorbel::spi {

namespace {

[[nodiscard]] constexpr std::uint8_t op(MpsseOp code) { return static_cast<std::uint8_t>(code); }

[[nodiscard]] bool isShift(std::uint8_t code) { return code >= 0x10 && code <= 0x3F; }

[[nodiscard]] std::uint8_t reversed(std::uint8_t byte) {
    std::uint8_t result = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        result = static_cast<std::uint8_t>((unsigned{result} << 1U) | ((unsigned{byte} >> bit) & 1U));
    return result;
}

}  // namespace

MpsseStreamDecoder::MpsseStreamDecoder(FtdiChip chip, std::uint8_t chipSelect)
    : m_highSpeed(isHighSpeed(chip)), m_chipSelect(chipSelect) {}

// AN_108, 3 "Command Definitions": the SPI master's commands. Every other
// opcode counts as one the chip refuses ("Bad Commands": it answers 0xFA and
// the opcode), as the sync probe is meant to be; a host that sent the JTAG
// or GPIO-wait commands would be misread, and the library sends none.
bool MpsseStreamDecoder::known(std::uint8_t code) const {
    if (isShift(code)) return true;
    switch (static_cast<MpsseOp>(code)) {
    case MpsseOp::SetLowByte:
    case MpsseOp::ReadLowByte:
    case MpsseOp::SetHighByte:
    case MpsseOp::ReadHighByte:
    case MpsseOp::LoopbackOn:
    case MpsseOp::LoopbackOff:
    case MpsseOp::ClockDivisor:
    case MpsseOp::SendImmediate: return true;
    // The full-speed FT2232D has none of these (AN_108, 6 "Instructions for
    // FT232H, FT2232H and FT4232H only").
    case MpsseOp::DivideBy5Off:
    case MpsseOp::DivideBy5On:
    case MpsseOp::ThreePhaseOn:
    case MpsseOp::ThreePhaseOff:
    case MpsseOp::ClockBits:
    case MpsseOp::ClockBytes:
    case MpsseOp::AdaptiveClockOn:
    case MpsseOp::AdaptiveClockOff: return m_highSpeed;
    default: return false;
    }
}

std::size_t MpsseStreamDecoder::commandLength(std::uint8_t code) const {
    if (isShift(code)) {
        if ((code & kShiftBitMode) == 0) return 3;  // opcode, length low, length high; data follows
        return (code & kShiftWrite) != 0 ? 3 : 2;   // opcode, bit count, data byte
    }
    if (!known(code)) return 1;
    switch (static_cast<MpsseOp>(code)) {
    case MpsseOp::SetLowByte:
    case MpsseOp::SetHighByte:
    case MpsseOp::ClockDivisor:
    case MpsseOp::ClockBytes: return 3;
    case MpsseOp::ClockBits: return 2;
    default: return 1;
    }
}

void MpsseStreamDecoder::sent(std::span<const std::uint8_t> bytes, std::uint64_t start, std::uint64_t end) {
    // Outside MPSSE mode the bytes go out of the UART.
    if (!m_mpsse) return;
    for (const std::uint8_t byte : bytes) step(byte, start, end);
}

void MpsseStreamDecoder::step(std::uint8_t byte, std::uint64_t start, std::uint64_t end) {
    if (m_streamLeft > 0) {
        --m_streamLeft;
        clockByte(m_streamOp, byte);
        return;
    }
    m_command.push_back(byte);
    if (m_command.size() < commandLength(m_command.front())) return;
    execute(start, end);
    m_command.clear();
}

void MpsseStreamDecoder::execute(std::uint64_t start, std::uint64_t end) {
    const std::uint8_t code = m_command.front();
    if (isShift(code)) {
        if ((code & kShiftBitMode) == 0) {
            // AN_108, 3.3: the length field is n - 1.
            const std::size_t length = (m_command[1] | (std::size_t{m_command[2]} << 8)) + 1;
            if ((code & kShiftWrite) != 0) {
                m_streamLeft = length;
                m_streamOp = code;
            } else {
                for (std::size_t i = 0; i < length; ++i) clockByte(code, 0);
            }
        } else {
            clockBits(code, m_command[1] % 8U + 1U, (code & kShiftWrite) != 0 ? m_command[2] : 0);
        }
        return;
    }
    if (!known(code)) {
        owe(2, false);  // 0xFA and the opcode
        return;
    }
    switch (static_cast<MpsseOp>(code)) {
    case MpsseOp::SetLowByte: setLowPins(m_command[1], m_command[2], start, end); break;
    case MpsseOp::ReadLowByte:
    case MpsseOp::ReadHighByte: owe(1, false); break;
    // Clocks without data (AN_108, 6.5 and 6.6): n + 1 bits, (n + 1) bytes.
    case MpsseOp::ClockBits: clockBits(0, m_command[1] + 1U, 0); break;
    case MpsseOp::ClockBytes: {
        const std::size_t bytes = (m_command[1] | (std::size_t{m_command[2]} << 8)) + 1;
        for (std::size_t i = 0; i < bytes; ++i) clockBits(0, 8, 0);
        break;
    }
    default: break;  // clock settings: nothing the flash sees
    }
}

bool MpsseStreamDecoder::chipSelectActive() const {
    return (m_lowDirection & m_chipSelect) != 0 && (m_lowValue & m_chipSelect) == 0;
}

// What the flash samples on MOSI: what the host drives, high when it does
// not drive the pin (the board pulls it up).
bool MpsseStreamDecoder::mosiLevel() const { return (m_lowDirection & kPinMosi) == 0 || (m_lowValue & kPinMosi) != 0; }

void MpsseStreamDecoder::setLowPins(std::uint8_t value, std::uint8_t direction, std::uint64_t start,
                                    std::uint64_t end) {
    const bool wasActive = chipSelectActive();
    m_lowValue = value;
    m_lowDirection = direction;
    const bool active = chipSelectActive();
    if (active && !wasActive) {
        Cycle cycle;
        cycle.record.start = start;
        m_cycles.push_back(std::move(cycle));
        m_cycleOpen = true;
    } else if (wasActive && !active && m_cycleOpen) {
        close(m_cycles.back(), end);
    }
}

MpsseStreamDecoder::Cycle* MpsseStreamDecoder::openCycle() { return m_cycleOpen ? &m_cycles.back() : nullptr; }

MpsseStreamDecoder::Cycle* MpsseStreamDecoder::cycleOf(std::size_t sequence) {
    if (sequence < m_firstSequence || sequence - m_firstSequence >= m_cycles.size()) return nullptr;
    return &m_cycles[sequence - m_firstSequence];
}

void MpsseStreamDecoder::owe(std::size_t count, bool ofCycle) {
    std::optional<std::size_t> sequence;
    if (ofCycle && m_cycleOpen) {
        sequence = m_firstSequence + m_cycles.size() - 1;
        Cycle& cycle = m_cycles.back();
        if (!cycle.answerStarted) {
            cycle.answerStarted = true;
            cycle.answerFrom = cycle.bytes;
        }
        cycle.answersOwed += count;
    }
    if (!m_owed.empty() && m_owed.back().cycle == sequence) {
        m_owed.back().count += count;
    } else {
        m_owed.push_back({count, sequence});
    }
}

void MpsseStreamDecoder::clockByte(std::uint8_t code, std::uint8_t mosi) {
    if ((code & kShiftWrite) == 0) mosi = mosiLevel() ? 0xFF : 0x00;  // the line holds its level
    // Whole bytes read back belong to the cycle they were clocked in.
    if ((code & kShiftRead) != 0) owe(1, openCycle() != nullptr && openCycle()->bitsInByte == 0);
    const std::uint8_t onWire = (code & kShiftLsbFirst) != 0 ? reversed(mosi) : mosi;
    if (Cycle* cycle = openCycle(); cycle != nullptr && cycle->bitsInByte == 0) {
        const std::size_t position = cycle->bytes++;
        if (position == 0) cycle->record.opcode = onWire;
        if (position >= 1 && position <= 3) cycle->record.address = (cycle->record.address.value_or(0) << 8) | onWire;
    } else if (cycle != nullptr) {
        for (int bit = 7; bit >= 0; --bit) clockBit(((onWire >> bit) & 1U) != 0);
    }
    // A write leaves MOSI at the last bit it sent, if the host drives the pin.
    if ((code & kShiftWrite) != 0 && (m_lowDirection & kPinMosi) != 0) {
        const bool last = ((code & kShiftLsbFirst) != 0 ? (mosi & 0x80) : (mosi & 0x01)) != 0;
        m_lowValue = static_cast<std::uint8_t>(last ? (m_lowValue | kPinMosi) : (m_lowValue & ~kPinMosi));
    }
}

void MpsseStreamDecoder::clockBits(std::uint8_t code, unsigned count, std::uint8_t data) {
    const bool lsbFirst = (code & kShiftLsbFirst) != 0;
    bool mosi = mosiLevel();
    for (unsigned k = 0; k < count; ++k) {
        if ((code & kShiftWrite) != 0) mosi = ((unsigned{data} >> (lsbFirst ? k : 7U - k)) & 1U) != 0;
        if (m_cycleOpen) clockBit(mosi);
    }
    // A few bits read back make one answer byte, not a byte of the flash's.
    if ((code & kShiftRead) != 0) owe(1, false);
    if ((code & kShiftWrite) != 0 && (m_lowDirection & kPinMosi) != 0)
        m_lowValue = static_cast<std::uint8_t>(mosi ? (m_lowValue | kPinMosi) : (m_lowValue & ~kPinMosi));
}

void MpsseStreamDecoder::clockBit(bool mosi) {
    Cycle& cycle = m_cycles.back();
    cycle.shiftIn = static_cast<std::uint8_t>((unsigned{cycle.shiftIn} << 1U) | (mosi ? 1U : 0U));
    if (++cycle.bitsInByte < 8) return;
    cycle.bitsInByte = 0;
    const std::size_t position = cycle.bytes++;
    if (position == 0) cycle.record.opcode = cycle.shiftIn;
    if (position >= 1 && position <= 3) cycle.record.address = (cycle.record.address.value_or(0) << 8) | cycle.shiftIn;
    cycle.shiftIn = 0;
}

void MpsseStreamDecoder::close(Cycle& cycle, std::uint64_t end) {
    m_cycleOpen = false;
    cycle.closed = true;
    cycle.record.end = end;
    // As the flash reads it: only a complete address is one.
    const flash::CommandLayout layout = flash::commandLayout(cycle.record.opcode, m_flash);
    if (!layout.hasAddress || cycle.bytes < 4) cycle.record.address.reset();
    cycle.headerBytes = layout.headerBytes;
    cycle.record.dataLength = cycle.bytes > layout.headerBytes ? cycle.bytes - layout.headerBytes : 0;
}

void MpsseStreamDecoder::received(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        if (m_owed.empty()) return;  // nothing this reading of the stream expected
        Owed& owed = m_owed.front();
        if (owed.cycle) {
            if (Cycle* cycle = cycleOf(*owed.cycle)) {
                cycle->read.push_back(byte);
                --cycle->answersOwed;
            }
        }
        if (--owed.count == 0) m_owed.pop_front();
    }
}

void MpsseStreamDecoder::bitMode(std::uint8_t mode, std::uint64_t end) {
    m_command.clear();
    m_streamLeft = 0;
    if (mode == kBitModeReset) {
        // Back to the UART function: every pin released.
        m_mpsse = false;
        setLowPins(m_lowValue, 0, end, end);
    } else if (mode == kBitModeMpsse) {
        m_mpsse = true;
    }
}

void MpsseStreamDecoder::purge() {
    m_command.clear();
    m_streamLeft = 0;
    for (const Owed& owed : m_owed) {
        if (!owed.cycle) continue;
        if (Cycle* cycle = cycleOf(*owed.cycle)) {
            cycle->answersOwed -= std::min(cycle->answersOwed, owed.count);
            cycle->record.answerLost = true;
        }
    }
    m_owed.clear();
}

void MpsseStreamDecoder::learnChip(const FlashCycle& cycle) {
    // The flash's identification: from here on its own commands are read as
    // it reads them.
    constexpr std::uint8_t kReadId = 0x9F;
    if (cycle.opcode != kReadId || cycle.answer.size() < 3) return;
    const std::array<std::uint8_t, 3> id{cycle.answer[0], cycle.answer[1], cycle.answer[2]};
    m_flash = flash::identifyJedecId(id).chip;
}

FlashCycle MpsseStreamDecoder::finish(Cycle& cycle) const {
    FlashCycle record = std::move(cycle.record);
    if (!cycle.closed) {
        // Cut off by the end of the link: as far as it got.
        const flash::CommandLayout layout = flash::commandLayout(record.opcode, m_flash);
        if (!layout.hasAddress || cycle.bytes < 4) record.address.reset();
        cycle.headerBytes = layout.headerBytes;
        record.dataLength = cycle.bytes > layout.headerBytes ? cycle.bytes - layout.headerBytes : 0;
    }
    const std::size_t skip = cycle.headerBytes > cycle.answerFrom ? cycle.headerBytes - cycle.answerFrom : 0;
    if (skip < cycle.read.size())
        record.answer.assign(cycle.read.begin() + static_cast<std::ptrdiff_t>(skip), cycle.read.end());
    if (cycle.answersOwed > 0) record.answerLost = true;
    return record;
}

std::vector<FlashCycle> MpsseStreamDecoder::takeFinished() {
    std::vector<FlashCycle> done;
    while (!m_cycles.empty() && m_cycles.front().closed && m_cycles.front().answersOwed == 0) {
        Cycle& cycle = m_cycles.front();
        // A chip-select cycle without one whole byte reached no flash.
        if (cycle.bytes > 0) {
            done.push_back(finish(cycle));
            learnChip(done.back());
        }
        m_cycles.pop_front();
        ++m_firstSequence;
    }
    return done;
}

std::vector<FlashCycle> MpsseStreamDecoder::takeAll() {
    std::vector<FlashCycle> done = takeFinished();
    while (!m_cycles.empty()) {
        if (m_cycles.front().bytes > 0) done.push_back(finish(m_cycles.front()));
        m_cycles.pop_front();
        ++m_firstSequence;
    }
    m_cycleOpen = false;
    m_owed.clear();
    return done;
}

}  // namespace quorbel::spi
