// The flash programming engine: finds boards, speaks the serial-flash command
// set over the SPI library, and runs the erase, program and verify passes.
// It knows no window and no terminal: front ends derive from it and
// implement the hooks.
#pragma once

#include "mpssespi.h"

#include <wx/string.h>

#include <cstdint>

struct _SPI_DEVICE {
    _SPI_DEVICE();
    ~_SPI_DEVICE();

    wxString description;
    std::uint32_t channelIndex;
};

class quorbelConfig {
public:
    static constexpr std::uint32_t kMaxDevices = 32;
    static constexpr std::uint32_t kFileBufferSize = 0x8000000;  // 128 MiB

    quorbelConfig();
    // Not virtual: the engine is only destroyed as part of its front end.
    ~quorbelConfig();
    quorbelConfig(const quorbelConfig&) = delete;
    quorbelConfig& operator=(const quorbelConfig&) = delete;

    // Hooks, in slot order; the bare engine runs silently.
    virtual void clearLog() {}
    virtual void addLog(wxString message) { (void)message; }
    virtual void addDeviceToList(wxString entry) { (void)entry; }
    virtual void updateStatus(std::uint32_t value) { (void)value; }
    virtual void setMaxStatusValue(std::uint32_t value) { (void)value; }
    virtual void refreshUI() {}

    // Image file.
    [[nodiscard]] int LoadFile(const wchar_t* fileName);
    [[nodiscard]] int LoadFile(const wxString& fileName);

    // Boards and channel.
    [[nodiscard]] int scanDevices();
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

    // Passes.
    [[nodiscard]] int sectorErase(unsigned int size);
    [[nodiscard]] int bulkErase();
    [[nodiscard]] int programFlash();
    [[nodiscard]] int pageProgram(unsigned char* data, long address, unsigned int length);
    [[nodiscard]] int dataRead(unsigned char* data, long address, unsigned int length);
    [[nodiscard]] int verify();

public:  // front ends and tests read the engine's state
    std::uint32_t deviceCount;
    unsigned char* fileBuffer;
    std::uint32_t fileSize;
    _SPI_DEVICE deviceList[kMaxDevices];
    FT_HANDLE spiHandle;

    // (private helpers — address phase, bounded busy wait — are added by the
    // implementation)
};
