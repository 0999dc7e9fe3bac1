// The words front ends show beside a status number.
#include "statustext.h"
#include "quorbelconfig.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// Every status the SPI library or the engine returns has words of its own:
// none falls back to "unknown status", and no two share their words, so that
// a number shown with the wrong text cannot pass unnoticed.
TEST(StatusText, EveryLibraryAndEngineStatusHasItsOwnWords) {
    std::map<std::string, int> owners;
    std::set<int> statuses{
        quorbelConfig::kStatusDeviceNotFound, quorbelConfig::kStatusNoMemory,     quorbelConfig::kStatusShortTransfer,
        quorbelConfig::kStatusTooManyDevices, quorbelConfig::kStatusNoImage,      quorbelConfig::kStatusVerifyMismatch,
        quorbelConfig::kStatusFlashTimeout,   quorbelConfig::kStatusPageRefused,  quorbelConfig::kStatusNoFlash,
        quorbelConfig::kStatusImageTooLarge,  quorbelConfig::kStatusAddressRange, quorbelConfig::kStatusInterrupted,
        quorbelConfig::kStatusWriteProtected, quorbelConfig::kStatusBadImage};
    for (int status = toInt(SpiStatus::Ok); status <= toInt(SpiStatus::DeviceListNotReady); ++status)
        statuses.insert(status);
    for (const int status : statuses) {
        const std::string text = quorbel::statusText(status).utf8_string();
        EXPECT_NE(text, "unknown status") << status;
        EXPECT_FALSE(text.empty()) << status;
        const auto [owner, added] = owners.emplace(text, status);
        EXPECT_TRUE(added) << status << " and " << owner->second << " both read \"" << text << "\"";
    }
}

class UnknownStatus : public ::testing::TestWithParam<int> {};

TEST_P(UnknownStatus, IsSaidToBeUnknown) { EXPECT_EQ(quorbel::statusText(GetParam()), "unknown status"); }

INSTANTIATE_TEST_SUITE_P(Numbers, UnknownStatus, ::testing::Values(-1, 20, 27, 29, 999, 1009));

TEST(StatusText, DescriptionPutsTheNumberBeforeTheWords) {
    EXPECT_EQ(quorbel::describeStatus(4), "status 4: USB input/output error");
    EXPECT_EQ(quorbel::describeStatus(1002), "status 1002: the flash stayed busy too long");
}

}  // namespace
