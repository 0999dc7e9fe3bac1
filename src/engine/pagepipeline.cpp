#include "pagepipeline.h"

#include "flashcommands.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorbel::engine {

namespace {

constexpr double kFirstGuessNs = 2'000'000.0;

// A batch carries at most this many pages and this much expected wire time,
// so that the window is refreshed several times a second and a flash that
// stops answering is noticed soon.
constexpr std::size_t kMaxPagesPerBatch = 16;
constexpr double kMaxBatchNs = 16'000'000.0;
// Held samples per page: the finer they are, the closer the next page follows
// the end of the last; but every sample is a byte the chip must hold for the
// host, and two batches of answers may wait in it at once. With at least
// eight pages per batch, FTDI DS_FT2232H's 4 kbyte transmit buffer allows 127
// samples (5 us apart for the M25P16's typical 0.64 ms tPP), DS_FT2232D's
// 384 bytes 23.
constexpr std::size_t kMinPagesPerBatch = 8;
constexpr std::size_t kMaxSamplesPerHold = 127;
constexpr std::size_t kBatchesInFlight = 2;

constexpr std::uint32_t kCsEnable = kSpiChipSelectEnable;
constexpr std::uint32_t kCsRelease = kSpiChipSelectDisable;
constexpr std::uint32_t kFramed = kSpiChipSelectEnable | kSpiChipSelectDisable;
// Page program: opcode and three address bytes before the data.
constexpr std::uint32_t kProgramHeaderBytes = 4;

[[nodiscard]] constexpr bool busy(std::uint8_t status) { return (status & kWriteInProgress) != 0; }

}  // namespace

// ---- program time --------------------------------------------------------

void ProgramTimeEstimate::record(double nanoseconds) {
    m_recent[m_next] = nanoseconds;
    m_next = (m_next + 1) % kWindow;
    m_count = std::min(m_count + 1, kWindow);
}

double ProgramTimeEstimate::expectedNs() const {
    if (m_count == 0) return kFirstGuessNs;
    return *std::max_element(m_recent.begin(), m_recent.begin() + static_cast<std::ptrdiff_t>(m_count));
}

// ---- pipeline ------------------------------------------------------------

PagePipeline::PagePipeline(spi::SpiLibrary& spi, FT_HANDLE handle, const unsigned char* image,
                           std::uint32_t imageAddress, std::vector<PageJob> pages, double maxWaitNs)
    : m_spi(spi), m_handle(handle), m_image(image), m_imageAddress(imageAddress), m_maxWaitNs(maxWaitNs),
      m_toSend(pages.begin(), pages.end()) {
    if (const std::uint32_t hz = m_spi.readClockHz(handle, 0); hz != 0) m_byteNs = 8e9 / hz;
}

bool PagePipeline::finished() const { return m_toSend.empty() && m_inFlight.empty() && !m_flashBusy; }

bool PagePipeline::needsWait() const { return m_inFlight.empty() && m_flashBusy; }

void PagePipeline::flashIdle() {
    if (m_unfinished) {
        // Accepted, seen busy, and now idle: it is done.
        m_bytesWritten += m_unfinished->page.length;
        m_written.push_back(m_unfinished->page);
        m_unfinished.reset();
    }
    m_flashBusy = false;
    m_flashSeen = true;
}

void PagePipeline::stop() {
    m_toSend.clear();
    m_stopped = true;
}

SpiStatus PagePipeline::advance() {
    // While the flash is busy beyond what was expected, nothing more goes
    // out: the batches in flight show when it is done, or the host waits.
    const std::size_t depth = m_estimate.learnt() ? kBatchesInFlight : 1;
    while (m_inFlight.size() < depth && !m_toSend.empty() && !m_flashBusy) {
        if (const SpiStatus status = send(); status != SpiStatus::Ok) return status;
    }
    if (m_inFlight.empty()) return SpiStatus::Ok;
    return receive();
}

SpiStatus PagePipeline::write(const unsigned char* data, std::uint32_t length, std::uint32_t options) {
    std::uint32_t moved = 0;
    // SPI_Write takes a mutable buffer but only reads it.
    const SpiStatus status = m_spi.write(m_handle, const_cast<unsigned char*>(data), length, &moved, options);
    if (status != SpiStatus::Ok) return status;
    return moved == length ? SpiStatus::Ok : SpiStatus::OtherError;
}

SpiStatus PagePipeline::command(FlashOpcode opcode, std::uint32_t options) {
    const unsigned char byte = opcodeByte(opcode);
    return write(&byte, 1, options);
}

SpiStatus PagePipeline::queuePage(const PageJob& page, std::uint32_t samples, std::uint32_t sampleHz) {
    SpiStatus status = command(FlashOpcode::WriteEnable, kFramed);
    if (status == SpiStatus::Ok) status = command(FlashOpcode::ReadStatus, kCsEnable);
    if (status == SpiStatus::Ok) status = m_spi.queueRead(m_handle, 1, kCsRelease, 0);
    const unsigned char header[kProgramHeaderBytes] = {
        opcodeByte(FlashOpcode::PageProgram), static_cast<unsigned char>(page.address >> 16),
        static_cast<unsigned char>(page.address >> 8), static_cast<unsigned char>(page.address)};
    if (status == SpiStatus::Ok) status = write(header, kProgramHeaderBytes, kCsEnable);
    if (status == SpiStatus::Ok) status = write(m_image + (page.address - m_imageAddress), page.length, kCsRelease);
    if (status == SpiStatus::Ok) status = command(FlashOpcode::ReadStatus, kCsEnable);
    if (status == SpiStatus::Ok) status = m_spi.queueRead(m_handle, samples, kCsRelease, sampleHz);
    return status;
}

SpiStatus PagePipeline::send() {
    const std::size_t room = m_spi.answerRoom(m_handle);
    const std::size_t samplesPerHold =
        std::clamp<std::size_t>(room / (kBatchesInFlight * kMinPagesPerBatch), 2, kMaxSamplesPerHold + 1) - 1;
    // The held samples cover the expected page time after the status opcode;
    // sample k shows the status register k sample periods after it.
    const double expected = std::min(m_estimate.expectedNs(), m_maxWaitNs);
    const double span = std::max(expected - m_byteNs, m_byteNs);
    const double wantedNs = std::max(m_byteNs, span / static_cast<double>(samplesPerHold));
    // The held read asks for wantedHz and shifts at what the chip makes of
    // it (at most the page-program bound over a few samples: far above the
    // slowest clock a 16-bit divisor reaches).
    const auto wantedHz = static_cast<std::uint32_t>(8e9 / wantedNs);
    const std::uint32_t sampleHz = m_spi.readClockHz(m_handle, wantedHz);
    if (sampleHz == 0) {
        // No usable channel: the page's first transfer says why, as it would
        // for a single page program.
        const SpiStatus status = command(FlashOpcode::WriteEnable, kFramed);
        return status != SpiStatus::Ok ? status : SpiStatus::InvalidHandle;
    }
    Batch batch;
    batch.sampleNs = 8e9 / sampleHz;
    const auto samples = static_cast<std::uint32_t>(std::ceil(span / batch.sampleNs)) + 1;
    const double slotNs = (4.0 + kProgramHeaderBytes + 256.0) * m_byteNs + samples * batch.sampleNs;
    std::size_t pages = 1;  // the first page teaches the page time
    if (m_estimate.learnt()) {
        pages = std::min({kMaxPagesPerBatch, room / kBatchesInFlight / (samples + 1),
                          static_cast<std::size_t>(kMaxBatchNs / slotNs)});
        pages = std::max<std::size_t>(pages, 1);
    }
    while (batch.slots.size() < pages && !m_toSend.empty()) {
        const PageJob page = m_toSend.front();
        m_toSend.pop_front();
        batch.slots.push_back({page, samples});
        batch.answerBytes += 1 + samples;
        if (const SpiStatus status = queuePage(page, samples, wantedHz); status != SpiStatus::Ok) return status;
    }
    if (const SpiStatus status = m_spi.sendQueued(m_handle); status != SpiStatus::Ok) return status;
    m_inFlight.push_back(std::move(batch));
    return SpiStatus::Ok;
}

SpiStatus PagePipeline::receive() {
    const Batch& batch = m_inFlight.front();
    std::vector<std::uint8_t> answers(batch.answerBytes);
    if (const SpiStatus status = m_spi.receiveQueued(m_handle, answers); status != SpiStatus::Ok) return status;
    read(batch, answers);
    m_inFlight.pop_front();
    return SpiStatus::Ok;
}

// Replays the batch on the wire's time line (every byte at its clock) with
// the status bytes where they were sampled.
void PagePipeline::read(const Batch& batch, std::span<const std::uint8_t> answers) {
    std::vector<PageJob> again;
    double at = 0;
    std::size_t next = 0;
    for (const Slot& slot : batch.slots) {
        at += 2 * m_byteNs;  // write enable, status opcode
        // Idle at the sample before the write enable: nothing could have
        // made the flash ignore it.
        const bool idleBefore = m_flashSeen && !m_flashBusy;
        const std::uint8_t before = answers[next++];
        sample(before, at);
        at += m_byteNs;
        // Idle with the latch set: the page program that follows is taken.
        // (Idle here also means any unfinished page has just completed.)
        const bool accepted = (before & (kWriteInProgress | kWriteEnableLatch)) == kWriteEnableLatch;
        at += (kProgramHeaderBytes + slot.page.length) * m_byteNs;
        if (accepted) {
            m_unfinished = Unfinished{slot.page, at, false, true};
        } else if (idleBefore && !busy(before)) {
            // Idle throughout, yet the write enable did not latch.
            ++m_refused;
        } else {
            // Busy when the write enable came: sent too early.
            again.push_back(slot.page);
        }
        at += m_byteNs;  // status opcode
        for (std::uint32_t k = 0; k < slot.samples; ++k) sample(answers[next++], at + k * batch.sampleNs);
        at += slot.samples * batch.sampleNs;
    }
    if (m_unfinished && m_unfinished->sameBatch) {
        // Still programming when the samples ended: it takes at least this
        // long. Later samples follow a gap of unknown length and teach nothing.
        m_estimate.record(at - m_unfinished->programEndNs);
        m_unfinished->sameBatch = false;
    }
    if (!m_stopped) m_toSend.insert(m_toSend.begin(), again.begin(), again.end());
}

void PagePipeline::sample(std::uint8_t status, double atNs) {
    m_flashBusy = busy(status);
    m_flashSeen = true;
    if (!m_unfinished) return;
    if (!m_unfinished->started) {
        // The first sample after an accepted page program.
        if (busy(status)) {
            m_unfinished->started = true;
        } else if ((status & kWriteEnableLatch) != 0) {
            // Idle with the latch still set: the flash never ran it.
            ++m_refused;
            m_unfinished.reset();
        } else {
            complete(atNs);
        }
        return;
    }
    if (!busy(status)) complete(atNs);
}

void PagePipeline::complete(double atNs) {
    if (m_unfinished->sameBatch) m_estimate.record(atNs - m_unfinished->programEndNs);
    m_bytesWritten += m_unfinished->page.length;
    m_written.push_back(m_unfinished->page);
    m_unfinished.reset();
}

}  // namespace quorbel::engine
