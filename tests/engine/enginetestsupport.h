// A recording front end and an emulated-board fixture for the engine tests.
#pragma once

#include "emulatedboards.h"
#include "emulatedtransport.h"
#include "emulator.h"
#include "quorbelconfig.h"
#include "spiflash.h"
#include "testchips.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quorbel::enginetest {

// Records every hook call, in order, as the front ends would see them.
// Final: the engine's destructor is deliberately not virtual.
class RecordingEngine final : public quorbelConfig {
public:
    void clearLog() override { events.push_back("clear"); }
    void addLog(wxString message) override {
        logLines.push_back(message.utf8_string());
        events.push_back("log:" + logLines.back());
    }
    // What each line is, as the window colours it; the line itself goes on
    // to addLog as the engine's default does.
    void addLogLine(wxString message, LogSeverity severity) override {
        severities.push_back(severity);
        addLog(std::move(message));
    }
    void addDeviceToList(wxString entry) override {
        entries.push_back(entry.utf8_string());
        events.push_back("entry:" + entries.back());
    }
    void updateStatus(std::uint32_t value) override {
        positions.push_back(value);
        events.push_back("pos:" + std::to_string(value));
        if (onProgress) onProgress(value);
    }
    void setMaxStatusValue(std::uint32_t value) override {
        maxima.push_back(value);
        events.push_back("max:" + std::to_string(value));
    }
    void refreshUI() override {
        ++refreshes;
        events.push_back("refresh");
    }
    // Asked often, so not an event.
    bool stopRequested() override { return stopWhen && stopWhen(); }

    void forget() {
        logLines.clear();
        severities.clear();
        entries.clear();
        positions.clear();
        maxima.clear();
        events.clear();
        refreshes = 0;
    }

    std::vector<std::string> logLines;
    std::vector<LogSeverity> severities;  // of the lines logged by addLogLine
    std::vector<std::string> entries;
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> maxima;
    std::vector<std::string> events;
    unsigned refreshes = 0;
    // Called with every position, while the pass that reports it runs.
    std::function<void(std::uint32_t)> onProgress;
    // Whether to ask the pass running to stop.
    std::function<bool()> stopWhen;
};

// An engine on an emulated board, which is the SPI library's transport from
// before the engine's first scan.
class EngineRig {
public:
    explicit EngineRig(const emu::BoardOptions& options) : m_emulator(testsupport::makeBoard(options)) {
        if (!m_emulator) return;
        spi::useEmulator(m_emulator);
        m_engine = std::make_unique<RecordingEngine>();
    }
    ~EngineRig() {
        m_engine.reset();  // closes the channel and releases the library first
    }
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    [[nodiscard]] bool ready() const { return m_engine != nullptr; }
    [[nodiscard]] RecordingEngine& engine() { return *m_engine; }
    [[nodiscard]] emu::Emulator& board() { return *m_emulator; }
    [[nodiscard]] emu::SpiFlash& flash() { return *m_emulator->flash(0); }
    void destroyEngine() { m_engine.reset(); }

    // Scan, open slot 0, and start with an empty trace and record.
    [[nodiscard]] bool openFirstBoard() {
        if (m_engine->scanDevices() != 0 || m_engine->openSPI(0) != 0) {
            return false;
        }
        m_emulator->clearTrace();
        m_engine->forget();
        return true;
    }

    // Puts an image into the engine's buffer without going through a file.
    void setImage(const std::vector<std::uint8_t>& image) {
        std::copy(image.begin(), image.end(), m_engine->fileBuffer);
        m_engine->fileSize = static_cast<std::uint32_t>(image.size());
    }

    // Trace records of one opcode.
    [[nodiscard]] std::vector<emu::TraceRecord> records(std::uint8_t opcode) const {
        return tracedWhere([opcode](const emu::TraceRecord& record) { return record.opcode == opcode; });
    }
    // Trace without the status polls, whose number depends on timing.
    [[nodiscard]] std::vector<emu::TraceRecord> commandsWithoutPolls() const {
        return tracedWhere([](const emu::TraceRecord& record) { return record.opcode != 0x05; });
    }

private:
    template <typename Keep>
    [[nodiscard]] std::vector<emu::TraceRecord> tracedWhere(Keep keep) const {
        std::vector<emu::TraceRecord> found;
        std::copy_if(m_emulator->trace().begin(), m_emulator->trace().end(), std::back_inserter(found), keep);
        return found;
    }

    std::shared_ptr<emu::Emulator> m_emulator;
    std::unique_ptr<RecordingEngine> m_engine;
};

// A board with a flash chip of the table, scanned, its first slot open and
// its trace and record empty. The parameter is the chip's key, or the key
// and a row of a table that runs on every chip.
template <typename Param>
class BoardTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        emu::BoardOptions options;
        options.flash = testchips::chipKeyOf(this->GetParam());
        m_rig = std::make_unique<EngineRig>(options);
        ASSERT_TRUE(m_rig->ready());
        ASSERT_TRUE(m_rig->openFirstBoard());
    }
    [[nodiscard]] const auto& row() const { return std::get<1>(this->GetParam()); }
    EngineRig& rig() { return *m_rig; }
    RecordingEngine& engine() { return m_rig->engine(); }

    std::unique_ptr<EngineRig> m_rig;
};

using ChipTest = BoardTest<const char*>;

using testchips::chipAndRow;

using testsupport::pattern;

}  // namespace quorbel::enginetest
