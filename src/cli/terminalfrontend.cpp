#include "terminalfrontend.h"

#include "boardnames.h"
#include "bytetext.h"
#include "interrupts.h"

#include <cerrno>
#include <utility>

namespace quorbel::cli {

TerminalFrontEnd::TerminalFrontEnd(std::FILE* out, std::FILE* err, TerminalSettings settings)
    : m_out(out), m_err(err), m_settings(settings), m_progress(err, settings.progress && !settings.quiet) {}

void TerminalFrontEnd::clearLog() {
    // A terminal keeps its scrollback; there is nothing to clear.
}

void TerminalFrontEnd::addLog(wxString message) {
    if (m_holdingStep) {
        m_stepLines.push_back(bytesOf(message));
        return;
    }
    logLine(bytesOf(message));
}

void TerminalFrontEnd::logLine(std::string line) {
    if (m_settings.quiet) {
        m_heldLines.push_back(std::move(line));
        return;
    }
    m_progress.clear();
    writeOut(line);
}

void TerminalFrontEnd::holdStep() { m_holdingStep = true; }

void TerminalFrontEnd::endStep(bool failed) {
    m_holdingStep = false;
    if (failed && !m_stepLines.empty()) m_stepLines.pop_back();
    for (std::string& line : m_stepLines) logLine(std::move(line));
    m_stepLines.clear();
}

void TerminalFrontEnd::addDeviceToList(wxString entry) {
    // The scan calls this with the slot filled in and not yet counted.
    // Serial and port follow the entry, for telling alike boards apart.
    if (m_settings.showDeviceList && !m_settings.quiet)
        printLine(entry + "  " + quorbel::boardIdentity(deviceList[deviceCount]));
    m_deviceEntries.push_back(std::move(entry));
}

void TerminalFrontEnd::updateStatus(std::uint32_t value) { m_progress.update(value); }

void TerminalFrontEnd::setMaxStatusValue(std::uint32_t value) { m_progress.setMaximum(value); }

bool TerminalFrontEnd::stopRequested() { return interruptSignal() != 0; }

void TerminalFrontEnd::reportFailure(const wxString& message) {
    m_lastFailure = message;
    releaseHeldLines();
    m_progress.clear();
    std::fflush(m_out);
    std::fprintf(m_err, "quorbel-flash: %s\n", bytesOf(message).c_str());
    std::fflush(m_err);
}

void TerminalFrontEnd::releaseHeldLines() {
    for (const auto& line : m_heldLines) writeOut(line);
    m_heldLines.clear();
}

void TerminalFrontEnd::printLine(const wxString& line) {
    // The bar shares the screen row when both streams are the terminal.
    m_progress.clear();
    writeOut(bytesOf(line));
}

void TerminalFrontEnd::writeOut(const std::string& line) {
    if ((std::fprintf(m_out, "%s\n", line.c_str()) < 0 || std::fflush(m_out) != 0) && m_outputError == 0)
        m_outputError = errno;
}

}  // namespace quorbel::cli
