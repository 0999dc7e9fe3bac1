// The flash programming engine: finds boards, speaks the serial-flash command
// set over the SPI library, and runs the erase, program and verify passes.
// It knows no window and no terminal: front ends derive from it and
// implement the hooks.
#pragma once

#include "enginestatus.h"
#include "flashid.h"
#include "imageformat.h"
#include "mpssespi.h"
#include "passtally.h"
#include "spilibrary.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the engine's fixed name for a device slot
struct _SPI_DEVICE {
    _SPI_DEVICE();
    // A plain record: copied and moved field by field, which its declared
    // destructor would otherwise leave to copies alone.
    _SPI_DEVICE(const _SPI_DEVICE&) = default;
    _SPI_DEVICE(_SPI_DEVICE&&) = default;
    _SPI_DEVICE& operator=(const _SPI_DEVICE&) = default;
    _SPI_DEVICE& operator=(_SPI_DEVICE&&) = default;
    ~_SPI_DEVICE();

    wxString description;
    std::uint32_t channelIndex;
    // What else the scan saw of the channel, so that opening it can tell
    // whether the index still names the same one.
    std::string serialNumber;
    std::uint32_t locationId;
    std::string portPath;  // "1-2.3", as Linux names the device's place on the bus
};

class quorbelConfig {
public:
    static constexpr std::uint32_t kMaxDevices = 32;
    static constexpr std::uint32_t kFileBufferSize = 0x8000000;  // 128 MiB
    static constexpr std::uint32_t kSectorLength = 0x10000;      // what sectorErase erases at a time
    // Commands carry three address bytes: the command layer sends nothing
    // beyond this, where addresses would wrap to the start of the flash.
    static constexpr std::uint64_t kAddressSpace = 0x1000000;  // 16 MiB

    // Erases go by whole sectors: what erasing room for `length` bytes
    // from address 0 clears.
    [[nodiscard]] static constexpr std::uint64_t sectorExtent(std::uint64_t length) {
        return (length + kSectorLength - 1) / kSectorLength * kSectorLength;
    }
    // What the commands can reach on this flash: its size, or everything
    // three address bytes reach when the size is unknown (a smaller flash
    // then repeats itself).
    [[nodiscard]] static std::uint64_t reachableBytes(const quorbel::flash::FlashIdentity& identity) {
        return identity.sizeBytes != 0 ? identity.sizeBytes : kAddressSpace;
    }

    // The statuses operations return beyond the SPI library's own, as the
    // ints they are returned as (enginestatus.h says what each means).
    static constexpr int kStatusDeviceNotFound = quorbel::toInt(quorbel::EngineStatus::DeviceNotFound);
    static constexpr int kStatusNoMemory = quorbel::toInt(quorbel::EngineStatus::NoMemory);
    static constexpr int kStatusShortTransfer = quorbel::toInt(quorbel::EngineStatus::ShortTransfer);
    static constexpr int kStatusTooManyDevices = quorbel::toInt(quorbel::EngineStatus::TooManyDevices);
    static constexpr int kStatusNoImage = quorbel::toInt(quorbel::EngineStatus::NoImage);
    static constexpr int kStatusVerifyMismatch = quorbel::toInt(quorbel::EngineStatus::VerifyMismatch);
    static constexpr int kStatusFlashTimeout = quorbel::toInt(quorbel::EngineStatus::FlashTimeout);
    static constexpr int kStatusPageRefused = quorbel::toInt(quorbel::EngineStatus::PageRefused);
    static constexpr int kStatusNoFlash = quorbel::toInt(quorbel::EngineStatus::NoFlash);
    static constexpr int kStatusImageTooLarge = quorbel::toInt(quorbel::EngineStatus::ImageTooLarge);
    static constexpr int kStatusAddressRange = quorbel::toInt(quorbel::EngineStatus::AddressRange);
    static constexpr int kStatusInterrupted = quorbel::toInt(quorbel::EngineStatus::Interrupted);
    static constexpr int kStatusWriteProtected = quorbel::toInt(quorbel::EngineStatus::WriteProtected);
    static constexpr int kStatusBadImage = quorbel::toInt(quorbel::EngineStatus::BadImage);
    static constexpr int kStatusBoardGone = quorbel::toInt(quorbel::EngineStatus::BoardGone);
    static constexpr int kStatusBootReadUnserved = quorbel::toInt(quorbel::EngineStatus::BootReadUnserved);
    static constexpr int kStatusFileNotFound = quorbel::toInt(quorbel::EngineStatus::FileNotFound);
    static constexpr int kStatusFileAccessDenied = quorbel::toInt(quorbel::EngineStatus::FileAccessDenied);
    static constexpr int kStatusFileIsFolder = quorbel::toInt(quorbel::EngineStatus::FileIsFolder);
    static constexpr int kStatusFileNameUnusable = quorbel::toInt(quorbel::EngineStatus::FileNameUnusable);
    static constexpr int kStatusFileReadFailed = quorbel::toInt(quorbel::EngineStatus::FileReadFailed);

    // What a log line is, so that a front end can show it as such rather
    // than by where it stands in the log.
    enum class LogSeverity {
        Information,  // what the engine is doing or found
        Success,      // the run's good outcome
        Warning,      // something unexpected that the operation goes on past
        Failure,      // why an operation failed
    };

    // On our SPI library (Init_libMPSSE now, Cleanup_libMPSSE with the engine).
    quorbelConfig();
    // On the library given, which the engine owns from now on: a test's
    // scripted one, say.
    explicit quorbelConfig(std::unique_ptr<quorbel::spi::SpiLibrary> spi);
    quorbelConfig(const quorbelConfig&) = delete;
    quorbelConfig& operator=(const quorbelConfig&) = delete;

protected:
    // Not virtual: the engine is only destroyed as part of its front end,
    // never through a pointer to the engine, which this keeps so.
    ~quorbelConfig();

public:
    // Hooks, in slot order; the bare engine runs silently.
    virtual void clearLog() {}
    virtual void addLog(wxString message) { (void)message; }
    virtual void addDeviceToList(wxString entry) { (void)entry; }
    virtual void updateStatus(std::uint32_t value) { (void)value; }
    virtual void setMaxStatusValue(std::uint32_t value) { (void)value; }
    virtual void refreshUI() {}
    // Asked between flash commands: true ends the pass early, once the
    // commands sent are complete and the flash is idle (an erase or a page
    // is never cut short), with kStatusInterrupted.
    virtual bool stopRequested() { return false; }
    // Every line the engine logs comes here, with what it is; a front end
    // that only implements addLog gets each line there.
    virtual void addLogLine(wxString message, LogSeverity severity) {
        (void)severity;
        addLog(message);
    }

    // Image file: a .bit file, Intel HEX text or raw data, told apart by
    // content, except that a file named .mcs or .hex must be Intel HEX; or
    // read as `format` says. On success the log gains one line describing
    // the image.
    [[nodiscard]] int LoadFile(const wchar_t* fileName);
    [[nodiscard]] int LoadFile(const wxString& fileName);
    [[nodiscard]] int LoadFile(const wxString& fileName, quorbel::image::FormatRequest format);
    // Why the last LoadFile refused a damaged file (kStatusBadImage), as its
    // log line says it after the file's name; empty otherwise.
    [[nodiscard]] const std::string& loadProblem() const { return m_loadProblem; }
    // What the last LoadFile that succeeded found: the file's format and
    // the part its configuration data names (for a record of the run).
    [[nodiscard]] const quorbel::image::ImageSummary& imageSummary() const { return m_imageSummary; }

    // Boards and channel. A scan returns the library's status when the bus
    // cannot be read; 28, with no slot left, when there are more channels
    // than slots. Opening refuses a slot whose channel is no longer the one
    // the scan listed.
    [[nodiscard]] int scanDevices();
    // A slot's board as the device list shows it: description and channel index.
    [[nodiscard]] wxString deviceEntry(std::uint32_t slot) const;
    [[nodiscard]] int openSPI(unsigned int index);
    void closeSPI();

    // Command layer.
    [[nodiscard]] int writeToFlash(unsigned char* data, unsigned int length, unsigned char csEnable,
                                   unsigned char csDisable);
    [[nodiscard]] int readFromFlash(unsigned char* data, unsigned int length, unsigned char csEnable,
                                    unsigned char csDisable);
    [[nodiscard]] int flashWriteEnable();
    [[nodiscard]] int flashReadStatus(unsigned char* status);
    [[nodiscard]] int flashWriteStatus(unsigned char value);
    [[nodiscard]] int FlashReadID9Fh(unsigned char* data, unsigned char length);
    // Reads the JEDEC identification and says what it means; an id the chip
    // table lacks gets one log line naming it. Returns the read's status;
    // `identity` is set only when that is 0.
    [[nodiscard]] int identifyFlash(quorbel::flash::FlashIdentity& identity);
    // Run on the open channel before anything is erased: reads the
    // identification and refuses, with one log line, a board on which no
    // flash answers (00 00 00 or FF FF FF) or whose flash cannot hold
    // `length` bytes from imageAddress() (its size from the chip table, from the
    // capacity byte for a part the table lacks, else the 16 MiB three address
    // bytes reach). `identity` is set once the identification was read.
    [[nodiscard]] int checkFlash(std::uint64_t length, quorbel::flash::FlashIdentity& identity);
    [[nodiscard]] int checkFlash(std::uint64_t length);
    // Run after checkFlash, before erasing the sectors that cover `length`
    // bytes from imageAddress(): reads the status register and refuses, with one
    // log line and kStatusWriteProtected, when block protection covers any
    // of them (the flash would ignore their erase commands). The protected
    // area comes from the chip table; for a part the table lacks, any of
    // the bits 0x1C counts as protecting everything.
    [[nodiscard]] int checkErasable(std::uint64_t length, const quorbel::flash::FlashIdentity& identity);
    // Whether the part's quad-enable bit is set, read from the register the
    // part keeps it in (0x05 or 0x35); empty for a part without one (no quad
    // read, or quad reads that need no bit) or one the table lacks.
    [[nodiscard]] int readQuadEnable(const quorbel::flash::FlashIdentity& identity, std::optional<bool>& set);
    // Run before erasing, for an image that is a Spartan-6 configuration:
    // what the design asks of its flash at power-up (bus width, read command,
    // configuration clock) against what the part of `identity` offers,
    // reading its quad-enable bit when a quad design needs it. One line when
    // they differ, a warning; with `strict` a failure, and
    // kStatusBootReadUnserved. 0 for any other image or a part the table
    // lacks.
    [[nodiscard]] int checkBootRead(const quorbel::flash::FlashIdentity& identity, bool strict);
    // Clears the block-protect bits and keeps the others: write enable,
    // status write, the wait for it, and a read-back. Logs one line;
    // kStatusWriteProtected when the bits are still set afterwards (the
    // status register itself is protected: SRWD with the W# pin low).
    [[nodiscard]] int clearBlockProtection(const quorbel::flash::FlashIdentity& identity);

    // Where the passes put the image and the checks look for it: the flash
    // address of the image's first byte (0 unless set). Erasing needs a
    // multiple of kSectorLength; the others take any address. A MultiBoot
    // layout keeps a golden design at 0 and an update further up.
    void setImageAddress(std::uint32_t address) { m_imageAddress = address; }
    [[nodiscard]] std::uint32_t imageAddress() const { return m_imageAddress; }

    // Passes.
    // With skipping on, sectorErase first reads each sector and compares it
    // with what the run leaves there (the image, then 0xFF to the sector's
    // end): a sector that already holds it is neither erased nor, by the
    // programFlash that follows, programmed; an erased one is programmed
    // without erasing. The flash ends up the same either way. Off by
    // default: the front ends turn it on for their programming runs.
    void setSectorSkipping(bool enabled) { m_sectorSkipping = enabled; }
    // Erases the sectors covering `size` bytes from imageAddress(), which
    // must be a sector's first (kStatusAddressRange otherwise). programFlash
    // and verify put and compare the image there.
    [[nodiscard]] int sectorErase(unsigned int size);
    [[nodiscard]] int bulkErase();
    [[nodiscard]] int programFlash();
    [[nodiscard]] int pageProgram(unsigned char* data, long address, unsigned int length);
    [[nodiscard]] int dataRead(unsigned char* data, long address, unsigned int length);
    [[nodiscard]] int verify();
    // verify, with the lines that state a match and a difference (empty:
    // none) for a run that only compares, where nothing was programmed.
    [[nodiscard]] int verify(const wxString& matchLine, const wxString& mismatchLine);
    // What the last sectorErase or programFlash did, as far as it got.
    [[nodiscard]] const quorbel::engine::PassTally& passTally() const { return m_passTally; }
    // Nanoseconds on the SPI library's clock (the open channel's, if any):
    // the board's virtual time on the emulated board, what a run's stages
    // are timed by.
    [[nodiscard]] std::uint64_t clockNanoseconds() const;

public:  // front ends and tests read the engine's state
    std::uint32_t deviceCount;
    unsigned char* fileBuffer;
    std::uint32_t fileSize;
    _SPI_DEVICE deviceList[kMaxDevices];
    FT_HANDLE spiHandle;

private:
    struct FreeDeleter {
        // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): frees what calloc reserved
        void operator()(unsigned char* block) const { std::free(block); }
    };
    using ZeroedBlock = std::unique_ptr<unsigned char, FreeDeleter>;

    // Zero-filled block whose pages the kernel supplies on first touch, so
    // that reserving it costs no resident memory; null when it can't be had.
    [[nodiscard]] static ZeroedBlock reserveZeroed(std::size_t size);

    // Turns the `length` bytes of the file that LoadFile read into the
    // buffer into the image, logs what it is, and returns the status.
    [[nodiscard]] int takeImage(const wxString& fileName, std::size_t length, quorbel::image::FormatRequest format);

    // Whether the library's record of the slot's channel is still the one
    // the scan listed: description, serial number, location and port path.
    [[nodiscard]] bool stillListed(const _SPI_DEVICE& slot) const;

    // The statuses of a library call: the same numbers, but a USB error on a
    // board the library found unplugged is named as such.
    [[nodiscard]] int libraryStatus(SpiStatus status) const;
    // The three address bytes, high first; chip select released after the
    // last one when releaseAfter is set. All three go out; the first failing
    // status is returned.
    [[nodiscard]] int sendAddress(long address, bool releaseAfter);
    // Polls the status register until the write-in-progress bit clears; gives
    // up once a read begun limitNs after the wait began (on the SPI library's
    // clock) still shows it set.
    [[nodiscard]] int waitWhileBusy(std::uint64_t limitNs, bool refreshWhilePolling);
    // dataRead; when `showProgress`, the bar follows it and refreshUI comes
    // after every chunk.
    [[nodiscard]] int readArea(unsigned char* data, long address, unsigned int length, bool showProgress);

    enum class SectorState { Differs, Erased, HoldsImage };
    // Reads the sector at `address` only as far as it takes to tell its state.
    [[nodiscard]] int inspectSector(std::uint32_t address, SectorState& state);
    [[nodiscard]] std::uint64_t imageDigest() const;

    // Sectors the last sectorErase found already holding what the run
    // leaves there, valid for the programFlash that follows on the same
    // channel with the same image.
    struct SectorPlan {
        FT_HANDLE channel = nullptr;
        std::uint32_t imageSize = 0;
        std::uint32_t imageAddress = 0;
        std::uint64_t imageDigest = 0;
        std::vector<bool> holdsImage;  // by sector, from imageAddress
    };

    // Before the buffer: the library is initialised first and released last.
    std::unique_ptr<quorbel::spi::SpiLibrary> m_spi;
    ZeroedBlock m_fileBufferOwner;  // fileBuffer points into it
    bool m_sectorSkipping = false;
    std::uint32_t m_imageAddress = 0;
    SectorPlan m_sectorPlan;
    quorbel::engine::PassTally m_passTally;
    std::string m_loadProblem;
    quorbel::image::ImageSummary m_imageSummary;
};
