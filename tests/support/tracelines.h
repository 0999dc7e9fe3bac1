// Traces read back: the tool's (-v, -vv, --log, QUORBEL_FLASH_LOG) and the
// emulated board's (trace=) share one line format, `key=value` items where a
// quoted value may hold spaces; a word without `=` (write, closed) says what
// the line is. Lines starting with `#` are comments.
#pragma once

#include "testfiles.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorbel::testsupport {

struct TraceLine {
    std::string kind;  // the word without `=`; empty when the line has none
    std::map<std::string, std::string> fields;

    [[nodiscard]] bool has(const std::string& key) const { return fields.contains(key); }
    // The value of `key` (which must be there), as text or as a number
    // written in decimal or with 0x.
    [[nodiscard]] const std::string& text(const std::string& key) const;
    [[nodiscard]] std::uint64_t number(const std::string& key) const;
    // Hexadecimal bytes without separators; `-` and a missing key are none.
    // Of an answer shortened with `...`, the bytes before it.
    [[nodiscard]] Bytes bytes(const std::string& key) const;
};

[[nodiscard]] TraceLine parseTraceLine(const std::string& line);
// Every line of the file but the comments.
[[nodiscard]] std::vector<TraceLine> readTrace(const std::filesystem::path& path);

}  // namespace quorbel::testsupport
