// The program pass's page pipeline. Pages leave for the flash in batches, one
// USB write each, and the host sends the next batch before it reads the
// answers of the one before, so the chip never idles waiting for the host.
// The wait for each page happens inside the MPSSE: per page
//   write enable; a status read; page program with its data; a status read
//   held with chip select low for as long as the page is expected to take
// (the flash repeats its status register while chip select stays low, so the
// held read's samples show the moment the page finished). The status read
// before each page program proves it will take effect: write in progress
// clear, write-enable latch set. A busy flash ignores write enable and page
// program, so a page sent too early is simply not taken; the host sees that
// in the status bytes and sends the page again. A page counts as written only
// when the status bytes showed both its acceptance and its completion.
// Internal to the engine.
#pragma once

#include "flashcommands.h"
#include "mpssespi.h"
#include "spilibrary.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace quorbel::engine {

struct PageJob {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// How long a page program takes, learnt from the status samples of earlier
// pages: the longest of the recent ones, so that a part that is slower, or
// slows down, costs a little waiting and never a page.
class ProgramTimeEstimate {
public:
    void record(double nanoseconds);
    [[nodiscard]] bool learnt() const { return m_count > 0; }
    // Before anything is learnt: a first guess above every typical page
    // program time of the parts such boards carry (0.2 to 1.4 ms), so that
    // the first page usually shows its own time.
    [[nodiscard]] double expectedNs() const;

private:
    // Long enough that page-to-page variation settles at its maximum, short
    // enough that the coarse first measurement soon drops out.
    static constexpr std::size_t kWindow = 64;
    std::array<double, kWindow> m_recent{};
    std::size_t m_count = 0;
    std::size_t m_next = 0;
};

class PagePipeline {
public:
    // image: the bytes to program, its first at flash address imageAddress.
    // maxWaitNs bounds the expected page time the held reads cover. The
    // library and the channel's handle are the engine's.
    PagePipeline(spi::SpiLibrary& spi, FT_HANDLE handle, const unsigned char* image, std::uint32_t imageAddress,
                 std::vector<PageJob> pages, double maxWaitNs);

    // Sends what may be sent, then collects and reads the answers of the
    // oldest batch in flight. A failure is the failing library call's status.
    [[nodiscard]] SpiStatus advance();
    // Every page is written or refused and the flash idle.
    [[nodiscard]] bool finished() const;
    // The flash was still busy at the last status sample and nothing is in
    // flight: the host waits for it with single status reads, then calls
    // flashIdle.
    [[nodiscard]] bool needsWait() const;
    // A status read after everything sent showed the flash idle.
    void flashIdle();
    // Sends no further page: what is in flight is still collected and
    // waited for, and then the pipeline is finished.
    void stop();

    [[nodiscard]] std::uint64_t bytesWritten() const { return m_bytesWritten; }
    // The pages written so far, in the order their completion was seen: a
    // page sent too early goes again later, so they need not be in address
    // order, nor, once stopped, without gaps.
    [[nodiscard]] const std::vector<PageJob>& writtenPages() const { return m_written; }
    // Pages the flash was enabled for yet did not program (write-protected,
    // or a write enable that never latched): sending them again cannot help.
    [[nodiscard]] std::size_t refusedPages() const { return m_refused; }

private:
    struct Slot {
        PageJob page;
        std::uint32_t samples = 0;  // held status samples after the page program
    };
    struct Batch {
        std::vector<Slot> slots;
        double sampleNs = 0;  // time between held samples
        std::size_t answerBytes = 0;
    };
    // The page whose acceptance was seen and whose completion was not yet.
    struct Unfinished {
        PageJob page;
        double programEndNs = 0;  // on the wire time of the batch it went out in
        bool started = false;     // a sample showed it busy
        bool sameBatch = true;    // later samples still share its time base
    };

    [[nodiscard]] SpiStatus send();
    [[nodiscard]] SpiStatus receive();
    [[nodiscard]] SpiStatus write(const unsigned char* data, std::uint32_t length, std::uint32_t options);
    [[nodiscard]] SpiStatus command(FlashOpcode opcode, std::uint32_t options);
    [[nodiscard]] SpiStatus queuePage(const PageJob& page, std::uint32_t samples, std::uint32_t sampleHz);
    void read(const Batch& batch, std::span<const std::uint8_t> answers);
    void sample(std::uint8_t status, double atNs);
    void complete(double atNs);

    spi::SpiLibrary& m_spi;
    FT_HANDLE m_handle;
    const unsigned char* m_image;
    std::uint32_t m_imageAddress;
    double m_maxWaitNs;
    double m_byteNs = 0;  // one byte at the channel's clock
    std::deque<PageJob> m_toSend;
    std::deque<Batch> m_inFlight;
    ProgramTimeEstimate m_estimate;
    std::optional<Unfinished> m_unfinished;
    bool m_flashSeen = false;  // a status sample was taken
    bool m_flashBusy = false;  // at the last one
    std::uint64_t m_bytesWritten = 0;
    std::vector<PageJob> m_written;
    std::size_t m_refused = 0;
    bool m_stopped = false;
};

}  // namespace quorbel::engine
