/*
 * Buffers text through a stdio stream on a duplicate of the temporary file's descriptor, so
 * closing the stream leaves the descriptor held by temp_ open for the finish and commit that
 * follow.
 */
#include "cli/atomic_file.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace glim::cli {

AtomicFile::AtomicFile(const std::string& path) : temp_(path) {
    const int fd = ::dup(temp_.fd());
    if (fd < 0 || (file_ = ::fdopen(fd, "w")) == nullptr) {
        // Saved before close(), which may overwrite errno.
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

io::detail::TempFile& AtomicFile::finish() {
    // A failed flush or close leaves file_ null, so without this check a second call would skip
    // the block below and finish an incomplete file.
    if (failed_) {
        throw std::runtime_error(temp_.target() + ": cannot write: an earlier write failed");
    }
    if (file_ != nullptr) {
        const bool written = std::fflush(file_) == 0;
        const int error = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!written || !closed) {
            failed_ = true;
            throw std::runtime_error(temp_.target() + ": cannot write: " +
                                     io::detail::errnoText(written ? errno : error));
        }
    }
    temp_.finish();
    return temp_;
}

void AtomicFile::commit() {
    finish();
    temp_.commit(); // rename into place, fsync the directory
}

} // namespace glim::cli
