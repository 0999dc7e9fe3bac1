// Virtual time of the emulated board, in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorbel::emu {

class VirtualClock {
public:
    using Nanos = std::uint64_t;

    [[nodiscard]] Nanos now() const { return m_now; }
    // Moves time forward; in realtime mode also sleeps so that wall time
    // keeps pace with virtual time (for demonstrations of the progress bar).
    void advance(Nanos delta);
    void advanceTo(Nanos when) {
        if (when > m_now) advance(when - m_now);
    }
    void setRealtime(bool realtime);
    [[nodiscard]] bool realtime() const { return m_realtime; }

private:
    Nanos m_now = 0;
    bool m_realtime = false;
    std::chrono::steady_clock::time_point m_wallStart{};
};

}  // namespace quorbel::emu
