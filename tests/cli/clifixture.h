// The fixture of the end-to-end tests: one scratch folder per test with the
// emulated board's image files, the design files and whatever the tool
// writes, and the installed tool run inside it.
#pragma once

#include "clitestsupport.h"
#include "flashchips.h"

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
    // The emulated boards carry this chip of the table instead of the
    // default M25P16 (suites over several chips).
    void useChip(const char* key) {
        m_chip = flash::findFlashChip(key);
        ASSERT_NE(m_chip, nullptr) << key;
    }
    [[nodiscard]] const flash::FlashChip& chip() const { return *m_chip; }
    // --emulate with the chosen chip and the board images in the scratch
    // folder, plus `extra`.
    [[nodiscard]] std::string emulate(const std::string& extra = "") const {
        return "--emulate=flash=" + std::string(m_chip->key) + ",image=" + flash().string() +
               (extra.empty() ? "" : "," + extra);
    }
    // Fills a board's flash with a pattern, so that erasing or programming
    // anywhere shows; returns it.
    Bytes prefill(unsigned board = 0, std::uint32_t seed = 100) const {
        Bytes bytes = pattern(m_chip->sizeBytes, seed + board);
        writeBytes(flash(board), bytes);
        return bytes;
    }
    std::filesystem::path design(std::size_t size, std::uint32_t seed = 7,
                                 const std::string& name = "design.bin") const {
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
    const flash::FlashChip* m_chip = flash::findFlashChip("m25p16");
};

// "2,097,152": a byte count as the tool's summaries print it.
// Appended digit by digit: GCC 12 at -O3 finds a false overflow in
// inserting into the string (-Wstringop-overflow).
[[nodiscard]] inline std::string grouped(std::size_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        if (at != 0 && (digits.size() - at) % 3 == 0) text += ',';
        text += digits[at];
    }
    return text;
}

}  // namespace quorbel::clitest
