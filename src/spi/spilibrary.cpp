// Our library behind the engine's interface: every call is the platform call
// of the same name.
#include "spilibrary.h"

#include "spiextras.h"

namespace quorbel::spi {
namespace {

class MpsseLibrary final : public SpiLibrary {
public:
    MpsseLibrary() { Init_libMPSSE(); }
    ~MpsseLibrary() override { Cleanup_libMPSSE(); }
    MpsseLibrary(const MpsseLibrary&) = delete;
    MpsseLibrary& operator=(const MpsseLibrary&) = delete;

    SpiStatus getNumChannels(std::uint32_t* numChannels) override { return SPI_GetNumChannels(numChannels); }
    SpiStatus getChannelInfo(std::uint32_t index, SpiDeviceInfo* info) override {
        return SPI_GetChannelInfo(index, info);
    }
    SpiStatus openChannel(std::uint32_t index, FT_HANDLE* handle) override { return SPI_OpenChannel(index, handle); }
    SpiStatus initChannel(FT_HANDLE handle, SpiChannelConfig* config) override {
        return SPI_InitChannel(handle, config);
    }
    SpiStatus closeChannel(FT_HANDLE handle) override { return SPI_CloseChannel(handle); }
    SpiStatus write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                    std::uint32_t* sizeTransferred, std::uint32_t options) override {
        return SPI_Write(handle, buffer, sizeToTransfer, sizeTransferred, options);
    }
    SpiStatus read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer, std::uint32_t* sizeTransferred,
                   std::uint32_t options) override {
        return SPI_Read(handle, buffer, sizeToTransfer, sizeTransferred, options);
    }

    std::uint64_t clockNanoseconds(FT_HANDLE handle) override { return spi::clockNanoseconds(handle); }
    UsbProblem lastOpenProblem() override { return spi::lastOpenProblem(); }
    UsbProblem channelProblem(FT_HANDLE handle) override { return spi::channelProblem(handle); }
    SpiStatus queueRead(FT_HANDLE handle, std::uint32_t bytes, std::uint32_t options, std::uint32_t sckHz) override {
        return spi::queueRead(handle, bytes, options, sckHz);
    }
    std::uint32_t readClockHz(FT_HANDLE handle, std::uint32_t sckHz) override {
        return spi::readClockHz(handle, sckHz);
    }
    SpiStatus sendQueued(FT_HANDLE handle) override { return spi::sendQueued(handle); }
    SpiStatus receiveQueued(FT_HANDLE handle, std::span<std::uint8_t> answers) override {
        return spi::receiveQueued(handle, answers);
    }
    std::size_t answerRoom(FT_HANDLE handle) override { return spi::answerRoom(handle); }
};

}  // namespace

std::unique_ptr<SpiLibrary> makeMpsseLibrary() { return std::make_unique<MpsseLibrary>(); }

}  // namespace quorbel::spi
