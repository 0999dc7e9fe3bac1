// Where a trace goes: a file of its own, or a descriptor the front end keeps
// (standard error). Lines come from every channel and thread; each reaches
// the file whole, in one write, in the order they were written, so that the
// file is complete up to the last line however the program ends.
#pragma once

#include "fileio.h"

#include <memory>
#include <mutex>
#include <string>

namespace quorbel::spi {

enum class TraceLevel {
    Commands = 1,  // -v: every flash command and what came back, scans, opens, failed calls
    Bytes = 2,     // -vv: every call on the link with every byte each way, every platform library result
};

class TraceLog {
public:
    // Creates the file at `path` (or empties it) and writes `header` as its
    // first line, so that a file that cannot be written is known before
    // anything else happens. Null, with `error` saying why, when it fails.
    [[nodiscard]] static std::shared_ptr<TraceLog> create(const std::string& path, TraceLevel level,
                                                          const std::string& header, std::string& error);
    // Onto a descriptor that stays the caller's, open for as long as the log.
    [[nodiscard]] static std::shared_ptr<TraceLog> onDescriptor(int descriptor, TraceLevel level,
                                                                const std::string& header, std::string& error);

    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;
    ~TraceLog() = default;

    [[nodiscard]] bool shows(TraceLevel level) const { return level <= m_level; }
    // One line, without its newline. After a failed write nothing more is
    // written: a trace with a hole would mislead.
    void write(const std::string& line);
    // Closes a file of its own: 0, or the errno of the first write (or of
    // the close) that failed. Nothing is written after it.
    [[nodiscard]] int finish();

private:
    TraceLog(files::FileDescriptor owned, int descriptor, TraceLevel level);
    [[nodiscard]] static std::shared_ptr<TraceLog> started(std::shared_ptr<TraceLog> log, const std::string& header,
                                                           std::string& error);

    const TraceLevel m_level;
    std::mutex m_mutex;  // guards what follows
    files::FileDescriptor m_owned;
    int m_descriptor;
    int m_error = 0;
    bool m_finished = false;
};

}  // namespace quorbel::spi
