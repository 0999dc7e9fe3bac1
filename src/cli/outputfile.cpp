#include "outputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorbel::cli {

namespace {

std::string describe(const std::string& path, int error) { return path + ": " + std::strerror(error); }

}  // namespace

std::optional<OutputFile> OutputFile::create(const std::string& path, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = path + ": is a directory";
        return std::nullopt;
    }
    std::string temporaryPath = path + ".part-" + std::to_string(::getpid());
    // 0666 under the user's umask, as any new file of theirs.
    const int descriptor = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        error = describe(path, errno);
        return std::nullopt;
    }
    return OutputFile(path, std::move(temporaryPath), descriptor);
}

OutputFile::OutputFile(std::string path, std::string temporaryPath, int descriptor)
    : m_path(std::move(path)), m_temporaryPath(std::move(temporaryPath)), m_descriptor(descriptor) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_temporaryPath(std::move(other.m_temporaryPath)),
      m_descriptor(std::exchange(other.m_descriptor, -1)),
      m_committed(std::exchange(other.m_committed, true)) {}

OutputFile::~OutputFile() {
    if (!m_committed) discard();
}

void OutputFile::discard() {
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
    if (!m_temporaryPath.empty()) ::unlink(m_temporaryPath.c_str());
    m_committed = true;
}

bool OutputFile::write(std::span<const unsigned char> data, std::string& error) {
    while (!data.empty()) {
        const ssize_t written = ::write(m_descriptor, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = describe(m_path, errno);
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (::fsync(m_descriptor) != 0 || ::close(std::exchange(m_descriptor, -1)) != 0) {
        error = describe(m_path, errno);
        discard();
        return false;
    }
    if (::rename(m_temporaryPath.c_str(), m_path.c_str()) != 0) {
        error = describe(m_path, errno);
        discard();
        return false;
    }
    m_committed = true;
    return true;
}

}  // namespace quorbel::cli
