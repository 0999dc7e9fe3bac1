#include "mpssechannel.h"

#include <algorithm>

namespace quorbel::emu {

namespace {

constexpr std::uint8_t kSck = 0x01;   // ADBUS0
constexpr std::uint8_t kMosi = 0x02;  // ADBUS1
constexpr std::uint8_t kMiso = 0x04;  // ADBUS2
constexpr std::uint8_t kCs = 0x08;    // ADBUS3: the board's flash chip select

// Bits of the data-shifting opcodes 0x10..0x3F.
constexpr std::uint8_t kOutOnFalling = 0x01;
constexpr std::uint8_t kBitMode = 0x02;
constexpr std::uint8_t kInOnFalling = 0x04;
constexpr std::uint8_t kLsbFirst = 0x08;
constexpr std::uint8_t kWrite = 0x10;
constexpr std::uint8_t kRead = 0x20;

// MPSSE master clocks: 60 MHz on the high-speed chips with divide-by-5 off,
// else 12 MHz (AN_108, 3.8.1 "Set TCK/SK Divisor", 6.1 and 6.2 on divide by
// 5).
constexpr std::uint64_t kHz60M = 60'000'000;
constexpr std::uint64_t kHz12M = 12'000'000;

bool isShift(std::uint8_t op) { return op >= 0x10 && op <= 0x3F; }

bool isHighSpeed(ChipType chip) { return chip != ChipType::Ft2232d && chip != ChipType::Ft232r; }

}  // namespace

// The figures and their sources: UsbTiming in mpssechannel.h.
UsbTiming usbTimingOf(ChipType chip) {
    const auto highSpeed = [](std::size_t buffer) {
        return UsbTiming{.frameNs = 125'000,
                         .packetBytes = 512,
                         .bitsPerSecond = 480'000'000,
                         .transmitBufferBytes = buffer,
                         .receiveBufferBytes = buffer};
    };
    switch (chip) {
    case ChipType::Ft2232h: return highSpeed(4096);
    case ChipType::Ft4232h: return highSpeed(2048);
    case ChipType::Ft232h: return highSpeed(1024);
    // The FT232R has no MPSSE: its buffers never hold a command.
    case ChipType::Ft2232d:
    case ChipType::Ft232r: break;
    }
    return {.frameNs = 1'000'000,
            .packetBytes = 64,
            .bitsPerSecond = 12'000'000,
            .transmitBufferBytes = 384,
            .receiveBufferBytes = 128};
}

MpsseChannel::MpsseChannel(ChipType chip, bool hasMpsse, VirtualClock& clock, Statistics& stats)
    : m_hasMpsse(hasMpsse), m_highSpeed(isHighSpeed(chip)), m_timing(usbTimingOf(chip)), m_clock(clock),
      m_stats(stats) {
    powerOn();
}

void MpsseChannel::wireFlash(SpiFlash* flash, CycleSink onCycleEnd) {
    m_flashBus = true;
    m_flash = flash;
    m_onCycleEnd = std::move(onCycleEnd);
}

void MpsseChannel::limitMiso(std::uint32_t hz, std::uint64_t seed) {
    m_misoLimitHz = hz;
    m_misoDraws.seed(seed);
}

// Beyond what its wiring carries, a board's MISO edges smear: now and then
// the host samples a bit on the wrong side of its edge. Once in 65,536 bits
// read above the limit: rare enough that a short read (the three bytes of an
// identification) almost always comes through, often enough that a whole
// image read back at that clock almost never does. Only what the host reads
// is touched; the flash receives what the host sends.
std::uint8_t MpsseChannel::throughWiring(std::uint8_t value, std::uint8_t bits) {
    if (!m_misoLimitHz || sckHz() <= *m_misoLimitHz || m_loopback) return value;
    constexpr std::uint64_t kOneIn = 65'536;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((unsigned{bits} >> bit & 1U) != 0 && m_misoDraws() % kOneIn == 0)
            value ^= static_cast<std::uint8_t>(1U << bit);
    }
    return value;
}

void MpsseChannel::clearCommandState() {
    m_command.clear();
    m_streamLeft = 0;
    m_readLeft = 0;
    m_held.clear();
}

void MpsseChannel::resetEngine() {
    clearCommandState();
    m_divideBy5 = m_highSpeed;
    m_threePhase = false;
    m_adaptive = false;
    m_loopback = false;
}

void MpsseChannel::powerOn() {
    m_mpsse = false;
    m_pins.highDirection = 0;
    m_pins.highValue = 0;
    setLowPins(0, 0);
    m_divisor = 0;
    resetEngine();
    m_cycleRemainder = 0;
    m_pending.clear();
    m_unflushed = 0;
    m_latencyMs = 16;  // AN232B-04, "The Latency Timer": 16 ms by default
    m_latencyStart = m_clock.now();
}

void MpsseChannel::setLatencyMs(unsigned ms) {
    m_latencyMs = ms;
    m_latencyStart = m_clock.now();
}

VirtualClock::Nanos MpsseChannel::nextLatencyExpiry(VirtualClock::Nanos time) const {
    const VirtualClock::Nanos period = m_latencyMs * 1'000'000ULL;
    const VirtualClock::Nanos since = time >= m_latencyStart ? time - m_latencyStart : 0;
    return m_latencyStart + (since / period + 1) * period;
}

void MpsseChannel::powerLoss() {
    if (m_flash && m_flash->selected()) m_flash->markCorrupt();
}

bool MpsseChannel::setBitMode(
    std::uint8_t /*mask: pin directions of the bit-bang modes; MPSSE sets them with 0x80/0x82*/, std::uint8_t mode) {
    switch (mode) {
    case 0x00:  // reset: back to the UART function, every pin released
        m_mpsse = false;
        clearCommandState();
        m_pins.highDirection = 0;
        setLowPins(m_pins.lowValue, 0);
        return true;
    case 0x02:  // MPSSE: the engine starts afresh
        if (!m_hasMpsse) return false;
        m_mpsse = true;
        resetEngine();
        return true;
    default: return false;  // the bit-bang modes are not modelled
    }
}

void MpsseChannel::purge() {
    m_pending.clear();
    m_unflushed = 0;
    clearCommandState();
}

std::uint64_t MpsseChannel::baseHz() const { return m_highSpeed && !m_divideBy5 ? kHz60M : kHz12M; }

std::uint32_t MpsseChannel::sckHz() const { return static_cast<std::uint32_t>(baseHz() / ((1ULL + m_divisor) * 2)); }

bool MpsseChannel::opcodeAvailable(std::uint8_t op) const {
    if (isShift(op)) return true;
    switch (static_cast<MpsseOpcode>(op)) {
    case MpsseOpcode::SetLow:
    case MpsseOpcode::ReadLow:
    case MpsseOpcode::SetHigh:
    case MpsseOpcode::ReadHigh:
    case MpsseOpcode::LoopbackOn:
    case MpsseOpcode::LoopbackOff:
    case MpsseOpcode::SetDivisor:
    case MpsseOpcode::SendImmediate: return true;
    // The full-speed FT2232D has a fixed 12 MHz base and none of these.
    case MpsseOpcode::DivideBy5Off:
    case MpsseOpcode::DivideBy5On:
    case MpsseOpcode::ThreePhaseOn:
    case MpsseOpcode::ThreePhaseOff:
    case MpsseOpcode::ClockBits:
    case MpsseOpcode::ClockBytes:
    case MpsseOpcode::AdaptiveOn:
    case MpsseOpcode::AdaptiveOff: return m_highSpeed;
    // Not modelled, answered as unknown: the JTAG TMS commands (0x4A..0x6F),
    // wait-on-GPIO (0x88/0x89) and clock-until-GPIO (0x94..0x9D); an SPI
    // master has no use for them and the board has nothing on those pins.
    default: return false;
    }
}

std::size_t MpsseChannel::commandLength(std::uint8_t op) const {
    if (isShift(op)) {
        if (!(op & kBitMode)) return 3;  // opcode, length low, length high; data streams after
        return (op & kWrite) ? 3 : 2;    // opcode, bit count, data byte
    }
    if (!opcodeAvailable(op)) return 1;
    switch (static_cast<MpsseOpcode>(op)) {
    case MpsseOpcode::SetLow:
    case MpsseOpcode::SetHigh:
    case MpsseOpcode::SetDivisor:
    case MpsseOpcode::ClockBytes: return 3;
    case MpsseOpcode::ClockBits: return 2;
    default: return 1;
    }
}

std::size_t MpsseChannel::receive(std::span<const std::uint8_t> data) {
    if (!m_mpsse) return data.size();  // outside MPSSE mode the bytes go out of the UART
    std::size_t taken = 0;
    for (const std::uint8_t byte : data) {
        if (m_held.size() >= m_timing.receiveBufferBytes) break;
        m_held.push_back(byte);
        ++taken;
        run();
    }
    return taken;
}

bool MpsseChannel::roomForHost(std::size_t bytes) const {
    return m_pending.size() + bytes <= m_timing.transmitBufferBytes;
}

std::size_t MpsseChannel::answerBytes(std::uint8_t op) const {
    if (isShift(op)) return (op & kBitMode) && (op & kRead) ? 1 : 0;
    if (!opcodeAvailable(op)) return 2;  // 0xFA and the opcode
    switch (static_cast<MpsseOpcode>(op)) {
    case MpsseOpcode::ReadLow:
    case MpsseOpcode::ReadHigh: return 1;
    default: return 0;
    }
}

void MpsseChannel::run() {
    for (;;) {
        if (m_readLeft > 0) {
            if (!roomForHost(1)) return;
            shiftByte(m_command[0], 0);
            if (--m_readLeft == 0) m_command.clear();
            continue;
        }
        if (m_held.empty() || !step(m_held.front())) return;
        m_held.pop_front();
    }
}

bool MpsseChannel::step(std::uint8_t byte) {
    if (m_streamLeft > 0) {
        const std::uint8_t op = m_command[0];
        if ((op & kRead) && !roomForHost(1)) return false;
        shiftByte(op, byte);
        if (--m_streamLeft == 0) m_command.clear();
        return true;
    }
    if (m_command.empty()) m_commandFaulted = false;
    m_command.push_back(byte);
    const std::uint8_t op = m_command[0];
    if (m_command.size() < commandLength(op)) return true;
    if (!roomForHost(answerBytes(op))) {
        m_command.pop_back();  // taken again once the host has read
        return false;
    }
    if (isShift(op) && !(op & kBitMode)) {
        const std::size_t length = (m_command[1] | (std::size_t{m_command[2]} << 8)) + 1;
        // The header waits for the data of a write; a read clocks its bytes
        // as the transmit buffer has room for them.
        (op & kWrite ? m_streamLeft : m_readLeft) = length;
        return true;
    }
    if (isShift(op)) {
        shiftBits(op, m_command[1] % 8 + 1U, (op & kWrite) ? m_command[2] : 0);
    } else {
        execute(op);
    }
    m_command.clear();
    return true;
}

void MpsseChannel::execute(std::uint8_t op) {
    if (!opcodeAvailable(op)) {
        ++m_stats.badCommands;
        queueForHost(static_cast<std::uint8_t>(MpsseOpcode::BadCommandReply));
        queueForHost(op);
        return;
    }
    switch (static_cast<MpsseOpcode>(op)) {
    case MpsseOpcode::SetLow: setLowPins(m_command[1], m_command[2]); break;
    case MpsseOpcode::SetHigh:
        m_pins.highValue = m_command[1];
        m_pins.highDirection = m_command[2];
        break;
    case MpsseOpcode::ReadLow: {
        // Inputs float high on the board, except MISO, which the flash drives
        // while selected.
        std::uint8_t level = static_cast<std::uint8_t>(m_pins.lowValue & m_pins.lowDirection) |
                             static_cast<std::uint8_t>(~m_pins.lowDirection);
        if (!(m_pins.lowDirection & kMiso) && m_flash != nullptr && m_flash->selected() && !m_flash->outputBit()) {
            level = static_cast<std::uint8_t>(level & ~kMiso);
        }
        queueForHost(level);
        break;
    }
    case MpsseOpcode::ReadHigh:
        queueForHost(static_cast<std::uint8_t>((m_pins.highValue & m_pins.highDirection) |
                                               static_cast<std::uint8_t>(~m_pins.highDirection)));
        break;
    case MpsseOpcode::LoopbackOn: m_loopback = true; break;
    case MpsseOpcode::LoopbackOff: m_loopback = false; break;
    case MpsseOpcode::SetDivisor: m_divisor = static_cast<std::uint16_t>(m_command[1] | (m_command[2] << 8)); break;
    case MpsseOpcode::SendImmediate: flushPending(m_clock.now(), false); break;
    case MpsseOpcode::DivideBy5Off: m_divideBy5 = false; break;
    case MpsseOpcode::DivideBy5On: m_divideBy5 = true; break;
    case MpsseOpcode::ThreePhaseOn: m_threePhase = true; break;
    case MpsseOpcode::ThreePhaseOff: m_threePhase = false; break;
    case MpsseOpcode::AdaptiveOn: m_adaptive = true; break;
    case MpsseOpcode::AdaptiveOff: m_adaptive = false; break;
    case MpsseOpcode::ClockBits: clockOnly(m_command[1] + 1ULL); break;
    case MpsseOpcode::ClockBytes: clockOnly(((m_command[1] | (std::uint64_t{m_command[2]} << 8)) + 1) * 8); break;
    default: break;
    }
}

bool MpsseChannel::chipSelectActive() const { return (m_pins.lowDirection & kCs) && !(m_pins.lowValue & kCs); }

void MpsseChannel::setLowPins(std::uint8_t value, std::uint8_t direction) {
    m_pins.lowValue = value;
    m_pins.lowDirection = direction;
    updateChipSelect();
}

void MpsseChannel::updateChipSelect() {
    if (!m_flashBus) return;
    const bool active = chipSelectActive();
    if (active == m_csActive) return;
    m_csActive = active;
    if (active) {
        if (m_flash) m_flash->select();
        return;
    }
    ++m_stats.chipSelectCycles;
    if (m_flash) {
        m_flash->deselect();
        if (m_onCycleEnd) m_onCycleEnd(m_flash->lastCycle());
    }
}

void MpsseChannel::fault(const char* what) {
    if (m_commandFaulted) return;
    m_commandFaulted = true;
    ++m_stats.protocolFaults;
    m_stats.lastProtocolFault = what;
}

bool MpsseChannel::flashCanListen(std::uint8_t op, bool clocksOnly, std::uint64_t cycles) {
    if (!m_flashBus) return false;
    const std::uint8_t dir = m_pins.lowDirection;
    // A deselected flash ignores its clock and leaves MISO undriven (M25P16
    // "Chip Select (S)", W25Q..JV "Chip Select (/CS)"): harmless, counted.
    if ((dir & kCs) && (m_pins.lowValue & kCs)) {
        m_stats.deselectedSckCycles += cycles;
        return false;
    }
    const char* problem = nullptr;
    if (!(dir & kCs))
        problem = "clocking with chip select not an output";
    else if (!(dir & kSck))
        problem = "SCK is not an output";
    else if (m_pins.lowValue & kSck)
        problem = "SCK idles high, the flash needs mode 0";
    else if (dir & kMiso)
        problem = "MISO driven by the host as well as by the flash";
    else if (m_adaptive)
        problem = "adaptive clocking waits for a return clock the board lacks";
    else if (!clocksOnly && (op & kWrite) && !(op & kOutOnFalling))
        problem = "data out on the rising edge, where the flash samples it";
    else if (!clocksOnly && (op & kWrite) && !(dir & kMosi))
        problem = "MOSI is not an output";
    else if (!clocksOnly && (op & kRead) && (op & kInOnFalling))
        problem = "data in on the falling edge, where the flash changes it";
    else if (!clocksOnly && (op & kLsbFirst))
        problem = "LSB first, the flash takes MSB first";
    if (problem == nullptr) {
        // The clock this transfer runs at, for the flash's read limits.
        if (m_flash) m_flash->setSckHz(sckHz());
        return true;
    }
    fault(problem);
    if (m_flash && m_flash->selected()) m_flash->markCorrupt();
    return false;
}

bool MpsseChannel::mosiLevel() const { return !(m_pins.lowDirection & kMosi) || (m_pins.lowValue & kMosi); }

void MpsseChannel::leaveMosiAt(std::uint8_t op, bool level) {
    if (!(op & kWrite) || !(m_pins.lowDirection & kMosi)) return;
    m_pins.lowValue = static_cast<std::uint8_t>(level ? (m_pins.lowValue | kMosi) : (m_pins.lowValue & ~kMosi));
}

bool MpsseChannel::clockOneBit(bool mosi, bool listen) {
    bool miso = true;  // pulled up when nothing drives it
    if (listen && m_flash) miso = m_flash->clockBit(mosi);
    return m_loopback ? mosi : miso;
}

void MpsseChannel::shiftByte(std::uint8_t op, std::uint8_t out) {
    const bool listen = flashCanListen(op, false, 8);
    if (!(op & kWrite)) out = mosiLevel() ? 0xFF : 0x00;  // the line holds its level
    std::uint8_t in = 0xFF;
    if (m_loopback) {
        in = out;
        if (listen && m_flash) (void)m_flash->clockByte(out);
    } else if (listen && m_flash) {
        in = m_flash->clockByte(out);  // listening implies MSB first
    }
    spendCycles(8);
    leaveMosiAt(op, (op & kLsbFirst) ? (out & 0x80) : (out & 0x01));
    if (op & kRead) queueForHost(listen ? throughWiring(in, 0xFF) : in);
}

void MpsseChannel::shiftBits(std::uint8_t op, unsigned count, std::uint8_t out) {
    const bool listen = flashCanListen(op, false, count);
    const bool lsb = op & kLsbFirst;
    std::uint8_t in = 0;
    bool mosi = mosiLevel();
    for (unsigned k = 0; k < count; ++k) {
        if (op & kWrite) mosi = ((out >> (lsb ? k : 7 - k)) & 1) != 0;
        const bool bit = clockOneBit(mosi, listen);
        // Bits enter at the end they are sent from: MSB-first reads fill the
        // byte from bit 0 upwards, LSB-first reads from bit 7 downwards.
        in = lsb ? static_cast<std::uint8_t>((in >> 1) | (bit ? 0x80 : 0))
                 : static_cast<std::uint8_t>((in << 1) | (bit ? 1 : 0));
    }
    spendCycles(count);
    leaveMosiAt(op, mosi);
    // Listening implies MSB first: the bits read sit at the low end.
    if (op & kRead) queueForHost(listen ? throughWiring(in, static_cast<std::uint8_t>((1U << count) - 1)) : in);
}

void MpsseChannel::clockOnly(std::uint64_t cycles) {
    const bool listen = flashCanListen(0, true, cycles);
    const bool mosi = mosiLevel();
    if (listen && m_flash) {
        for (std::uint64_t i = 0; i < cycles; ++i) (void)m_flash->clockBit(mosi);
    }
    spendCycles(cycles);
}

void MpsseChannel::spendCycles(std::uint64_t cycles) {
    m_stats.sckCycles += cycles;
    // One SCK period is (1 + divisor) * 2 base-clock periods (AN_108, 3.8.1);
    // three-phase clocking stretches each bit to three half periods instead
    // of two: data set up, clocked, held (AN_108, 6.3 "Enable 3 Phase Data
    // Clocking", 0x8C).
    const std::uint64_t halfPeriods = m_threePhase ? 3 : 2;
    const std::uint64_t perCycle = (1ULL + m_divisor) * halfPeriods * 1'000'000'000ULL;
    const std::uint64_t denominator = baseHz();
    // In chunks, so that the product stays inside 64 bits.
    while (cycles > 0) {
        const std::uint64_t chunk = std::min<std::uint64_t>(cycles, 4096);
        cycles -= chunk;
        const std::uint64_t total = chunk * perCycle + m_cycleRemainder;
        m_cycleRemainder = total % denominator;
        m_clock.advance(total / denominator);
        m_stats.sckNs += total / denominator;
    }
}

void MpsseChannel::queueForHost(std::uint8_t value) {
    const VirtualClock::Nanos now = m_clock.now();
    // At the latency timer's next expiry everything buffered by then goes up
    // together.
    if (m_unflushed > 0 && now >= m_latencyDeadline) m_unflushed = 0;  // already on its way
    if (m_unflushed == 0) m_latencyDeadline = nextLatencyExpiry(now);
    // Bytes leave in the order they came, none before those ahead of it.
    m_pending.push_back({value, std::max(m_latencyDeadline, m_pending.empty() ? 0 : m_pending.back().due)});
    // A full packet goes at the host's next IN token: a reading host polls
    // the endpoint again and again, as bus time allows (USB 2.0, 5.8 "Bulk
    // Transfers"), so it costs its time on the bus.
    if (++m_unflushed >= m_timing.packetPayload()) flushPending(now, true);
}

void MpsseChannel::flushPending(VirtualClock::Nanos when, bool fullPacket) {
    const std::size_t first = m_pending.size() - m_unflushed;
    const VirtualClock::Nanos ahead = first > 0 ? m_pending[first - 1].due : 0;
    const VirtualClock::Nanos due = std::max(when + (fullPacket ? m_timing.packetNs() : m_timing.frameNs), ahead);
    for (std::size_t i = first; i < m_pending.size(); ++i) {
        m_pending[i].due = std::min(m_pending[i].due, due);
        m_pending[i].fullPacket = fullPacket;
    }
    m_unflushed = 0;
}

std::size_t MpsseChannel::dueCount(VirtualClock::Nanos upTo) const {
    // Due times never decrease along the queue: a flush covers everything
    // before it, and latency deadlines follow the order the bytes arrived in.
    const auto firstLate = std::ranges::find_if(m_pending, [&](const Pending& p) { return p.due > upTo; });
    return static_cast<std::size_t>(firstLate - m_pending.begin());
}

std::size_t MpsseChannel::take(std::span<std::uint8_t> out, VirtualClock::Nanos upTo) {
    std::size_t n = 0;
    while (n < out.size() && !m_pending.empty() && m_pending.front().due <= upTo) {
        out[n++] = m_pending.front().value;
        m_lastTakenFullPacket = m_pending.front().fullPacket;
        m_pending.pop_front();
    }
    m_unflushed = std::min(m_unflushed, m_pending.size());
    // Room in the transmit buffer: a waiting MPSSE carries on.
    if (n > 0) run();
    return n;
}

}  // namespace quorbel::emu
