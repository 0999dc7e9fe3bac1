#include "statustext.h"

#include "quorbelconfig.h"

namespace quorbel {

wxString statusText(int status) {
    // The engine's own statuses first: where one shares a number with the
    // library (2, 5, 18), its words cover both meanings.
    switch (status) {
    case quorbelConfig::kStatusTooManyDevices:
        return wxString::Format("more than %u FTDI channels connected", quorbelConfig::kMaxDevices);
    case quorbelConfig::kStatusNoImage: return "no image loaded";
    case quorbelConfig::kStatusVerifyMismatch: return "the flash does not hold the image";
    case quorbelConfig::kStatusFlashTimeout: return "the flash stayed busy too long";
    case quorbelConfig::kStatusPageRefused:
        return "the flash did not program pages it was enabled for (write-protected?)";
    case quorbelConfig::kStatusNoFlash: return "no flash answers";
    case quorbelConfig::kStatusImageTooLarge: return "more bytes than the flash holds";
    case quorbelConfig::kStatusAddressRange: return "an address past the 16 MiB that three address bytes reach";
    case quorbelConfig::kStatusInterrupted: return "interrupted";
    case quorbelConfig::kStatusWriteProtected: return "the flash is write-protected";
    case quorbelConfig::kStatusBadImage: return "the image file is damaged";
    default: break;
    }
    if (status < 0 || status > toInt(SpiStatus::DeviceListNotReady)) return "unknown status";
    switch (static_cast<SpiStatus>(status)) {
    case SpiStatus::Ok: return "success";
    case SpiStatus::InvalidHandle: return "invalid channel handle";
    case SpiStatus::DeviceNotFound: return "device not found";
    case SpiStatus::DeviceNotOpened: return "device not opened";
    case SpiStatus::IoError: return "USB input/output error";
    case SpiStatus::InsufficientResources: return "not enough memory or resources";
    case SpiStatus::InvalidParameter: return "invalid parameter or null handle";
    case SpiStatus::InvalidBaudRate: return "invalid clock rate";
    case SpiStatus::DeviceNotOpenedForErase: return "device not opened for erase";
    case SpiStatus::DeviceNotOpenedForWrite: return "device not opened for write";
    case SpiStatus::FailedToWriteDevice: return "failed to write to the device";
    case SpiStatus::EepromReadFailed: return "EEPROM read failed";
    case SpiStatus::EepromWriteFailed: return "EEPROM write failed";
    case SpiStatus::EepromEraseFailed: return "EEPROM erase failed";
    case SpiStatus::EepromNotPresent: return "EEPROM not present";
    case SpiStatus::EepromNotProgrammed: return "EEPROM not programmed";
    case SpiStatus::InvalidArgs: return "invalid arguments";
    case SpiStatus::NotSupported: return "not supported";
    case SpiStatus::OtherError: return "a transfer moved fewer bytes than asked, or another USB error";
    case SpiStatus::DeviceListNotReady: return "device list not ready";
    }
    return "unknown status";
}

wxString describeStatus(int status) { return wxString::Format("status %d: ", status) + statusText(status); }

}  // namespace quorbel
