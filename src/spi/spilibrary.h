// The SPI library as one user of it (a flash engine) calls it: the platform
// calls and the extras the engine needs, behind one narrow interface, so that
// a test can hand the engine a scripted library instead of ours.
//
// Each member is the call of the same name in mpssespi.h and spiextras.h
// (getNumChannels is SPI_GetNumChannels, write is SPI_Write, ...), with the
// same arguments, statuses and meaning.
#pragma once

#include "mpssespi.h"
#include "transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorbel::spi {

class SpiLibrary {
public:
    SpiLibrary() = default;
    SpiLibrary(const SpiLibrary&) = delete;
    SpiLibrary& operator=(const SpiLibrary&) = delete;
    virtual ~SpiLibrary() = default;

    // ---- the platform calls ----
    [[nodiscard]] virtual SpiStatus getNumChannels(std::uint32_t* numChannels) = 0;
    [[nodiscard]] virtual SpiStatus getChannelInfo(std::uint32_t index, SpiDeviceInfo* info) = 0;
    [[nodiscard]] virtual SpiStatus openChannel(std::uint32_t index, FT_HANDLE* handle) = 0;
    [[nodiscard]] virtual SpiStatus initChannel(FT_HANDLE handle, SpiChannelConfig* config) = 0;
    [[nodiscard]] virtual SpiStatus closeChannel(FT_HANDLE handle) = 0;
    [[nodiscard]] virtual SpiStatus write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                                          std::uint32_t* sizeTransferred, std::uint32_t options) = 0;
    [[nodiscard]] virtual SpiStatus read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                                         std::uint32_t* sizeTransferred, std::uint32_t options) = 0;

    // ---- what the engine asks beyond them ----
    [[nodiscard]] virtual std::uint64_t clockNanoseconds(FT_HANDLE handle) = 0;
    [[nodiscard]] virtual UsbProblem lastOpenProblem() = 0;
    [[nodiscard]] virtual UsbProblem channelProblem(FT_HANDLE handle) = 0;
    [[nodiscard]] virtual SpiStatus queueRead(FT_HANDLE handle, std::uint32_t bytes, std::uint32_t options,
                                              std::uint32_t sckHz) = 0;
    [[nodiscard]] virtual std::uint32_t readClockHz(FT_HANDLE handle, std::uint32_t sckHz) = 0;
    [[nodiscard]] virtual SpiStatus sendQueued(FT_HANDLE handle) = 0;
    [[nodiscard]] virtual SpiStatus receiveQueued(FT_HANDLE handle, std::span<std::uint8_t> answers) = 0;
    [[nodiscard]] virtual std::size_t answerRoom(FT_HANDLE handle) = 0;
};

// Our library, for one user: Init_libMPSSE when made, Cleanup_libMPSSE when
// destroyed. Its calls are the process's platform calls: the scan table, the
// open channels and the transport are the library's, shared with every other
// user, and answers about the last scan or failed open are the calling
// thread's own.
[[nodiscard]] std::unique_ptr<SpiLibrary> makeMpsseLibrary();

}  // namespace quorbel::spi
