#include "fakespi.h"

#include <algorithm>
#include <cstring>

namespace quorbel::fakespi {

std::size_t Script::count(const std::string& name) const {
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

class FakeSpi final : public spi::SpiLibrary {
public:
    explicit FakeSpi(std::shared_ptr<Script> script) : m_script(std::move(script)) {
        m_script->calls.push_back({"Init"});
    }
    ~FakeSpi() override { m_script->calls.push_back({"Cleanup"}); }
    FakeSpi(const FakeSpi&) = delete;
    FakeSpi& operator=(const FakeSpi&) = delete;

    SpiStatus getNumChannels(std::uint32_t* numChannels) override {
        m_script->calls.push_back({"GetNumChannels"});
        *numChannels = static_cast<std::uint32_t>(m_script->descriptions.size());
        return m_script->numChannelsStatus;
    }

    SpiStatus getChannelInfo(std::uint32_t index, SpiDeviceInfo* info) override {
        m_script->calls.push_back({"GetChannelInfo", index});
        if (m_script->unreadableInfo.count(index) != 0 || index >= m_script->descriptions.size()) {
            return SpiStatus::DeviceNotFound;
        }
        *info = SpiDeviceInfo{};
        const std::string& text = m_script->descriptions[index];
        std::memcpy(info->description, text.data(), std::min(text.size(), sizeof info->description - 1));
        return SpiStatus::Ok;
    }

    SpiStatus openChannel(std::uint32_t index, FT_HANDLE* handle) override {
        m_script->calls.push_back({"Open", index});
        *handle = m_script->openStatus == SpiStatus::Ok ? kHandle : nullptr;
        return m_script->openStatus;
    }

    SpiStatus initChannel(FT_HANDLE handle, SpiChannelConfig* config) override {
        m_script->calls.push_back({"InitChannel"});
        if (handle == nullptr || config == nullptr) {
            return SpiStatus::InvalidParameter;
        }
        m_script->config = *config;
        return m_script->initStatus;
    }

    SpiStatus closeChannel(FT_HANDLE handle) override {
        m_script->calls.push_back({"Close"});
        return handle == nullptr ? SpiStatus::InvalidParameter : SpiStatus::Ok;
    }

    SpiStatus write(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer,
                    std::uint32_t* sizeTransferred, std::uint32_t options) override {
        return transfer("Write", handle, buffer, sizeToTransfer, sizeTransferred, options, false);
    }

    SpiStatus read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t sizeToTransfer, std::uint32_t* sizeTransferred,
                   std::uint32_t options) override {
        return transfer("Read", handle, buffer, sizeToTransfer, sizeTransferred, options, true);
    }

    std::uint64_t clockNanoseconds(FT_HANDLE /*handle*/) override { return m_script->clockNs; }
    spi::UsbProblem lastOpenProblem() override { return m_script->openProblem; }
    spi::UsbProblem channelProblem(FT_HANDLE handle) override {
        return handle == nullptr ? spi::UsbProblem::None : m_script->channelProblem;
    }

    // Deferred reads answer like SPI_Read, only later: the answers are all
    // readByte, and receiving them is what moves the clock.
    SpiStatus queueRead(FT_HANDLE handle, std::uint32_t bytes, std::uint32_t options,
                        std::uint32_t /*sckHz*/) override {
        m_script->calls.push_back({"QueueRead", 0, bytes, options});
        return handle == nullptr ? SpiStatus::InvalidParameter : nextAnswer().status;
    }

    SpiStatus sendQueued(FT_HANDLE handle) override {
        m_script->calls.push_back({"SendQueued"});
        return handle == nullptr ? SpiStatus::InvalidParameter : nextAnswer().status;
    }

    SpiStatus receiveQueued(FT_HANDLE handle, std::span<std::uint8_t> answers) override {
        m_script->calls.push_back({"ReceiveQueued", 0, static_cast<std::uint32_t>(answers.size())});
        if (handle == nullptr) return SpiStatus::InvalidParameter;
        std::ranges::fill(answers, m_script->readByte);
        m_script->clockNs += m_script->nsPerRead;
        return nextAnswer().status;
    }

    std::size_t answerRoom(FT_HANDLE handle) override { return handle == nullptr ? 0 : 4096; }

    std::uint32_t readClockHz(FT_HANDLE handle, std::uint32_t sckHz) override {
        if (handle == nullptr) return 0;
        return sckHz == 0 || sckHz > 6'000'000 ? 6'000'000 : sckHz;
    }

private:
    TransferAnswer nextAnswer() { return takeFront(m_script->answers, TransferAnswer{}); }

    SpiStatus transfer(const char* name, FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t size,
                       std::uint32_t* transferred, std::uint32_t options, bool reading) {
        *transferred = 0;
        m_script->calls.push_back({name, buffer != nullptr && size > 0 && !reading ? buffer[0] : 0U, size, options});
        if (handle == nullptr || buffer == nullptr) {
            return SpiStatus::InvalidParameter;
        }
        if (reading) {
            std::fill_n(buffer, size, takeFront(m_script->readBytes, m_script->readByte));
            m_script->clockNs += takeFront(m_script->readDelaysNs, m_script->nsPerRead);
        }
        const TransferAnswer answer = nextAnswer();
        if (answer.status == SpiStatus::Ok) {
            *transferred = size - std::min(size, answer.missing);
        }
        return answer.status;
    }

    std::shared_ptr<Script> m_script;
};

}  // namespace

std::unique_ptr<spi::SpiLibrary> makeFakeSpi(std::shared_ptr<Script> script) {
    return std::make_unique<FakeSpi>(std::move(script));
}

}  // namespace quorbel::fakespi
