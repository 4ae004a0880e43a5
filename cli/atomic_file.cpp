#include "cli/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace glim::cli {

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    // The rename would put a file in place of a directory entry that is not one: a device, a
    // pipe, a socket (as root, /dev/null itself).
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error(path_ + (S_ISDIR(st.st_mode)
                                              ? ": is a directory; give a file name"
                                              : ": is not a regular file; give a file name"));
    }
    const std::filesystem::path target(path_);
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string name = target.filename().string();
    name.insert(0, 1, '.');
    name.append(".XXXXXX");
    std::string pattern = (directory / name).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error(path_ + ": cannot create a file there: " + std::strerror(errno));
    }
    temporary_ = pattern;
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
        ::close(fd);
        ::unlink(temporary_.c_str());
        throw std::runtime_error(path_ + ": " + std::strerror(errno));
    }
}

AtomicFile::~AtomicFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::commit() {
    const bool written = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    const int error = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written || !closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int cause = !written ? error : errno;
        ::unlink(temporary_.c_str());
        throw std::runtime_error(path_ + ": cannot write: " + std::strerror(cause));
    }
}

} // namespace glim::cli
