// Virtual time of the emulated board, in nanoseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorbel::emu {

// One line of virtual time: a board's, or the host's. Each board is driven by
// one thread at a time, but any thread may read a clock (a scan asks whether
// a board is plugged in yet, the host catches up with a board it closes), so
// the time itself is atomic (which also leaves the clock without copies: a
// copy would be a second time line).
class VirtualClock {
public:
    using Nanos = std::uint64_t;
    using WallTime = std::chrono::steady_clock::time_point;

    [[nodiscard]] Nanos now() const { return m_now.load(std::memory_order_relaxed); }
    // Moves time forward; in realtime mode also sleeps so that wall time
    // keeps pace with virtual time (for demonstrations of the progress bar).
    void advance(Nanos delta);
    // Moves time forward to `when`, if it is not there yet.
    void advanceTo(Nanos when);
    // Realtime mode with virtual time 0 at `epoch` on the wall clock: clocks
    // given one epoch keep pace with the wall and with each other, so boards
    // run side by side take as long together as the slowest alone.
    void setRealtime(WallTime epoch);
    [[nodiscard]] bool realtime() const { return m_realtime; }

private:
    void keepPace(Nanos virtualNow) const;

    std::atomic<Nanos> m_now{0};
    // Set before the clock is shared, never after.
    bool m_realtime = false;
    WallTime m_wallStart{};
};

}  // namespace quorbel::emu
