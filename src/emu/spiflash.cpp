#include "spiflash.h"

#include "blockprotection.h"
#include "commandlayout.h"
#include "sfdp.h"

#include <algorithm>

namespace quorbel::emu {

namespace {
constexpr std::uint8_t kErased = 0xFF;
// Sets the late bits' draws apart from the jitter's under the same seed.
constexpr std::uint64_t kLateDrawsSalt = 0x9E3779B97F4A7C15ULL;
}  // namespace

bool SpiFlash::hasStatus2() const { return m_chip.quadEnable.where == flash::QuadEnableRegister::Status2; }

void SpiFlash::presetQuadEnable(bool set) {
    const flash::QuadEnable& qe = m_chip.quadEnable;
    std::uint8_t* reg = qe.where == flash::QuadEnableRegister::Status    ? &m_statusBits
                        : qe.where == flash::QuadEnableRegister::Status2 ? &m_status2Bits
                                                                         : nullptr;
    if (reg == nullptr) return;
    *reg = static_cast<std::uint8_t>(set ? (*reg | qe.bit) : (*reg & ~qe.bit));
}

bool SpiFlash::quadEnabled() const {
    const flash::QuadEnable& qe = m_chip.quadEnable;
    switch (qe.where) {
    case flash::QuadEnableRegister::Status: return (m_statusBits & qe.bit) != 0;
    case flash::QuadEnableRegister::Status2: return (m_status2Bits & qe.bit) != 0;
    case flash::QuadEnableRegister::NoQuadRead:
    case flash::QuadEnableRegister::NotNeeded: break;
    }
    return false;
}

const flash::BlockErase* SpiFlash::otherErase(std::uint8_t opcode) const {
    const auto it = std::ranges::find(m_chip.otherErases, opcode, &flash::BlockErase::opcode);
    return it == m_chip.otherErases.end() ? nullptr : &*it;
}

bool SpiFlash::hasAddress(std::uint8_t opcode) const { return flash::commandLayout(opcode, &m_chip).hasAddress; }

std::size_t SpiFlash::headerBytes(std::uint8_t opcode) const {
    return flash::commandLayout(opcode, &m_chip).headerBytes;
}

SpiFlash::SpiFlash(const flash::FlashChip& chip, VirtualClock& clock, std::span<std::uint8_t> array)
    : m_chip(chip), m_clock(clock), m_array(array), m_jedecId(chip.jedecId),
      m_sfdp(chip.hasSfdp ? sfdpTable(chip) : std::vector<std::uint8_t>{}), m_pageBuffer(chip.pageBytes, kErased) {
    if (m_array.empty()) {
        m_ownArray.assign(chip.sizeBytes, kErased);
        m_array = m_ownArray;
    }
}

bool SpiFlash::busy() const { return m_clock.now() < m_busyUntil; }

std::uint8_t SpiFlash::statusRegister() const {
    std::uint8_t status = m_statusBits;
    const bool isBusy = busy();
    if (isBusy) status |= kStatusWip;
    // The latch reads set until the operation that clears it has finished.
    if (m_writeEnable && !(m_clearWelWhenIdle && !isBusy)) status |= kStatusWel;
    return status;
}

void SpiFlash::settle() {
    if (m_clearWelWhenIdle && !busy()) {
        m_writeEnable = false;
        m_clearWelWhenIdle = false;
    }
}

void SpiFlash::select() {
    settle();
    m_selected = true;
    m_corrupt = false;
    m_ignored = false;
    m_shiftIn = 0;
    m_bitsInByte = 0;
    m_bytes = 0;
    m_address = 0;
    m_output = kErased;  // nothing driven until an opcode has arrived
    m_outputDriven = false;
    m_lineLevel = true;
    std::ranges::fill(m_pageBuffer, kErased);
    m_cycle = Cycle{};
    m_cycle.start = m_clock.now();
}

void SpiFlash::markCorrupt() { m_corrupt = true; }

bool SpiFlash::outputBit() const {
    if (!m_selected) return true;
    return (m_output >> (7 - m_bitsInByte)) & 1U;
}

// Above the clock its datasheet rates a command for (the AC tables' fR for
// READ 0x03, fC or FR for every other command), a part no longer promises
// that a bit is valid on MISO by the rising edge the host samples it on: its
// output valid time (tV, tCLQV) exceeds the half period left. Such a bit
// arrives late, and the host samples the level the line still holds, the
// bit before. How often depends on the part and on how far the clock is
// over its limit: here a bit is late with probability (SCK - limit) / limit
// (every bit from twice the limit on), drawn from the board's seed. Within
// the limit nothing is drawn and every bit is on time.
std::uint32_t SpiFlash::clockLimitHz() const {
    return m_opcodeByte == static_cast<std::uint8_t>(FlashOpcode::ReadData) ? m_chip.readLimits.readHz
                                                                            : m_chip.readLimits.fastReadHz;
}

bool SpiFlash::beyondClockLimit() const {
    const std::uint32_t limit = clockLimitHz();
    return m_outputDriven && limit != 0 && m_sckHz > limit;
}

bool SpiFlash::sample(bool level) {
    const bool before = m_lineLevel;
    m_lineLevel = level;
    if (!beyondClockLimit()) return level;
    const std::uint32_t limit = clockLimitHz();
    const bool late = m_lateDraws() % limit < m_sckHz - limit;
    return late ? before : level;
}

bool SpiFlash::clockBit(bool mosi) {
    if (!m_selected) return true;
    const bool out = sample(outputBit());
    m_shiftIn = static_cast<std::uint8_t>((m_shiftIn << 1) | (mosi ? 1 : 0));
    if (++m_bitsInByte == 8) {
        m_bitsInByte = 0;
        onByte(m_shiftIn);
        m_shiftIn = 0;
    }
    return out;
}

std::uint8_t SpiFlash::clockByte(std::uint8_t mosi) {
    if (!m_selected) return kErased;
    if (m_bitsInByte != 0) {
        std::uint8_t in = 0;
        for (int bit = 7; bit >= 0; --bit) {
            in = static_cast<std::uint8_t>((in << 1) | (clockBit(((mosi >> bit) & 1) != 0) ? 1 : 0));
        }
        return in;
    }
    // On a byte boundary the whole output byte goes out as it stands, unless
    // the clock is beyond the command's limit.
    std::uint8_t out = m_output;
    if (beyondClockLimit()) {
        out = 0;
        for (int bit = 7; bit >= 0; --bit) {
            out = static_cast<std::uint8_t>((out << 1) | (sample(((m_output >> bit) & 1) != 0) ? 1 : 0));
        }
    } else {
        m_lineLevel = (m_output & 1U) != 0;
    }
    onByte(mosi);
    return out;
}

void SpiFlash::onByte(std::uint8_t value) {
    const std::size_t index = m_bytes++;
    if (index == 0) {
        settle();
        m_opcodeByte = value;
        // The status registers can be read at any time, even while busy
        // (W25Q..JV "Read Status Register-1 (05h), Status Register-2 (35h)").
        const bool readsStatus = value == static_cast<std::uint8_t>(FlashOpcode::ReadStatus) ||
                                 (value == static_cast<std::uint8_t>(FlashOpcode::ReadStatus2) && hasStatus2());
        m_ignored = (busy() && !readsStatus) ||
                    (m_deepPowerDown && value != static_cast<std::uint8_t>(FlashOpcode::ReleasePowerDown));
    } else if (hasAddress(m_opcodeByte) && index <= 3) {
        m_address = (m_address << 8) | value;
    } else if (m_opcodeByte == static_cast<std::uint8_t>(FlashOpcode::PageProgram)) {
        // The address counter wraps inside the page; later bytes replace
        // earlier ones, so only the last page's worth survives.
        const std::uint32_t offset = (m_address + static_cast<std::uint32_t>(index - 4)) % m_chip.pageBytes;
        m_pageBuffer[offset] = value;
    } else if (m_opcodeByte == static_cast<std::uint8_t>(FlashOpcode::WriteStatus) && index == 1) {
        m_newStatus = value;
    } else if ((m_opcodeByte == static_cast<std::uint8_t>(FlashOpcode::WriteStatus) && index == 2) ||
               (m_opcodeByte == static_cast<std::uint8_t>(FlashOpcode::WriteStatus2) && index == 1)) {
        m_newStatus2 = value;
    }
    const Output next = nextOutput();
    m_output = next.value;
    m_outputDriven = next.driven;
}

SpiFlash::Output SpiFlash::nextOutput() const {
    const Output none{};
    const auto drive = [](std::uint8_t value) { return Output{.value = value, .driven = true}; };
    if (m_ignored) return none;
    const std::size_t done = m_bytes;
    switch (static_cast<FlashOpcode>(m_opcodeByte)) {
    case FlashOpcode::ReadStatus: return drive(statusRegister());
    case FlashOpcode::ReadStatus2: return hasStatus2() ? drive(m_status2Bits) : none;
    case FlashOpcode::ReadId: return drive(done >= 1 && done <= 3 ? m_jedecId[done - 1] : 0x00);
    case FlashOpcode::ReadData:
    case FlashOpcode::FastRead: {
        const std::size_t header = headerBytes(m_opcodeByte);
        if (done < header) return none;
        return drive(m_array[(m_address + (done - header)) % m_chip.sizeBytes]);
    }
    case FlashOpcode::ReleasePowerDown:
        // Repeated for as long as chip select stays low.
        if (!m_chip.electronicSignature || done < 4) return none;
        return drive(*m_chip.electronicSignature);
    case FlashOpcode::ManufacturerDeviceId: {
        // Manufacturer and device alternate, the device first when the
        // address is odd.
        if (!m_chip.hasManufacturerDeviceId || done < 4) return none;
        const bool device = ((done - 4) + (m_address & 1U)) % 2 == 1;
        return drive(device ? *m_chip.electronicSignature : m_chip.jedecId[0]);
    }
    case FlashOpcode::ReadSfdp: {
        if (!m_chip.hasSfdp || done < 5) return none;
        const std::size_t at = m_address + (done - 5);
        return drive(at < m_sfdp.size() ? m_sfdp[at] : kErased);
    }
    default: return none;
    }
}

bool SpiFlash::isProtected(std::uint32_t first, std::uint32_t length) const {
    return flash::protectedRange(&m_chip, m_statusBits).overlaps(first, length);
}

bool SpiFlash::statusRegisterLocked() const {
    // M25P16 "Protection modes" (hardware protected mode), W25Q..JV "Status
    // Register Protect" (SRP1 = 0, SRP0 = 1, /WP = 0), MX25L and IS25LP
    // "Hardware protection"; their quad-enable bit turns WP# into a data line
    // (W25Q..JV: with QE set /WP is IO2 and the pin's protection is gone).
    return (m_statusBits & flash::kStatusRegisterWriteDisable) != 0 && m_writeProtectLow && !quadEnabled();
}

bool SpiFlash::eraseBlock(std::uint32_t bytes) {
    // The address picks the aligned block that holds it.
    const std::uint32_t first = m_address % m_chip.sizeBytes / bytes * bytes;
    if (isProtected(first, bytes)) return false;
    std::fill_n(m_array.begin() + first, bytes, kErased);
    return true;
}

void SpiFlash::setTimingModel(const FlashTimingModel& model) {
    m_timing = model;
    m_draws.seed(model.seed);
    m_lateDraws.seed(model.seed ^ kLateDrawsSalt);
}

VirtualClock::Nanos SpiFlash::operationTime(std::uint64_t flash::FlashTimings::*time, bool varies) {
    return operationTime(m_chip.typical.*time, m_chip.maximum.*time, varies);
}

VirtualClock::Nanos SpiFlash::operationTime(std::uint64_t typical, std::uint64_t maximum, bool varies) {
    if (m_timing.slow) return maximum;
    if (!varies || m_timing.jitterPercent == 0) return typical;
    const std::uint64_t spread = typical * m_timing.jitterPercent / 100;
    const std::uint64_t drawn = typical - spread + m_draws() % (2 * spread + 1);
    return std::min(drawn, maximum);  // no part is slower than its datasheet allows
}

void SpiFlash::startBusy(VirtualClock::Nanos duration) {
    m_busyUntil = m_clock.now() + duration;
    m_busyTotal += duration;
    m_clearWelWhenIdle = true;
}

void SpiFlash::execute() {
    if (m_corrupt || m_ignored || m_bitsInByte != 0 || m_bytes == 0) return;
    // Commands that change the array or the status register are obeyed
    // only with the latch set and only at the exact byte count. The latch
    // clears only when such a command completes, or on 0x04: a command that
    // is not executed (cut short, protected, unknown, sent while busy)
    // leaves it as it was (W25Q..JV "Write Enable Latch (WEL)", M25P16
    // "Write Enable Latch (WEL) bit").
    const bool wel = m_writeEnable;
    const std::size_t n = m_bytes;
    switch (static_cast<FlashOpcode>(m_opcodeByte)) {
    case FlashOpcode::WriteEnable:
        if (n != 1) return;
        m_writeEnable = true;
        break;
    case FlashOpcode::WriteDisable:
        if (n != 1) return;
        m_writeEnable = false;
        break;
    case FlashOpcode::ReadStatus:
    case FlashOpcode::ReadId: break;
    case FlashOpcode::ReadStatus2:
        if (!hasStatus2()) return;
        break;
    case FlashOpcode::ReadData:
    case FlashOpcode::FastRead:
        if (n < headerBytes(m_opcodeByte)) return;
        break;
    case FlashOpcode::ManufacturerDeviceId:
    case FlashOpcode::ReadSfdp:
        if (!hasAddress(m_opcodeByte) || n < headerBytes(m_opcodeByte)) return;
        break;
    case FlashOpcode::DeepPowerDown:
        if (n != 1) return;
        m_deepPowerDown = true;
        break;
    case FlashOpcode::ReleasePowerDown:
        // Released however early chip select rises, even before the
        // signature went out.
        m_deepPowerDown = false;
        break;
    case FlashOpcode::WriteStatus:
        // A locked status register refuses the write as a whole: "not
        // accepted for execution", the latch left set. Where the chip has a
        // status register 2, a second data byte writes it too; with one, it
        // stays as it is (W25Q..JV "Write Status Register-1 (01h)", S25FL1-K
        // "Write Registers (01h)").
        if (!(n == 2 || (n == 3 && hasStatus2())) || !wel || statusRegisterLocked()) return;
        m_statusBits = static_cast<std::uint8_t>(m_newStatus & m_chip.statusWritableBits);
        if (n == 3) m_status2Bits = static_cast<std::uint8_t>(m_newStatus2 & m_chip.quadEnable.bit);
        startBusy(operationTime(&flash::FlashTimings::statusWriteNs, false));
        break;
    case FlashOpcode::WriteStatus2:
        // W25Q..JV "Write Status Register-2 (31h)": the same latch, lock and
        // time as 01h.
        if (!m_chip.quadEnable.writeStatus2Alone || n != 2 || !wel || statusRegisterLocked()) return;
        m_status2Bits = static_cast<std::uint8_t>(m_newStatus2 & m_chip.quadEnable.bit);
        startBusy(operationTime(&flash::FlashTimings::statusWriteNs, false));
        break;
    case FlashOpcode::PageProgram: {
        if (n < 5 || !wel) return;
        const std::uint32_t page = m_address % m_chip.sizeBytes / m_chip.pageBytes * m_chip.pageBytes;
        if (isProtected(page, m_chip.pageBytes)) return;
        for (std::uint32_t i = 0; i < m_chip.pageBytes; ++i) {
            if (m_stuck && *m_stuck == page + i) continue;  // its cells no longer take a charge
            m_array[page + i] &= m_pageBuffer[i];
        }
        startBusy(m_pageProgramTime ? m_pageProgramTime(page)
                                    : operationTime(&flash::FlashTimings::pageProgramNs, true));
        break;
    }
    case FlashOpcode::SectorErase:
        if (n != 4 || !wel || !eraseBlock(m_chip.sectorBytes)) return;
        startBusy(operationTime(&flash::FlashTimings::sectorEraseNs, true));
        break;
    case FlashOpcode::ChipErase60:
        if (!m_chip.hasChipErase60) return;
        [[fallthrough]];
    case FlashOpcode::BulkErase:
        // A bulk erase is refused as a whole while any block is protected.
        if (n != 1 || !wel || !flash::protectedRange(&m_chip, m_statusBits).empty()) return;
        std::ranges::fill(m_array, kErased);
        startBusy(operationTime(&flash::FlashTimings::bulkEraseNs, true));
        break;
    default: {
        // The chip's smaller (or differently sized) block erases.
        const flash::BlockErase* erase = otherErase(m_opcodeByte);
        if (erase == nullptr || n != 4 || !wel || !eraseBlock(erase->bytes)) return;
        startBusy(operationTime(erase->typicalNs, erase->maximumNs, true));
        break;
    }
    }
    m_cycle.accepted = true;
}

void SpiFlash::deselect() {
    if (!m_selected) return;
    settle();
    execute();
    // select() cleared the record; with no whole byte it stays empty.
    if (m_bytes > 0) m_cycle.opcode = m_opcodeByte;
    if (hasAddress(m_opcodeByte) && m_bytes >= 4) m_cycle.address = m_address;
    const std::size_t header = headerBytes(m_opcodeByte);
    m_cycle.dataLength = m_bytes > header ? m_bytes - header : 0;
    m_cycle.end = m_clock.now();
    m_selected = false;
}

}  // namespace quorbel::emu
