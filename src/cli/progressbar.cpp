#include "progressbar.h"

#include <algorithm>
#include <string>

namespace quorbel::cli {

namespace {

// Ten redraws a second look smooth; every page of a program pass calls
// update, thousands of times a second, and a terminal must not be flooded.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 40;

}  // namespace

ProgressBar::ProgressBar(std::FILE* stream, bool enabled) : m_stream(stream), m_enabled(enabled) {}

ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::setMaximum(std::uint32_t maximum) {
    m_maximum = maximum;
    m_lastDrawnPercent = 101;
    m_lastDraw = {};
}

void ProgressBar::update(std::uint32_t value) {
    if (!m_enabled || m_maximum == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // The erase pass may report positions past its range: show a full bar.
    const bool full = value >= m_maximum;
    if (!full && now - m_lastDraw < kRedrawInterval) return;
    if (full && m_visible && m_lastDrawnPercent == 100) return;
    m_lastDraw = now;
    draw(value);
}

void ProgressBar::draw(std::uint32_t value) {
    const std::uint64_t shown = std::min<std::uint64_t>(value, m_maximum);
    const auto percent = static_cast<unsigned>(shown * 100 / m_maximum);
    const auto filled = static_cast<int>(shown * kBarWidth / m_maximum);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    std::fprintf(m_stream, "\r[%s] %3u%%", bar.c_str(), percent);
    std::fflush(m_stream);
    m_visible = true;
    m_lastDrawnPercent = percent;
}

void ProgressBar::clear() {
    if (!m_visible) return;
    // Carriage return, then erase to the end of the line.
    std::fputs("\r\x1b[K", m_stream);
    std::fflush(m_stream);
    m_visible = false;
}

}  // namespace quorbel::cli
