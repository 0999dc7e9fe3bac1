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
    m_now += delta;
    if (!m_realtime) return;
    const auto target = m_wallStart + std::chrono::nanoseconds(m_now);
    if (target - std::chrono::steady_clock::now() > kRealtimeSlack) {
        std::this_thread::sleep_until(target);
    }
}

void VirtualClock::setRealtime(bool realtime) {
    m_realtime = realtime;
    if (realtime) {
        // Virtual time so far counts as already elapsed on the wall clock.
        m_wallStart = std::chrono::steady_clock::now() - std::chrono::nanoseconds(m_now);
    }
}

}  // namespace quorbel::emu
