#include "summary.h"

#include "spiextras.h"
#include "textformat.h"

#include <cstdio>

namespace quorbel::cli {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

std::string printed(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

RunClock::RunClock(FT_HANDLE channel)
    : m_channel(channel), m_start(spi::clockNanoseconds(channel)), m_stageStart(m_start) {}

void RunClock::endStage(std::string_view name) {
    const std::uint64_t now = spi::clockNanoseconds(m_channel);
    m_stages.push_back({std::string(name), now - m_stageStart});
    m_stageStart = now;
}

std::string RunClock::summary(std::string_view done, std::optional<std::uint64_t> bytes, std::uint32_t address) const {
    const std::uint64_t total = spi::clockNanoseconds(m_channel) - m_start;
    // Appended piece by piece: GCC 12 at -O3 takes `"text" + std::string`
    // for overlapping copies (a false -Wrestrict in the inlined library).
    std::string line(done);
    if (bytes) {
        line += ' ';
        line += text::groupDigits(*bytes);
        line += *bytes == 1 ? " byte" : " bytes";
    } else {
        line += " the whole flash";
    }
    if (address != 0) {
        char at[24];
        std::snprintf(at, sizeof at, " from 0x%06X", static_cast<unsigned>(address));
        line += at;
    }
    line += " in ";
    line += formatDuration(total);
    if (bytes && total != 0) {
        line += " at ";
        line += formatRate(*bytes, total);
    }
    if (m_stages.size() > 1) {
        const char* separator = " (";
        for (const auto& stage : m_stages) {
            line += separator;
            line += stage.name;
            line += ' ';
            line += formatDuration(stage.ns);
            separator = ", ";
        }
        line += ')';
    }
    return line;
}

std::string formatDuration(std::uint64_t ns) {
    if (ns < kNsPerSecond / 10) return std::to_string((ns + 500'000) / 1'000'000) + " ms";
    return printed("%.1f s", static_cast<double>(ns) / kNsPerSecond);
}

std::string formatRate(std::uint64_t bytes, std::uint64_t ns) {
    const double perSecond = static_cast<double>(bytes) * kNsPerSecond / static_cast<double>(ns);
    if (perSecond >= 1024.0 * 1024.0) return printed("%.1f MiB/s", perSecond / (1024.0 * 1024.0));
    if (perSecond >= 1024.0) return printed("%.1f KiB/s", perSecond / 1024.0);
    return printed("%.0f B/s", perSecond);
}

}  // namespace quorbel::cli
