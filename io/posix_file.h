#pragma once
// File descriptors and the temporary file behind every writer: glim_io's images and the
// tool's text files.

#include <cstddef>
#include <string>

namespace glim::io::detail {

// The text of errno value `error` (thread-safe, unlike strerror).
std::string errnoText(int error);

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes now and returns close()'s result (0, or -1 with errno set).
    int close();

private:
    int fd_ = -1;
};

// Writes all `size` bytes, retrying short writes and EINTR. Returns 0, or the errno value.
int writeAll(int fd, const void* data, std::size_t size);

// A file created beside `target` (".<name>.XXXXXX", mode 0666 less the umask) that becomes
// `target` only through commit(); dropped without commit(), it is removed.
class TempFile {
public:
    // Refuses a directory as target, an existing target that is not a regular file or cannot be
    // written, and a directory that does not exist or cannot take a new file.
    explicit TempFile(const std::string& target);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::string& target() const { return target_; }

    // fsync, close, rename onto the target, then fsync the directory (best effort: the rename
    // has happened). Throws IoError, leaving the target as it was, when any step before the
    // rename fails.
    void commit();

private:
    std::string target_, path_;
    UniqueFd fd_;
    bool committed_ = false;
};

} // namespace glim::io::detail
