/*
 * Keeps finished pages on disk in two append-only files, raw samples in one and a JSON line per
 * page in the other, so that a later run can pick them up. A run calls resume() or discard()
 * first, then keep() for each page in order; read() fetches a kept page back. The descriptors link
 * these calls: resume() leaves them open when it succeeds, and keep() creates both files afresh
 * when they are closed. The count in kept_ moves only after both files hold the page.
 */
#include "cli/partial_stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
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

UniqueFd openFile(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
    if (!fd) {
        throw std::runtime_error(path + ": " + errnoText(errno));
    }
    return fd;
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
                        {"console", r.console}};
    // The key is left out when there is no model, so an empty model and an absent one stay
    // distinct after reading back.
    if (r.model) {
        j["model"] = *r.model;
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
    if (j.contains("model")) {
        r.model = j.at("model").get<std::vector<std::string>>();
    }
    return r;
}

PartialStack::PartialStack(const std::string& output, nlohmann::json identity,
                           std::size_t pageBytes)
    : data_(output + ".glim-partial"), sidecar_(output + ".glim-partial.jsonl"),
      identity_(std::move(identity)), pageBytes_(pageBytes) {}

std::int32_t PartialStack::resume(std::vector<SliceRecord>& records, std::string& why) {
    why.clear();
    kept_ = 0;
    std::error_code ec;
    // One file without its partner still goes on, and ends below as "cannot be read" instead of
    // passing for no partial.
    if (!std::filesystem::exists(data_, ec) && !std::filesystem::exists(sidecar_, ec)) {
        return 0;
    }
    try {
        std::ifstream in(sidecar_, std::ios::binary);
        if (!in) {
            throw std::runtime_error(sidecar_ + ": cannot be opened");
        }
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // Only whole lines count: the last one may have been cut short by a crash.
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            lines.push_back(text.substr(at, end + 1 - at));
        }
        if (lines.empty()) {
            throw std::runtime_error(sidecar_ + ": empty");
        }
        const nlohmann::json head = nlohmann::json::parse(lines[0]);
        // A mismatch returns before anything is modified or opened, so the old files stay as they
        // were until discard() or the first keep().
        if (head.at("identity") != identity_ || head.at("pageBytes") != pageBytes_) {
            why = "made for another input or other settings";
            return 0;
        }
        struct stat st {};
        if (::stat(data_.c_str(), &st) != 0) {
            throw std::runtime_error(data_ + ": " + errnoText(errno));
        }
        // The smallest count wins. With 6 whole lines (the header and 5 records), data for 4.5
        // pages and room for 10 records, 4 pages are kept: the half page and the fifth record are
        // dropped.
        const std::size_t pages =
            std::min({lines.size() - 1, std::size_t(st.st_size) / pageBytes_, records.size()});
        std::vector<SliceRecord> kept;
        for (std::size_t p = 0; p < pages; ++p) {
            kept.push_back(recordFromJson(nlohmann::json::parse(lines[p + 1])));
            if (kept.back().slice != std::int32_t(p + 1)) {
                throw std::runtime_error(sidecar_ + ": slice " + std::to_string(p + 1) +
                                         " out of order");
            }
        }
        // Cut back to what is counted, so the next page lands right after it.
        {
            // Appends go to the end of the file, so a leftover half page would shift every later
            // page away from the offset read() computes.
            UniqueFd data = openFile(data_, O_WRONLY);
            if (::ftruncate(data.get(), off_t(pages * pageBytes_)) != 0 ||
                ::fsync(data.get()) != 0) {
                throw std::runtime_error(data_ + ": " + errnoText(errno));
            }
        }
        io::detail::TempFile sidecar(sidecar_);
        // The bound is inclusive because lines[0] is the header: 4 pages take 5 lines.
        for (std::size_t l = 0; l <= pages; ++l) {
            if (const int error = writeAll(sidecar.fd(), lines[l].data(), lines[l].size())) {
                throw std::runtime_error(sidecar_ + ": " + errnoText(error));
            }
        }
        sidecar.commit();
        // Opened after the commit, so that the append descriptor belongs to the sidecar now at
        // that path.
        open(false);
        // Moved last, so a failure above leaves the caller's records untouched; pages never
        // exceeds records.size(), so they fit.
        std::move(kept.begin(), kept.end(), records.begin());
        kept_ = std::int32_t(pages);
        return kept_;
    } catch (const std::exception&) {
        // Closed descriptors make the next keep() start a new partial instead of appending to this
        // one.
        dataFd_.close();
        sidecarFd_.close();
        why = "cannot be read";
        return 0;
    }
}

void PartialStack::discard() {
    // Closing first keeps a later keep() from writing into files that no longer have a name.
    dataFd_.close();
    sidecarFd_.close();
    kept_ = 0;
    for (const std::string& path : {data_, sidecar_}) {
        // A file that is already gone is not an error, so this can be called with no partial
        // present.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throw std::runtime_error(path + ": " + errnoText(errno));
        }
    }
}

void PartialStack::open(bool create) {
    // Creating also truncates, which wipes a partial that resume() turned down; without it both
    // files must already exist.
    const int flags = O_WRONLY | O_APPEND | (create ? O_CREAT | O_TRUNC : 0);
    dataFd_ = openFile(data_, flags);
    sidecarFd_ = openFile(sidecar_, flags);
    if (create) {
        const std::string head = line({{"identity", identity_}, {"pageBytes", pageBytes_}});
        append(sidecarFd_, sidecar_, head.data(), head.size());
        if (::fsync(dataFd_.get()) != 0) {
            throw std::runtime_error(data_ + ": " + errnoText(errno));
        }
        // The new names made durable too (best effort, as the outputs' renames are).
        const std::string folder = std::filesystem::path(data_).parent_path().string();
        // An output given as a bare file name has an empty parent path, which stands for the
        // current directory.
        UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY));
        if (dir) {
            ::fsync(dir.get());
        }
    }
}

void PartialStack::keep(const void* samples, const SliceRecord& record) {
    if (!dataFd_) {
        open(true);
    }
    // Samples go before the record: a crash between the two leaves samples without a line, which
    // resume() cuts off, and never a line whose samples are missing.
    append(dataFd_, data_, samples, pageBytes_);
    const std::string text = line(recordJson(record));
    append(sidecarFd_, sidecar_, text.data(), text.size());
    ++kept_;
}

// Pages count from 0 here while slices count from 1: with 1000 bytes a page, page 2 starts at byte
// 2000 and holds slice 3. A separate descriptor is opened because dataFd_ is write-only.
void PartialStack::read(std::int32_t page, void* samples) const {
    UniqueFd fd = openFile(data_, O_RDONLY);
    auto* out = static_cast<unsigned char*>(samples);
    const off_t start = off_t(std::size_t(page) * pageBytes_);
    // pread may return fewer bytes than asked, so the loop goes on from what it has got; a result
    // of 0 means the file ends inside the page.
    for (std::size_t got = 0; got < pageBytes_;) {
        const ssize_t n = ::pread(fd.get(), out + got, pageBytes_ - got, start + off_t(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(data_ + ": " + (n < 0 ? errnoText(errno) : "cut short"));
        }
        got += std::size_t(n);
    }
}

} // namespace glim::cli
