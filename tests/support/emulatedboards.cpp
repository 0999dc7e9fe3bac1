#include "emulatedboards.h"

#include <gtest/gtest.h>

#include <string>

namespace quorbel::testsupport {

std::unique_ptr<emu::Emulator> makeBoard(const emu::BoardOptions& options) {
    std::string error;
    std::unique_ptr<emu::Emulator> board = emu::Emulator::create(options, error);
    if (!board) ADD_FAILURE() << "emulated board: " << error;
    return board;
}

std::unique_ptr<emu::Emulator> makeBoard(std::string_view options) {
    const emu::ParsedBoardOptions parsed = emu::parseBoardOptions(options);
    if (!parsed.options) {
        ADD_FAILURE() << "bad board options \"" << options << "\": " << parsed.error;
        return nullptr;
    }
    return makeBoard(*parsed.options);
}

}  // namespace quorbel::testsupport
