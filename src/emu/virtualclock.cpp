#include "virtualclock.h"

#include <thread>

namespace quorbel::emu {

namespace {
// Sleeping for every few microseconds of virtual time would cost more than
// the time itself; the wall clock is only pulled level once it lags by this
// much. Each sleep aims at the absolute target, so the small gaps never add up.
constexpr auto kRealtimeSlack = std::chrono::milliseconds(2);
}  // namespace

void VirtualClock::advance(Nanos delta) {
    const Nanos now = m_now.fetch_add(delta, std::memory_order_relaxed) + delta;
    keepPace(now);
}

void VirtualClock::advanceTo(Nanos when) {
    Nanos seen = m_now.load(std::memory_order_relaxed);
    while (seen < when && !m_now.compare_exchange_weak(seen, when, std::memory_order_relaxed)) {
    }
    if (seen < when) keepPace(when);
}

void VirtualClock::keepPace(Nanos virtualNow) const {
    if (!m_realtime) return;
    const auto target = m_wallStart + std::chrono::nanoseconds(virtualNow);
    if (target - std::chrono::steady_clock::now() > kRealtimeSlack) {
        std::this_thread::sleep_until(target);
    }
}

void VirtualClock::setRealtime(WallTime epoch) {
    m_realtime = true;
    m_wallStart = epoch;
}

}  // namespace quorbel::emu
