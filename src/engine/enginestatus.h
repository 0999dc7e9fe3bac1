// Every status an engine operation returns, by name. Operations return them
// as int; each number means one thing only. The SPI library's statuses keep
// their D2XX numbers (0-19), and so do the engine's own that front ends have
// always shown (28, 1000-1010). Operating-system error numbers, which overlap
// those, never come out of the engine: file operations turn them into the
// file statuses below. Words for each: statustext.h.
#pragma once

#include "mpssespi.h"

namespace quorbel {

enum class EngineStatus : int {
    Ok = 0,
    // The SPI library's, as SpiStatus numbers them.
    InvalidHandle = 1,
    DeviceNotFound = 2,  // also: openSPI on a slot that holds no board
    DeviceNotOpened = 3,
    IoError = 4,
    NoMemory = 5,  // the library's "insufficient resources"; also the engine's own buffers
    InvalidParameter = 6,
    InvalidBaudRate = 7,
    DeviceNotOpenedForErase = 8,
    DeviceNotOpenedForWrite = 9,
    FailedToWriteDevice = 10,
    EepromReadFailed = 11,
    EepromWriteFailed = 12,
    EepromEraseFailed = 13,
    EepromNotPresent = 14,
    EepromNotProgrammed = 15,
    InvalidArgs = 16,
    NotSupported = 17,
    ShortTransfer = 18,  // the library's "other error"; also a transfer that moved fewer bytes than asked
    DeviceListNotReady = 19,
    // The engine's own.
    TooManyDevices = 28,      // more channels than device slots
    NoImage = 1000,           // verify with nothing loaded
    VerifyMismatch = 1001,    // the flash differs from the image
    FlashTimeout = 1002,      // the flash stayed busy too long
    PageRefused = 1003,       // the flash enabled and idle, yet a page did not program
    NoFlash = 1004,           // nothing answers the identification
    ImageTooLarge = 1005,     // more bytes than the flash holds
    AddressRange = 1006,      // past what three address bytes reach
    Interrupted = 1007,       // the front end asked the pass to stop
    WriteProtected = 1008,    // block protection covers what was to be erased
    BadImage = 1010,          // a .bit or Intel HEX file that is damaged
    BoardGone = 1011,         // the board stopped answering: a USB call found it unplugged
    BootReadUnserved = 1012,  // strict: the flash does not serve the read the design configures with
    // An image file that cannot be opened or read, by the operating system's
    // error number (fileStatusOf); their words are the system's for it.
    FileNotFound = 1020,      // ENOENT, ENOTDIR
    FileAccessDenied = 1021,  // EACCES, EPERM
    FileIsFolder = 1022,      // EISDIR
    FileNameUnusable = 1023,  // EILSEQ: a name the file system's encoding cannot hold
    FileReadFailed = 1024,    // EIO, and every error not named above
};

[[nodiscard]] constexpr int toInt(EngineStatus status) { return static_cast<int>(status); }

// The library's statuses are the engine's under the same number.
[[nodiscard]] constexpr EngineStatus engineStatusOf(SpiStatus status) {
    return static_cast<EngineStatus>(::toInt(status));
}

// The file status for an operating-system error number of opening or
// reading a file (ENOMEM is NoMemory); Ok for 0.
[[nodiscard]] EngineStatus fileStatusOf(int error);

}  // namespace quorbel
