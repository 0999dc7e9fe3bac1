// The line a command ends with when it succeeds: what was done, the bytes,
// the time taken and the rate, e.g.
//   Programmed 342,816 bytes in 5.9 s at 56.8 KiB/s (erase 3.6 s, program 1.8 s, verify 0.5 s)
// Time runs on the open channel's clock: the board's virtual time on the
// emulated board, the wall clock on real hardware.
#pragma once

#include "mpssespi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::cli {

class RunClock {
public:
    // Starts the first stage, on the clock of the open channel `channel`.
    explicit RunClock(FT_HANDLE channel);

    // Ends the stage under way, naming it, and starts the next one.
    void endStage(std::string_view name);

    // `done` is the past tense of the command ("Programmed"); `bytes` is
    // empty when the count is not known (a whole flash of unknown size).
    // The stages are listed when there were more than one; a flash address
    // other than 0 the bytes start at is named.
    [[nodiscard]] std::string summary(std::string_view done, std::optional<std::uint64_t> bytes,
                                      std::uint32_t address = 0) const;

private:
    struct Stage {
        std::string name;
        std::uint64_t ns;
    };

    FT_HANDLE m_channel;
    std::uint64_t m_start;
    std::uint64_t m_stageStart;
    std::vector<Stage> m_stages;
};

// "5.9 s"; below a tenth of a second "12 ms"
[[nodiscard]] std::string formatDuration(std::uint64_t ns);
// "56.8 KiB/s", "1.2 MiB/s", "512 B/s"
[[nodiscard]] std::string formatRate(std::uint64_t bytes, std::uint64_t ns);

}  // namespace quorbel::cli
