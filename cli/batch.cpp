#include "cli/batch.h"

#include "cli/memory_limit.h"
#include "cli/outputs.h"
#include "cli/partial_stack.h"
#include "cli/progress.h"
#include "cli/threads.h"
#include "host/available_cores.h"
#include "host/available_memory.h"
#include "io/file_name.h"
#include "io/image_io.h"
#include "io/posix_file.h"
#include "solver/memory.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace glim::cli {
namespace {

namespace fs = std::filesystem;

// --pattern is the user's glob, matched in any case; without it, the names of an image format.
bool taken(const fs::path& file, const std::string& pattern) {
    const std::string name = file.filename().string();
    if (!pattern.empty()) {
        return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
    }
    return io::imageFormatOf(name) != io::ImageFormat::none;
}

bool hidden(const fs::path& p) {
    const std::string name = p.filename().string();
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

// `path` absolute with links followed as far as they lead; where they lead nowhere (a loop), as
// written: such a file's own run says why it cannot be read.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path followed = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : followed;
}

// Whether `inner` is `outer` or below it, both as absolute paths with links followed.
bool within(const fs::path& inner, const fs::path& outer) {
    const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

// What the walk of a folder found: a file to restore, or a folder it could not list.
struct Found {
    fs::path path;
    std::string failure; // "" for a file
};

// What a file that is neither a folder nor a regular file is, for -v.
std::string kindOf(const fs::directory_entry& entry) {
    std::error_code ec;
    const std::string what = entry.is_fifo(ec)     ? "a FIFO"
                             : entry.is_socket(ec) ? "a socket"
                             : entry.is_block_file(ec) || entry.is_character_file(ec)
                                 ? "a device"
                                 : "a special file";
    return what + " (not a regular file)";
}

// One entry of a folder being walked: a file taken into `found`, a folder to walk into
// `folders`, or what is passed over, and why, into `passedOver`. The kind of an entry comes from
// its folder's listing where it gives it, from the file system for a link (followed); where it
// cannot be told, a name that matches is taken whatever it is, so that its run names the reason
// rather than the walk dropping it unseen.
void visit(const fs::directory_entry& entry, const std::string& pattern, std::vector<Found>& found,
           std::vector<fs::path>& folders, std::vector<std::string>& passedOver) {
    const fs::path& path = entry.path();
    const auto pass = [&](const std::string& why) {
        passedOver.push_back(path.string() + ": passed over, " + why);
    };
    std::error_code ec;
    const bool link = entry.is_symlink(ec);
    const bool folder = !ec && entry.is_directory(ec);
    const bool regular = !ec && entry.is_regular_file(ec);
    const bool known = !ec;
    const bool matches = taken(path, pattern);
    if (hidden(path)) {
        if (folder || matches) {
            pass(folder ? "a hidden folder" : "hidden");
        }
        return;
    }
    if (folder) {
        // A store's chunks are not slices, whatever --pattern takes; a linked folder may lead
        // anywhere, back to the folder walked or into the output.
        if (link) {
            pass("a link to a folder (links to folders are not followed)");
        } else if (isZarr(path.string())) {
            pass("an OME-Zarr store (python3 -m glim.dask restores it)");
        } else {
            folders.push_back(path);
        }
        return;
    }
    if (!matches) {
        return;
    }
    if (regular || !known) {
        found.push_back({path, ""});
        return;
    }
    pass(kindOf(entry));
}

// The files of `top` and its subfolders that `pattern` takes, and the folders that could not be
// listed - each a failure, naming it and why - the rest walked all the same.
void walk(const fs::path& top, const std::string& pattern, std::vector<Found>& found,
          std::vector<std::string>& passedOver) {
    std::vector<fs::path> folders{top};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator entries(folder, ec);
        for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
            visit(*entries, pattern, found, folders, passedOver);
        }
        if (ec) {
            found.push_back({folder, folder.string() + ": cannot list: " + ec.message()});
        }
    }
}

// An output with a partial beside it is not the finished one: the run goes on from the partial,
// or says why it cannot - unless the partial says the output was put in place after all.
// A file restored in place with no partial beside it may be restored already or not at all (a run
// stopped before it kept a slice): nothing tells, so it is left as it is and that is said.
bool skipExisting(const DenoiseSettings& s, const std::string& input, const std::string& output) {
    std::error_code ec;
    if (!fs::exists(output, ec)) {
        return false;
    }
    const bool partial = PartialStack::besides(output);
    if (partial && !PartialStack::removeIfCommitted(output)) {
        return false;
    }
    DenoiseSettings file = s;
    file.input = input;
    std::fputs(removeLeftTemporaries({output, s.record, s.picture}, filesRead(file)).c_str(),
               stderr);
    if (s.verbose) {
        std::fprintf(stderr, "%s: skipped, %s exists (--resume)\n", input.c_str(), output.c_str());
    }
    if (!partial && !s.quiet && io::detail::sameFile(input, output)) {
        std::fprintf(stderr,
                     "%s: left as it is: restored in place, with no partial of a stopped run "
                     "beside it, it may be restored already or not at all (--resume); run "
                     "without --resume to restore it\n",
                     input.c_str());
    }
    return true;
}

} // namespace

bool isZarr(const std::string& path) {
    if (io::hasExtension(fs::path(path).lexically_normal().string(), ".zarr")) {
        return true;
    }
    std::error_code ec;
    return fs::is_directory(path, ec) && (fs::exists(fs::path(path) / ".zattrs", ec) ||
                                          fs::exists(fs::path(path) / ".zgroup", ec));
}

bool isBatch(const std::vector<std::string>& paths) {
    std::error_code ec;
    return paths.size() > 1 || (paths.size() == 1 && fs::is_directory(paths[0], ec));
}

BatchListing listBatch(const std::vector<std::string>& paths, const std::string& pattern,
                       const std::string& outputFolder) {
    std::error_code ec;
    if (fs::exists(outputFolder, ec) && !fs::is_directory(outputFolder, ec)) {
        throw std::runtime_error(outputFolder + ": -o is a file; with several inputs or a folder, "
                                                "-o names the output folder");
    }
    const fs::path out = resolved(outputFolder);
    BatchListing listing;
    std::vector<BatchFile>& files = listing.files;
    std::map<fs::path, std::string> inputs; // every input file, by its path with links followed
    for (const std::string& path : paths) {
        if (!fs::is_directory(path, ec)) {
            files.push_back(
                {path, (fs::path(outputFolder) / fs::path(path).filename()).string(), ""});
            inputs.emplace(resolved(path), path);
            continue;
        }
        if (within(out, resolved(path))) {
            throw std::runtime_error(outputFolder + ": -o is inside the input folder " + path +
                                     "; name an output folder outside it");
        }
        std::vector<Found> found;
        walk(path, pattern, found, listing.passedOver);
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.path < b.path; });
        std::sort(listing.passedOver.begin(), listing.passedOver.end());
        for (const Found& f : found) {
            if (!f.failure.empty()) {
                files.push_back({f.path.string(), "", f.failure});
                continue;
            }
            files.push_back({f.path.string(),
                             (fs::path(outputFolder) / f.path.lexically_relative(path)).string(),
                             ""});
            inputs.emplace(resolved(f.path), f.path.string());
        }
    }
    if (files.empty()) {
        std::string named;
        for (const std::string& path : paths) {
            named += (named.empty() ? "" : ", ") + path;
        }
        throw std::runtime_error(
            named + ": no file matches " +
            (pattern.empty() ? std::string("*.tif, *.tiff or *.png") : pattern));
    }
    std::map<fs::path, std::string> outputs;
    for (const BatchFile& f : files) {
        if (!f.failure.empty()) {
            continue;
        }
        const fs::path target = resolved(f.output);
        if (const auto read = inputs.find(target); read != inputs.end()) {
            throw std::runtime_error(f.output + ": would overwrite the input " + read->second +
                                     "; name another output folder");
        }
        if (const auto [earlier, added] = outputs.emplace(target, f.input); !added) {
            throw std::runtime_error(f.output + ": both " + earlier->second + " and " + f.input +
                                     " would be written there; restore them separately");
        }
    }
    return listing;
}

namespace {

// A file of the batch to restore, and how its run went.
struct Slot {
    BatchFile file;
    std::int32_t pages = 1; // 1 also where the header could not be read: its run says why
    std::optional<io::ImageInfo> info; // its header's, where it could be read
    std::string failure;               // found before its run
    Beside beside;
    int status = -1; // -1: not run
};

DenoiseSettings fileSettings(const DenoiseSettings& settings, const BatchFile& f) {
    DenoiseSettings s = settings;
    s.input = f.input;
    s.output = f.output;
    s.nameInput = true;
    return s;
}

// What the single-page files of a folder take at once: each file run alone its restorer, pages
// and stack, counted whole for the one of them that needs the most, but for its plan, which the
// files of one size share (restore::SizePlans): one plan per size, the largest, up to one per
// worker (each worker holds the plan of its own file's size, KeptPlans).
struct FolderNeed {
    std::uint64_t file = 0;
    std::vector<std::uint64_t> plans; // one per size, largest first

    std::uint64_t bytes(int files) const {
        const std::size_t held = std::min(plans.size(), std::size_t(files));
        return std::accumulate(plans.begin(), plans.begin() + std::ptrdiff_t(held),
                               std::uint64_t(files) * file);
    }
};

FolderNeed folderNeed(const DenoiseSettings& settings, const std::vector<Slot>& slots,
                      int threads) {
    DenoiseSettings each = settings;
    each.threads = threads;
    FolderNeed need;
    std::map<std::pair<std::int32_t, std::int32_t>, std::uint64_t> plans;
    for (const Slot& slot : slots) {
        if (slot.info) {
            const SliceNeed one = oneSliceNeed(fileSettings(each, slot.file), *slot.info);
            need.file = std::max(need.file, one.bytes - one.plan);
            std::uint64_t& plan = plans[{slot.info->rows, slot.info->columns}];
            plan = std::max(plan, one.plan);
        }
    }
    for (const auto& [size, plan] : plans) {
        need.plans.push_back(plan);
    }
    std::sort(need.plans.begin(), need.plans.end(), std::greater<>());
    return need;
}

// Files at once and the threads of each, as slices at once within a stack (see denoise.cpp): the
// cores' split over the files (splitCores: -j, or every core, at most the file count; the cores
// left over go to threads within each, as the largest file's size has them). A default that
// memory cannot hold shrinks to what three quarters of the available memory hold, or all of
// --memory, its files taking the cores left over where that fits too, and an explicit -j that
// does not fit is refused.
CoreSplit filesAtOnce(const DenoiseSettings& s, const std::vector<Slot>& slots) {
    std::int64_t pixels = 0;
    for (const Slot& slot : slots) {
        if (slot.info) {
            pixels = std::max(pixels, std::int64_t(slot.info->rows) * slot.info->columns);
        }
    }
    const int cores = host::availableCores();
    const CoreSplit split =
        splitCores(cores, std::int64_t(slots.size()), pixels, s.jobs, s.threads);
    const int wanted = split.atOnce;
    int threads = split.threadsEach;
    FolderNeed need = folderNeed(s, slots, threads);
    const std::uint64_t available = host::availableMemory();
    const std::uint64_t budget = s.jobs > 0 ? available : available / 4 * 3;
    const auto fits = [&](const FolderNeed& n, int files) {
        return n.bytes(files) <= budget && (s.memory == 0 || n.bytes(files) <= s.memory);
    };
    const auto bytes = [&](int files) { return need.bytes(files); };
    int fit = wanted;
    while (fit > 1 && !fits(need, fit)) {
        --fit;
    }
    // A single file that does not fit is refused by its own run, naming it.
    if (s.jobs > 0 && fit < wanted && fits(need, 1)) {
        const std::string needs = std::to_string(wanted) + " files at once need ";
        if (s.memory > 0 && bytes(wanted) > s.memory) {
            throw std::runtime_error(
                "-j " + std::to_string(s.jobs) + ": " + needs + describeMemory(bytes(wanted)) +
                " of working memory; --memory " + s.memoryText + " holds " + std::to_string(fit) +
                " at once (-j " + std::to_string(fit) + ")");
        }
        throw std::runtime_error("-j " + std::to_string(s.jobs) + ": " + needs +
                                 describeBytes(bytes(wanted)) + " of memory; " +
                                 describeBytes(available) + " are available, enough for " +
                                 std::to_string(fit) + " at once (-j " + std::to_string(fit) + ")");
    }
    if (const int more = threadsEach(cores, fit, pixels, s.threads); more != threads) {
        if (FolderNeed wider = folderNeed(s, slots, more); fits(wider, fit)) {
            threads = more;
            need = std::move(wider);
        }
    }
    if (s.verbose) {
        std::fprintf(stderr, "glim: %s\n",
                     coreSplitText({fit, threads}, cores, "file", "files").c_str());
        std::fprintf(stderr, "glim: %d %s at once: %llu bytes (%s) of working memory estimated\n",
                     fit, fit == 1 ? "file" : "files", static_cast<unsigned long long>(bytes(fit)),
                     describeMemory(bytes(fit)).c_str());
    }
    return {fit, threads};
}

// Runs the single-page files of `slots` on `split` workers, each taking the next file whole on
// its threads, through the plan of its size the files share. The messages of each file are
// printed together, in the files' order, once it and those before it are done; an interruption
// stops the workers from taking more.
void runBeside(const DenoiseSettings& settings, std::vector<Slot>& slots, const CoreSplit& split) {
    const int files = split.atOnce;
    DenoiseSettings each = settings;
    each.threads = split.threadsEach;
    restore::SizePlans plans(settings.restore);
    std::vector<KeptPlans> kept(static_cast<std::size_t>(files)); // goes before `plans`
    const Progress::Mode mode = settings.quiet            ? Progress::Mode::off
                                : ::isatty(STDERR_FILENO) ? Progress::Mode::bar
                                                          : Progress::Mode::lines;
    Progress progress(mode, std::int32_t(slots.size()), settings.restore.iterations, files,
                      settings.progressInterval);
    std::atomic<std::size_t> next{0};
    std::mutex printed;
    std::size_t nextToPrint = 0;
    // For the tests: stop as an interrupt does once this many files are done.
    const char* stopAfter = std::getenv("GLIM_TEST_STOP_AFTER_FILES");
    const std::size_t stopAfterFiles =
        stopAfter != nullptr ? std::strtoul(stopAfter, nullptr, 10) : 0;
    std::size_t done = 0;
    const auto printReady = [&] {
        while (nextToPrint < slots.size() && slots[nextToPrint].status >= 0) {
            progress.print(slots[nextToPrint].beside.messages);
            std::string().swap(slots[nextToPrint].beside.messages);
            ++nextToPrint;
        }
    };
    const auto work = [&](int worker) {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= slots.size() || stopWasRequested()) {
                return;
            }
            Slot& slot = slots[k];
            slot.beside.progress = &progress;
            slot.beside.worker = worker;
            slot.beside.plans = &plans;
            slot.beside.kept = &kept[std::size_t(worker)];
            int status = 1;
            if (slot.failure.empty()) {
                status = denoise(fileSettings(each, slot.file), &slot.beside);
            } else {
                slot.beside.messages = slot.failure;
            }
            std::lock_guard lock(printed);
            slot.status = status;
            printReady();
            if (++done == stopAfterFiles) {
                requestStop();
            }
        }
    };
    // A failure outside a file's own run (which reports its failures itself) takes no more files
    // and fails the batch, once what the files that ran said is printed.
    std::exception_ptr failure;
    try {
        runThreads(files, work, [&](std::exception_ptr) { next.store(slots.size()); });
    } catch (...) {
        failure = std::current_exception();
    }
    // Interrupted: what the files that ran said, those not run left out.
    for (; nextToPrint < slots.size(); ++nextToPrint) {
        progress.print(slots[nextToPrint].beside.messages);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace

int denoiseAll(const DenoiseSettings& settings, const std::vector<std::string>& paths,
               const std::string& pattern, bool resume) {
    if (!isBatch(paths)) {
        DenoiseSettings s = settings;
        s.input = paths.at(0);
        s.resume = resume;
        return resume && skipExisting(s, s.input, s.output) ? 0 : denoise(s);
    }
    std::vector<BatchFile> files;
    try {
        if (!settings.record.empty() || !settings.picture.empty()) {
            throw std::runtime_error(
                std::string(settings.record.empty() ? "--picture" : "--record") +
                " names one file; give it with a single input");
        }
        BatchListing listing = listBatch(paths, pattern, settings.output);
        files = std::move(listing.files);
        for (const std::string& passed :
             settings.verbose ? listing.passedOver : std::vector<std::string>()) {
            std::fprintf(stderr, "%s\n", passed.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glim: %s\n", e.what());
        return 1;
    }
    // What each file to run is, from its header, and its folder made, in the files' order.
    std::vector<Slot> slots;
    for (const BatchFile& f : files) {
        Slot slot;
        slot.file = f;
        if (!f.failure.empty()) {
            slot.failure = "glim: " + f.failure + "\n";
            slots.push_back(std::move(slot));
            continue;
        }
        if (resume && skipExisting(settings, f.input, f.output)) {
            continue;
        }
        try {
            slot.info = io::ImageReader::open(f.input, settings.channel)->info();
            slot.pages = slot.info->pages;
        } catch (const std::exception&) {
        }
        std::error_code ec;
        fs::create_directories(fs::path(f.output).parent_path(), ec);
        if (ec) {
            slot.failure = "glim: " + f.input + ": " + f.output + ": " + ec.message() + "\n";
        }
        slots.push_back(std::move(slot));
    }
    // Single-page files run several at once, a stack alone with its slices at once: each run of
    // single-page files between two stacks is one pool, so every message keeps the files' order.
    std::size_t failed = 0;
    for (std::size_t k = 0; k < slots.size();) {
        if (stopWasRequested()) {
            std::fprintf(stderr, "glim: interrupted\n");
            return 130;
        }
        std::size_t end = k;
        while (end < slots.size() && slots[end].pages == 1) {
            ++end;
        }
        int status = 0;
        if (end == k) {
            Slot& stack = slots[k];
            status = stack.failure.empty() ? denoise(fileSettings(settings, stack.file))
                                           : (std::fputs(stack.failure.c_str(), stderr), 1);
            if (status == 130) {
                return 130; // said by its run
            }
            failed += status == 1 ? 1 : 0;
            ++k;
        } else {
            std::vector<Slot> pool(std::make_move_iterator(slots.begin() + std::ptrdiff_t(k)),
                                   std::make_move_iterator(slots.begin() + std::ptrdiff_t(end)));
            CoreSplit at;
            try {
                at = filesAtOnce(settings, pool);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "glim: %s\n", e.what());
                return 1;
            }
            runBeside(settings, pool, at);
            for (const Slot& slot : pool) {
                failed += slot.status == 1 ? 1 : 0;
                // A file never started (status -1) was left by an interruption that reached no
                // run: a stop between two files.
                status = slot.status == 130 || slot.status < 0 ? 130 : status;
            }
            k = end;
        }
        if (status == 130) {
            std::fprintf(stderr, "glim: interrupted\n");
            return 130;
        }
    }
    if (stopWasRequested()) { // after the last file was done: nothing is missing, but say it
        std::fprintf(stderr, "glim: interrupted\n");
        return 130;
    }
    if (failed > 0) {
        std::fprintf(stderr, "glim: %zu of %zu files failed\n", failed, files.size());
        return 1;
    }
    return 0;
}

} // namespace glim::cli
