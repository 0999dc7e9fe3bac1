#include "statustext.h"

#include "quorbelconfig.h"

#include <cerrno>
#include <cstring>

namespace quorbel {

namespace {

struct StatusEntry {
    const char* name = nullptr;  // null: no EngineStatus has the number
    // Words of our own, or (null) the operating system's for `error`.
    const char* words = nullptr;
    int error = 0;
};

// A case for every EngineStatus (the compiler's -Wswitch names one left out):
// its name as the code spells it, and its words.
#define QUORBEL_STATUS(name, words)                               \
    case EngineStatus::name: return StatusEntry { #name, words, 0 \
        }
#define QUORBEL_FILE_STATUS(name, error)                                \
    case EngineStatus::name: return StatusEntry { #name, nullptr, error \
        }

[[nodiscard]] constexpr StatusEntry entryOf(EngineStatus status) {
    switch (status) {
        QUORBEL_STATUS(Ok, "success");
        QUORBEL_STATUS(InvalidHandle, "invalid channel handle");
        QUORBEL_STATUS(DeviceNotFound, "device not found");
        QUORBEL_STATUS(DeviceNotOpened, "device not opened");
        QUORBEL_STATUS(IoError, "USB input/output error");
        QUORBEL_STATUS(NoMemory, "not enough memory or resources");
        QUORBEL_STATUS(InvalidParameter, "invalid parameter or null handle");
        QUORBEL_STATUS(InvalidBaudRate, "invalid clock rate");
        QUORBEL_STATUS(DeviceNotOpenedForErase, "device not opened for erase");
        QUORBEL_STATUS(DeviceNotOpenedForWrite, "device not opened for write");
        QUORBEL_STATUS(FailedToWriteDevice, "failed to write to the device");
        QUORBEL_STATUS(EepromReadFailed, "EEPROM read failed");
        QUORBEL_STATUS(EepromWriteFailed, "EEPROM write failed");
        QUORBEL_STATUS(EepromEraseFailed, "EEPROM erase failed");
        QUORBEL_STATUS(EepromNotPresent, "EEPROM not present");
        QUORBEL_STATUS(EepromNotProgrammed, "EEPROM not programmed");
        QUORBEL_STATUS(InvalidArgs, "invalid arguments");
        QUORBEL_STATUS(NotSupported, "not supported");
        QUORBEL_STATUS(ShortTransfer, "a transfer moved fewer bytes than asked, or another USB error");
        QUORBEL_STATUS(DeviceListNotReady, "device list not ready");
        QUORBEL_STATUS(TooManyDevices, nullptr);  // words with the number of slots, below
        QUORBEL_STATUS(NoImage, "no image loaded");
        QUORBEL_STATUS(VerifyMismatch, "the flash does not hold the image");
        QUORBEL_STATUS(FlashTimeout, "the flash stayed busy too long");
        QUORBEL_STATUS(PageRefused, "the flash did not program pages it was enabled for (write-protected?)");
        QUORBEL_STATUS(NoFlash, "no flash answers");
        QUORBEL_STATUS(ImageTooLarge, "more bytes than the flash holds");
        QUORBEL_STATUS(AddressRange, "an address past the 16 MiB that three address bytes reach");
        QUORBEL_STATUS(Interrupted, "interrupted");
        QUORBEL_STATUS(WriteProtected, "the flash is write-protected");
        QUORBEL_STATUS(BadImage, "the image file is damaged");
        QUORBEL_STATUS(BoardGone, "the board stopped answering: unplugged?");
        QUORBEL_STATUS(BootReadUnserved, "the flash does not serve the read the design configures with");
        QUORBEL_FILE_STATUS(FileNotFound, ENOENT);
        QUORBEL_FILE_STATUS(FileAccessDenied, EACCES);
        QUORBEL_FILE_STATUS(FileIsFolder, EISDIR);
        QUORBEL_FILE_STATUS(FileNameUnusable, EILSEQ);
        QUORBEL_FILE_STATUS(FileReadFailed, EIO);
    }
    return {};
}

#undef QUORBEL_STATUS
#undef QUORBEL_FILE_STATUS

// Any number fits the enumeration's type; only the named ones have an entry.
[[nodiscard]] constexpr StatusEntry entryOf(int status) { return entryOf(static_cast<EngineStatus>(status)); }

}  // namespace

EngineStatus fileStatusOf(int error) {
    switch (error) {
    case 0: return EngineStatus::Ok;
    case ENOENT:
    case ENOTDIR: return EngineStatus::FileNotFound;
    case EACCES:
    case EPERM: return EngineStatus::FileAccessDenied;
    case EISDIR: return EngineStatus::FileIsFolder;
    case EILSEQ: return EngineStatus::FileNameUnusable;
    case ENOMEM: return EngineStatus::NoMemory;
    default: return EngineStatus::FileReadFailed;
    }
}

wxString statusText(int status) {
    const StatusEntry entry = entryOf(status);
    if (entry.name == nullptr) return "unknown status";
    if (status == toInt(EngineStatus::TooManyDevices))
        return wxString::Format("more than %u FTDI channels connected", quorbelConfig::kMaxDevices);
    if (entry.words == nullptr) return wxString(std::strerror(entry.error));
    return entry.words;
}

wxString statusText(EngineStatus status) { return statusText(toInt(status)); }

const char* statusName(int status) {
    const StatusEntry entry = entryOf(status);
    return entry.name != nullptr ? entry.name : "";
}

wxString describeStatus(int status) { return wxString::Format("status %d: ", status) + statusText(status); }

}  // namespace quorbel
