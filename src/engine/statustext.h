// Words for the statuses that engine operations return, so that a front end
// never shows a bare number.
#pragma once

#include <wx/string.h>

namespace quorbel {

// What a status of the engine or of its SPI library means, in a few words
// ("USB input/output error"); "unknown status" for a number neither uses.
// File operations return operating-system error numbers instead, which
// overlap these: their words come from strerror.
[[nodiscard]] wxString statusText(int status);

// "status N: words", the form front ends put beside a failure.
[[nodiscard]] wxString describeStatus(int status);

}  // namespace quorbel
