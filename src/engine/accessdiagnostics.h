// Lines a front end adds after the engine's own when a board cannot be
// opened, so that a new user learns the fix (udev rule, busy device).
#pragma once

#include <wx/string.h>

class quorbelConfig;

namespace quorbel {

// After a failed openSPI: one line on why (permission, busy), or empty.
[[nodiscard]] wxString openFailureHint();
// After a scan: one line when a listed board will be refused for lack of
// permission, or empty.
[[nodiscard]] wxString scanAccessHint(const quorbelConfig& engine);

}  // namespace quorbel
