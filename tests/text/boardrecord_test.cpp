// The record line: one JSON object on one line that a JSON parser reads back
// field for field, with null for what the run did not learn, whatever bytes
// the texts hold.
#include "boardrecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace quorbel::text {
namespace {

using nlohmann::json;

BoardRecord programmed() {
    BoardRecord record;
    record.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'740'821'405));
    record.host = "bench-3";
    record.version = "0.1.0";
    record.command = "program";
    record.board = "Quorbel Spartan 6 FPGA Board A 0";
    record.serial = "QB000001A";
    record.usbPort = "1-2.3";
    record.bridge = "FT2232H";
    record.flashId = std::array<std::uint8_t, 3>{0x20, 0x20, 0x15};
    record.flashName = "M25P16";
    record.flashSize = 2'097'152;
    record.imageFile = "top \"final\".bit";
    record.imageFormat = "bit";
    record.imagePart = "XC6SLX9";
    record.imageSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    record.bytesWritten = 342'816;
    record.bytesSkipped = 0;
    record.sectorsErased = 6;
    record.sectorsSkipped = 0;
    record.stages = {{"erase", 3'603'000'001}, {"program", 1'371'000'000}, {"verify", 460'000'000}};
    record.result = "success";
    record.status = 0;
    record.message = "Programmed 342,816 bytes in 5.4 s\nat 61.6 KiB/s";
    return record;
}

TEST(BoardRecord, IsOneLineThatParsesBackFieldForField) {
    const std::string line = recordLine(programmed());
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "a record takes exactly one line";
    // Keys in the order written: an ordered parse keeps the document's order.
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"time",          "host",           "version",         "command",
                                              "board",         "serial",         "usb_port",        "bridge",
                                              "flash_id",      "flash",          "flash_size",      "image",
                                              "image_format",  "image_part",     "image_sha256",    "bytes_written",
                                              "bytes_skipped", "sectors_erased", "sectors_skipped", "stages",
                                              "result",        "status",         "message"}));
    EXPECT_EQ(record["time"], "2025-03-01T09:30:05Z");
    EXPECT_EQ(record["usb_port"], "1-2.3");
    EXPECT_EQ(record["flash_id"], "20 20 15");
    EXPECT_EQ(record["flash_size"], 2'097'152);
    EXPECT_EQ(record["image"], "top \"final\".bit");
    EXPECT_EQ(record["bytes_written"], 342'816);
    EXPECT_EQ(record["bytes_skipped"], 0);
    EXPECT_EQ(record["stages"]["erase"].get<double>(), 3.603000001);
    EXPECT_NE(line.find("\"erase\": 3.603000001"), std::string::npos) << "every nanosecond written";
    EXPECT_EQ(record["stages"]["verify"].get<double>(), 0.46);
    EXPECT_EQ(record["message"], "Programmed 342,816 bytes in 5.4 s\nat 61.6 KiB/s");
}

TEST(BoardRecord, WhatTheRunDidNotLearnIsNull) {
    BoardRecord record;
    record.command = "program";
    record.result = "failure";
    record.status = 1004;
    record.message = "no flash answers";
    const json parsed = json::parse(recordLine(record));
    for (const char* key : {"host", "serial", "usb_port", "flash_id", "flash", "flash_size", "image", "image_sha256",
                            "bytes_written", "sectors_erased"})
        EXPECT_TRUE(parsed[key].is_null()) << key;
    EXPECT_TRUE(parsed["stages"].empty());
    EXPECT_EQ(parsed["status"], 1004);
    EXPECT_EQ(parsed["time"], "1970-01-01T00:00:00Z");
}

// A file name in another encoding still makes a line every parser takes.
TEST(BoardRecord, TextThatIsNotUtf8IsTakenAsLatin1) {
    BoardRecord record;
    record.imageFile = "caf\xe9.bit";           // Latin-1
    record.board = "caf\xc3\xa9 \xe2\x82\xac";  // UTF-8 already: kept
    record.serial = "\xed\xa0\x80";             // a surrogate, which UTF-8 may not hold
    record.host = "\xc0\xaf";                   // an overlong '/'
    const json parsed = json::parse(recordLine(record));
    EXPECT_EQ(parsed["image"], "caf\xc3\xa9.bit");
    EXPECT_EQ(parsed["board"], "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(parsed["serial"], "\xc3\xad\xc2\xa0\xc2\x80");
    EXPECT_EQ(parsed["host"], "\xc3\x80\xc2\xaf");
}

struct TimeCase {
    std::int64_t seconds;
    const char* text;
};

class UtcTimestamp : public ::testing::TestWithParam<TimeCase> {};

TEST_P(UtcTimestamp, IsTheCalendarDateInUtc) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(GetParam().seconds)) +
                      std::chrono::milliseconds(999);  // never rounded up
    EXPECT_EQ(utcTimestamp(time), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Dates, UtcTimestamp,
                         ::testing::Values(TimeCase{0, "1970-01-01T00:00:00Z"},
                                           TimeCase{951'782'400, "2000-02-29T00:00:00Z"},
                                           TimeCase{1'740'821'405, "2025-03-01T09:30:05Z"},
                                           TimeCase{4'102'444'799, "2099-12-31T23:59:59Z"}));

}  // namespace
}  // namespace quorbel::text
