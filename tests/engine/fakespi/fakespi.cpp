#include "fakespi.h"

#include "spiextras.h"

#include <algorithm>
#include <cstring>

namespace quorbel::fakespi {

Script& script() {
    static Script instance;
    return instance;
}

void reset() { script() = Script{}; }

std::size_t count(const std::string& name) {
    const auto& calls = script().calls;
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& call) { return call.name == name; }));
}

namespace {

SpiChannel* const kHandle = reinterpret_cast<SpiChannel*>(0x1000);

template <typename T>
T takeFront(std::deque<T>& queue, T otherwise) {
    if (queue.empty()) {
        return otherwise;
    }
    const T front = queue.front();
    queue.pop_front();
    return front;
}

SpiStatus transfer(const char* name, FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t size,
                   std::uint32_t* transferred, std::uint32_t options, bool reading) {
    *transferred = 0;
    script().calls.push_back({name, buffer != nullptr && size > 0 && !reading ? buffer[0] : 0u, size, options});
    if (handle == nullptr || buffer == nullptr) {
        return SpiStatus::InvalidParameter;
    }
    if (reading) {
        std::fill_n(buffer, size, takeFront(script().readBytes, script().readByte));
        script().clockNs += takeFront(script().readDelaysNs, script().nsPerRead);
    }
    const TransferAnswer answer = takeFront(script().answers, TransferAnswer{});
    if (answer.status == SpiStatus::Ok) {
        *transferred = size - std::min(size, answer.missing);
    }
    return answer.status;
}

}  // namespace

}  // namespace quorbel::fakespi

using quorbel::fakespi::script;

void Init_libMPSSE() { script().calls.push_back({"Init"}); }
void Cleanup_libMPSSE() { script().calls.push_back({"Cleanup"}); }

SpiStatus SPI_GetNumChannels(std::uint32_t* numChannels) {
    script().calls.push_back({"GetNumChannels"});
    *numChannels = static_cast<std::uint32_t>(script().descriptions.size());
    return script().numChannelsStatus;
}

SpiStatus SPI_GetChannelInfo(std::uint32_t index, SpiDeviceInfo* info) {
    script().calls.push_back({"GetChannelInfo", index});
    if (script().unreadableInfo.count(index) != 0 || index >= script().descriptions.size()) {
        return SpiStatus::DeviceNotFound;
    }
    *info = SpiDeviceInfo{};
    const std::string& text = script().descriptions[index];
    std::memcpy(info->description, text.data(), std::min(text.size(), sizeof info->description - 1));
    return SpiStatus::Ok;
}

SpiStatus SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle) {
    script().calls.push_back({"Open", index});
    *handle = script().openStatus == SpiStatus::Ok ? quorbel::fakespi::kHandle : nullptr;
    return script().openStatus;
}

SpiStatus SPI_InitChannel(FT_HANDLE handle, SpiChannelConfig* config) {
    script().calls.push_back({"InitChannel"});
    if (handle == nullptr || config == nullptr) {
        return SpiStatus::InvalidParameter;
    }
    script().config = *config;
    return script().initStatus;
}

SpiStatus SPI_CloseChannel(FT_HANDLE handle) {
    script().calls.push_back({"Close"});
    return handle == nullptr ? SpiStatus::InvalidParameter : SpiStatus::Ok;
}

SpiStatus SPI_Write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                    std::uint32_t* sizeTransferred, std::uint32_t options) {
    return quorbel::fakespi::transfer("Write", handle, buffer, sizeToTransfer, sizeTransferred, options, false);
}

SpiStatus SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer, std::uint32_t* sizeTransferred,
                   std::uint32_t options) {
    return quorbel::fakespi::transfer("Read", handle, buffer, sizeToTransfer, sizeTransferred, options, true);
}

namespace quorbel::spi {

std::uint64_t clockNanoseconds() { return fakespi::script().clockNs; }
std::uint64_t clockNanoseconds(FT_HANDLE /*handle*/) { return fakespi::script().clockNs; }
// The scripted channels carry descriptions only.
std::string channelPortPath(std::uint32_t /*index*/) { return {}; }

// Deferred reads answer like SPI_Read, only later: the answers are all
// readByte, and receiving them is what moves the clock.
SpiStatus queueRead(FT_HANDLE handle, std::uint32_t bytes, std::uint32_t options, std::uint32_t /*sckHz*/) {
    script().calls.push_back({"QueueRead", 0, bytes, options});
    return handle == nullptr ? SpiStatus::InvalidParameter
                             : fakespi::takeFront(script().answers, fakespi::TransferAnswer{}).status;
}

SpiStatus sendQueued(FT_HANDLE handle) {
    script().calls.push_back({"SendQueued"});
    return handle == nullptr ? SpiStatus::InvalidParameter
                             : fakespi::takeFront(script().answers, fakespi::TransferAnswer{}).status;
}

SpiStatus receiveQueued(FT_HANDLE handle, std::span<std::uint8_t> answers) {
    script().calls.push_back({"ReceiveQueued", 0, static_cast<std::uint32_t>(answers.size())});
    if (handle == nullptr) return SpiStatus::InvalidParameter;
    std::ranges::fill(answers, script().readByte);
    script().clockNs += script().nsPerRead;
    return fakespi::takeFront(script().answers, fakespi::TransferAnswer{}).status;
}

std::size_t answerRoom(FT_HANDLE handle) { return handle == nullptr ? 0 : 4096; }

std::uint32_t readClockHz(FT_HANDLE handle, std::uint32_t sckHz) {
    if (handle == nullptr) return 0;
    return sckHz == 0 || sckHz > 6'000'000 ? 6'000'000 : sckHz;
}

}  // namespace quorbel::spi
