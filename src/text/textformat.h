// Text as the tool writes it, wherever it is written: the command line, the
// window's log, the benchmark's report.
#pragma once

#include <string>
#include <string_view>

namespace quorbel::text {

// A JSON string, quoted and escaped (RFC 8259, section 7). The bytes are
// taken as they are: a caller with text that may not be UTF-8 makes it so.
[[nodiscard]] std::string jsonString(std::string_view text);

}  // namespace quorbel::text
