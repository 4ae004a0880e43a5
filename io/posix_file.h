#pragma once
// File descriptors and the temporary file behind every writer: glim_io's images and the
// tool's text files.

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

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

// A file opened by openRegular, with what fstat says of it; `refusal` says why there is none.
struct RegularFile {
    enum class Refusal { none, cannotOpen, link, directory, special, cannotRead };
    UniqueFd fd;
    struct stat st {};
    Refusal refusal = Refusal::none;
    int error = 0; // the errno value, for cannotOpen and cannotRead
};

// Opens `path` with `flags` (O_RDONLY, O_RDWR, ...; with O_NOFOLLOW a symbolic link is refused)
// without waiting on it: the open itself is non-blocking, so a FIFO does not wait for a writer
// forever; then anything but a regular file is refused, and a kept descriptor blocks again as a
// file's does. Never throws.
RegularFile openRegular(const std::string& path, int flags);

// The path a write to `path` lands on: symbolic links in its last component followed, as open()
// does, to the path the last one names, which need not exist (a dangling link is written
// through, as a shell redirection does). Throws IoError on a loop of links.
std::string resolveLinks(const std::string& path);

// Whether `a` and `b` name one file: the same device and inode when both exist, else the same
// path once links are followed and "." and ".." are taken out ("d/../x.png" is "x.png").
bool sameFile(const std::string& a, const std::string& b);

// ".<name>.<tail>" beside `path`, the name cut short (at a UTF-8 character boundary) where the
// whole would not fit the folder's longest file name.
std::string sidecarName(const std::string& path, const std::string& tail);

class TempFile;

// A temporary file that a writer of a target left behind, killed before it could remove it.
struct LeftTemporary {
    std::string path;
    int error = 0; // 0: removed; else why it could not be
};

// Removes what writers of `target` left: the regular files beside it (links not followed) of
// this user, named exactly as TempFile names its files (".<name>.glim-" and six letters or
// digits), that no writer still holds (a live TempFile keeps its file locked) and that are none
// of the files `kept` names (the files a run reads, whatever their names). Returns each one found
// and whether it went. Never throws.
std::vector<LeftTemporary> removeLeftTemporaries(const std::string& target,
                                                 const std::vector<std::string>& kept = {});

// Puts finished temporary files in place as one: each is flushed to disk first, then renamed
// onto its target in the order given. When a rename fails, those already made are undone - a
// file that was replaced comes back - so every target is as it was, and the failure is thrown.
// A replaced file is kept by exchanging it with the temporary file (RENAME_EXCHANGE), or, where
// the file system cannot (or `exchange` is false), through a hard link beside it; where neither
// works it cannot be brought back.
void commitTogether(TempFile* const* files, std::size_t count, bool exchange = true);

// A file created beside the target (".<name>.glim-XXXXXX", see sidecarName) that becomes the target
// only through commit(); dropped without commit(), it is removed. The target is `target` with
// its links followed (resolveLinks): a link stays a link and its file is replaced. A replaced
// file keeps its permission bits, and its owner and group where the process may set them; a
// new one gets mode 0666 less the umask.
class TempFile {
public:
    // Refuses a directory as target, an existing target that is not a regular file or cannot be
    // written, and a directory that does not exist or cannot take a new file.
    explicit TempFile(const std::string& target);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::string& target() const { return target_; } // as given, for messages
    // The temporary file's device and inode, which the rename keeps: once committed, the
    // target's. Both 0 (no file's) where they could not be read.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // fsync and close: the data are on disk under the temporary name. Nothing is written after.
    // Throws IoError; a second call does nothing.
    void finish();
    // finish(), rename onto the target, then fsync the directory (best effort: the rename has
    // happened). Throws IoError, leaving the target as it was, when any step fails.
    void commit();

private:
    friend void commitTogether(TempFile* const*, std::size_t, bool);
    // How the rename was made, and so how it is undone: a new file, the old one exchanged onto
    // the temporary name, kept through a hard link at backup_, or replaced for good.
    enum class Placed { no, created, exchanged, linked, replaced };
    void place(bool exchange); // throws IoError, the target unchanged
    void undo();
    void release();

    std::string target_, final_, path_, backup_;
    UniqueFd fd_;
    // The file locked (flock) until it is removed or this is dropped, on a descriptor of its own
    // that finish() leaves open: removeLeftTemporaries leaves a running writer's file alone.
    UniqueFd lock_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    Placed placed_ = Placed::no;
    bool finished_ = false, committed_ = false;
};

} // namespace glim::io::detail
