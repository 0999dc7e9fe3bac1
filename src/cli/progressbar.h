// A one-line progress bar for a terminal's standard error, redrawn in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace quorbel::cli {

class ProgressBar {
public:
    // Draws only when enabled (the caller decides: a terminal, not --quiet).
    ProgressBar(std::FILE* stream, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void setMaximum(std::uint32_t maximum);
    void update(std::uint32_t value);
    // Removes the bar from the screen, so that a log line can take its row.
    void clear();

private:
    void draw(std::uint32_t value);

    std::FILE* m_stream;
    bool m_enabled;
    bool m_visible = false;
    std::uint32_t m_maximum = 0;
    std::uint32_t m_lastDrawnPercent = 101;
    std::chrono::steady_clock::time_point m_lastDraw{};
};

}  // namespace quorbel::cli
