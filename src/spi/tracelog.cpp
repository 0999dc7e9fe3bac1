#include "tracelog.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace quorbel::spi {

TraceLog::TraceLog(files::FileDescriptor owned, int descriptor, TraceLevel level)
    : m_level(level), m_owned(std::move(owned)), m_descriptor(descriptor) {}

std::shared_ptr<TraceLog> TraceLog::create(const std::string& path, TraceLevel level, const std::string& header,
                                           std::string& error) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) takes its mode as a variadic argument
    files::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
        error = std::strerror(errno);
        return nullptr;
    }
    const int descriptor = file.get();
    // The constructor is private: every log starts with its header.
    return started(std::shared_ptr<TraceLog>(new TraceLog(std::move(file), descriptor, level)), header, error);
}

std::shared_ptr<TraceLog> TraceLog::onDescriptor(int descriptor, TraceLevel level, const std::string& header,
                                                 std::string& error) {
    return started(std::shared_ptr<TraceLog>(new TraceLog(files::FileDescriptor(), descriptor, level)), header, error);
}

std::shared_ptr<TraceLog> TraceLog::started(std::shared_ptr<TraceLog> log, const std::string& header,
                                            std::string& error) {
    log->write(header);
    if (log->m_error != 0) {
        error = std::strerror(log->m_error);
        return nullptr;
    }
    return log;
}

void TraceLog::write(const std::string& line) {
    std::string whole = line;
    whole += '\n';
    const std::lock_guard lock(m_mutex);
    if (m_error != 0 || m_finished) return;
    m_error = files::writeAll(m_descriptor, std::as_bytes(std::span(whole.data(), whole.size())));
}

int TraceLog::finish() {
    const std::lock_guard lock(m_mutex);
    if (!m_finished) {
        m_finished = true;
        if (m_owned.valid()) {
            const int closed = m_owned.close();
            if (m_error == 0) m_error = closed;
        }
    }
    return m_error;
}

}  // namespace quorbel::spi
