// When a wait on a busy flash may give up.
//
// Commands leave the host in batches: a program or erase command and the
// first status read of its wait travel in one USB write, so that read always
// answers "busy", and any delay of the host (preemption, a stalled USB host
// controller) between sending it and collecting its answer inflates the time
// the wait appears to have taken. A status read only proves that the flash
// overran its bound when the read itself began after the deadline: its answer
// was sampled later still, so the flash really had the whole bound.
#pragma once

#include <cstdint>

namespace quorbel {

class BusyDeadline {
public:
    // startNs: on the SPI library's clock, no later than the command that
    // made the flash busy left the host.
    constexpr BusyDeadline(std::uint64_t startNs, std::uint64_t limitNs) : m_deadlineNs(startNs + limitNs) {}

    // Whether a status read that began at readStartNs and still showed the
    // flash busy proves that the flash has overrun its bound.
    [[nodiscard]] constexpr bool overrunShownBy(std::uint64_t readStartNs) const { return readStartNs >= m_deadlineNs; }

private:
    std::uint64_t m_deadlineNs;
};

}  // namespace quorbel
