#include "cli/atomic_file.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace glim::cli {

AtomicFile::AtomicFile(const std::string& path) : temp_(path) {
    const int fd = ::dup(temp_.fd());
    if (fd < 0 || (file_ = ::fdopen(fd, "w")) == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error(path + ": " + io::detail::errnoText(error));
    }
}

AtomicFile::~AtomicFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void AtomicFile::commit() {
    const bool written = std::fflush(file_) == 0;
    const int error = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written || !closed) {
        throw std::runtime_error(temp_.target() + ": cannot write: " +
                                 io::detail::errnoText(written ? errno : error));
    }
    temp_.commit(); // fsync, rename into place, fsync the directory
}

} // namespace glim::cli
