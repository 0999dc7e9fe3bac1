// The 128 MiB image buffer must cost resident memory only for what a load
// actually writes into it.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace quorbel::enginetest {
namespace {

// Resident set size in bytes, from the kernel's accounting of this process.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0;
    std::size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kMiB = 1024 * 1024;

TEST(EngineMemory, BufferCostsOnlyWhatALoadTouches) {
    const std::shared_ptr<emu::Emulator> board = testsupport::makeBoard(emu::BoardOptions{});
    ASSERT_TRUE(board);
    spi::useEmulator(board);

    const std::size_t baseline = residentBytes();
    ASSERT_GT(baseline, 0u);
    auto engine = std::make_unique<RecordingEngine>();
    ASSERT_NE(engine->fileBuffer, nullptr);
    const std::size_t constructed = residentBytes();
    EXPECT_LT(constructed, baseline + 4 * kMiB) << "constructing the engine made the buffer resident";
    EXPECT_EQ(engine->fileBuffer[quorbelConfig::kFileBufferSize - 1], 0);

    // Loading 8 MiB makes about 8 MiB resident, not the whole buffer.
    const testsupport::TempDir dir;
    const std::filesystem::path path = dir / "image.bin";
    {
        std::ofstream out(path, std::ios::binary);
        const std::string chunk(kMiB, '\x5A');
        for (int i = 0; i < 8; ++i) {
            out << chunk;
        }
        ASSERT_TRUE(out.good());
    }
    const int status = engine->LoadFile(wxString::FromUTF8(path.string()));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(engine->fileSize, 8 * kMiB);
    const std::size_t loaded = residentBytes();
    EXPECT_GE(loaded, constructed + 7 * kMiB);
    EXPECT_LT(loaded, constructed + 12 * kMiB);
}

}  // namespace
}  // namespace quorbel::enginetest
