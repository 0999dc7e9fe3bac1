#include "commands.h"

#include "accessdiagnostics.h"
#include "appendfile.h"
#include "boardnames.h"
#include "boardrecord.h"
#include "bytetext.h"
#include "emulatedtransport.h"
#include "emulator.h"
#include "flashid.h"
#include "flashreads.h"
#include "intelhex.h"
#include "interrupts.h"
#include "jsonoutput.h"
#include "outputfile.h"
#include "programmingrun.h"
#include "sha256.h"
#include "spartan6.h"
#include "spiextras.h"
#include "statustext.h"
#include "summary.h"
#include "terminalfrontend.h"
#include "textformat.h"
#include "tracesetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quorbel::cli {

namespace {

using Severity = quorbelConfig::LogSeverity;

// Closes a programming run's part of the log, as the window does.
const wxString kRunEndLine(50, '-');

// Read-back granularity of the read command: large enough that the command
// overhead vanishes, small enough for a progress bar that moves (64 KiB is
// 87 ms on the wire at the engine's 6 MHz).
constexpr std::uint32_t kReadChunk = 0x10000;

// A failed step with the status it returned, in numbers and in words.
wxString failedWith(const wxString& what, int status) { return what + " (" + describeStatus(status) + ")"; }

// A file name as the file system takes it: the bytes the user gave.
std::string pathOf(const wxString& file) { return bytesOf(file); }
// A message that holds such bytes, for the terminal.
wxString fileMessage(const std::string& text) { return wxString(text.c_str(), byteText()); }

wxString formatSize(std::uint64_t bytes) { return wxString::FromUTF8(text::formatByteSize(bytes)); }

// Why an image file cannot be used, or empty when it can.
wxString imageFileProblem(const wxString& file) {
    const std::string path = pathOf(file);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return file + ": " + std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return file + ": is a directory, not an image file";
    if (!S_ISREG(info.st_mode)) return file + ": is not a regular file";
    if (info.st_size == 0) return file + ": is empty";
    // Measured, not read: the engine would load the first 128 MiB and call
    // that the image.
    if (static_cast<std::uint64_t>(info.st_size) > quorbelConfig::kFileBufferSize)
        return file + ": " + wxString::FromUTF8(text::groupDigits(static_cast<std::uint64_t>(info.st_size))) +
               " bytes, more than the " + formatSize(quorbelConfig::kFileBufferSize) + " an image file can hold";
    if (::access(path.c_str(), R_OK) != 0) return file + ": " + std::strerror(errno);
    return {};
}

// Closes the channel on every way out of a command.
class ChannelGuard {
public:
    explicit ChannelGuard(TerminalFrontEnd& engine) : m_engine(engine) {}
    ~ChannelGuard() { m_engine.closeSPI(); }
    ChannelGuard(const ChannelGuard&) = delete;
    ChannelGuard& operator=(const ChannelGuard&) = delete;

private:
    TerminalFrontEnd& m_engine;
};

// The sectors marked (or unmarked) in `holding`, numbered from `first`:
// "sector 4", "sectors 0-2, 4 and 6".
wxString sectorList(const std::vector<bool>& holding, std::uint64_t first, bool marked) {
    std::vector<wxString> ranges;
    for (std::size_t at = 0; at < holding.size();) {
        if (holding[at] != marked) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end + 1 < holding.size() && holding[end + 1] == marked) ++end;
        const unsigned long long from = first + at;
        const unsigned long long to = first + end;
        ranges.push_back(from == to ? wxString::Format("%llu", from) : wxString::Format("%llu-%llu", from, to));
        at = end + 1;
    }
    wxString list = std::ranges::count(holding, marked) == 1 ? "sector " : "sectors ";
    for (std::size_t i = 0; i < ranges.size(); ++i)
        list += (i == 0 ? "" : i + 1 == ranges.size() ? " and " : ", ") + ranges[i];
    return list;
}

// What a Spartan-6 design asks of its flash when the FPGA configures from
// it, as info prints it.
std::string bootAsked(const image::SpiBoot& boot) {
    const char* width = boot.busWidth == 4 ? "four bits wide" : boot.busWidth == 2 ? "two bits wide" : "one bit wide";
    std::string line =
        "Boot: the design reads its flash " + std::string(width) + " with " + flash::readCommandName(boot.readCommand);
    if (!boot.clock) {
        line += " at the configuration clock the FPGA starts with";
    } else if (boot.clock->external) {
        line += " at the board's external configuration clock";
    } else {
        line += " at " + flash::megahertz(boot.clock->nominalHz);
        if (boot.clock->fastestHz > boot.clock->nominalHz)
            line += " (up to " + flash::megahertz(boot.clock->fastestHz) + ")";
    }
    return line;
}

// What a programming run that a signal stopped leaves in the flash.
wxString stoppedRunLine(const engine::RunResult& run) {
    using engine::FlashState;
    const wxString again = "; it must be programmed again";
    switch (run.flashState()) {
    case FlashState::Unchanged: return "interrupted; the flash was not changed";
    case FlashState::PartlyErased: {
        const engine::PassTally& erased = run.report(engine::RunStage::Erase)->tally;
        return wxString::Format("interrupted: the flash is partly erased (%u of the image's %u sectors)",
                                erased.sectorsErased, erased.sectors) +
               again;
    }
    case FlashState::PartlyProgrammed: {
        const std::vector<bool> holding = run.sectorsHoldingImage();
        const auto done = std::ranges::count(holding, true);
        if (done != 0)
            return "interrupted: the flash is partly programmed: " + sectorList(holding, run.firstSector(), true) +
                   (done == 1 ? " holds" : " hold") + " the image, " + sectorList(holding, run.firstSector(), false) +
                   (std::ranges::count(holding, false) == 1 ? " does" : " do") + " not yet" + again;
        const engine::StageReport* program = run.report(engine::RunStage::Program);
        if (program == nullptr || program->tally.bytesWritten == 0)
            return "interrupted: the flash is erased where the image goes, and not programmed" + again;
        return "interrupted: the flash is partly programmed: none of the image's sectors holds it yet" + again;
    }
    case FlashState::Programmed: return "interrupted: the flash is programmed, but its verification did not finish";
    }
    return "interrupted";
}

class CommandRunner final : private engine::RunObserver {
public:
    // `document`: where --json writes its document (the log goes elsewhere).
    CommandRunner(TerminalFrontEnd& engine, const Request& request, std::FILE* document)
        : m_engine(engine), m_request(request), m_document(document) {}

    [[nodiscard]] int run() {
        const int status = runCommand();
        m_commandStatus = status;
        if (const int signal = interruptSignal(); signal != 0) {
            // The channel is closed and the pins released by now.
            m_engine.reportFailure(status == kExitSuccess ? wxString("interrupted after the command completed")
                                                          : interruptedLine());
            return 128 + signal;  // as the shell reports a process the signal ended
        }
        // A --board number that no listed board shows is a usage error, known
        // only once the scan has listed the boards.
        return status == kExitFailure && m_boardNotListed ? kExitUsage : status;
    }

private:
    [[nodiscard]] int runCommand() {
        switch (m_request.command) {
        case Command::Scan: return scan();
        case Command::Program: return program();
        case Command::Verify: return verify();
        case Command::Read: return read();
        case Command::Erase: return erase();
        case Command::Id: return id();
        case Command::Info: return info();
        }
        return kExitFailure;
    }

    // Whether a signal asked the run to stop. A pass that stopped for it
    // returns kStatusInterrupted, which is no failure of its own: run() then
    // says what the flash holds.
    [[nodiscard]] static bool interrupted() { return interruptSignal() != 0; }

    [[nodiscard]] wxString interruptedLine() const {
        // A run that ended on its own, the failure reported, before the
        // signal could stop anything.
        if (m_run) return m_run->stopped ? stoppedRunLine(*m_run) : "interrupted after the command completed";
        if (m_checkingErase) return "interrupted: the flash was erased, but not read back";
        if (m_flashChanging) return "interrupted: the flash is only partly erased";
        if (m_request.command == Command::Read) return "interrupted: " + m_request.file + " was not written";
        return "interrupted; the flash was not changed";
    }

    [[nodiscard]] int fail(const wxString& message) {
        m_engine.reportFailure(message);
        return kExitFailure;
    }

    // Every command starts with a scan; its access hint comes right after
    // the engine's own lines, once. False once a line said the scan failed.
    [[nodiscard]] bool scanBoards() {
        const int status = m_engine.scanDevices();
        const wxString hint = scanAccessHint(m_engine);
        if (!hint.empty()) {
            m_engine.addLogLine(hint, status != 0 ? Severity::Failure : Severity::Warning);
            m_permissionHintGiven = true;
        }
        if (status == 0) return true;
        if (status == quorbelConfig::kStatusTooManyDevices) {
            m_engine.reportFailure(failedWith("the scan failed", status));
        } else {
            // Any other status is the library's: it could not list the USB
            // devices at all, which is not the same as finding no board.
            m_engine.reportFailure("cannot read the USB bus: " + statusText(status) +
                                   wxString::Format(" (status %d)", status));
        }
        return false;
    }

    // Picks the slot of the board asked for (the first listed without
    // --board): the one whose list entry ends in that number, or whose
    // serial or USB port is the one given, as the scan shows them. False
    // once a line said there is no such board.
    [[nodiscard]] bool boardPresent() {
        if (m_engine.deviceCount == 0) {
            m_engine.reportFailure("no board found");
            return false;
        }
        if (!m_request.board) return boardChosen();
        const BoardSelector& selector = *m_request.board;
        const std::vector<std::uint32_t> slots = matchingSlots(m_engine, selector);
        if (slots.size() == 1) {
            m_slot = slots.front();
            return boardChosen();
        }
        m_boardNotListed = true;
        const wxString given = "--board " + fileMessage(selector.written());
        const wxString listed = wxString::FromUTF8(listedAs(m_engine, selector.kind));
        if (!slots.empty()) {
            // Two channels of one device share its port: the number says which.
            m_engine.reportFailure(given +
                                   ": more than one board is on that port; name it by its number (the scan lists " +
                                   wxString::FromUTF8(listedAs(m_engine, BoardSelector::Kind::Number)) + ")");
            return false;
        }
        switch (selector.kind) {
        case BoardSelector::Kind::Number:
            m_engine.reportFailure(given + ": no board is listed with that number; the scan lists " + listed);
            break;
        case BoardSelector::Kind::Serial:
            m_engine.reportFailure(given + ": no board has that serial; the scan found " + listed);
            break;
        case BoardSelector::Kind::Port:
            m_engine.reportFailure(given + ": no board is on that USB port; the scan found " + listed);
            break;
        }
        return false;
    }

    // From here on the command touches the board, and its record names it.
    [[nodiscard]] bool boardChosen() {
        const _SPI_DEVICE& device = m_engine.deviceList[m_slot];
        text::BoardRecord record;
        record.board = bytesOf(m_engine.deviceEntry(m_slot));
        record.serial = device.serialNumber;
        record.usbPort = device.portPath;
        SpiDeviceInfo info{};
        if (SPI_GetChannelInfo(device.channelIndex, &info) == SpiStatus::Ok) record.bridge = bridgeName(info.type);
        m_record = std::move(record);
        return true;
    }

    // False once a line said why the board cannot be opened.
    [[nodiscard]] bool openBoard() {
        const int status = m_engine.openSPI(m_slot);
        if (status == 0) return true;
        reportOpenFailure(status);
        return false;
    }

    void reportOpenFailure(int status) {
        // The scan has already told this user about the udev rule.
        const bool toldAlready = m_permissionHintGiven && spi::lastOpenProblem() == spi::UsbProblem::PermissionDenied;
        const wxString hint = openFailureHint();
        if (!hint.empty() && !toldAlready) m_engine.addLogLine(hint, Severity::Failure);
        m_engine.reportFailure(
            failedWith(wxString::Format("cannot open board %x", m_engine.deviceList[m_slot].channelIndex), status));
    }

    // Scan, pick the board and open its channel; false once a line said why not.
    [[nodiscard]] bool reachBoard() { return scanBoards() && boardPresent() && openBoard(); }

    // The flash's identity, after the engine's check refused to go on when
    // nothing sensible answers or `needed` bytes do not fit the flash.
    [[nodiscard]] bool identifyFlash(flash::FlashIdentity& identity, std::uint64_t needed) {
        m_engine.holdStep();
        const int status = m_engine.checkFlash(needed, identity);
        m_engine.endStep(status != 0);
        m_identity = identity;
        if (status == 0) return true;
        reportFitFailure(status, identity, needed);
        return false;
    }

    void reportFitFailure(int status, const flash::FlashIdentity& identity, std::uint64_t needed) {
        switch (status) {
        case quorbelConfig::kStatusNoFlash:
            m_engine.reportFailure("no flash answers (identification " + identity.idText() + ")");
            break;
        case quorbelConfig::kStatusImageTooLarge:
            m_engine.reportFailure(wxString::FromUTF8(text::groupDigits(needed)) + " bytes" + fromOffset() +
                                   " do not fit the flash (" + formatSize(quorbelConfig::reachableBytes(identity)) +
                                   ")");
            break;
        default: m_engine.reportFailure(failedWith("unable to read the flash identification", status)); break;
        }
    }

    // Before erasing the sectors that cover `length` bytes: clears the
    // flash's block protection when asked, then refuses a flash whose
    // protection covers any of them. False once a line said why.
    [[nodiscard]] bool readyToErase(const flash::FlashIdentity& identity, std::uint64_t length) {
        if (m_request.unprotect) {
            if (const int status = m_engine.clearBlockProtection(identity); status != 0) {
                reportUnprotectFailure(status);
                return false;
            }
        }
        const int status = m_engine.checkErasable(length, identity);
        if (status != 0) reportProtectionFailure(status);
        return status == 0;
    }

    void reportUnprotectFailure(int status) {
        m_engine.reportFailure(status == quorbelConfig::kStatusWriteProtected
                                   ? wxString("the flash's block protection cannot be cleared; nothing was erased")
                                   : failedWith("cannot clear the flash's block protection", status));
    }

    void reportProtectionFailure(int status) {
        m_engine.reportFailure(
            status == quorbelConfig::kStatusWriteProtected
                ? wxString("the flash is write-protected; nothing was erased (--unprotect clears its block protection)")
                : failedWith("unable to read the flash status register", status));
    }

    // The flash address the command starts at: --offset's, else 0.
    [[nodiscard]] std::uint32_t offset() const { return m_request.offset.value_or(0); }
    // " from 0x100000" after a byte count that starts there; nothing at 0.
    [[nodiscard]] wxString fromOffset() const {
        return offset() == 0 ? wxString() : wxString::Format(" from 0x%06X", offset());
    }

    // Reads `length` bytes from the command's offset a chunk at a time,
    // handing each to `take(position, bytes)`, its position counted from the
    // offset, and moving the bar. False once a signal asked it to stop or a
    // line said why it did (`failure`, for a read that failed, or `take`'s
    // own).
    template <typename Take>
    [[nodiscard]] bool readChunks(std::uint64_t length, const wxString& failure, Take&& take) {
        m_engine.setMaxStatusValue(static_cast<std::uint32_t>(length));
        std::vector<unsigned char> chunk(kReadChunk);
        for (std::uint64_t address = 0; address < length; address += kReadChunk) {
            const auto size = static_cast<unsigned>(std::min<std::uint64_t>(kReadChunk, length - address));
            const int status = m_engine.dataRead(chunk.data(), static_cast<long>(offset() + address), size);
            if (interrupted()) return false;
            if (status != 0) {
                m_engine.reportFailure(failedWith(failure, status));
                return false;
            }
            if (!take(address, std::span<const unsigned char>(chunk.data(), size))) return false;
            m_engine.updateStatus(static_cast<std::uint32_t>(address + size));
        }
        return true;
    }

    // Reads the `length` erased bytes from the offset back: a flash that
    // ignored its erases (protected in a way the tool cannot see, worn out)
    // must not pass for erased. False once a line said why.
    [[nodiscard]] bool readsErased(std::uint64_t length) {
        m_engine.addLog("Reading the erased flash back...");
        return readChunks(
            length, "unable to read the erased flash back",
            [&](std::uint64_t address, std::span<const unsigned char> bytes) {
                const auto kept = std::ranges::find_if(bytes, [](unsigned char byte) { return byte != 0xFF; });
                if (kept == bytes.end()) return true;
                m_engine.reportFailure(wxString::Format("the erase did not take: 0x%06llX reads 0x%02X, not 0xFF",
                                                        static_cast<unsigned long long>(offset() + address) +
                                                            static_cast<unsigned long long>(kept - bytes.begin()),
                                                        static_cast<unsigned>(*kept)));
                return false;
            });
    }

    [[nodiscard]] bool loadImage() {
        if (const wxString problem = imageFileProblem(m_request.file); !problem.empty()) {
            m_engine.reportFailure(problem);
            return false;
        }
        // The line that describes the image, or the engine's words for why
        // it cannot be loaded, which the failure line carries instead.
        m_engine.holdStep();
        const int status = m_engine.LoadFile(m_request.file, imageFormat());
        const bool loaded = status == 0 && m_engine.fileSize != 0;
        m_engine.endStep(!loaded);
        if (loaded) return true;
        wxString reason = "the file holds no image";
        if (status == quorbelConfig::kStatusBadImage)
            reason = wxString::FromUTF8(m_engine.loadProblem());
        else if (status != 0)
            reason = std::strerror(status);
        m_engine.reportFailure("cannot load " + m_request.file + ": " + reason);
        return false;
    }

    // How the image file is to be read: as --format says, else by its name
    // and content.
    [[nodiscard]] image::FormatRequest imageFormat() const {
        if (!m_request.format) return image::FormatRequest::Detect;
        return *m_request.format == FileFormat::Raw ? image::FormatRequest::Raw : image::FormatRequest::IntelHex;
    }

    // False once a line said that the document could not be written.
    [[nodiscard]] bool printDocument(const std::string& document) {
        if (std::fputs(document.c_str(), m_document) < 0 || std::fflush(m_document) != 0) {
            m_engine.reportFailure(wxString("cannot write the output: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    [[nodiscard]] int scan() {
        if (!scanBoards()) return kExitFailure;
        // An empty list is an answer too; the exit status still says none.
        if (m_request.json && !printDocument(scanDocument(m_engine))) return kExitFailure;
        if (m_engine.deviceCount == 0) return fail("no board found");
        return kExitSuccess;
    }

    // Load the image and find the board, then the run: open, check, (erase
    // and program,) verify, close. The hyphen line ends the run's log
    // whatever its outcome. Unlike the window's, the run stops at its first
    // failure, which its line names: a verification after a failed erase
    // would only add a failure of its own.
    [[nodiscard]] int imageRun(engine::RunKind kind) {
        if (!loadImage() || !scanBoards() || !boardPresent()) return kExitFailure;
        engine::RunOptions options;
        options.kind = kind;
        options.slot = m_slot;
        options.imageAddress = offset();
        options.skipSectors = !m_request.noSkip;
        options.unprotect = m_request.unprotect;
        options.strictBoot = m_request.strict;
        // Nothing was programmed: a match says so, and a difference is left
        // to the failure line.
        if (kind == engine::RunKind::Verify)
            options.verifyLines = engine::RunOptions::VerifyLines{"The flash matches " + m_request.file + "...", ""};
        // Which of several alike boards this run writes.
        m_engine.addLog(boardRunLine(m_engine, m_slot));
        m_run = engine::runProgramming(m_engine, options, *this);
        m_engine.addLogLine(kRunEndLine, Severity::Information);
        return m_run->succeeded() ? kExitSuccess : kExitFailure;
    }

    [[nodiscard]] int program() { return imageRun(engine::RunKind::Program); }
    [[nodiscard]] int verify() { return imageRun(engine::RunKind::Verify); }

    void stageBegins(engine::RunStage stage) override {
        using engine::RunStage;
        if (stage == RunStage::CheckFit) m_engine.holdStep();
        // The summary times the passes.
        if ((stage == RunStage::Erase || stage == RunStage::Program || stage == RunStage::Verify) && !m_clock)
            m_clock.emplace(m_engine.spiHandle);
    }

    // Each failure is reported as its stage ends; one that a stop asked for
    // is the interrupted line's, once the run is over.
    void stageEnds(const engine::StageReport& report, const engine::RunResult& run) override {
        using engine::RunStage;
        const int status = report.status;
        const bool failed = status != 0 && status != quorbelConfig::kStatusInterrupted;
        switch (report.stage) {
        case RunStage::Open:
            if (failed) reportOpenFailure(status);
            break;
        case RunStage::CheckFit:
            m_engine.endStep(failed);
            m_identity = run.identity;
            if (failed) reportFitFailure(status, run.identity, m_engine.fileSize);
            break;
        case RunStage::Unprotect:
            if (failed) reportUnprotectFailure(status);
            break;
        case RunStage::CheckProtection:
            if (failed) reportProtectionFailure(status);
            break;
        case RunStage::CheckBoot:
            if (failed)
                m_engine.reportFailure(status == quorbelConfig::kStatusBootReadUnserved
                                           ? wxString("the FPGA would not configure from this flash with this "
                                                      "design; nothing was erased (--strict)")
                                           : failedWith("unable to read the flash status register", status));
            break;
        case RunStage::Erase:
            m_clock->endStage("erase");
            if (failed) m_engine.reportFailure(failedWith("erasing the flash failed", status));
            break;
        case RunStage::Program:
            m_clock->endStage("program");
            if (failed) m_engine.reportFailure(failedWith("programming the flash failed", status));
            break;
        case RunStage::Verify:
            m_clock->endStage("verify");
            if (status == 0) {
                const bool programmed = m_request.command == Command::Program;
                m_outcomeLine = m_clock->summary(programmed ? "Programmed" : "Verified", m_engine.fileSize, offset());
                m_engine.addLogLine(m_outcomeLine, Severity::Success);
            } else if (failed) {
                reportMismatch(status, m_request.command == Command::Program ? wxString("the image") : m_request.file);
            }
            break;
        case RunStage::Close: break;
        }
    }

    // Verification did not match: a line says whether the flash differs
    // from `image` or could not be read.
    void reportMismatch(int status, const wxString& image) {
        if (status == quorbelConfig::kStatusVerifyMismatch)
            m_engine.reportFailure("the flash does not hold " + image);
        else
            m_engine.reportFailure(failedWith("unable to read the flash back", status));
    }

    // The bytes of the output file for a piece of the flash read at
    // `address`, in the format asked for.
    [[nodiscard]] std::span<const unsigned char> outputBytes(std::uint64_t address,
                                                             std::span<const unsigned char> data) {
        if (m_request.format == FileFormat::Raw) return data;
        m_text.clear();
        image::appendIntelHexData(m_text, static_cast<std::uint32_t>(address), data);
        return textBytes();
    }
    [[nodiscard]] std::span<const unsigned char> outputEnd() {
        m_text.clear();
        if (m_request.format == FileFormat::IntelHex) image::appendIntelHexEnd(m_text);
        return textBytes();
    }
    [[nodiscard]] std::span<const unsigned char> textBytes() const {
        return {reinterpret_cast<const unsigned char*>(m_text.data()), m_text.size()};
    }

    [[nodiscard]] int read() {
        // The output is written beside its final name and renamed at the end,
        // so a failed read never leaves a truncated file behind.
        std::string error;
        auto output = OutputFile::create(pathOf(m_request.file), error);
        if (!output) return fail(fileMessage(error));
        const RemoveOnAbort partial(output->temporaryPath());
        ChannelGuard channel(m_engine);
        if (!reachBoard()) return kExitFailure;
        flash::FlashIdentity identity;
        // Without --length the read goes to the flash's end, which the
        // identification tells.
        m_engine.setImageAddress(m_request.length ? offset() : 0);
        if (!identifyFlash(identity, m_request.length.value_or(0))) return kExitFailure;
        std::uint64_t length = m_request.length.value_or(0);
        if (!m_request.length) {
            if (identity.sizeBytes == 0)
                return fail("cannot tell the flash size from its identification " + identity.idText() +
                            "; give --length");
            if (offset() >= identity.sizeBytes)
                return fail(wxString::Format("--offset 0x%06X is past the end of the flash (", offset()) +
                            formatSize(identity.sizeBytes) + ")");
            length = identity.sizeBytes - offset();
        }

        const RunClock clock(m_engine.spiHandle);
        m_engine.addLog("Reading flash...");
        const bool copied = readChunks(length, "unable to read from the flash",
                                       [&](std::uint64_t address, std::span<const unsigned char> bytes) {
                                           if (output->write(outputBytes(address, bytes), error)) return true;
                                           m_engine.reportFailure(fileMessage(error));
                                           return false;
                                       });
        if (!copied || interrupted()) return kExitFailure;
        if (!output->write(outputEnd(), error) || !output->commit(error)) return fail(fileMessage(error));
        m_engine.addLog("Read completed...");
        m_engine.addLog(clock.summary("Read", length, offset()));
        return kExitSuccess;
    }

    [[nodiscard]] int erase() {
        ChannelGuard channel(m_engine);
        if (!reachBoard()) return kExitFailure;
        flash::FlashIdentity identity;
        m_engine.setImageAddress(offset());
        if (!identifyFlash(identity, m_request.length.value_or(0))) return kExitFailure;
        const std::uint64_t extent = m_request.eraseAll ? quorbelConfig::reachableBytes(identity)
                                                        : quorbelConfig::sectorExtent(*m_request.length);
        if (!readyToErase(identity, extent)) return kExitFailure;
        const RunClock clock(m_engine.spiHandle);
        const std::uint64_t began = m_engine.clockNanoseconds();
        int status = 0;
        std::optional<std::uint64_t> erased;     // unknown for a whole flash of unknown size
        if (interrupted()) return kExitFailure;  // nothing changed yet
        m_flashChanging = true;
        if (m_request.eraseAll) {
            m_engine.addLog("Erasing the whole flash...");
            status = m_engine.bulkErase();
            if (identity.sizeBytes != 0) erased = identity.sizeBytes;
        } else {
            status = m_engine.sectorErase(*m_request.length);
            erased = extent;
        }
        m_eraseNs = m_engine.clockNanoseconds() - began;
        m_engineStatus = status;
        if (status == quorbelConfig::kStatusInterrupted) return kExitFailure;
        if (status != 0) return fail(failedWith("erasing the flash failed", status));
        m_flashChanging = false;
        m_checkingErase = true;
        if (!readsErased(extent)) return kExitFailure;
        m_erasedBytes = erased;
        m_engine.addLog("Erase completed...");
        m_outcomeLine = clock.summary("Erased", erased, offset());
        m_engine.addLog(m_outcomeLine);
        return kExitSuccess;
    }

    [[nodiscard]] int id() {
        ChannelGuard channel(m_engine);
        if (!reachBoard()) return kExitFailure;
        flash::FlashIdentity identity;
        if (!identifyFlash(identity, 0)) return kExitFailure;
        std::optional<bool> quadEnabled;
        if (const int status = m_engine.readQuadEnable(identity, quadEnabled); status != 0)
            return fail(failedWith("unable to read the flash status register", status));
        if (m_request.json)
            return printDocument(idDocument(identity.jedecId, identity.chip, identity.sizeBytes, quadEnabled))
                       ? kExitSuccess
                       : kExitFailure;
        m_engine.addLog("Identification: " + identity.idText());
        // The engine has already named an unknown chip's id and size.
        if (identity.chip != nullptr) {
            m_engine.addLog("Flash: " + wxString::FromUTF8(identity.chip->name.data(), identity.chip->name.size()) +
                            ", " + formatSize(identity.sizeBytes));
            m_engine.addLog(wxString::FromUTF8(readsOffered(*identity.chip, quadEnabled)));
        }
        return kExitSuccess;
    }

    // What loading the image said, and for a Spartan-6 configuration what
    // it asks of its flash at power-up; no board needed.
    [[nodiscard]] int info() {
        if (!loadImage()) return kExitFailure;
        const auto boot = image::readSpiBoot(std::span<const std::uint8_t>(m_engine.fileBuffer, m_engine.fileSize));
        if (boot) m_engine.addLog(wxString::FromUTF8(bootAsked(*boot)));
        return kExitSuccess;
    }

public:
    // The record of the board the command picked, once it has run; empty
    // when it never got as far as a board (no image, no board found).
    [[nodiscard]] std::optional<text::BoardRecord> record() const {
        if (!m_record) return std::nullopt;
        text::BoardRecord record = *m_record;
        record.time = std::chrono::system_clock::now();
        record.command = commandName();
        if (m_identity && m_identity->kind != flash::IdKind::NoFlash) {
            record.flashId = m_identity->jedecId;
            if (m_identity->chip != nullptr) record.flashName = std::string(m_identity->chip->name);
            if (m_identity->sizeBytes != 0) record.flashSize = m_identity->sizeBytes;
        }
        if (m_request.command == Command::Program || m_request.command == Command::Verify) addImage(record);
        if (m_run) addRun(record, *m_run);
        if (m_request.command == Command::Erase) {
            if (m_erasedBytes)
                record.sectorsErased = quorbelConfig::sectorExtent(*m_erasedBytes) / quorbelConfig::kSectorLength;
            if (m_eraseNs) record.stages.push_back({"erase", *m_eraseNs});
        }
        const bool interrupted = interruptSignal() != 0;
        const bool succeeded = m_commandStatus == kExitSuccess && !interrupted;
        record.result = succeeded ? "success" : interrupted ? "interrupted" : "failure";
        // The engine's status where one ended the run; else the exit status.
        record.status = m_run                 ? m_run->status
                        : m_engineStatus != 0 ? m_engineStatus
                                              : (succeeded ? 0 : m_commandStatus);
        record.message = bytesOf(succeeded ? m_outcomeLine : m_engine.lastFailure());
        return record;
    }

private:
    [[nodiscard]] std::string commandName() const {
        switch (m_request.command) {
        case Command::Program: return "program";
        case Command::Verify: return "verify";
        case Command::Erase: return "erase";
        case Command::Id: return "id";
        case Command::Read: return "read";
        case Command::Scan: return "scan";
        case Command::Info: return "info";
        }
        return {};
    }

    // The image as loaded: its file, format, the part its data names and
    // the digest of exactly the bytes meant for the flash.
    void addImage(text::BoardRecord& record) const {
        record.imageFile = pathOf(m_request.file);
        if (m_engine.fileSize == 0) return;
        const image::ImageSummary& summary = m_engine.imageSummary();
        switch (summary.format) {
        case image::ImageFormat::Bit: record.imageFormat = "bit"; break;
        case image::ImageFormat::IntelHex: record.imageFormat = "mcs"; break;
        case image::ImageFormat::Raw: record.imageFormat = "bin"; break;
        }
        if (summary.configuration.idcode) {
            if (const image::Spartan6Part* part = image::findSpartan6Part(*summary.configuration.idcode))
                record.imagePart = std::string(part->name);
        }
        record.imageSha256 = text::hexDigits(text::sha256(std::span(m_engine.fileBuffer, m_engine.fileSize)));
    }

    static void addRun(text::BoardRecord& record, const engine::RunResult& run) {
        using engine::RunStage;
        if (const engine::StageReport* erase = run.report(RunStage::Erase)) {
            record.sectorsErased = erase->tally.sectorsErased;
            record.sectorsSkipped = std::uint64_t{erase->tally.sectorsHeld} + erase->tally.sectorsBlank;
        }
        if (const engine::StageReport* program = run.report(RunStage::Program)) {
            record.bytesWritten = program->tally.bytesWritten;
            record.bytesSkipped = program->tally.bytesSkipped;
        }
        for (const engine::StageReport& stage : run.stages) {
            if (stage.stage == RunStage::Erase || stage.stage == RunStage::Program || stage.stage == RunStage::Verify)
                record.stages.push_back({std::string(engine::stageName(stage.stage)), stage.endedNs - stage.beganNs});
        }
    }

    TerminalFrontEnd& m_engine;
    const Request& m_request;
    std::FILE* m_document;
    bool m_permissionHintGiven = false;
    unsigned m_slot = 0;            // of the board to open
    bool m_boardNotListed = false;  // --board named a board the scan does not show
    bool m_flashChanging = false;   // erase's pass has begun
    bool m_checkingErase = false;   // erase's pass has ended, its read-back begun
    std::string m_text;             // Intel HEX output of the piece being read
    std::optional<RunClock> m_clock;
    std::optional<engine::RunResult> m_run;  // program and verify
    // For the record: what the command learnt as it went.
    std::optional<text::BoardRecord> m_record;  // set once a board was picked
    std::optional<flash::FlashIdentity> m_identity;
    std::optional<std::uint64_t> m_erasedBytes;  // erase, once read back erased
    std::optional<std::uint64_t> m_eraseNs;      // erase's pass
    int m_engineStatus = 0;                      // erase's pass
    int m_commandStatus = kExitFailure;
    wxString m_outcomeLine;  // the summary line of a command that succeeded
};

// Why the record file cannot take a line, for the error line.
std::string recordProblem(const std::string& path, const files::AppendFile::Failure& failure) {
    using Step = files::AppendFile::Step;
    const std::string prefix = "--record " + path + ": ";
    switch (failure.step) {
    case Step::NotRegular: return prefix + "not a regular file";
    case Step::ShortWrite: return prefix + "the record line was cut short (is the disk full?)";
    case Step::Open: return prefix + std::strerror(failure.error);
    case Step::SyncFolder:
    case Step::Write:
    case Step::Sync: return prefix + "cannot write the record: " + std::strerror(failure.error);
    }
    return prefix + std::strerror(failure.error);
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

void printError(const Streams& streams, const std::string& message) {
    std::fflush(streams.out);
    std::fprintf(streams.err, "quorbel-flash: %s\n", message.c_str());
}

}  // namespace

int runRequest(const Request& request, const Streams& streams) {
    // A record that cannot be kept stops the command before any board is
    // touched: a board programmed without its line is a gap in the record.
    std::optional<files::AppendFile> recordFile;
    if (!request.recordFile.empty()) {
        files::AppendFile::Failure failure{};
        recordFile = files::AppendFile::open(request.recordFile, failure);
        if (!recordFile) {
            printError(streams, recordProblem(request.recordFile, failure));
            return kExitFailure;
        }
    }
    std::shared_ptr<spi::TraceLog> trace;
    if (std::string error; !openTrace(request, streams, trace, error)) {
        printError(streams, error);
        return kExitFailure;
    }
    std::shared_ptr<emu::Emulator> emulator;
    if (request.emulate) {
        std::string error;
        emulator = emu::Emulator::create(*request.emulate, error);
        if (!emulator) {
            printError(streams, "--emulate: " + error);
            return kExitFailure;
        }
    }
    // The transport the engine's scans find boards on, with the trace around
    // it when one is asked for.
    spi::useBoards(emulator, trace);

    int exitStatus = kExitFailure;
    {
        TerminalSettings settings;
        settings.quiet = request.quiet;
        settings.showDeviceList = request.command == Command::Scan && !request.json;
        // Trace lines on the terminal would tear the bar apart.
        settings.progress = streams.errIsTerminal && !traceOnStandardError(request);
        // With --json, standard output holds the document alone.
        TerminalFrontEnd engine(request.json ? streams.err : streams.out, streams.err, settings);
        CommandRunner runner(engine, request, streams.out);
        exitStatus = runner.run();
        if (exitStatus != kExitSuccess) engine.releaseHeldLines();
        if (recordFile) {
            if (std::optional<text::BoardRecord> record = runner.record()) {
                record->host = hostName();
                record->version = QUORBEL_VERSION;
                if (const auto failure = recordFile->append(text::recordLine(*record))) {
                    printError(streams, recordProblem(request.recordFile, *failure));
                    exitStatus = kExitFailure;
                }
            }
        }
        if (engine.outputError() != 0) {
            // A report that did not reach its reader is no success.
            printError(streams, std::string("cannot write the output: ") + std::strerror(engine.outputError()));
            exitStatus = kExitFailure;
        }
    }

    // The engine has closed the board: the trace is complete.
    if (trace) {
        if (const int error = trace->finish(); error != 0) {
            printError(streams, (request.logFile.empty() ? std::string("cannot write the trace")
                                                         : "cannot write the trace to " + request.logFile) +
                                    ": " + std::strerror(error));
            exitStatus = kExitFailure;
        }
    }

    // The emulated flash's image files hold every change already; whether
    // they reached the disk can still be reported.
    if (emulator) {
        std::string error;
        if (!emulator->syncImages(error)) {
            printError(streams, "cannot write the emulated flash image: " + error);
            exitStatus = kExitFailure;
        }
        if (!emulator->traceWritten(error)) {
            printError(streams, "--emulate: " + error);
            exitStatus = kExitFailure;
        }
    }
    return exitStatus;
}

}  // namespace quorbel::cli
