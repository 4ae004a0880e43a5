#include "io/posix_file.h"

#include "io/image_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

RegularFile openRegular(const std::string& path, int flags) {
    RegularFile file;
    const auto refuse = [&](RegularFile::Refusal refusal, int error) {
        file.fd.close();
        file.refusal = refusal;
        file.error = error;
        return std::move(file);
    };
    file.fd = UniqueFd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK));
    if (!file.fd) {
        const int error = errno;
        // With O_NOFOLLOW, ELOOP is a link in the last component; a directory is refused
        // before the open when it is asked to be written.
        if (error == ELOOP && (flags & O_NOFOLLOW) != 0) {
            return refuse(RegularFile::Refusal::link, error);
        }
        return refuse(error == EISDIR ? RegularFile::Refusal::directory
                                      : RegularFile::Refusal::cannotOpen,
                      error);
    }
    if (::fstat(file.fd.get(), &file.st) != 0) {
        return refuse(RegularFile::Refusal::cannotRead, errno);
    }
    if (S_ISDIR(file.st.st_mode)) {
        return refuse(RegularFile::Refusal::directory, 0);
    }
    if (!S_ISREG(file.st.st_mode)) {
        return refuse(RegularFile::Refusal::special, 0);
    }
    const int kept = ::fcntl(file.fd.get(), F_GETFL);
    if (kept < 0 || ::fcntl(file.fd.get(), F_SETFL, kept & ~O_NONBLOCK) != 0) {
        return refuse(RegularFile::Refusal::cannotRead, errno);
    }
    return file;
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

namespace {

// The folder part of `path` with its slash ("" for a bare name), and the folder itself.
std::string prefixOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string folderOf(const std::string& path) {
    const std::string prefix = prefixOf(path);
    return prefix.empty() ? "." : prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
}

// The target of the link `path`; throws IoError naming `given`.
std::string linkTarget(const std::string& path, const std::string& given) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
            throw IoError(given + ": cannot read the link " + path + ": " + errnoText(errno));
        }
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The tail of a temporary file's name: "glim-" and mkstemp's six characters, each one of
// `tailLetters` - a name of this tool's own, so that removeLeftTemporaries takes no user's file
// for one. The hard links that keep a replaced file while it is replaced (freeSidecar) are
// "glim-old-" and six of them, which removeLeftTemporaries never takes: until the commit ends
// such a link may be the only name of the file replaced.
constexpr const char* temporaryTail = "glim-XXXXXX";
constexpr std::size_t randomLetters = 6;
constexpr const char tailLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A name for a hard link to `path` beside it, free when it was chosen.
std::string freeSidecar(const std::string& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string tail(randomLetters, 'X');
    for (char& ch : tail) {
        ch = tailLetters[random() % (sizeof tailLetters - 1)];
    }
    return sidecarName(path, "glim-old-" + tail);
}

} // namespace

std::string resolveLinks(const std::string& path) {
    // Linux gives up after 40 links in a path.
    std::string p = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return p;
        }
        if (links == 40) {
            throw IoError(path + ": " + errnoText(ELOOP));
        }
        const std::string target = linkTarget(p, path);
        p = !target.empty() && target[0] == '/' ? target : prefixOf(p) + target;
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    const auto landing = [](const std::string& path) {
        std::string resolved = path;
        try {
            resolved = resolveLinks(path);
        } catch (const IoError&) {
            // A loop of links is refused when the file is written.
        }
        // Absolute first: weakly_canonical leaves a relative path none of whose parts exist
        // as it is.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(resolved, ec);
        const std::filesystem::path p = std::filesystem::weakly_canonical(absolute, ec);
        return ec ? absolute.lexically_normal() : p;
    };
    return landing(a) == landing(b);
}

std::string sidecarName(const std::string& path, const std::string& tail) {
    const std::string prefix = prefixOf(path);
    std::string name = path.substr(prefix.size());
    const long longest = ::pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    const std::size_t room = std::size_t(longest > 0 ? longest : 255);
    const std::size_t extra = 2 + tail.size(); // the two dots
    if (name.size() + extra > room) {
        std::size_t cut = room > extra ? room - extra : 0;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) {
            --cut; // not inside a multi-byte character
        }
        name.resize(cut);
    }
    return prefix + "." + name + "." + tail;
}

TempFile::TempFile(const std::string& target) : target_(target), final_(resolveLinks(target)) {
    const std::string directory = folderOf(final_);
    const bool named = final_.size() > prefixOf(final_).size();
    struct stat st {};
    const bool exists = ::stat(final_.c_str(), &st) == 0;
    if (!named || (exists && S_ISDIR(st.st_mode))) {
        throw IoError(target + ": is a directory; give a file name");
    }
    // The rename would put a file in place of a device, pipe or socket (as root, in place of
    // /dev/null itself).
    if (exists && !S_ISREG(st.st_mode)) {
        throw IoError(target +
                      ": is not a regular file (a device, pipe or socket); give a file name");
    }
    if (exists && ::access(final_.c_str(), W_OK) != 0) {
        throw IoError(target + ": exists and is not writable (" + errnoText(errno) + ")");
    }

    std::string pattern = sidecarName(final_, temporaryTail);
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
    if (struct stat made{}; ::fstat(fd, &made) == 0) {
        device_ = made.st_dev;
        inode_ = made.st_ino;
    }
    // A new file nobody else has open: the lock is taken at once. Where the file system has no
    // locks the file is only unprotected from removeLeftTemporaries.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    // mkstemp makes the file private (0600). A file that is replaced keeps who may read it; a
    // new one gets the permissions of any new file. Only root may give a file away, and a
    // group only to one of its own: where fchown is refused the file stays the writer's.
    if (exists) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            [[maybe_unused]] const int ignored = ::fchown(fd, uid_t(-1), st.st_gid);
        }
    }
    // After fchown, which clears the set-user and set-group-ID bits.
    if (::fchmod(fd, exists ? st.st_mode & 0777 : 0666 & ~currentUmask()) != 0) {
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
    lock_.close(); // after the unlink: the file is never there unlocked
}

std::vector<LeftTemporary> removeLeftTemporaries(const std::string& target,
                                                 const std::vector<std::string>& kept) {
    std::string final;
    try {
        final = resolveLinks(target);
    } catch (const IoError&) {
        return {}; // a loop of links: nothing was ever written beside it
    }
    const std::string tailed = sidecarName(final, temporaryTail);
    const std::string prefix = prefixOf(tailed);
    const std::string stem =
        tailed.substr(prefix.size(), tailed.size() - prefix.size() - randomLetters);
    std::vector<std::pair<dev_t, ino_t>> keep;
    for (const std::string& path : kept) {
        if (struct stat st{}; !path.empty() && ::stat(path.c_str(), &st) == 0) {
            keep.emplace_back(st.st_dev, st.st_ino);
        }
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folderOf(final).c_str()), ::closedir);
    if (!dir) {
        return {};
    }
    // The names first: entries removed while the folder is read may or may not be listed.
    std::vector<std::string> names;
    for (const dirent* e; (e = ::readdir(dir.get())) != nullptr;) {
        const std::string name = e->d_name;
        if (name.size() == stem.size() + randomLetters && name.compare(0, stem.size(), stem) == 0 &&
            std::all_of(name.begin() + std::ptrdiff_t(stem.size()), name.end(), [](char ch) {
                return ch != '\0' && std::strchr(tailLetters, ch) != nullptr;
            })) {
            names.push_back(name);
        }
    }
    std::vector<LeftTemporary> left;
    const int folder = ::dirfd(dir.get());
    for (const std::string& name : names) {
        // Looked at before it is opened, so that no device is ever opened; opened without
        // following a link, and the same file as looked at.
        struct stat seen {
        }, st{};
        if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() ||
            std::find(keep.begin(), keep.end(), std::pair(seen.st_dev, seen.st_ino)) !=
                keep.end()) {
            continue;
        }
        UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev ||
            st.st_ino != seen.st_ino) {
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                left.push_back({prefix + name, errno});
            }
            continue; // EWOULDBLOCK: a writer that is still running holds it
        }
        if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            seen.st_dev != st.st_dev || seen.st_ino != st.st_ino) {
            continue; // renamed or replaced meanwhile: not the file that was looked at
        }
        left.push_back({prefix + name, ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno});
    }
    return left;
}

void TempFile::finish() {
    if (finished_) {
        return;
    }
    if (::fsync(fd_.get()) != 0) {
        throw IoError(target_ + ": cannot write: " + errnoText(errno));
    }
    if (fd_.close() != 0) {
        throw IoError(target_ + ": cannot write: " + errnoText(errno));
    }
    finished_ = true;
}

void TempFile::commit() {
    TempFile* self = this;
    commitTogether(&self, 1);
}

void TempFile::place(bool exchange) {
    const auto failed = [&](int error) {
        return IoError(target_ + ": cannot rename " + path_ + " into place: " + errnoText(error));
    };
    struct stat st {};
    if (::lstat(final_.c_str(), &st) != 0) {
        if (::rename(path_.c_str(), final_.c_str()) != 0) {
            throw failed(errno);
        }
        placed_ = Placed::created;
        return;
    }
    if (exchange) {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_.c_str(), RENAME_EXCHANGE) == 0) {
            placed_ = Placed::exchanged; // the old file is under path_ now
            return;
        }
        // Other errors would stop a plain rename too.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            throw failed(errno);
        }
    }
    for (int attempt = 0; attempt < 100 && backup_.empty(); ++attempt) {
        std::string name = freeSidecar(final_);
        if (::link(final_.c_str(), name.c_str()) == 0) {
            backup_ = std::move(name);
        } else if (errno != EEXIST) {
            break; // no hard links here: the old file cannot be kept
        }
    }
    if (::rename(path_.c_str(), final_.c_str()) != 0) {
        const int error = errno;
        if (!backup_.empty()) {
            ::unlink(backup_.c_str());
            backup_.clear();
        }
        throw failed(error);
    }
    placed_ = backup_.empty() ? Placed::replaced : Placed::linked;
}

void TempFile::undo() {
    switch (placed_) {
    case Placed::created:
        // Back under the temporary name, which the destructor removes.
        if (::rename(final_.c_str(), path_.c_str()) != 0) {
            ::unlink(final_.c_str());
        }
        break;
    case Placed::exchanged:
        ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_.c_str(), RENAME_EXCHANGE);
        break;
    case Placed::linked:
        ::rename(backup_.c_str(), final_.c_str());
        backup_.clear();
        break;
    case Placed::no:
    case Placed::replaced:
        break;
    }
    placed_ = Placed::no;
}

// Lets go of the old file once every rename has been made.
void TempFile::release() {
    if (placed_ == Placed::exchanged) {
        ::unlink(path_.c_str());
    } else if (placed_ == Placed::linked) {
        ::unlink(backup_.c_str());
        backup_.clear();
    }
    committed_ = true;
}

void commitTogether(TempFile* const* files, std::size_t count, bool exchange) {
    for (std::size_t k = 0; k < count; ++k) {
        if (files[k]->committed_) {
            throw IoError(files[k]->target_ + ": already committed");
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        files[k]->finish();
    }
    for (std::size_t k = 0; k < count; ++k) {
        try {
            files[k]->place(exchange);
        } catch (...) {
            while (k-- > 0) {
                files[k]->undo();
            }
            throw;
        }
    }
    std::set<std::string> folders;
    for (std::size_t k = 0; k < count; ++k) {
        files[k]->release();
        folders.insert(folderOf(files[k]->final_));
    }
    // Makes the renames themselves durable. The files are in place whatever happens here.
    for (const std::string& folder : folders) {
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) {
            ::fsync(dir.get());
        }
    }
}

} // namespace glim::io::detail
