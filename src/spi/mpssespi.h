// Our SPI master library: the platform calls the flash engine makes, over an
// FTDI MPSSE channel. Statuses are D2XX-style numbers (0 success).
//
// The library is a process-wide platform API. Each of its users calls
// Init_libMPSSE before its first call and Cleanup_libMPSSE after its last;
// the library counts them, and only the last cleanup closes whatever is still
// open. Its transport is libftdi1 unless useTransport (spiextras.h) chose
// another. Channels may be used from several threads at once, each channel
// from one thread at a time; the scan table that SPI_GetChannelInfo and
// SPI_OpenChannel index is the last SPI_GetNumChannels's, whoever made it.
#pragma once

#include <cstdint>

enum class SpiStatus : std::uint32_t {
    Ok = 0,
    InvalidHandle = 1,
    DeviceNotFound = 2,
    DeviceNotOpened = 3,
    IoError = 4,
    InsufficientResources = 5,
    InvalidParameter = 6,  // also a null handle or null argument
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
    OtherError = 18,  // also: a transfer moved fewer bytes than asked
    DeviceListNotReady = 19,
};

[[nodiscard]] constexpr int toInt(SpiStatus status) { return static_cast<int>(status); }

struct SpiChannel;              // opaque, owned by the library
using FT_HANDLE = SpiChannel*;  // the channel handle the engine holds

// One channel's device-information record. The description starts at byte 32.
struct SpiDeviceInfo {
    std::uint32_t flags;
    std::uint32_t type;  // chip type, D2XX numbering (FT2232C/D 4, FT2232H 6, FT4232H 7, FT232H 8)
    std::uint32_t id;    // vendor id << 16 | product id
    std::uint32_t locationId;
    char serialNumber[16];  // NUL-terminated
    char description[64];   // NUL-terminated
    FT_HANDLE handle;       // null unless this library has the channel open
};
static_assert(__builtin_offsetof(SpiDeviceInfo, description) == 32);

// SPI_InitChannel's configuration record.
struct SpiChannelConfig {
    std::uint32_t clockRate;      // SCK in Hz
    std::uint8_t latencyTimer;    // ms
    std::uint32_t configOptions;  // bits 1-0 mode, 4-2 CS pin (ADBUS3..7), bit 5 CS active low
    std::uint32_t pin;            // 7-0 initial dirs, 15-8 initial values, 23-16 final dirs, 31-24 final values
    std::uint16_t reserved;
};

// SPI_Write / SPI_Read option bits.
inline constexpr std::uint32_t kSpiTransferSizeInBits = 0x01;
inline constexpr std::uint32_t kSpiChipSelectEnable = 0x02;
inline constexpr std::uint32_t kSpiChipSelectDisable = 0x04;

// Configuration option bits.
inline constexpr std::uint32_t kSpiModeMask = 0x03;
inline constexpr std::uint32_t kSpiCsPinMask = 0x1C;  // 0 → ADBUS3 ... 4 → ADBUS7
inline constexpr std::uint32_t kSpiCsActiveLow = 0x20;

void Init_libMPSSE();
void Cleanup_libMPSSE();

[[nodiscard]] SpiStatus SPI_GetNumChannels(std::uint32_t* numChannels);
[[nodiscard]] SpiStatus SPI_GetChannelInfo(std::uint32_t index, SpiDeviceInfo* info);
[[nodiscard]] SpiStatus SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle);
[[nodiscard]] SpiStatus SPI_InitChannel(FT_HANDLE handle, SpiChannelConfig* config);
[[nodiscard]] SpiStatus SPI_CloseChannel(FT_HANDLE handle);
// sizeToTransfer counts bytes, or bits with kSpiTransferSizeInBits.
[[nodiscard]] SpiStatus SPI_Write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                                  std::uint32_t* sizeTransferred, std::uint32_t options);
[[nodiscard]] SpiStatus SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                                 std::uint32_t* sizeTransferred, std::uint32_t options);
