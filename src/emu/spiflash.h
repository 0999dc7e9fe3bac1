// An SPI NOR flash model, clocked bit by bit by the MPSSE channel it is wired to.
#pragma once

#include "flashchips.h"
#include "virtualclock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace quorbel::emu {

// The commands every modelled part decodes; the chip table adds its block
// erases. Anything else is ignored, as a real part ignores what it does not
// know.
// Written here from the datasheets on purpose, not taken from the engine's
// command set: the model is an independent check on the code that drives it,
// so a wrong opcode in one is caught by the other. Where both name a command
// they use the same name.
enum class FlashOpcode : std::uint8_t {
    WriteStatus = 0x01,
    PageProgram = 0x02,
    ReadData = 0x03,
    WriteDisable = 0x04,
    ReadStatus = 0x05,
    WriteEnable = 0x06,
    FastRead = 0x0B,
    WriteStatus2 = 0x31,  // where status register 2 can be written alone (W25Q..JV)
    ReadStatus2 = 0x35,   // where the chip has status register 2 (W25Q..JV, S25FL1-K)
    ReadSfdp = 0x5A,      // where the chip has a parameter table
    ChipErase60 = 0x60,
    ManufacturerDeviceId = 0x90,  // where the chip has it
    ReadId = 0x9F,
    ReleasePowerDown = 0xAB,  // and electronic signature, where the chip has one
    DeepPowerDown = 0xB9,
    BulkErase = 0xC7,
    SectorErase = 0xD8,
};

// How long the model's operations take. By default every operation takes the
// datasheet's typical time; real parts vary from one operation to the next
// and slow down with wear, which hosts must survive.
struct FlashTimingModel {
    bool slow = false;           // every operation at the datasheet maximum
    unsigned jitterPercent = 0;  // page program and erase times drawn within typical +/- this
    std::uint64_t seed = 0;      // of the draws: the same seed, the same times
};

class SpiFlash {
public:
    static constexpr std::uint8_t kStatusWip = 0x01;
    static constexpr std::uint8_t kStatusWel = 0x02;

    // One chip-select cycle as the flash saw it.
    struct Cycle {
        std::optional<std::uint8_t> opcode;    // unset when no whole byte arrived
        std::optional<std::uint32_t> address;  // for commands that carry one, once complete
        std::size_t dataLength = 0;            // bytes after opcode, address (and dummy)
        bool accepted = false;                 // the flash acted on it
        VirtualClock::Nanos start = 0;
        VirtualClock::Nanos end = 0;
    };

    // `array`: where the cells live (an image file mapped in, chip.sizeBytes
    // long); without it the flash has its own, erased.
    SpiFlash(const flash::FlashChip& chip, VirtualClock& clock, std::span<std::uint8_t> array = {});

    [[nodiscard]] const flash::FlashChip& chip() const { return m_chip; }
    // The array; tests may read and preset it directly.
    [[nodiscard]] std::span<std::uint8_t> contents() { return m_array; }
    [[nodiscard]] std::span<const std::uint8_t> contents() const { return m_array; }
    [[nodiscard]] std::uint8_t statusRegister() const;  // WIP and WEL as of now
    [[nodiscard]] bool busy() const;
    // After 0xB9 the chip ignores everything but 0xAB (M25P16 "Deep
    // Power-down (DP)", W25Q..JV "Power-down (B9h)"). The few microseconds
    // either change takes (tDP, tRES1) are not modelled.
    [[nodiscard]] bool inDeepPowerDown() const { return m_deepPowerDown; }
    void setStuckByte(std::optional<std::uint32_t> address) { m_stuck = address; }
    // The non-volatile status bits as a status write would leave them (only
    // the chip's writable bits take): the board's protection at power-on.
    void presetStatus(std::uint8_t bits) { m_statusBits = static_cast<std::uint8_t>(bits & m_chip.statusWritableBits); }
    // The quad-enable bit at power-on, in whichever register the chip keeps
    // it; a chip without one ignores this.
    void presetQuadEnable(bool set);
    // Whether the quad-enable bit is set (false on a chip without one).
    [[nodiscard]] bool quadEnabled() const;
    // Status register 2 as 0x35 reads it (0 on a chip without one). Of its
    // bits only QE is modelled; the others (the security-register locks,
    // CMP, the suspend flag) read 0 and writes leave them so: the tool
    // neither sets nor relies on them.
    [[nodiscard]] std::uint8_t status2Register() const { return m_status2Bits; }
    // The level of the write-protect pin W#/WP#: held low, a set SRWD bit
    // locks the status register (unless the quad-enable bit has made the pin
    // a data line). Boards pull it high unless told otherwise.
    void setWriteProtectLow(bool low) { m_writeProtectLow = low; }
    void setTimingModel(const FlashTimingModel& model);
    // What command 0x9F answers; the chip's own id until set.
    void setJedecId(const std::array<std::uint8_t, 3>& id) { m_jedecId = id; }
    // The SCK rate the host clocks the chip at, as its MPSSE channel sets it
    // before each transfer (0: not known, no limit applies). Bits the chip
    // drives faster than its datasheet rates the command for arrive late:
    // see lateBits in spiflash.cpp.
    void setSckHz(std::uint32_t hz) { m_sckHz = hz; }
    [[nodiscard]] std::uint32_t sckHz() const { return m_sckHz; }
    // Tests: how long programming the page at this address keeps the flash
    // busy, instead of the typical time (empty: the typical time).
    using PageProgramTime = std::function<VirtualClock::Nanos(std::uint32_t pageAddress)>;
    void setPageProgramTime(PageProgramTime time) { m_pageProgramTime = std::move(time); }

    // Wiring, driven by the MPSSE channel (mode 0 only; the channel decides
    // what is a valid edge and reports faults itself).
    void select();                                            // chip select falling edge
    [[nodiscard]] bool clockBit(bool mosi);                   // one rising edge; returns MISO before it
    [[nodiscard]] std::uint8_t clockByte(std::uint8_t mosi);  // eight of them, MSB first
    void deselect();                                          // rising edge: the command takes effect
    // The channel saw an invalid signal during this cycle: whatever the flash
    // decoded is garbage, so the cycle's command must not take effect.
    void markCorrupt();
    [[nodiscard]] bool selected() const { return m_selected; }
    // The level the flash drives on MISO now (1 when it does not drive it).
    [[nodiscard]] bool outputBit() const;

    // Tests and the trace: the chip-select cycle that just ended.
    [[nodiscard]] const Cycle& lastCycle() const { return m_cycle; }
    // Total time spent busy with program, erase and status writes.
    [[nodiscard]] VirtualClock::Nanos busyNanos() const { return m_busyTotal; }

private:
    void settle();
    void onByte(std::uint8_t value);
    // The byte to shift out next, and whether the chip drives it at all
    // (else MISO floats high).
    struct Output {
        std::uint8_t value = 0xFF;
        bool driven = false;
    };
    [[nodiscard]] Output nextOutput() const;
    // The level the host samples for one bit on MISO, given the level the
    // chip means to drive: late above the command's clock limit (see
    // spiflash.cpp).
    [[nodiscard]] bool sample(bool level);
    // The clock the datasheet rates the current command's output for.
    [[nodiscard]] std::uint32_t clockLimitHz() const;
    [[nodiscard]] bool beyondClockLimit() const;
    [[nodiscard]] bool hasStatus2() const;
    void execute();
    // The time one operation takes under the timing model; `varies` for the
    // operations that jitter moves.
    [[nodiscard]] VirtualClock::Nanos operationTime(std::uint64_t flash::FlashTimings::*time, bool varies);
    [[nodiscard]] VirtualClock::Nanos operationTime(std::uint64_t typical, std::uint64_t maximum, bool varies);
    void startBusy(VirtualClock::Nanos duration);
    // Erases the aligned block of `bytes` that holds the command's address;
    // false when block protection covers any of it.
    [[nodiscard]] bool eraseBlock(std::uint32_t bytes);
    [[nodiscard]] const flash::BlockErase* otherErase(std::uint8_t opcode) const;
    [[nodiscard]] bool hasAddress(std::uint8_t opcode) const;
    // Bytes before the data: the opcode, three address bytes where the
    // command carries them, and fast read's dummy byte.
    [[nodiscard]] std::size_t headerBytes(std::uint8_t opcode) const;
    [[nodiscard]] bool isProtected(std::uint32_t first, std::uint32_t length) const;
    // SRWD set with the write-protect pin low: status writes are refused.
    [[nodiscard]] bool statusRegisterLocked() const;

    const flash::FlashChip& m_chip;
    VirtualClock& m_clock;
    std::vector<std::uint8_t> m_ownArray;
    std::span<std::uint8_t> m_array;
    std::optional<std::uint32_t> m_stuck;
    std::array<std::uint8_t, 3> m_jedecId;
    std::vector<std::uint8_t> m_sfdp;  // empty where the chip has no table
    FlashTimingModel m_timing;
    // The standard fixes this engine's output for a seed, so the draws are
    // the same on every platform.
    std::mt19937_64 m_draws;
    // Which bits arrive late above a read limit: draws of their own, so that
    // they never move the jitter's.
    std::mt19937_64 m_lateDraws;
    std::uint32_t m_sckHz = 0;
    bool m_lineLevel = true;  // the level on MISO after the last bit
    PageProgramTime m_pageProgramTime;

    // Non-volatile part of the status register, and the write-enable latch,
    // which a program or erase clears only when it completes.
    std::uint8_t m_statusBits = 0;
    std::uint8_t m_status2Bits = 0;  // only QE, where the chip has the register
    bool m_writeEnable = false;
    bool m_writeProtectLow = false;
    bool m_clearWelWhenIdle = false;
    bool m_deepPowerDown = false;
    VirtualClock::Nanos m_busyUntil = 0;
    VirtualClock::Nanos m_busyTotal = 0;

    // The current chip-select cycle.
    bool m_selected = false;
    bool m_corrupt = false;
    // Arrived while busy (only a status read is obeyed) or in deep power-down
    // (only 0xAB is).
    bool m_ignored = false;
    std::uint8_t m_shiftIn = 0;
    unsigned m_bitsInByte = 0;
    std::size_t m_bytes = 0;
    std::uint8_t m_opcodeByte = 0;
    std::uint32_t m_address = 0;
    std::uint8_t m_output = 0xFF;  // byte being shifted out on MISO
    bool m_outputDriven = false;   // whether the chip drives it
    std::uint8_t m_newStatus = 0;
    std::uint8_t m_newStatus2 = 0;
    std::vector<std::uint8_t> m_pageBuffer;  // 0xFF where nothing is to be programmed
    Cycle m_cycle;
};

}  // namespace quorbel::emu
