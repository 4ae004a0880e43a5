#include "io/posix_file.h"

#include "io/image_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glim::io::detail {

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    close();
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() {
    if (fd_ < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close() fails, so it is never retried.
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
}

int writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// The process umask, read without changing it (umask() would, racing other threads that create
// files). Linux shows it in /proc/self/status; where it does not, the usual 022.
mode_t currentUmask() {
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

} // namespace

TempFile::TempFile(const std::string& target) : target_(target) {
    const std::size_t slash = target.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = target.substr(prefix.size());
    const std::string directory = prefix.empty()       ? "."
                                  : prefix.size() == 1 ? prefix
                                                       : prefix.substr(0, prefix.size() - 1);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (base.empty() || (exists && S_ISDIR(st.st_mode))) {
        throw IoError(target + ": is a directory; give a file name");
    }
    // The rename would put a file in place of a device, pipe or socket (as root, in place of
    // /dev/null itself).
    if (exists && !S_ISREG(st.st_mode)) {
        throw IoError(target +
                      ": is not a regular file (a device, pipe or socket); give a file name");
    }
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
        throw IoError(target + ": exists and is not writable (" + errnoText(errno) + ")");
    }

    std::string pattern = prefix + "." + base + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            throw IoError(target + ": the directory " + directory + " does not exist");
        }
        throw IoError(target + ": cannot create a file in " + directory + ": " + errnoText(error));
    }
    fd_ = UniqueFd(fd);
    path_ = pattern;
    // mkstemp makes the file private (0600); the image should get the permissions of any new
    // file.
    if (::fchmod(fd, 0666 & ~currentUmask()) != 0) {
        const int error = errno;
        fd_.close();
        ::unlink(path_.c_str());
        throw IoError(target + ": cannot set the permissions of " + path_ + ": " +
                      errnoText(error));
    }
}

TempFile::~TempFile() {
    fd_.close();
    if (!committed_) {
        ::unlink(path_.c_str());
    }
}

void TempFile::commit() {
    if (committed_) {
        throw IoError(target_ + ": already written");
    }
    if (::fsync(fd_.get()) != 0) {
        throw IoError(target_ + ": cannot write: " + errnoText(errno));
    }
    if (fd_.close() != 0) {
        throw IoError(target_ + ": cannot write: " + errnoText(errno));
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        throw IoError(target_ + ": cannot rename " + path_ + " into place: " + errnoText(errno));
    }
    committed_ = true;

    // Makes the rename itself durable. The image is in place whatever happens here.
    const std::size_t slash = target_.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
}

} // namespace glim::io::detail
