// Text as the tool writes it, wherever it is written: the command line, the
// window's log, the benchmark's report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorbel::text {

// 340604 as "340,604".
[[nodiscard]] std::string groupDigits(std::uint64_t value);
// A size in the largest unit that divides it: "16 MiB", "64 KiB", "1,000 bytes".
[[nodiscard]] std::string formatByteSize(std::uint64_t bytes);

// A JSON string, quoted and escaped (RFC 8259, section 7). The bytes are
// taken as they are: a caller with text that may not be UTF-8 makes it so.
[[nodiscard]] std::string jsonString(std::string_view text);

}  // namespace quorbel::text
