// SCK rate to clock divisor, for both base clocks.
#include "clockdivisor.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorbel::spi {
namespace {

struct DivisorCase {
    std::uint32_t baseHz;
    std::uint32_t requestedHz;
    std::optional<ClockSetting> expected;
};

class ClockDivisor : public ::testing::TestWithParam<DivisorCase> {};

TEST_P(ClockDivisor, IsTheFastestNotAboveTheRequest) {
    const DivisorCase& c = GetParam();
    const std::optional<ClockSetting> setting = clockSettingFor(c.baseHz, c.requestedHz);
    ASSERT_EQ(setting.has_value(), c.expected.has_value());
    if (!setting) return;
    EXPECT_EQ(setting->divisor, c.expected->divisor);
    EXPECT_EQ(setting->actualHz, c.expected->actualHz);
    // What the chip makes of the divisor is what we claim it runs at.
    EXPECT_EQ(c.baseHz / (2U * (setting->divisor + 1U)), setting->actualHz);
}

INSTANTIATE_TEST_SUITE_P(BothBaseClocks, ClockDivisor,
                         ::testing::Values(
                             // High-speed chips, 60 MHz with divide-by-5 off.
                             DivisorCase{kHighSpeedBaseHz, 6'000'000, ClockSetting{4, 6'000'000}},
                             DivisorCase{kHighSpeedBaseHz, 30'000'000, ClockSetting{0, 30'000'000}},
                             DivisorCase{kHighSpeedBaseHz, 100'000'000, ClockSetting{0, 30'000'000}},
                             DivisorCase{kHighSpeedBaseHz, 7'000'000, ClockSetting{4, 6'000'000}},
                             DivisorCase{kHighSpeedBaseHz, 1'000'000, ClockSetting{29, 1'000'000}},
                             DivisorCase{kHighSpeedBaseHz, 458, ClockSetting{65502, 457}},
                             DivisorCase{kHighSpeedBaseHz, 457, std::nullopt},
                             DivisorCase{kHighSpeedBaseHz, 0, std::nullopt},
                             // FT2232D, 12 MHz.
                             DivisorCase{kFullSpeedBaseHz, 6'000'000, ClockSetting{0, 6'000'000}},
                             DivisorCase{kFullSpeedBaseHz, 30'000'000, ClockSetting{0, 6'000'000}},
                             DivisorCase{kFullSpeedBaseHz, 5'000'000, ClockSetting{1, 3'000'000}},
                             DivisorCase{kFullSpeedBaseHz, 1'000'000, ClockSetting{5, 1'000'000}},
                             DivisorCase{kFullSpeedBaseHz, 92, ClockSetting{65217, 91}},
                             DivisorCase{kFullSpeedBaseHz, 91, std::nullopt},
                             DivisorCase{kFullSpeedBaseHz, 0, std::nullopt}));

}  // namespace
}  // namespace quorbel::spi
