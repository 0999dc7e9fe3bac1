// The fixture of the end-to-end tests: one scratch folder per test with the
// emulated board's image files, the design files and whatever the tool
// writes, and the installed tool run inside it.
#pragma once

#include "clitestsupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorbel::clitest {

inline constexpr std::size_t kFlashSize = 0x200000;  // the default M25P16

class Cli : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path flash(unsigned board = 0) const {
        return board == 0 ? m_dir / "flash.bin" : m_dir / ("flash.bin." + std::to_string(board));
    }
    // --emulate with the board images in the scratch folder, plus `extra`.
    [[nodiscard]] std::string emulate(const std::string& extra = "") const {
        return "--emulate=image=" + flash().string() + (extra.empty() ? "" : "," + extra);
    }
    // Fills a board's flash with a pattern, so that erasing or programming
    // anywhere shows; returns it.
    Bytes prefill(unsigned board = 0, std::uint32_t seed = 100) const {
        Bytes bytes = pattern(kFlashSize, seed + board);
        writeBytes(flash(board), bytes);
        return bytes;
    }
    std::filesystem::path design(std::size_t size, std::uint32_t seed = 7, const std::string& name = "design.bin") const {
        writeBytes(m_dir / name, pattern(size, seed));
        return m_dir / name;
    }
    ProgramResult run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), installedTool().string());
        ProgramResult result = runProgram(arguments, m_dir.path());
        EXPECT_EQ(result.signal, 0) << "crashed; stderr: " << result.err;
        return result;
    }

    TempDir m_dir;
};

}  // namespace quorbel::clitest
