#include "cli/partial_stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace glim::cli {
namespace {

using io::detail::errnoText;
using io::detail::UniqueFd;
using io::detail::writeAll;

// JSON has no literal for non-finite values and the library would write null, which could not be
// read back as a double, so they travel as strings.
nlohmann::json number(double v) {
    if (std::isfinite(v)) {
        return v;
    }
    return std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
}

double number(const nlohmann::json& j) {
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (s == "nan") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (s == "inf" || s == "-inf") {
            return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity();
        }
        throw std::runtime_error("not a number: " + s);
    }
    return j.get<double>();
}

nlohmann::json numbers(const std::vector<double>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const double x : v) {
        a.push_back(number(x));
    }
    return a;
}

std::vector<double> numbers(const nlohmann::json& a) {
    std::vector<double> v;
    for (const nlohmann::json& x : a) {
        v.push_back(number(x));
    }
    return v;
}

// Compact output escapes newlines inside strings, so the one added here is the only one in the
// line, and resume() can split on it. Invalid UTF-8 is replaced, where the default handler would
// throw.
std::string line(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Returns only after the data is flushed, which lets keep() rely on the order of its two appends.
void append(const UniqueFd& fd, const std::string& path, const void* data, std::size_t size) {
    if (const int error = writeAll(fd.get(), data, size); error != 0) {
        throw std::runtime_error(path + ": " + errnoText(error));
    }
    if (::fdatasync(fd.get()) != 0) {
        throw std::runtime_error(path + ": " + errnoText(errno));
    }
}

std::uint32_t checksum(const void* samples, std::size_t size) {
    return std::uint32_t(::crc32_z(0, static_cast<const Bytef*>(samples), size));
}

nlohmann::json fileIdentity(dev_t device, ino_t inode) {
    return {{"device", std::uint64_t(device)}, {"inode", std::uint64_t(inode)}};
}

nlohmann::json fileIdentity(const struct stat& st) {
    return fileIdentity(st.st_dev, st.st_ino);
}

// The key of the line markCommitting() writes, the file about to become the output.
constexpr const char* committing = "committing";

bool isMark(const std::string& line) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    return j.is_object() && j.contains(committing);
}

// Only whole lines count: the last one may have been cut short by a crash.
std::vector<std::string> wholeLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end + 1 - at));
    }
    return lines;
}

// A file of the partial that is not one this tool made: named, the partial not used.
struct NotKept : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file of the partial that cannot be read or cut back for want of the machine (no permission, an
// I/O error): what it holds may be good, and is left for a run that can read it.
struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr const char* directoryKind = "is a directory";
constexpr const char* specialKind = "is not a regular file (a device, pipe or socket)";

std::string notKept(const std::string& path, const char* kind) {
    return path + ": " + kind + ", not a file glim kept";
}

// A file of the partial opened to be read, cut back and appended to. A partial's files are the
// tool's own: a link, anything but a regular file (a FIFO would block the open for good) or a
// file with other names is not one, and writing to it would change some other file.
UniqueFd openKept(const std::string& path, struct stat& st) {
    using Refusal = io::detail::RegularFile::Refusal;
    io::detail::RegularFile file = io::detail::openRegular(path, O_RDWR | O_APPEND | O_NOFOLLOW);
    switch (file.refusal) {
    case Refusal::none:
        break;
    case Refusal::link:
        throw NotKept(path + ": is a symbolic link, not a file glim kept");
    case Refusal::directory:
        throw NotKept(notKept(path, directoryKind));
    case Refusal::special:
        throw NotKept(notKept(path, specialKind));
    case Refusal::cannotOpen:
        if (file.error == ENOENT) {
            throw std::runtime_error(path + ": " + errnoText(file.error));
        }
        throw Unreadable(path + ": " + errnoText(file.error));
    case Refusal::cannotRead:
        throw Unreadable(path + ": " + errnoText(file.error));
    }
    if (file.st.st_nlink != 1) {
        throw NotKept(path + ": has other names (hard links), not a file glim kept");
    }
    st = file.st;
    return std::move(file.fd);
}

std::string readAll(const UniqueFd& fd, const std::string& path) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw Unreadable(path + ": " + errnoText(errno));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, std::size_t(n));
    }
}

// Page `page` of `fd`, `size` bytes a page.
void readPage(const UniqueFd& fd, const std::string& path, std::int32_t page, std::size_t size,
              void* samples) {
    auto* out = static_cast<unsigned char*>(samples);
    const off_t start = off_t(std::size_t(page) * size);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::pread(fd.get(), out + got, size - got, start + off_t(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw Unreadable(path + ": " + errnoText(errno));
        }
        if (n == 0) {
            throw std::runtime_error(path + ": cut short");
        }
        got += std::size_t(n);
    }
}

void cutBack(const UniqueFd& fd, const std::string& path, std::size_t size) {
    if (::ftruncate(fd.get(), off_t(size)) != 0 || ::fsync(fd.get()) != 0) {
        throw Unreadable(path + ": " + errnoText(errno));
    }
}

} // namespace

nlohmann::json recordJson(const SliceRecord& r) {
    nlohmann::json j = {{"slice", r.slice},
                        {"lastIteration", r.lastIteration},
                        {"converged", r.converged},
                        {"method", r.method},
                        {"fellBack", r.fellBack},
                        {"scale", number(r.scale)},
                        {"seconds", number(r.seconds)},
                        {"iterations", r.iterations},
                        {"gap", numbers(r.gap)},
                        {"primal", numbers(r.primal)},
                        {"dual", numbers(r.dual)},
                        {"console", r.console},
                        {"deadColumns", r.deadColumns},
                        {"deadRows", r.deadRows}};
    if (r.model) {
        j["model"] = *r.model;
        j["axisPrior"] = r.axisPrior;
    }
    if (r.whiteNoiseKept) {
        j["whiteNoiseKept"] = *r.whiteNoiseKept;
    }
    return j;
}

SliceRecord recordFromJson(const nlohmann::json& j) {
    SliceRecord r;
    r.slice = j.at("slice").get<std::int32_t>();
    r.lastIteration = j.at("lastIteration").get<std::int32_t>();
    r.converged = j.at("converged").get<bool>();
    r.method = j.at("method").get<std::string>();
    r.fellBack = j.at("fellBack").get<bool>();
    r.scale = number(j.at("scale"));
    r.seconds = number(j.at("seconds"));
    r.iterations = j.at("iterations").get<std::vector<std::int32_t>>();
    r.gap = numbers(j.at("gap"));
    r.primal = numbers(j.at("primal"));
    r.dual = numbers(j.at("dual"));
    r.console = j.at("console").get<std::string>();
    r.deadColumns = j.value("deadColumns", std::vector<std::int32_t>{});
    r.deadRows = j.value("deadRows", std::vector<std::int32_t>{});
    if (j.contains("model")) {
        r.model = j.at("model").get<std::vector<std::string>>();
        r.axisPrior = j.value("axisPrior", false);
    }
    if (j.contains("whiteNoiseKept")) {
        r.whiteNoiseKept = j.at("whiteNoiseKept").get<std::int32_t>();
    }
    return r;
}

PartialStack::PartialStack(const std::string& output, nlohmann::json identity,
                           std::size_t pageBytes, const std::vector<NamedFile>& reads)
    : data_(output + ".glim-partial"), sidecar_(output + ".glim-partial.jsonl"),
      identity_(std::move(identity)), pageBytes_(pageBytes) {
    for (const NamedFile& read : reads) {
        struct stat st {};
        if (::stat(read.path.c_str(), &st) == 0) {
            reads_.push_back({st.st_dev, st.st_ino, read.role});
        }
    }
}

bool PartialStack::besides(const std::string& output) {
    // A link may be one, and its resume names and refuses it; a directory or a device never is.
    const auto couldBeOne = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    };
    return couldBeOne(output + ".glim-partial") || couldBeOne(output + ".glim-partial.jsonl");
}

std::string PartialStack::stray() const {
    for (const std::string& path : {data_, sidecar_}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            return notKept(path, S_ISDIR(st.st_mode) ? directoryKind : specialKind) +
                   "; left as it is";
        }
    }
    return "";
}

bool PartialStack::removeIfCommitted(const std::string& output) {
    const std::string data = output + ".glim-partial", sidecarPath = data + ".jsonl";
    try {
        struct stat sidecarFile {};
        const UniqueFd sidecar = openKept(sidecarPath, sidecarFile);
        const std::vector<std::string> lines = wholeLines(readAll(sidecar, sidecarPath));
        if (lines.size() < 2 || !isMark(lines.back())) {
            return false;
        }
        const nlohmann::json head = nlohmann::json::parse(lines[0]);
        if (head.at("sidecar") != fileIdentity(sidecarFile)) {
            return false;
        }
        // The samples are gone already when the run was stopped while it removed the partial.
        struct stat dataFile {};
        if (::lstat(data.c_str(), &dataFile) != 0
                ? errno != ENOENT
                : !S_ISREG(dataFile.st_mode) || dataFile.st_nlink != 1 ||
                      head.at("samples") != fileIdentity(dataFile)) {
            return false;
        }
        // The rename that puts the output in place lands where the writer's links lead.
        struct stat placed {};
        if (::lstat(io::detail::resolveLinks(output).c_str(), &placed) != 0 ||
            !S_ISREG(placed.st_mode) ||
            nlohmann::json::parse(lines.back()).at(committing) != fileIdentity(placed)) {
            return false;
        }
    } catch (const std::exception&) {
        return false; // not a partial this tool marked, or none to be read
    }
    // In discard()'s order, the sidecar last: a partial left half removed still holds the mark.
    // As after a finished run, a partial that cannot be removed is only space taken.
    ::unlink(data.c_str());
    ::unlink(sidecarPath.c_str());
    return true;
}

// A partial's name that is a file the run reads (an input named like a partial, or a hard link
// to it) is neither used, cut nor removed: the run stops before it touches it.
void PartialStack::refuseReads() const {
    for (const std::string& path : {data_, sidecar_}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        for (const ReadFile& read : reads_) {
            if (st.st_dev == read.device && st.st_ino == read.inode) {
                throw std::runtime_error(path + ": the partial of -o names " + read.role +
                                         ", which the run reads; give -o another name");
            }
        }
    }
}

std::int32_t PartialStack::resume(std::vector<SliceRecord>& records, std::string& why) {
    why.clear();
    kept_ = 0;
    checksums_.clear();
    struct stat st {};
    if (::lstat(data_.c_str(), &st) != 0 && ::lstat(sidecar_.c_str(), &st) != 0) {
        return 0;
    }
    refuseReads();
    try {
        struct stat sidecarFile {
        }, dataFile{};
        UniqueFd sidecar = openKept(sidecar_, sidecarFile);
        std::vector<std::string> lines = wholeLines(readAll(sidecar, sidecar_));
        if (lines.empty()) {
            throw std::runtime_error(sidecar_ + ": empty");
        }
        // A mark left by a run stopped before its output was put in place (once it was,
        // removeIfCommitted() has the run skipped): cut off with what follows the pages, and
        // written again before this run's output is.
        if (lines.size() > 1 && isMark(lines.back())) {
            lines.pop_back();
        }
        const nlohmann::json head = nlohmann::json::parse(lines[0]);
        if (head.at("identity") != identity_ || head.at("pageBytes") != pageBytes_) {
            why = data_ + ": made for another input or other settings";
            return 0;
        }
        UniqueFd data = openKept(data_, dataFile);
        // Another file put in place of either, even one of the same contents, is not written.
        for (const auto& [path, file, key] : {std::tuple{&data_, &dataFile, "samples"},
                                              std::tuple{&sidecar_, &sidecarFile, "sidecar"}}) {
            if (head.at(key) != fileIdentity(*file)) {
                throw NotKept(*path + ": is not the file glim kept there");
            }
        }
        const std::size_t pages = std::min(
            {lines.size() - 1, std::size_t(dataFile.st_size) / pageBytes_, records.size()});
        std::vector<SliceRecord> kept;
        std::vector<unsigned char> samples(pageBytes_);
        std::size_t sidecarBytes = lines[0].size();
        for (std::size_t p = 0; p < pages; ++p) {
            const nlohmann::json line = nlohmann::json::parse(lines[p + 1]);
            SliceRecord record = recordFromJson(line);
            if (record.slice != std::int32_t(p + 1)) {
                throw std::runtime_error(sidecar_ + ": slice " + std::to_string(p + 1) +
                                         " out of order");
            }
            readPage(data, data_, std::int32_t(p), pageBytes_, samples.data());
            const std::uint32_t sum = checksum(samples.data(), pageBytes_);
            if (line.at("crc32") != sum) {
                // This page and the ones after it are solved again.
                why = data_ + ": page " + std::to_string(p + 1) + " does not match its checksum";
                break;
            }
            kept.push_back(std::move(record));
            checksums_.push_back(sum);
            sidecarBytes += lines[p + 1].size();
        }
        // Cut back to what is counted, so the next page lands right after it.
        cutBack(data, data_, kept.size() * pageBytes_);
        cutBack(sidecar, sidecar_, sidecarBytes);
        dataFd_ = std::move(data);
        sidecarFd_ = std::move(sidecar);
        std::move(kept.begin(), kept.end(), records.begin());
        kept_ = std::int32_t(kept.size());
        return kept_;
    } catch (const NotKept& e) {
        why = e.what();
    } catch (const Unreadable& e) {
        throw std::runtime_error(e.what() + std::string("; the partial is left as it is, for a run "
                                                        "that can read it"));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        why = data_ + ": cannot be read";
    }
    dataFd_.close();
    sidecarFd_.close();
    checksums_.clear();
    return 0;
}

void PartialStack::discard() {
    refuseReads();
    dataFd_.close();
    sidecarFd_.close();
    kept_ = 0;
    checksums_.clear();
    for (const std::string& path : {data_, sidecar_}) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throw std::runtime_error(path + ": " + errnoText(errno));
        }
    }
}

// Both files made anew - never opened through a link or in place of a file already there,
// which discard() removed - and the first line written, with the files' device and inode.
void PartialStack::create() {
    const auto make = [](const std::string& path, struct stat& st) {
        UniqueFd fd(::open(path.c_str(),
                           O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            throw std::runtime_error(path + ": " + errnoText(errno));
        }
        return fd;
    };
    struct stat dataFile {
    }, sidecarFile{};
    dataFd_ = make(data_, dataFile);
    sidecarFd_ = make(sidecar_, sidecarFile);
    const std::string head = line({{"identity", identity_},
                                   {"pageBytes", pageBytes_},
                                   {"samples", fileIdentity(dataFile)},
                                   {"sidecar", fileIdentity(sidecarFile)}});
    append(sidecarFd_, sidecar_, head.data(), head.size());
    if (::fsync(dataFd_.get()) != 0) {
        throw std::runtime_error(data_ + ": " + errnoText(errno));
    }
    // The new names made durable too (best effort, as the outputs' renames are).
    const std::string folder = std::filesystem::path(data_).parent_path().string();
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
}

void PartialStack::keep(const void* samples, const SliceRecord& record) {
    if (!dataFd_) {
        create();
    }
    const std::uint32_t sum = checksum(samples, pageBytes_);
    append(dataFd_, data_, samples, pageBytes_);
    nlohmann::json j = recordJson(record);
    j["crc32"] = sum;
    const std::string text = line(j);
    append(sidecarFd_, sidecar_, text.data(), text.size());
    checksums_.push_back(sum);
    ++kept_;
}

void PartialStack::markCommitting(const io::detail::TempFile& output) {
    if (!sidecarFd_) {
        return;
    }
    const std::string text = line({{committing, fileIdentity(output.device(), output.inode())}});
    append(sidecarFd_, sidecar_, text.data(), text.size());
}

void PartialStack::read(std::int32_t page, void* samples) const {
    readPage(dataFd_, data_, page, pageBytes_, samples);
    if (checksum(samples, pageBytes_) != checksums_.at(std::size_t(page))) {
        throw std::runtime_error(data_ + ": page " + std::to_string(page + 1) +
                                 " changed after it was checked");
    }
}

} // namespace glim::cli
