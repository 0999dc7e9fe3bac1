// Emulated boards for the suites that run on one: made from options or from
// their text as --emulate takes it, the reason for a failure reported to the
// test that asked.
#pragma once

#include "boardoptions.h"
#include "emulator.h"

#include <memory>
#include <string_view>

namespace quorbel::testsupport {

// Null, with a test failure saying why, when the board cannot be made.
[[nodiscard]] std::unique_ptr<emu::Emulator> makeBoard(const emu::BoardOptions& options);
[[nodiscard]] std::unique_ptr<emu::Emulator> makeBoard(std::string_view options);

}  // namespace quorbel::testsupport
