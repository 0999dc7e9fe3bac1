// The record kept of every board a run touched: one JSON object a board, on
// one line (JSON Lines), for a record file that a lab or a product line keeps
// of what each board was given. The front end fills the fields it knows;
// what it does not know is written as null, never guessed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::text {

struct StageTime {
    std::string name;  // "erase", "program", "verify", "read"
    std::uint64_t nanoseconds = 0;
};

struct BoardRecord {
    std::chrono::system_clock::time_point time;  // when the board's run ended
    std::string host;                            // the machine's name
    std::string version;                         // of the tool
    std::string command;                         // "program", "verify", "erase", "id"
    // Which board: as the scan lists it, its FTDI serial number and where it
    // sits on the bus ("1-2.3").
    std::string board;
    std::string serial;
    std::string usbPort;
    std::string bridge;  // "FT2232H"
    // The flash, once identified: its JEDEC id, the part's name when the
    // chip table knows it, and its size when known.
    std::optional<std::array<std::uint8_t, 3>> flashId;
    std::string flashName;
    std::optional<std::uint64_t> flashSize;
    // The image: its file's name, format ("bit", "mcs", "bin"), the part its
    // IDCODE names ("XC6SLX9"), and the SHA-256 of the bytes meant for the
    // flash (Sha256, as hexDigits), which the flash holds once verified.
    std::string imageFile;
    std::string imageFormat;
    std::string imagePart;
    std::string imageSha256;
    std::optional<std::uint64_t> bytesWritten;
    std::optional<std::uint64_t> bytesSkipped;
    std::optional<std::uint64_t> sectorsErased;
    std::optional<std::uint64_t> sectorsSkipped;
    std::vector<StageTime> stages;  // in the order they ran
    // How it ended: "success", "failure" or "interrupted"; the status
    // number the run ended with and the message the user was shown.
    std::string result;
    int status = 0;
    std::string message;
};

// The record as one line of JSON with its newline, keys in a fixed order:
// time (UTC, ISO 8601, "2025-03-01T09:30:05Z"), host, version, command,
// board, serial, usb_port, bridge, flash_id ("20 20 15"), flash, flash_size,
// image, image_format, image_part, image_sha256, bytes_written,
// bytes_skipped, sectors_erased, sectors_skipped, stages (seconds, by
// name), result, status, message. Empty texts and unknown numbers are null;
// text that is not UTF-8 (a file name in another encoding) is taken as
// Latin-1, so the line is always valid JSON.
[[nodiscard]] std::string recordLine(const BoardRecord& record);

// "2025-03-01T09:30:05Z": the time in UTC, to the second.
[[nodiscard]] std::string utcTimestamp(std::chrono::system_clock::time_point time);

// The bytes as they are when they are UTF-8, else each byte as the Latin-1
// character it would be (as old USB strings and other encodings' file names
// may need).
[[nodiscard]] std::string utf8OrLatin1(std::string_view text);

}  // namespace quorbel::text
