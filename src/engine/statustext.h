// Names and words for the statuses that engine operations return, so that a
// front end never shows a bare number.
#pragma once

#include "enginestatus.h"

#include <wx/string.h>

namespace quorbel {

// What a status means, in a few words ("USB input/output error"); "unknown
// status" for a number that is no EngineStatus.
[[nodiscard]] wxString statusText(int status);
[[nodiscard]] wxString statusText(EngineStatus status);

// The status's name as the code spells it ("IoError"), for traces and tests;
// empty for a number that is no EngineStatus.
[[nodiscard]] const char* statusName(int status);

// "status N: words", the form front ends put beside a failure.
[[nodiscard]] wxString describeStatus(int status);

}  // namespace quorbel
