// What a trace makes of one channel's traffic: the MPSSE commands the host
// sends and the answers it reads back, read as the chip executes them, and
// the chip-select cycles they make on the board's flash. It reads the stream
// on its own, without the library that wrote it, so that a trace shows what
// went out, not what was meant to. Internal.
#pragma once

#include "flashchips.h"
#include "mpssecommands.h"
#include "transport.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace quorbel::spi {

// One chip-select cycle as the host's stream made it: the fields a flash
// would see (those of the emulated board's trace), and what came back.
struct FlashCycle {
    std::uint8_t opcode = 0;
    std::optional<std::uint32_t> address;  // for commands that carry one, once complete
    std::size_t dataLength = 0;            // bytes clocked after opcode, address and dummy bytes
    // What the flash sent back after the header, as far as the host read it
    // (reads only), and whether some of it never arrived (purged, or the
    // channel closed first).
    std::vector<std::uint8_t> answer;
    bool answerLost = false;
    // On the transport's clock: the start of the call that lowered chip
    // select and the end of the one that raised it.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

class MpsseStreamDecoder {
public:
    // `chip` decides which commands its MPSSE knows; `chipSelect` is the
    // ADBUS pin the flash's chip select is wired to, active low.
    explicit MpsseStreamDecoder(FtdiChip chip, std::uint8_t chipSelect = kFirstCsPin);

    // Bytes the chip took, in a call on the link from `start` to `end`.
    void sent(std::span<const std::uint8_t> bytes, std::uint64_t start, std::uint64_t end);
    // Bytes the host read back.
    void received(std::span<const std::uint8_t> bytes);
    // The "set bit mode" request: reset (0) releases every pin, MPSSE (2)
    // starts the command parser afresh.
    void bitMode(std::uint8_t mode, std::uint64_t end);
    // The chip's buffers emptied: a half-received command and every answer
    // not yet read are gone.
    void purge();

    // The cycles that are over (chip select raised, every answer read or
    // lost), oldest first; a cycle waits for those before it.
    [[nodiscard]] std::vector<FlashCycle> takeFinished();
    // Every cycle begun and not yet taken, as far as it got: for the end of
    // the link.
    [[nodiscard]] std::vector<FlashCycle> takeAll();
    // Pins of the low byte the host drives (directions): what is still
    // driven when it lets the board go.
    [[nodiscard]] std::uint8_t drivenPins() const { return m_lowDirection; }

private:
    struct Cycle {
        FlashCycle record;
        std::size_t bytes = 0;  // whole bytes clocked
        unsigned bitsInByte = 0;
        std::uint8_t shiftIn = 0;
        std::size_t headerBytes = 1;  // known once chip select rose
        std::size_t answerFrom = 0;   // position of the first byte read back
        bool answerStarted = false;
        std::vector<std::uint8_t> read;  // bytes read back, from answerFrom on
        std::size_t answersOwed = 0;
        bool closed = false;
    };
    // Answer bytes on their way to the host, in order.
    struct Owed {
        std::size_t count = 0;
        std::optional<std::size_t> cycle;  // sequence number of the cycle they belong to
    };

    void step(std::uint8_t byte, std::uint64_t start, std::uint64_t end);
    void execute(std::uint64_t start, std::uint64_t end);
    [[nodiscard]] std::size_t commandLength(std::uint8_t op) const;
    [[nodiscard]] bool known(std::uint8_t op) const;
    void setLowPins(std::uint8_t value, std::uint8_t direction, std::uint64_t start, std::uint64_t end);
    [[nodiscard]] bool chipSelectActive() const;
    [[nodiscard]] bool mosiLevel() const;
    // Clocks whole bytes (mosi given, or the level the line holds) through
    // the open cycle, if any; answers owed when the command reads.
    void clockByte(std::uint8_t op, std::uint8_t mosi);
    void clockBits(std::uint8_t op, unsigned count, std::uint8_t mosi);
    void clockBit(bool mosi);
    void owe(std::size_t count, bool ofCycle);
    [[nodiscard]] Cycle* openCycle();
    [[nodiscard]] Cycle* cycleOf(std::size_t sequence);
    void close(Cycle& cycle, std::uint64_t end);
    void learnChip(const FlashCycle& cycle);
    [[nodiscard]] FlashCycle finish(Cycle& cycle) const;

    bool m_highSpeed;
    std::uint8_t m_chipSelect;
    bool m_mpsse = false;
    std::uint8_t m_lowValue = 0;
    std::uint8_t m_lowDirection = 0;
    std::vector<std::uint8_t> m_command;  // header of the command being received
    std::size_t m_streamLeft = 0;         // data bytes of a byte write still to come
    std::uint8_t m_streamOp = 0;
    std::deque<Cycle> m_cycles;       // begun and not yet taken
    std::size_t m_firstSequence = 0;  // of m_cycles.front()
    bool m_cycleOpen = false;         // m_cycles.back() is the cycle under way
    std::deque<Owed> m_owed;
    // Learnt from the flash's answer to 0x9F: which commands carry an address.
    const flash::FlashChip* m_flash = nullptr;
};

}  // namespace quorbel::spi
