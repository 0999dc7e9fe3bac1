#include "quorbelconfig.h"

#include "bitfile.h"
#include "blockprotection.h"
#include "busydeadline.h"
#include "fileio.h"
#include "flashcommands.h"
#include "flashreads.h"
#include "imageformat.h"
#include "intelhex.h"
#include "pagepipeline.h"
#include "spartan6.h"
#include "textformat.h"

#include <wx/filename.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using quorbel::engine::FlashOpcode;
using quorbel::engine::kWriteEnableLatch;
using quorbel::engine::kWriteInProgress;
using quorbel::engine::opcodeByte;

namespace {

// The description that the board's bridge reports for the channel wired to
// the configuration flash.
constexpr const char* kBoardDescription = "Quorbel Spartan 6 FPGA Board A";
// List entries show the description cut here, which drops the channel letter
// and leaves "Quorbel Spartan 6 FPGA Board ".
constexpr std::size_t kDescriptionCut = 29;

// A page program takes at most one 256-byte page (every chip of the table).
constexpr unsigned int kPageLength = 0x100;
// One read's size: 32 KiB take 44 ms on the wire at 6 MHz (262,144 clocks)
// and a 16 MiB image 22 s, so the window repaints between chunks of a long
// read-back as it does between pages, instead of freezing for all of it.
constexpr unsigned int kReadChunk = 0x8000;

// Whether `length` bytes from `address` lie within what three address bytes
// reach; beyond, the flash would wrap to its start.
constexpr bool withinAddressSpace(std::int64_t address, std::uint64_t length) {
    return address >= 0 && static_cast<std::uint64_t>(address) + length <= quorbelConfig::kAddressSpace;
}

// Busy-wait bounds: above every known chip's datasheet maximum.
constexpr quorbel::flash::BusyWaitLimits kLimits = quorbel::flash::kBusyWaitLimits;

// The description is UTF-8 as the bridge reports it, but the cut may split a
// multi-byte character: drop an incomplete tail rather than the whole text,
// and show bytes that are not UTF-8 at all one character per byte.
wxString decodeDescription(std::string_view bytes) {
    for (std::size_t dropped = 0; dropped <= 3 && dropped <= bytes.size(); ++dropped) {
        const std::size_t length = bytes.size() - dropped;
        const wxString decoded = wxString::FromUTF8(bytes.data(), length);
        if (!decoded.empty() || length == 0) {
            return decoded;
        }
    }
    return wxString::From8BitData(bytes.data(), bytes.size());
}

// The list entry's description of a channel record, or nothing when the
// channel is not a board's.
std::optional<wxString> boardDescription(SpiDeviceInfo info) {
    info.description[sizeof info.description - 1] = '\0';
    if (std::strstr(info.description, kBoardDescription) == nullptr) {
        return std::nullopt;
    }
    // Cut counted from the start of the description, wherever the match
    // was found.
    info.description[kDescriptionCut] = '\0';
    return decodeDescription(info.description);
}

std::string serialOf(const SpiDeviceInfo& info) {
    return std::string(info.serialNumber, ::strnlen(info.serialNumber, sizeof info.serialNumber));
}

}  // namespace

_SPI_DEVICE::_SPI_DEVICE() : channelIndex(0), locationId(0) {}

_SPI_DEVICE::~_SPI_DEVICE() = default;

quorbelConfig::quorbelConfig() : quorbelConfig(quorbel::spi::makeMpsseLibrary()) {}

quorbelConfig::quorbelConfig(std::unique_ptr<quorbel::spi::SpiLibrary> spi)
    : deviceCount(0), fileBuffer(nullptr), fileSize(0), spiHandle(nullptr), m_spi(std::move(spi)) {
    m_fileBufferOwner = reserveZeroed(kFileBufferSize);
    fileBuffer = m_fileBufferOwner.get();
}

quorbelConfig::~quorbelConfig() {
    m_fileBufferOwner.reset();
    fileBuffer = nullptr;
    closeSPI();
    // The library goes with m_spi, after this.
}

quorbelConfig::ZeroedBlock quorbelConfig::reserveZeroed(std::size_t size) {
    // calloc serves blocks this large straight from fresh anonymous mappings,
    // which the kernel zero-fills page by page on first touch, and skips the
    // explicit clearing it needs for recycled memory.
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): lazily zeroed pages
    return ZeroedBlock(static_cast<unsigned char*>(std::calloc(size, 1)));
}

// ---- image file ---------------------------------------------------------

int quorbelConfig::LoadFile(const wchar_t* fileName) {
    return LoadFile(fileName != nullptr ? wxString(fileName) : wxString());
}

int quorbelConfig::LoadFile(const wxString& fileName) {
    return LoadFile(fileName, quorbel::image::FormatRequest::Detect);
}

int quorbelConfig::LoadFile(const wxString& fileName, quorbel::image::FormatRequest format) {
    m_loadProblem.clear();
    const auto path = fileName.fn_str();
    const char* const native = path.data() != nullptr ? path.data() : "";
    const bool converted = fileName.empty() || native[0] != '\0';
    if (!converted) {
        // A name the file system's encoding cannot represent names no file.
        addLogLine(wxS("Unable to open the selected file..."), LogSeverity::Failure);
        return toInt(quorbel::fileStatusOf(EILSEQ));
    }
    // The buffer is empty when it could not be reserved at start: the file
    // still opens, so that a missing file is reported as such.
    const quorbel::files::FileRead read = quorbel::files::readFile(
        native, std::as_writable_bytes(std::span(fileBuffer, fileBuffer != nullptr ? kFileBufferSize : 0)));
    if (!read.opened) {
        addLogLine(wxS("Unable to open the selected file..."), LogSeverity::Failure);
        return toInt(quorbel::fileStatusOf(read.error));
    }
    const int error = read.error == 0 && fileBuffer == nullptr ? ENOMEM : read.error;
    const std::size_t total = read.bytes;
    if (error != 0) {
        // Bytes of the new file already replaced the start of the old image:
        // what the buffer holds is neither, and must never reach the flash.
        if (total != 0) {
            fileSize = 0;
        }
        addLogLine(wxS("Unable to read the selected file..."), LogSeverity::Failure);
        return toInt(quorbel::fileStatusOf(error));
    }

    if (total == 0) {
        fileSize = 0;
        addLogLine(wxS("Failed to read the selected file..."), LogSeverity::Failure);
        return 0;
    }
    return takeImage(fileName, total, format);
}

int quorbelConfig::takeImage(const wxString& fileName, std::size_t length, quorbel::image::FormatRequest format) {
    namespace image = quorbel::image;
    const std::span<std::uint8_t> fileBytes(fileBuffer, length);
    image::ImageSummary summary;
    // Only the name's ending counts, which any encoding spells alike.
    summary.format = image::chooseImageFormat(fileName.utf8_string(), fileBytes, format);
    std::string problem;
    switch (summary.format) {
    case image::ImageFormat::Raw: summary.size = length; break;
    case image::ImageFormat::Bit:
        if (const image::BitFileParse parse = image::parseBitFile(fileBytes); parse.header) {
            // The configuration data moves to the front of the buffer, where
            // the passes expect the image: no second buffer for it.
            std::memmove(fileBuffer, fileBuffer + parse.header->dataOffset, parse.header->dataLength);
            summary.size = parse.header->dataLength;
            summary.design = parse.header->design;
        } else {
            problem = parse.error;
        }
        break;
    case image::ImageFormat::IntelHex: {
        // The text is decoded into the buffer it was read into, in whatever
        // order its records come: it needs a copy of its own first.
        const std::string text(reinterpret_cast<const char*>(fileBuffer), length);
        const image::IntelHexDecode decoded =
            image::decodeIntelHex(text, std::span(fileBuffer, std::size_t{kFileBufferSize}));
        summary.size = decoded.size;
        problem = decoded.error;
        break;
    }
    }
    if (!problem.empty()) {
        // The file's bytes have replaced the start of the old image: what
        // the buffer holds now is no image at all.
        fileSize = 0;
        addLogLine(
            wxS("Unable to load \"") + wxFileName(fileName).GetFullName() + wxS("\": ") + wxString::FromUTF8(problem),
            LogSeverity::Failure);
        m_loadProblem = std::move(problem);
        return kStatusBadImage;
    }
    fileSize = static_cast<std::uint32_t>(summary.size);
    summary.configuration = image::inspectConfiguration(std::span(fileBuffer, summary.size));
    addLogLine(wxString::FromUTF8(image::describeImage(summary)), LogSeverity::Information);
    m_imageSummary = std::move(summary);
    return 0;
}

// ---- boards and channel -------------------------------------------------

int quorbelConfig::scanDevices() {
    std::uint32_t count = 0;
    // A bus that cannot be read is not a bus without boards: the status
    // goes back to the caller once whatever the library counted is listed.
    const SpiStatus counted = m_spi->getNumChannels(&count);
    if (counted != SpiStatus::Ok) {
        addLogLine(wxS("SPI_GetNumChannels failed..."), LogSeverity::Failure);
    }
    // The library's channel table now follows this enumeration: slots of an
    // earlier one would open whatever device has their index now.
    deviceCount = 0;
    if (count > kMaxDevices) {
        addLogLine(wxS("Too many devices connected..."), LogSeverity::Failure);
        return kStatusTooManyDevices;
    }

    for (std::uint32_t i = 0; i < count; ++i) {
        SpiDeviceInfo info{};
        if (m_spi->getChannelInfo(i, &info) != SpiStatus::Ok) {
            addLogLine(wxS("Unable to get more details on channel") + wxString::Format(wxS(" %x"), i),
                       LogSeverity::Warning);
            continue;
        }
        std::optional<wxString> description = boardDescription(info);
        if (!description) {
            continue;
        }

        _SPI_DEVICE& slot = deviceList[deviceCount];
        slot.description = *std::move(description);
        slot.channelIndex = i;
        slot.serialNumber = serialOf(info);
        slot.locationId = info.locationId;
        slot.portPath = m_spi->channelPortPath(i);
        addDeviceToList(deviceEntry(deviceCount));
        ++deviceCount;
    }
    return toInt(quorbel::engineStatusOf(counted));
}

wxString quorbelConfig::deviceEntry(std::uint32_t slot) const {
    return deviceList[slot].description + wxString::Format(wxS(" %x"), deviceList[slot].channelIndex);
}

int quorbelConfig::openSPI(unsigned int index) {
    if (spiHandle != nullptr) {
        return 0;
    }
    if (index >= deviceCount) {
        // The slot holds no channel index: opening anything would reach a
        // board the user never saw listed.
        addLogLine(wxS("No device found at index ") + wxString::Format(wxS(" %x"), index), LogSeverity::Failure);
        return kStatusDeviceNotFound;
    }
    // The library's table may have been read again since the scan (a board
    // unplugged, another device in its place): an index alone could now
    // name a device the user never saw listed.
    if (!stillListed(deviceList[index])) {
        addLogLine(wxS("The board list is out of date: press Scan For Devices..."), LogSeverity::Failure);
        return kStatusDeviceNotFound;
    }

    const SpiStatus opened = m_spi->openChannel(deviceList[index].channelIndex, &spiHandle);
    if (opened != SpiStatus::Ok) {
        spiHandle = nullptr;
        addLogLine(wxS("Unable to open handle to device at index ") + wxString::Format(wxS(" %x"), index),
                   LogSeverity::Failure);
        // A board that went away as it was opened is named as one, whichever
        // of the open's calls met it.
        if (m_spi->lastOpenProblem() == quorbel::spi::UsbProblem::Gone) {
            return kStatusBoardGone;
        }
        return toInt(quorbel::engineStatusOf(opened));
    }

    // 6 MHz, 1 ms latency timer, SPI mode 0, chip select on ADBUS3 active
    // low; ADBUS7 driven high while open, every low-byte pin released on
    // close. 6 MHz is the FT2232D's fastest SCK (12 MHz / 2, AN_108 3.8.1),
    // so every bridge runs the same clock, far below the read-data (0x03)
    // limit fR in the AC characteristics of every flash in the table. 1 ms
    // is the shortest latency timer (libftdi's ftdi_set_latency_timer takes
    // 1-255): an answer no send-immediate flushes waits no longer than that.
    SpiChannelConfig config{};
    config.clockRate = 6'000'000;
    config.latencyTimer = 1;
    config.configOptions = kSpiCsActiveLow;
    config.pin = 0x00008080;
    config.reserved = 0;
    // An unconfigured channel stays open, so that closeSPI still closes it.
    return libraryStatus(m_spi->initChannel(spiHandle, &config));
}

bool quorbelConfig::stillListed(const _SPI_DEVICE& slot) const {
    SpiDeviceInfo info{};
    if (m_spi->getChannelInfo(slot.channelIndex, &info) != SpiStatus::Ok) {
        return false;
    }
    const std::optional<wxString> description = boardDescription(info);
    return description && *description == slot.description && serialOf(info) == slot.serialNumber &&
           info.locationId == slot.locationId && m_spi->channelPortPath(slot.channelIndex) == slot.portPath;
}

void quorbelConfig::closeSPI() {
    if (spiHandle == nullptr) {
        return;
    }
    // The handle is given up either way; a failed close leaves nothing the
    // engine could retry.
    static_cast<void>(m_spi->closeChannel(spiHandle));
    spiHandle = nullptr;
}

// ---- command layer ------------------------------------------------------

namespace {

std::uint32_t transferOptions(unsigned char csEnable, unsigned char csDisable) {
    std::uint32_t options = 0;
    if (csEnable != 0) {
        options |= kSpiChipSelectEnable;
    }
    if (csDisable != 0) {
        options |= kSpiChipSelectDisable;
    }
    return options;
}

// The statuses of a sequence whose transfers all go out before any is
// judged: it failed when any did, and it returns the first failure, which is
// what the later ones followed from.
class FirstFailure {
public:
    void add(int status) {
        if (m_status == 0) {
            m_status = status;
        }
    }
    [[nodiscard]] int status() const { return m_status; }

private:
    int m_status = 0;
};

}  // namespace

std::uint64_t quorbelConfig::clockNanoseconds() const { return m_spi->clockNanoseconds(spiHandle); }

int quorbelConfig::libraryStatus(SpiStatus status) const {
    // The library's I/O error covers any USB failure; one that found the
    // board unplugged is told apart, since the user can do something about it.
    if (status == SpiStatus::IoError && m_spi->channelProblem(spiHandle) == quorbel::spi::UsbProblem::Gone) {
        return kStatusBoardGone;
    }
    return toInt(quorbel::engineStatusOf(status));
}

int quorbelConfig::writeToFlash(unsigned char* data, unsigned int length, unsigned char csEnable,
                                unsigned char csDisable) {
    std::uint32_t transferred = 0;
    const SpiStatus status = m_spi->write(spiHandle, data, length, &transferred, transferOptions(csEnable, csDisable));
    if (status != SpiStatus::Ok) {
        return libraryStatus(status);
    }
    return transferred != length ? kStatusShortTransfer : 0;
}

int quorbelConfig::readFromFlash(unsigned char* data, unsigned int length, unsigned char csEnable,
                                 unsigned char csDisable) {
    std::uint32_t transferred = 0;
    const SpiStatus status = m_spi->read(spiHandle, data, length, &transferred, transferOptions(csEnable, csDisable));
    if (status != SpiStatus::Ok) {
        return libraryStatus(status);
    }
    return transferred != length ? kStatusShortTransfer : 0;
}

int quorbelConfig::flashWriteEnable() {
    unsigned char command = opcodeByte(FlashOpcode::WriteEnable);
    return writeToFlash(&command, 1, 1, 1);
}

int quorbelConfig::flashReadStatus(unsigned char* status) {
    unsigned char command = opcodeByte(FlashOpcode::ReadStatus);
    if (const int written = writeToFlash(&command, 1, 1, 0); written != 0) {
        return written;
    }
    return readFromFlash(status, 1, 0, 1);
}

int quorbelConfig::flashWriteStatus(unsigned char value) {
    unsigned char command = opcodeByte(FlashOpcode::WriteStatus);
    if (const int written = writeToFlash(&command, 1, 1, 0); written != 0) {
        return written;
    }
    return writeToFlash(&value, 1, 0, 1);
}

int quorbelConfig::FlashReadID9Fh(unsigned char* data, unsigned char length) {
    unsigned char command = opcodeByte(FlashOpcode::ReadId);
    if (const int written = writeToFlash(&command, 1, 1, 0); written != 0) {
        return written;
    }
    return readFromFlash(data, length, 0, 1);
}

int quorbelConfig::identifyFlash(quorbel::flash::FlashIdentity& identity) {
    std::array<unsigned char, 3> id{};
    if (const int status = FlashReadID9Fh(id.data(), static_cast<unsigned char>(id.size())); status != 0) {
        return status;
    }
    identity = quorbel::flash::identifyJedecId(id);
    if (identity.kind == quorbel::flash::IdKind::Unknown) {
        const std::string size = identity.sizeBytes != 0
                                     ? quorbel::text::formatByteSize(identity.sizeBytes) + " by its capacity byte"
                                     : std::string("size unknown");
        addLogLine(wxString::FromUTF8("Unknown flash " + identity.idText() + ", " + size), LogSeverity::Warning);
    }
    return 0;
}

int quorbelConfig::checkFlash(std::uint64_t length, quorbel::flash::FlashIdentity& identity) {
    namespace flash = quorbel::flash;
    if (const int status = identifyFlash(identity); status != 0) {
        addLogLine(wxS("Unable to read the flash identification..."), LogSeverity::Failure);
        return status;
    }
    if (identity.kind == flash::IdKind::NoFlash) {
        // Nothing drives the data line: erasing and programming would only
        // wait out their timeouts.
        addLogLine(wxString::FromUTF8("No flash answers: its identification reads " + identity.idText() + "..."),
                   LogSeverity::Failure);
        return kStatusNoFlash;
    }
    if (m_imageAddress + length > reachableBytes(identity)) {
        const std::string capacity = quorbel::text::formatByteSize(reachableBytes(identity)) +
                                     (identity.sizeBytes != 0 ? "" : ", the most three address bytes reach");
        const wxString where = m_imageAddress == 0 ? wxString() : wxString::Format(wxS(" from 0x%06X"), m_imageAddress);
        addLogLine(wxString::FromUTF8(quorbel::text::groupDigits(length) + " bytes") + where +
                       wxString::FromUTF8(" do not fit the flash (" + capacity + ")..."),
                   LogSeverity::Failure);
        return kStatusImageTooLarge;
    }
    return 0;
}

int quorbelConfig::checkFlash(std::uint64_t length) {
    quorbel::flash::FlashIdentity identity;
    return checkFlash(length, identity);
}

int quorbelConfig::checkErasable(std::uint64_t length, const quorbel::flash::FlashIdentity& identity) {
    if (length == 0) {
        return 0;  // nothing will be erased
    }
    unsigned char status = 0;
    if (const int read = flashReadStatus(&status); read != 0) {
        addLogLine(wxS("Unable to read the flash status register..."), LogSeverity::Failure);
        return read;
    }
    const quorbel::flash::AddressRange locked = quorbel::flash::protectedRange(identity.chip, status);
    if (!locked.overlaps(m_imageAddress, sectorExtent(length))) {
        return 0;
    }
    // The flash would ignore every erase and program there, and the run
    // would end in a verification failure with the old contents in place.
    addLogLine(
        wxString::Format(
            wxS("The flash is write-protected (status register 0x%02X protects 0x%06X to 0x%06X): nothing was "
                "erased..."),
            static_cast<unsigned>(status), static_cast<unsigned>(locked.first), static_cast<unsigned>(locked.end - 1)),
        LogSeverity::Failure);
    return kStatusWriteProtected;
}

int quorbelConfig::readQuadEnable(const quorbel::flash::FlashIdentity& identity, std::optional<bool>& set) {
    namespace flash = quorbel::flash;
    set.reset();
    if (identity.chip == nullptr) {
        return 0;
    }
    const flash::QuadEnable& qe = identity.chip->quadEnable;
    if (qe.where != flash::QuadEnableRegister::Status && qe.where != flash::QuadEnableRegister::Status2) {
        return 0;
    }
    unsigned char value = 0;
    if (qe.where == flash::QuadEnableRegister::Status) {
        if (const int read = flashReadStatus(&value); read != 0) {
            return read;
        }
    } else {
        unsigned char command = opcodeByte(FlashOpcode::ReadStatus2);
        if (const int written = writeToFlash(&command, 1, 1, 0); written != 0) {
            return written;
        }
        if (const int read = readFromFlash(&value, 1, 0, 1); read != 0) {
            return read;
        }
    }
    set = (value & qe.bit) != 0;
    return 0;
}

int quorbelConfig::checkBootRead(const quorbel::flash::FlashIdentity& identity, bool strict) {
    namespace flash = quorbel::flash;
    if (identity.chip == nullptr || fileSize == 0) {
        return 0;
    }
    const std::optional<quorbel::image::SpiBoot> boot =
        quorbel::image::readSpiBoot(std::span<const std::uint8_t>(fileBuffer, fileSize));
    if (!boot) {
        return 0;  // no Spartan-6 configuration: nothing to tell
    }
    flash::BootRead asked;
    asked.busWidth = boot->busWidth;
    asked.command = boot->readCommand;
    if (boot->clock && !boot->clock->external) {
        asked.clockHz = boot->clock->nominalHz;
        asked.fastestHz = boot->clock->fastestHz;
    }
    std::optional<bool> quadEnabled;
    if (asked.busWidth == 4) {
        if (const int read = readQuadEnable(identity, quadEnabled); read != 0) {
            addLogLine(wxS("Unable to read the flash status register..."), LogSeverity::Failure);
            return read;
        }
    }
    const std::vector<std::string> problems = flash::bootReadWarnings(*identity.chip, asked, quadEnabled);
    if (problems.empty()) {
        return 0;
    }
    // One line, before anything is erased: what the FPGA will do at power-up.
    std::string line = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i) {
        line += "; " + problems[i];
    }
    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    if (strict) {
        addLogLine(wxString::FromUTF8(line + " (nothing was erased)..."), LogSeverity::Failure);
        return kStatusBootReadUnserved;
    }
    addLogLine(wxString::FromUTF8(line + "..."), LogSeverity::Warning);
    return 0;
}

int quorbelConfig::clearBlockProtection(const quorbel::flash::FlashIdentity& identity) {
    unsigned char before = 0;
    if (const int read = flashReadStatus(&before); read != 0) {
        addLogLine(wxS("Unable to read the flash status register..."), LogSeverity::Failure);
        return read;
    }
    const std::uint8_t protect = quorbel::flash::blockProtectMask(identity.chip);
    if ((before & protect) == 0) {
        return 0;
    }
    // Busy and latch bits are read-only: written as 0, they change nothing.
    const auto value = static_cast<unsigned char>(before & ~protect & ~(kWriteInProgress | kWriteEnableLatch));
    int status = flashWriteEnable();
    if (status == 0) {
        status = flashWriteStatus(value);
    }
    if (status == 0) {
        status = waitWhileBusy(kLimits.statusWriteNs, false);
    }
    unsigned char after = 0;
    if (status == 0) {
        status = flashReadStatus(&after);
    }
    if (status != 0) {
        if (status != kStatusFlashTimeout) {
            addLogLine(wxS("Unable to write the flash status register..."), LogSeverity::Failure);
        }
        return status;
    }
    if ((after & protect) != 0) {
        // A status register write refused as a whole: SRWD (SRP0) set while
        // the board holds the write-protect pin low.
        const bool locked = (after & quorbel::flash::kStatusRegisterWriteDisable) != 0;
        // The latch a refused write leaves set is no part of what it holds.
        const auto held = static_cast<unsigned>(after & ~(kWriteInProgress | kWriteEnableLatch));
        addLogLine(wxString::Format(wxS("The flash keeps its write protection: its status register holds 0x%02X after "
                                        "writing 0x%02X%s..."),
                                    held, static_cast<unsigned>(value),
                                    locked ? wxS(" (SRWD set: the write-protect pin W# locks it)") : wxS("")),
                   LogSeverity::Failure);
        return kStatusWriteProtected;
    }
    addLogLine(wxString::Format(wxS("Cleared the flash's block protection: its status register reads 0x%02X, was "
                                    "0x%02X..."),
                                static_cast<unsigned>(after), static_cast<unsigned>(before)),
               LogSeverity::Information);
    return 0;
}

int quorbelConfig::sendAddress(long address, bool releaseAfter) {
    // Only the low 24 bits go out; every byte asserts chip select again,
    // which changes nothing on an already selected flash.
    unsigned char high = static_cast<unsigned char>((address >> 16) & 0xFF);
    unsigned char middle = static_cast<unsigned char>((address >> 8) & 0xFF);
    unsigned char low = static_cast<unsigned char>(address & 0xFF);
    FirstFailure sent;
    sent.add(writeToFlash(&high, 1, 1, 0));
    sent.add(writeToFlash(&middle, 1, 1, 0));
    sent.add(writeToFlash(&low, 1, 1, releaseAfter ? 1 : 0));
    return sent.status();
}

int quorbelConfig::waitWhileBusy(std::uint64_t limitNs, bool refreshWhilePolling) {
    // The command that made the flash busy is still queued: it leaves the
    // host with the first status read, after this point.
    const quorbel::BusyDeadline deadline(m_spi->clockNanoseconds(spiHandle), limitNs);
    unsigned char status = kWriteInProgress;  // at least one read
    while ((status & kWriteInProgress) != 0) {
        const std::uint64_t readStart = m_spi->clockNanoseconds(spiHandle);
        const int result = flashReadStatus(&status);
        if (refreshWhilePolling) {
            refreshUI();
        }
        if (result != 0) {
            return result;
        }
        if ((status & kWriteInProgress) != 0 && deadline.overrunShownBy(readStart)) {
            addLogLine(wxS("Timed out waiting for the flash device..."), LogSeverity::Failure);
            return kStatusFlashTimeout;
        }
    }
    return 0;
}

// ---- passes -------------------------------------------------------------

int quorbelConfig::sectorErase(unsigned int size) {
    addLogLine(wxS("Erasing flash sectors..."), LogSeverity::Information);
    setMaxStatusValue(size);
    m_passTally = {};
    const std::uint32_t base = m_imageAddress;
    if (base % kSectorLength != 0 || !withinAddressSpace(base, size)) {
        return kStatusAddressRange;
    }
    m_passTally.start = base;
    m_passTally.sectors = static_cast<std::uint32_t>(sectorExtent(size) / kSectorLength);
    m_sectorPlan = SectorPlan{};
    if (m_sectorSkipping) {
        m_sectorPlan = SectorPlan{spiHandle, fileSize, base, imageDigest(), {}};
    }

    // One erase per 64 KiB sector that holds image bytes, and none beyond:
    // whatever the user keeps before the image's first sector and past its
    // last survives.
    for (std::uint64_t offset = 0; offset < size; offset += kSectorLength) {
        const std::uint64_t address = base + offset;
        // The erase before has completed: the flash is idle.
        if (stopRequested()) {
            return kStatusInterrupted;
        }
        SectorState state = SectorState::Differs;
        if (m_sectorSkipping) {
            if (const int read = inspectSector(static_cast<std::uint32_t>(address), state); read != 0) {
                return read;
            }
            m_sectorPlan.holdsImage.push_back(state == SectorState::HoldsImage);
        }
        m_passTally.held.push_back(state == SectorState::HoldsImage);
        if (state == SectorState::HoldsImage) {
            ++m_passTally.sectorsHeld;
        } else if (state == SectorState::Erased) {
            ++m_passTally.sectorsBlank;
        } else {
            // The inspection took its round trips after the check above: a
            // stop asked meanwhile must not start an erase of up to seconds.
            if (m_sectorSkipping && stopRequested()) {
                return kStatusInterrupted;
            }
            if (const int enabled = flashWriteEnable(); enabled != 0) {
                return enabled;
            }
            unsigned char command = opcodeByte(FlashOpcode::SectorErase);
            FirstFailure sent;
            sent.add(writeToFlash(&command, 1, 1, 0));
            sent.add(sendAddress(static_cast<long>(address), true));
            if (sent.status() != 0) {
                return sent.status();
            }
            if (const int waited = waitWhileBusy(kLimits.sectorEraseNs, true); waited != 0) {
                return waited;
            }
            ++m_passTally.sectorsErased;
        }
        updateStatus(static_cast<std::uint32_t>(std::min<std::uint64_t>(offset + kSectorLength, size)));
    }
    const unsigned holding = m_passTally.sectorsHeld;
    const unsigned erased = m_passTally.sectorsBlank;
    const unsigned sectors = m_passTally.sectors;
    if (holding != 0 && erased != 0) {
        addLogLine(wxString::Format(wxS("Skipped %u of %u sectors that already held the image, and erasing %u that "
                                        "were already erased..."),
                                    holding, sectors, erased),
                   LogSeverity::Information);
    } else if (holding != 0) {
        addLogLine(wxString::Format(wxS("Skipped %u of %u sectors that already held the image..."), holding, sectors),
                   LogSeverity::Information);
    } else if (erased != 0) {
        addLogLine(
            wxString::Format(wxS("Skipped erasing %u of %u sectors that were already erased..."), erased, sectors),
            LogSeverity::Information);
    }
    return 0;
}

int quorbelConfig::inspectSector(std::uint32_t address, SectorState& state) {
    unsigned char command = opcodeByte(FlashOpcode::ReadData);
    FirstFailure sent;
    sent.add(writeToFlash(&command, 1, 1, 0));
    sent.add(sendAddress(static_cast<long>(address), false));
    if (sent.status() != 0) {
        return sent.status();
    }
    // Small reads first: a sector holding something else shows it in its
    // first bytes, one USB round trip; one that matches is read in growing
    // chunks, a few round trips against a sector's 87 ms at 6 MHz.
    constexpr std::uint32_t kFirstLook = 16;
    bool holdsImage = true;
    bool erased = true;
    std::vector<unsigned char> chunk(kReadChunk);
    std::uint32_t offset = 0;
    std::uint32_t look = kFirstLook;
    while (offset < kSectorLength && (holdsImage || erased)) {
        const std::uint32_t length =
            std::min<std::uint32_t>({look, kReadChunk, static_cast<std::uint32_t>(kSectorLength) - offset});
        if (const int read = readFromFlash(chunk.data(), length, 0, 0); read != 0) {
            return read;
        }
        for (std::uint32_t i = 0; i < length && (holdsImage || erased); ++i) {
            // Bytes of the image, counted from its first.
            const std::uint64_t at = std::uint64_t{address} - m_imageAddress + offset + i;
            const unsigned char expected = at < fileSize ? fileBuffer[at] : 0xFF;
            holdsImage = holdsImage && chunk[i] == expected;
            erased = erased && chunk[i] == 0xFF;
        }
        refreshUI();
        offset += length;
        look *= 4;
    }
    // One more byte only to release chip select, as dataRead does; unlike
    // there, an erase follows, which a failed release must not start.
    if (const int released = readFromFlash(&command, 1, 0, 1); released != 0) {
        return released;
    }
    state = holdsImage ? SectorState::HoldsImage : erased ? SectorState::Erased : SectorState::Differs;
    return 0;
}

std::uint64_t quorbelConfig::imageDigest() const {
    // FNV-1a: enough to tell whether the image changed since the erase pass.
    std::uint64_t digest = 0xCBF29CE484222325ULL;
    for (std::uint32_t i = 0; i < fileSize; ++i) {
        digest = (digest ^ fileBuffer[i]) * 0x100000001B3ULL;
    }
    return digest;
}

int quorbelConfig::bulkErase() {
    if (const int enabled = flashWriteEnable(); enabled != 0) {
        return enabled;
    }
    unsigned char command = opcodeByte(FlashOpcode::BulkErase);
    if (const int written = writeToFlash(&command, 1, 1, 1); written != 0) {
        return written;
    }
    return waitWhileBusy(kLimits.bulkEraseNs, false);
}

int quorbelConfig::programFlash() {
    addLogLine(wxS("Programming flash..."), LogSeverity::Information);
    setMaxStatusValue(fileSize);
    m_passTally = {};
    const std::uint32_t base = m_imageAddress;
    if (!withinAddressSpace(base, fileSize)) {
        return kStatusAddressRange;
    }
    m_passTally.start = base;
    m_passTally.sectors = static_cast<std::uint32_t>(sectorExtent(fileSize) / kSectorLength);
    m_passTally.written.assign(m_passTally.sectors, 0);
    // Sectors the erase pass of this run found holding the image already.
    std::vector<bool> holdsImage;
    if (spiHandle != nullptr && m_sectorPlan.channel == spiHandle && m_sectorPlan.imageSize == fileSize &&
        m_sectorPlan.imageAddress == base && m_sectorPlan.imageDigest == imageDigest()) {
        holdsImage = std::move(m_sectorPlan.holdsImage);
    }
    m_sectorPlan = SectorPlan{};
    holdsImage.resize(std::min<std::size_t>(holdsImage.size(), m_passTally.sectors));
    m_passTally.held = holdsImage;
    m_passTally.sectorsHeld = static_cast<std::uint32_t>(std::ranges::count(holdsImage, true));
    std::vector<quorbel::engine::PageJob> pages;
    std::uint64_t held = 0;
    for (std::uint32_t offset = 0; offset < fileSize; offset += kPageLength) {
        const unsigned int length = std::min(fileSize - offset, kPageLength);
        const std::size_t sector = offset / kSectorLength;
        if (sector < holdsImage.size() && holdsImage[sector]) {
            held += length;
        } else {
            pages.push_back({base + offset, length});
        }
    }
    m_passTally.bytesSkipped = held;
    if (pages.empty() && held != 0) {
        updateStatus(fileSize);
        refreshUI();
    }
    quorbel::engine::PagePipeline pipeline(*m_spi, spiHandle, fileBuffer, base, std::move(pages),
                                           static_cast<double>(kLimits.pageProgramNs));
    std::uint64_t shown = held;
    bool stopping = false;
    int status = 0;
    while (status == 0 && !pipeline.finished()) {
        if (!stopping && stopRequested()) {
            // Pages already sent are programmed whole and waited for.
            pipeline.stop();
            stopping = true;
        }
        if (pipeline.needsWait()) {
            status = waitWhileBusy(kLimits.pageProgramNs, false);
            if (status == 0) {
                pipeline.flashIdle();
            }
        } else if (const SpiStatus sent = pipeline.advance(); sent != SpiStatus::Ok) {
            status = libraryStatus(sent);
        }
        m_passTally.bytesWritten = pipeline.bytesWritten();
        if (status == 0 && held + pipeline.bytesWritten() != shown) {
            shown = held + pipeline.bytesWritten();
            updateStatus(static_cast<std::uint32_t>(shown));
        }
        if (status == 0) {
            refreshUI();
        }
    }
    for (const quorbel::engine::PageJob& page : pipeline.writtenPages()) {
        m_passTally.written[(page.address - base) / kSectorLength] += page.length;
    }
    if (status != 0) {
        return status;
    }
    if (stopping) {
        return kStatusInterrupted;
    }
    return pipeline.refusedPages() != 0 ? kStatusPageRefused : 0;
}

int quorbelConfig::pageProgram(unsigned char* data, long address, unsigned int length) {
    if (length > kPageLength) {
        addLogLine(wxS("Incorrect length requested for page program..."), LogSeverity::Warning);
        length = kPageLength;
    }
    if (!withinAddressSpace(address, length)) {
        return kStatusAddressRange;
    }
    if (const int enabled = flashWriteEnable(); enabled != 0) {
        return enabled;
    }
    unsigned char command = opcodeByte(FlashOpcode::PageProgram);
    FirstFailure sent;
    sent.add(writeToFlash(&command, 1, 1, 0));
    sent.add(sendAddress(address, false));
    sent.add(writeToFlash(data, length, 1, 1));
    if (sent.status() != 0) {
        return sent.status();
    }
    return waitWhileBusy(kLimits.pageProgramNs, false);
}

int quorbelConfig::dataRead(unsigned char* data, long address, unsigned int length) {
    return readArea(data, address, length, false);
}

int quorbelConfig::readArea(unsigned char* data, long address, unsigned int length, bool showProgress) {
    if (!withinAddressSpace(address, length)) {
        return kStatusAddressRange;
    }
    unsigned char command = opcodeByte(FlashOpcode::ReadData);
    FirstFailure sent;
    sent.add(writeToFlash(&command, 1, 1, 0));
    sent.add(sendAddress(address, false));
    int status = sent.status();
    if (status != 0) {
        return status;
    }

    std::uint32_t done = 0;
    while (length != 0) {
        const unsigned int chunk = std::min(length, kReadChunk);
        status = readFromFlash(data, chunk, 0, 0);
        if (status != 0) {
            return status;
        }
        data += chunk;
        length -= chunk;
        done += chunk;
        if (showProgress) {
            updateStatus(done);
            refreshUI();
        }
        // A read changes nothing: it may end between any two chunks.
        if (length != 0 && stopRequested()) {
            status = kStatusInterrupted;
            break;
        }
    }
    // One more byte only to release chip select; the data read is complete,
    // so neither the byte nor the status of this last transfer matters.
    static_cast<void>(readFromFlash(&command, 1, 0, 1));
    return status;
}

int quorbelConfig::verify() { return verify(wxS("Programming completed..."), wxS("Programming failed...")); }

int quorbelConfig::verify(const wxString& matchLine, const wxString& mismatchLine) {
    // A stage line and a bar of its own: the read-back of a large image
    // takes seconds, which would pass for the end of programming.
    addLogLine(wxS("Verifying flash..."), LogSeverity::Information);
    setMaxStatusValue(fileSize);
    updateStatus(0);
    if (fileSize == 0) {
        addLogLine(wxS("Bit file not loaded ?"), LogSeverity::Failure);
        return kStatusNoImage;
    }
    const ZeroedBlock readBack = reserveZeroed(fileSize);
    if (!readBack) {
        addLogLine(wxS("Unable to allocate memory for read buffer..."), LogSeverity::Failure);
        return kStatusNoMemory;
    }
    if (const int status = readArea(readBack.get(), m_imageAddress, fileSize, true); status != 0) {
        if (status != kStatusInterrupted) {
            addLogLine(wxS("Unable to read from flash device..."), LogSeverity::Failure);
        }
        return status;
    }
    const unsigned char* const flash = readBack.get();
    const auto [differs, expected] = std::mismatch(flash, flash + fileSize, fileBuffer);
    if (differs == flash + fileSize) {
        if (!matchLine.empty()) {
            addLogLine(matchLine, LogSeverity::Success);
        }
        return 0;
    }
    if (!mismatchLine.empty()) {
        addLogLine(mismatchLine, LogSeverity::Failure);
    }
    // Where to look first: a stuck bit, a protected block, a shifted image.
    addLogLine(wxString::Format(wxS("First difference at address 0x%06lX: the flash holds 0x%02X, the image 0x%02X..."),
                                static_cast<unsigned long>(m_imageAddress + (differs - flash)),
                                static_cast<unsigned>(*differs), static_cast<unsigned>(*expected)),
               LogSeverity::Failure);
    return kStatusVerifyMismatch;
}
