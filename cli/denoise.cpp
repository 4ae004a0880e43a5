#include "cli/denoise.h"

#include "cli/atomic_file.h"
#include "cli/memory_limit.h"
#include "cli/missing_data.h"
#include "cli/outputs.h"
#include "cli/partial_stack.h"
#include "cli/picture.h"
#include "cli/progress.h"
#include "cli/record.h"
#include "cli/spectra.h"
#include "cli/threads.h"
#include "host/available_cores.h"
#include "host/available_memory.h"
#include "host/error.h"
#include "io/image_io.h"
#include "io/posix_file.h"
#include "restore/intensity.h"
#include "restore/model_restore.h"
#include "restore/restore.h"
#include "solver/memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace glim::cli {
namespace {

std::atomic<bool> stopRequested{false};

struct Stopped : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// The output's compression and predictor: the input's unless others are asked for. Asked for,
// `horizontal` is the floating-point predictor for float samples: TIFF's horizontal one
// differences their bits as integers, which readers undo differently or not at all.
io::WriteOptions writeOptions(const DenoiseSettings& s, const io::ImageMetadata& input,
                              io::SampleType type) {
    io::WriteOptions written;
    written.metadata = input;
    written.compression = input.compression;
    for (io::Compression c : {io::Compression::none, io::Compression::deflate, io::Compression::lzw,
                              io::Compression::zstd}) {
        if (s.compression == io::name(c)) {
            written.compression = c;
        }
    }
    const bool isFloat = type == io::SampleType::float32 || type == io::SampleType::float64;
    written.predictor = s.predictor == "none" ? io::Predictor::none
                        : s.predictor == "horizontal"
                            ? (isFloat ? io::Predictor::floatingPoint : io::Predictor::horizontal)
                            : input.predictor;
    return written;
}

// "dead columns 31, 32 and row 7", counted from 1.
std::string deadLinesText(const std::vector<std::int32_t>& columns,
                          const std::vector<std::int32_t>& rows) {
    const auto list = [](const char* one, const char* many, const std::vector<std::int32_t>& v) {
        std::string text = v.size() == 1 ? one : many;
        for (std::size_t i = 0; i < v.size(); ++i) {
            text += (i == 0 ? " " : ", ") + std::to_string(v[i]);
        }
        return text;
    };
    std::string text = "dead ";
    if (!columns.empty()) {
        text += list("column", "columns", columns);
    }
    if (!rows.empty()) {
        text += std::string(columns.empty() ? "" : " and ") + list("row", "rows", rows);
    }
    return text;
}

// What a PNG output cannot say of how the input TIFF is shown, a line per tag ("" for none):
// its samples are written as they are stored, so a viewer shows them otherwise.
std::string pngLosesDisplay(const std::string& output, const io::ImageMetadata& input) {
    std::string lines;
    if (input.minIsWhite) {
        lines += output + ": the input's samples count up from white, which a PNG cannot " +
                 "say: it shows them inverted; write a .tif file to keep it\n";
    }
    if (input.orientation != 1) {
        lines += output + ": the input is shown turned or flipped (Orientation " +
                 std::to_string(input.orientation) +
                 "), which a PNG cannot say: it shows the rows as stored; write a .tif file to " +
                 "keep it\n";
    }
    return lines;
}

std::mutex besideMutex; // a beside file's messages come from its workers too

// A message of the run: to standard error, or kept whole with the file's others.
void say(Beside* beside, const std::string& text) {
    if (beside == nullptr) {
        std::fputs(text.c_str(), stderr);
        return;
    }
    std::lock_guard lock(besideMutex);
    beside->messages += text;
}

// The cores this run may use, read once: the estimate of the pages waiting to be written and the
// workers' bound on them must agree.
int cores() {
    static const int count = host::availableCores();
    return count;
}

// How far past the next page to write a worker may start a page: with W slices under way, 2 W,
// so that at most 2 W - 1 restored pages wait for the writer, whatever the core count.
std::int32_t pagesAhead(int workers) {
    return 2 * std::max(workers, 1);
}

// What the slices of a run take, as runBytes counts them: the filters (given, or under auto
// the model planned for) and their solve's plan and restorer, whether a slice may have missing
// data, and the pages of --mask the run holds.
struct SolveNeed {
    std::size_t filterCount = 0;
    restore::RestoreStorage solve;
    bool missingData = false;
    std::uint64_t maskBytes = 0;
};

bool mayMiss(const DenoiseSettings& s, const io::ImageInfo& info) {
    return !s.mask.empty() || s.nodata.has_value() || info.type == io::SampleType::float32 ||
           info.type == io::SampleType::float64;
}

// The need of given filters, or under auto of `model`; of a model not known yet (a file of a
// folder, planned from its header), the solve in the image alone of maxModelFilters filters
// where the method allows it, else the solve on the fields: a model of offset lines, which
// needs the fields, or a slice that falls back to them is checked when its solve is made
// (ModelPlans::checkStorage, Restorer::restore).
SolveNeed solveNeed(const DenoiseSettings& s, const io::ImageInfo& info, int threadsPerSlice,
                    const restore::NoiseModel* model, std::uint64_t maskBytes) {
    const restore::RestoreOptions& o = s.restore;
    SolveNeed need;
    need.missingData = mayMiss(s, info);
    need.maskBytes = maskBytes;
    if (!o.estimated) {
        need.filterCount = o.filters.size();
        need.solve =
            restore::restoreStorageBytes(info.rows, info.columns, std::int32_t(need.filterCount),
                                         o.engine, threadsPerSlice, solvesInImage(o), o.arithmetic);
    } else if (model != nullptr) {
        need.filterCount = model->filters.size();
        need.solve = restore::modelStorageBytes(info.rows, info.columns, *model, o.engine,
                                                threadsPerSlice, o.method, o.arithmetic);
    } else {
        need.filterCount = std::size_t(restore::maxModelFilters);
        need.solve = restore::restoreStorageBytes(
            info.rows, info.columns, restore::maxModelFilters, o.engine, threadsPerSlice,
            o.method != restore::Method::primalDual && o.engine == Engine::fast, o.arithmetic);
    }
    return need;
}

// The memory a run takes with `workers` slices under way: once, the run's own tables, the
// mask's pages, a page being decoded, the picture's two pages and the restored pages waiting for
// their turn to be written (pagesAhead), and with given filters their stack, the filter being
// built and the plan; per slice under way the page read, its prepared copy
// (restore/prepared_slice.h), its restored samples and the restorer, then their values handed to
// the writer, and the worker's stack.
// Under --filter auto each slice under way holds the plan of its own model and, at different
// times, its model's estimate (modelEstimateBytes), the restorer (ModelRestorer lets it go with
// the slice) and the values handed on.
std::uint64_t runBytes(const DenoiseSettings& s, const io::ImageInfo& info, const SolveNeed& need,
                       int workers) {
    const std::uint64_t pixels = std::uint64_t(info.rows) * std::uint64_t(info.columns);
    const std::uint64_t page = pixels * 8;
    const std::uint64_t samples = pixels * io::sampleBytes(info.type);
    const bool estimated = s.restore.estimated;
    constexpr std::uint64_t workerStack = std::uint64_t{2} << 20;
    const std::uint64_t read =
        page + samples + workerStack +
        restore::preparedSliceBytes(info.rows, info.columns, need.missingData);
    // A run's own: libtiff's and FFTW's tables and the main thread's buffers, measured at
    // about 6 MB beyond the binary (glim --version) whatever the image, and 2 MB to spare.
    constexpr std::uint64_t runtime = std::uint64_t{8} << 20;
    std::uint64_t slice = 0, shared = runtime + samples + need.maskBytes;
    if (estimated) {
        const std::int32_t blockSlices = std::min(s.restore.modelSlices, std::max(info.pages, 1));
        const std::uint64_t estimate = restore::modelEstimateBytes(
            info.rows, info.columns, blockSlices > 1 ? blockSlices : 1, need.missingData);
        slice = read + need.solve.plan + std::max({need.solve.perRestorer, estimate, page});
    } else {
        slice = read + need.solve.perRestorer + page;
        shared += need.solve.plan + (need.filterCount + 1) * page;
    }
    // The restored samples waiting for the writer, beyond those of the slices under way.
    const std::uint64_t waiting =
        workers > 1 ? std::uint64_t(pagesAhead(workers) - 1) * samples : 0;
    // The picture's two pages, and under auto its two spectra and their transforms.
    const std::uint64_t picture = s.picture.empty() ? 0 : estimated ? 8 : 2;
    shared += picture * page + waiting;
    return shared + std::uint64_t(workers) * slice;
}

// Slices at once and the threads of each: the cores' split over the pages (splitCores: -j, or
// every core, at most the page count). A default that memory cannot hold shrinks to what three
// quarters of the available memory hold, or all of --memory, its slices taking the cores left
// over where that fits too; an explicit -j that does not fit either, or a single slice that does
// not, is refused before anything is allocated: a limit is the user's word, and a run of fewer
// slices than asked for could take hours longer than planned.
CoreSplit chooseWorkers(const DenoiseSettings& s, const io::ImageInfo& info,
                        const std::function<SolveNeed(int)>& needOf, Beside* beside) {
    // A file beside others has one place on the batch's progress and one slice of its memory,
    // even if it has grown pages since the batch read its header; its threads are the batch's.
    const std::int64_t pixels = std::int64_t(info.rows) * info.columns;
    const CoreSplit split = splitCores(cores(), beside != nullptr ? 1 : std::max(info.pages, 1),
                                       pixels, s.jobs, s.threads);
    const int wanted = split.atOnce;
    int threadsPerSlice = split.threadsEach;
    const std::uint64_t available = host::availableMemory();
    const std::size_t filterCount = needOf(threadsPerSlice).filterCount;
    const auto bytes = [&](int workers) {
        return runBytes(s, info, needOf(threadsPerSlice), workers);
    };
    const std::string size = std::to_string(info.rows) + " x " + std::to_string(info.columns);
    if (s.memory > 0 && bytes(1) > s.memory) {
        throw std::runtime_error(s.input + ": one slice of " + size + " needs " +
                                 describeMemory(bytes(1)) + " of working memory; --memory " +
                                 s.memoryText + " is below it");
    }
    if (bytes(1) > available) {
        throw std::runtime_error("a slice of " + size + " pixels with " +
                                 std::to_string(filterCount) + " filter(s) needs " +
                                 describeBytes(bytes(1)) + " of memory; " +
                                 describeBytes(available) + " are available");
    }
    const std::uint64_t budget = s.jobs > 0 ? available : available / 4 * 3;
    int fit = wanted;
    while (fit > 1 && (bytes(fit) > budget || (s.memory > 0 && bytes(fit) > s.memory))) {
        --fit;
    }
    if (s.jobs > 0 && fit < wanted) {
        if (s.memory > 0 && bytes(wanted) > s.memory) {
            throw std::runtime_error(
                "-j " + std::to_string(s.jobs) + ": " + std::to_string(wanted) +
                " slices at once need " + describeMemory(bytes(wanted)) +
                " of working memory; --memory " + s.memoryText + " holds " + std::to_string(fit) +
                " at once (-j " + std::to_string(fit) + ")");
        }
        throw std::runtime_error("-j " + std::to_string(s.jobs) + ": " + std::to_string(wanted) +
                                 " slices at once need " + describeBytes(bytes(wanted)) +
                                 " of memory; " + describeBytes(available) +
                                 " are available, enough for " + std::to_string(fit) +
                                 " at once (-j " + std::to_string(fit) + ")");
    }
    if (const int more = threadsEach(cores(), fit, pixels, s.threads); more != threadsPerSlice) {
        const int asSplit = std::exchange(threadsPerSlice, more);
        if (bytes(fit) > budget || (s.memory > 0 && bytes(fit) > s.memory)) {
            threadsPerSlice = asSplit;
        }
    }
    if (s.verbose) {
        // Beside others, the batch says how it split the cores.
        if (beside == nullptr) {
            std::fprintf(stderr, "%s: %s\n", s.input.c_str(),
                         coreSplitText({fit, threadsPerSlice}, cores(), "slice", "slices").c_str());
        }
        const std::string limit =
            s.memory > 0 ? "; --memory " + s.memoryText + ": " + std::to_string(s.memory) + " bytes"
                         : "";
        say(beside, s.input + ": -j " + std::to_string(fit) + ": " + std::to_string(bytes(fit)) +
                        " bytes (" + describeMemory(bytes(fit)) + ") of working memory estimated" +
                        limit + "\n");
    }
    return {fit, threadsPerSlice};
}

// A page's restored samples in the output's type, column-major: what the Restorer stores, the
// writer writes and the partial keeps, one buffer for all three.
using Samples = std::unique_ptr<unsigned char[]>;

struct Job {
    Job(const DenoiseSettings& settings, Beside* b) : s(settings), beside(b) {}
    const DenoiseSettings& s;
    Beside* beside;
    io::ImageInfo info;
    std::unique_ptr<io::ImageReader> reader;
    std::unique_ptr<io::ImageWriter> writer;
    // One for every page: same size, same filters; under --filter auto the plans of the slices'
    // models. A file beside others takes its folder's, through the worker's `kept`.
    std::shared_ptr<const restore::SizePlan> plan;
    KeptPlans* kept = nullptr;
    std::unique_ptr<restore::BlockModels> models;
    restore::RestoreOptions options; // the settings', with the threads per slice
    std::int32_t pictureSlice = -1;
    int threadsPerSlice = 1;
    std::int32_t pagesAhead = 2; // of the writer, for the workers of the run
    MissingDataPages missing;    // --mask and --nodata

    std::mutex readMutex;
    std::mutex writeMutex;
    std::condition_variable written;
    std::int32_t nextToWrite = 0;
    std::map<std::int32_t, Samples> finished; // pages waiting for their turn
    std::atomic<std::int32_t> nextToRead{0};
    std::vector<SliceRecord> records;
    std::vector<double> pictureInput, pictureRestored;
    restore::NoiseModel pictureModel; // written by the one worker that restores pictureSlice
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    PartialStack* partial = nullptr; // a multi-page output's kept pages
    std::int32_t stopAfterKept = 0;  // GLIM_TEST_STOP_AFTER; 0: never
};

// What a partial's pages belong to: the input file as it is now, the output, and everything
// that changes the restored samples, this binary's version included.
nlohmann::json partialIdentity(const Job& job, const io::WriteOptions& written) {
    const DenoiseSettings& s = job.s;
    const auto file = [](const std::string& path) {
        struct stat st {};
        const bool found = ::stat(path.c_str(), &st) == 0;
        std::error_code ec;
        return nlohmann::json{
            {"path", std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec)},
            {"bytes", found ? std::int64_t(st.st_size) : -1},
            {"modified",
             found ? std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1}};
    };
    nlohmann::json filters = nlohmann::json::array();
    if (!s.restore.estimated) {
        for (const restore::FilterSpec& spec : s.restore.filters) {
            filters.push_back(spec.kind == restore::FilterSpec::Kind::file
                                  ? nlohmann::json{{"text", spec.text}, {"file", file(spec.path)}}
                                  : nlohmann::json(spec.text));
        }
    }
    // The threads of a solve change none of its bytes, and the cores' split (splitCores) gives a
    // stack's slices other threads where the run that resumes may use other cores.
    nlohmann::json options;
    for (const restore::OptionInfo& info : restore::optionTable()) {
        if (info.field != restore::OptionField::threads) {
            options[info.tool] = restore::optionValue(job.options, info.field);
        }
    }
    std::error_code ec;
    return {{"version", GLIM_VERSION},
            {"input", file(s.input)},
            {"channel", s.channel},
            {"output", std::filesystem::weakly_canonical(std::filesystem::absolute(s.output), ec)},
            {"rows", job.info.rows},
            {"columns", job.info.columns},
            {"pages", job.info.pages},
            {"type", io::name(job.info.type)},
            {"auto", s.restore.estimated},
            {"filters", filters},
            {"options", options},
            {"compression", io::name(written.compression)},
            {"predictor", io::name(written.predictor)},
            {"mask", s.mask.empty() ? nlohmann::json() : file(s.mask)},
            {"nodata", s.nodata ? nlohmann::json(*s.nodata) : nlohmann::json()}};
}

// Page `page` of the job, whose values `observed` holds, with its missing data.
restore::SliceInput pageInput(const Job& job, std::int32_t page, const double* observed) {
    restore::SliceInput in;
    in.rows = job.info.rows;
    in.columns = job.info.columns;
    in.observed = observed;
    in.subject = job.s.input + ": page " + std::to_string(page + 1);
    in.valid = job.missing.valid(page);
    in.nodata = job.missing.nodata;
    return in;
}

// The restoration of one page, as every front end restores a slice: its samples in the output's
// type, as the writer writes them. Under --filter auto through the model's plan (`modelled`),
// else through the job's (`fixed`).
Samples restorePage(Job& job, restore::Restorer* fixed, restore::ModelRestorer* modelled,
                    std::int32_t page, const std::vector<double>& observed, SliceRecord& record,
                    Progress& progress, int worker) {
    const std::size_t n = observed.size();
    const restore::SliceInput in = pageInput(job, page, observed.data());
    // Every sample is written by the restoration before it is read.
    Samples samples =
        std::make_unique_for_overwrite<unsigned char[]>(n * io::sampleBytes(job.info.type));
    const auto start = std::chrono::steady_clock::now();
    const auto onIteration = [&](std::int32_t k) {
        if (stopRequested.load(std::memory_order_relaxed) ||
            job.failed.load(std::memory_order_relaxed)) {
            throw Stopped();
        }
        progress.iteration(worker, k);
    };
    restore::SliceResult result;
    if (modelled) {
        // The page's mask, fill and scale, made once for its model and its solve.
        const restore::BlockModels::Prepared prepared = job.models->prepare(page, in);
        const restore::NoiseModel& model = prepared.model;
        if (job.s.verbose) {
            say(job.beside,
                in.subject + ": model: " + restore::modelText(model) +
                    (model.axisPrior ? " (no stripe family found: the axis prior)" : "") + "\n");
        }
        result = modelled->restore(prepared.slice, model, job.options, job.info.type, samples.get(),
                                   onIteration);
        record.model = result.model;
        record.axisPrior = model.axisPrior;
        if (page == job.pictureSlice) {
            job.pictureModel = model;
        }
    } else {
        result = fixed->restore(in, job.options, job.info.type, samples.get(), onIteration);
    }
    record.slice = page + 1;
    record.lastIteration = result.report.lastIteration;
    record.converged = result.report.converged;
    record.method =
        record.model && record.model->empty() ? "none" : restore::methodName(result.method);
    record.fellBack = result.fellBack;
    record.scale = result.scale;
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record.console = result.console;
    for (const auto& [from, to] : {std::pair{&result.deadLines.columns, &record.deadColumns},
                                   std::pair{&result.deadLines.rows, &record.deadRows}}) {
        for (std::int32_t line : *from) {
            to->push_back(line + 1);
        }
    }
    if (job.s.verbose && result.fellBack) {
        // Beyond the estimate, which plans for the solve in the image alone.
        const std::int32_t filters =
            std::int32_t(record.model ? record.model->size() : job.s.restore.filters.size());
        const std::uint64_t more = restore::fallbackStorageBytes(
            job.info.rows, job.info.columns, filters, job.options.engine, job.threadsPerSlice);
        say(job.beside, in.subject + ": the solve on the fields: " + std::to_string(more) +
                            " bytes (" + describeMemory(more) +
                            ") of working memory estimated beyond the run's\n");
    }
    if (job.s.verbose && !result.deadLines.empty()) {
        say(job.beside, in.subject + ": " + deadLinesText(record.deadColumns, record.deadRows) +
                            " filled from their neighbours\n");
    }
    for (const Evaluation& e : result.evaluations) {
        record.iterations.push_back(e.iteration);
        record.gap.push_back(e.gap);
        record.primal.push_back(e.primal);
        record.dual.push_back(e.dual);
    }
    if (job.options.keepWhiteNoise) {
        record.whiteNoiseKept = result.whiteNoiseKept;
    }
    if (job.s.verbose) {
        say(job.beside, "slice " + std::to_string(page + 1) + ": " + result.console);
        if (job.options.keepWhiteNoise && record.method != "none") {
            say(job.beside, "slice " + std::to_string(page + 1) + ": --keep-white-noise: " +
                                (result.whiteNoiseKept > 0
                                     ? std::to_string(result.whiteNoiseKept) +
                                           " white-noise (dirac) component(s) left in the output\n"
                                     : "no dirac filter, nothing kept\n"));
        }
    }
    return samples;
}

// The first failure is the one reported; later ones are its consequences. Called with
// job.writeMutex held.
void recordFailure(Job& job, std::exception_ptr e) {
    if (!job.failure) {
        job.failure = std::move(e);
    }
    job.failed.store(true);
}

void work(Job& job, Progress& progress, int worker) {
    const std::size_t n = std::size_t(job.info.rows) * std::size_t(job.info.columns);
    try {
        // The working storage and solve threads of this worker, kept from page to page; beside
        // others, a fixed filter set's from file to file by the folder's worker. Under auto the
        // restorer holds the plan of its last model, which goes with the file: the next file's
        // model is its own.
        KeptPlans own;
        KeptPlans& kept = job.kept != nullptr ? *job.kept : own;
        std::unique_ptr<restore::ModelRestorer> modelled;
        if (job.plan->models) {
            modelled = std::make_unique<restore::ModelRestorer>(*job.plan->models);
        } else if (!kept.fixed) {
            kept.fixed = std::make_unique<restore::Restorer>(*job.plan->fixed->plan);
        }
        restore::Restorer* const fixed = modelled ? nullptr : kept.fixed.get();
        std::vector<double> observed(n); // the page read, kept from page to page
        for (;;) {
            const std::int32_t page = job.nextToRead.fetch_add(1);
            if (page >= job.info.pages || job.failed.load() || stopRequested.load()) {
                return;
            }
            // Stay at most a few pages ahead of the writer, so memory stays bounded.
            {
                std::unique_lock lock(job.writeMutex);
                job.written.wait(lock, [&] {
                    return page < job.nextToWrite + job.pagesAhead || job.failed.load();
                });
            }
            {
                std::lock_guard lock(job.readMutex);
                job.reader->readPage(page, observed.data());
            }
            SliceRecord record;
            Samples restored =
                restorePage(job, fixed, modelled.get(), page, observed, record, progress, worker);
            progress.sliceDone(worker, record.lastIteration);

            std::lock_guard lock(job.writeMutex);
            job.records[static_cast<std::size_t>(page)] = std::move(record);
            if (page == job.pictureSlice) {
                job.pictureInput = observed;
                job.pictureRestored.resize(n);
                io::loadSamples(job.info.type, restored.get(), n, job.pictureRestored.data());
            }
            job.finished.emplace(page, std::move(restored));
            // A failed write is recorded before the lock is let go: another worker taking the
            // lock next must find the job failed, not write on after the failure and have its
            // own, less telling error reported.
            try {
                while (!job.failed.load() && !job.finished.empty() &&
                       job.finished.begin()->first == job.nextToWrite) {
                    const unsigned char* restored = job.finished.begin()->second.get();
                    job.writer->writePage(static_cast<const void*>(restored));
                    if (job.partial) {
                        job.partial->keep(restored, job.records[std::size_t(job.nextToWrite)]);
                        if (job.stopAfterKept > 0 && job.partial->kept() >= job.stopAfterKept) {
                            requestStop();
                        }
                    }
                    job.finished.erase(job.finished.begin());
                    ++job.nextToWrite;
                }
            } catch (...) {
                recordFailure(job, std::current_exception());
            }
            job.written.notify_all();
        }
    } catch (...) {
        // A restorer a failure left part-way is not taken again for the folder's next file.
        if (job.kept != nullptr) {
            job.kept->fixed.reset();
        }
        std::lock_guard lock(job.writeMutex);
        recordFailure(job, std::current_exception());
        job.written.notify_all();
    }
}

std::string describe(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return "out of memory";
    }
    if (const auto* g = dynamic_cast<const glim::Error*>(&e)) {
        return g->what() + std::string(" (") + g->id() + ")";
    }
    return e.what();
}

// A failure of what is restored - the input or the options - as opposed to one of the machine
// the run is on (storage, a thread, a file that cannot be read or written), which the same run
// may not meet again.
bool failureOfTheData(const std::exception& e) {
    return dynamic_cast<const InputError*>(&e) != nullptr ||
           dynamic_cast<const restore::ScaleError*>(&e) != nullptr ||
           dynamic_cast<const std::invalid_argument*>(&e) != nullptr; // bad filters or options
}

// "4 of 50 slices kept in out.tif.glim-partial; run again with --resume to continue"
std::string keptForResume(const PartialStack& partial, std::int32_t pages) {
    return std::to_string(partial.kept()) + " of " + std::to_string(pages) + " slices kept in " +
           partial.dataPath() + "; run again with --resume to continue";
}

} // namespace

void requestStop() {
    stopRequested.store(true);
}

bool stopWasRequested() {
    return stopRequested.load();
}

SliceNeed oneSliceNeed(const DenoiseSettings& s, const io::ImageInfo& info) {
    const int threads = splitCores(cores(), std::max(info.pages, 1),
                                   std::int64_t(info.rows) * info.columns, s.jobs, s.threads)
                            .threadsEach;
    // The mask's pages, at most one per page of the input.
    const std::uint64_t mask = s.mask.empty()
                                   ? 0
                                   : std::uint64_t(std::max(info.pages, 1)) *
                                         std::uint64_t(info.rows) * std::uint64_t(info.columns);
    const SolveNeed need = solveNeed(s, info, threads, nullptr, mask);
    // What runBytes counts once for a fixed filter set's plan, which the files of one size share.
    const std::uint64_t page = std::uint64_t(info.rows) * std::uint64_t(info.columns) * 8;
    const std::uint64_t plan =
        s.restore.estimated ? 0 : need.solve.plan + (need.filterCount + 1) * page;
    return {runBytes(s, info, need, 1), plan, threads};
}

std::vector<NamedFile> filesRead(const DenoiseSettings& s) {
    std::vector<NamedFile> reads{{s.input, "the input"}};
    for (const restore::FilterSpec& spec : s.restore.filters) {
        if (!s.restore.estimated && spec.kind == restore::FilterSpec::Kind::file) {
            reads.push_back({spec.path, "the pattern of --filter " + spec.text});
        }
    }
    if (!s.mask.empty()) {
        reads.push_back({s.mask, "the mask"});
    }
    return reads;
}

int denoise(const DenoiseSettings& s, Beside* beside) {
    const auto started = std::chrono::steady_clock::now();
    // Said when storage runs out anyway, after the estimate let the run start: other processes
    // may have taken what was there.
    std::string outOfMemoryAdvice;
    // Outlives the job, so that an interrupted run can say what it kept.
    std::unique_ptr<PartialStack> partial;
    std::int32_t pages = 0;
    try {
        if (io::detail::sameFile(s.input, s.output) && !s.overwriteInput) {
            throw std::runtime_error(s.output +
                                     ": is the input; give --overwrite-input to replace it");
        }
        const std::vector<NamedFile> reads = filesRead(s);
        std::vector<NamedFile> writes{{s.output, "-o"}};
        if (!s.record.empty()) {
            writes.push_back({s.record, "--record"});
        }
        if (!s.picture.empty()) {
            writes.push_back({s.picture, "--picture"});
        }
        checkOutputs(reads, writes, true);
        if (!s.record.empty()) {
            recordFormatOf(s.record); // refuses a name of neither format
        }
        if (!s.picture.empty() && io::imageFormatOf(s.picture) != io::ImageFormat::png) {
            throw std::runtime_error(s.picture + ": the picture is written as .png");
        }

        if (s.resume) {
            say(beside, removeLeftTemporaries({s.output, s.record, s.picture}, reads));
        }

        // A record or picture that could not be written is found before hours of solving.
        for (const std::string& extra : {s.record, s.picture}) {
            if (!extra.empty()) {
                AtomicFile probe(extra);
            }
        }

        Job job(s, beside);
        job.reader = io::ImageReader::open(s.input, s.channel);
        job.info = job.reader->info();
        job.info.channels = 1;
        job.missing = MissingDataPages(s.input, job.info, s.mask, s.nodata);
        if (s.pictureSlice >= job.info.pages) {
            throw std::runtime_error("--picture-slice " + std::to_string(s.pictureSlice + 1) +
                                     ": the input has " + std::to_string(job.info.pages) +
                                     " page(s)");
        }
        // The threads of each slice as the cores' split gives them; memory may give them more
        // (chooseWorkers, below).
        job.threadsPerSlice =
            splitCores(cores(), beside != nullptr ? 1 : std::max(job.info.pages, 1),
                       std::int64_t(job.info.rows) * job.info.columns, s.jobs, s.threads)
                .threadsEach;
        job.options = s.restore;
        job.options.threads = job.threadsPerSlice;
        restore::validate(job.options, restore::FrontEnd::tool);
        // Memory is checked from the image's header before the filters are built; under auto
        // from the model of the first page, estimated here (and kept for its solve) once the
        // memory of its estimate is there: the slices' models are alike, and the plan of one
        // that takes more is checked when it is made.
        std::optional<restore::NoiseModel> firstModel;
        if (s.restore.estimated) {
            // A block's other pages are read again where its model is made, as the workers
            // read theirs; the reader's position is its own.
            job.models = std::make_unique<restore::BlockModels>(
                job.info.rows, job.info.columns, job.info.pages, job.options.modelSlices,
                job.options,
                [&job](std::int32_t page, double* out) {
                    std::lock_guard lock(job.readMutex);
                    job.reader->readPage(page, out);
                },
                [&job](std::int32_t page) {
                    return job.s.input + ": page " + std::to_string(page + 1);
                },
                [&job](std::int32_t page) { return job.missing.valid(page); }, job.missing.nodata);
            SolveNeed estimating =
                solveNeed(s, job.info, job.threadsPerSlice, nullptr, job.missing.heldBytes());
            estimating.solve = {};
            const std::uint64_t ahead = runBytes(s, job.info, estimating, 1);
            if (ahead > host::availableMemory() || (s.memory > 0 && ahead > s.memory)) {
                // refuses, with the figures
                chooseWorkers(
                    s, job.info, [&](int) { return estimating; }, beside);
            }
            firstModel = job.models->model(0);
        }
        const auto needOf = [&](int threads) {
            return solveNeed(s, job.info, threads, firstModel ? &*firstModel : nullptr,
                             job.missing.heldBytes());
        };
        const CoreSplit split = chooseWorkers(s, job.info, needOf, beside);
        const int workers = split.atOnce;
        job.threadsPerSlice = split.threadsEach;
        job.options.threads = job.threadsPerSlice;
        job.pagesAhead = pagesAhead(workers);
        const SolveNeed need = needOf(job.threadsPerSlice);
        outOfMemoryAdvice =
            cli::outOfMemoryAdvice(job.info.rows, job.info.columns, runBytes(s, job.info, need, 1),
                                   workers, runBytes(s, job.info, need, workers));
        // What each slice's solve was planned to take; a model that needs more is checked when
        // its plan is made.
        const std::uint64_t planned = need.solve.plan + need.solve.perRestorer;
        if (beside != nullptr && beside->plans != nullptr) {
            KeptPlans& kept = *beside->kept;
            const restore::SizePlan* had = kept.plan.get();
            if (had == nullptr || had->rows != job.info.rows || had->columns != job.info.columns ||
                had->threads != job.threadsPerSlice) {
                // Its storage goes before the next size's is taken, the restorer before its plan.
                kept.fixed.reset();
                kept.plan.reset();
                kept.plan = beside->plans->plan(job.info.rows, job.info.columns,
                                                job.threadsPerSlice, planned);
            }
            job.plan = kept.plan;
            job.kept = &kept;
        } else {
            job.plan = restore::SizePlans(job.options)
                           .plan(job.info.rows, job.info.columns, job.threadsPerSlice, planned);
        }
        job.pictureSlice = s.picture.empty()     ? -1
                           : s.pictureSlice >= 0 ? s.pictureSlice
                                                 : job.info.pages / 2;
        job.records.resize(static_cast<std::size_t>(job.info.pages));
        const io::WriteOptions written = writeOptions(s, job.reader->metadata(), job.info.type);
        job.writer = io::ImageWriter::create(s.output, job.info, written);
        const bool tiffOutput = io::imageFormatOf(s.output) == io::ImageFormat::tiff;
        if (!s.compression.empty() && !s.quiet && !tiffOutput) {
            say(beside, s.output + ": --compression is for TIFF outputs; a PNG is always " +
                            "deflate-compressed\n");
        }
        if (!s.predictor.empty() && !s.quiet) {
            if (!tiffOutput) {
                say(beside, s.output + ": --predictor is for TIFF outputs; a PNG has row "
                                       "filters of its own\n");
            } else if (s.predictor == "horizontal" &&
                       written.compression == io::Compression::none) {
                say(beside, s.output + ": --predictor horizontal is for compressed TIFF outputs; "
                                       "this one is uncompressed (see --compression)\n");
            }
        }
        if (const std::string lost = pngLosesDisplay(s.output, written.metadata);
            !s.quiet && !tiffOutput && !lost.empty()) {
            say(beside, lost);
        }
        pages = job.info.pages;
        const std::size_t n = std::size_t(job.info.rows) * std::size_t(job.info.columns);
        const std::size_t pageBytes = n * io::sampleBytes(job.info.type);
        // A single page is never kept apart; with --resume a partial beside its output is still
        // looked at, so that it is said why it is not used, and removed.
        if (job.info.pages > 1 || s.resume) {
            auto found = std::make_unique<PartialStack>(s.output, partialIdentity(job, written),
                                                        pageBytes, reads);
            // Something of the user's under a partial's name is left alone: a single page goes
            // on without it, a stack that would keep its pages there stops before any solve.
            if (const std::string stray = found->stray(); stray.empty()) {
                partial = std::move(found);
            } else if (job.info.pages > 1) {
                throw std::runtime_error(stray + ", and a stack's finished pages are kept under "
                                                 "that name: move it or give -o another name");
            } else {
                say(beside, "glim: " + stray + "\n");
            }
        }
        if (partial) {
            if (job.info.pages > 1) {
                job.partial = partial.get();
            }
            if (const char* stop = std::getenv("GLIM_TEST_STOP_AFTER")) {
                job.stopAfterKept = std::atoi(stop);
            }
            std::string why;
            std::int32_t kept = 0;
            try {
                kept = s.resume ? partial->resume(job.records, why) : 0;
            } catch (...) {
                // Not this run's to remove: a partial it cannot read now, or one naming an input.
                job.partial = nullptr;
                partial.reset();
                throw;
            }
            if (!why.empty()) {
                say(beside, "glim: " + why + "; restoring " + s.input +
                                (kept > 0 ? " from page " + std::to_string(kept + 1)
                                          : std::string(" from the start")) +
                                "\n");
            }
            if (kept == 0) {
                partial->discard();
            } else if (!s.quiet || s.verbose) {
                std::fprintf(stderr, "%s: %d of %d slices kept in %s (--resume)\n",
                             s.output.c_str(), kept, job.info.pages, partial->dataPath().c_str());
            }
            // The kept pages go through the writer as the solved ones do, so the file's bytes
            // are those of a run never stopped.
            const Samples samples = std::make_unique_for_overwrite<unsigned char[]>(pageBytes);
            for (std::int32_t page = 0; page < kept; ++page) {
                partial->read(page, samples.get());
                job.writer->writePage(static_cast<const void*>(samples.get()));
                if (page == job.pictureSlice) {
                    job.pictureRestored.resize(n);
                    io::loadSamples(job.info.type, samples.get(), n, job.pictureRestored.data());
                    job.pictureInput.resize(n);
                    job.reader->readPage(page, job.pictureInput.data());
                    if (s.restore.estimated) {
                        job.pictureModel =
                            job.models->prepare(page, pageInput(job, page, job.pictureInput.data()))
                                .model;
                    }
                }
            }
            job.nextToRead = kept;
            job.nextToWrite = kept;
        }

        {
            const Progress::Mode mode = s.quiet                   ? Progress::Mode::off
                                        : ::isatty(STDERR_FILENO) ? Progress::Mode::bar
                                                                  : Progress::Mode::lines;
            // A file beside others counts on the batch's progress, in the worker's place.
            std::optional<Progress> own;
            if (beside == nullptr || beside->progress == nullptr) {
                own.emplace(mode, job.info.pages - job.nextToWrite, s.restore.iterations, workers,
                            s.progressInterval);
            }
            Progress& progress = own ? *own : *beside->progress;
            const int first = own ? 0 : beside->worker;
            runThreads(
                workers, [&](int w) { work(job, progress, first + w); },
                [&job](std::exception_ptr e) {
                    std::lock_guard lock(job.writeMutex);
                    recordFailure(job, std::move(e));
                    job.written.notify_all();
                });
        }
        if (job.failure) {
            std::rethrow_exception(job.failure);
        }
        if (stopRequested.load()) {
            throw Stopped();
        }
        // Every output complete on disk under its temporary name before any is put in place,
        // and then all together, the image last: a run that fails leaves every file as it was,
        // and one killed with the image in place has put the others there too (the partial's
        // mark names the image alone).
        io::detail::TempFile& image = job.writer->finish();
        std::vector<io::detail::TempFile*> outputs;
        std::unique_ptr<AtomicFile> record;
        std::unique_ptr<io::ImageWriter> picture;
        if (!s.record.empty()) {
            record = stageRecord(s.record, job.records);
            outputs.push_back(&record->finish());
        }
        if (!s.picture.empty()) {
            const SliceRecord& r = job.records[static_cast<std::size_t>(job.pictureSlice)];
            PictureData d;
            d.rows = job.info.rows;
            d.columns = job.info.columns;
            d.input = job.pictureInput.data();
            d.restored = job.pictureRestored.data();
            d.iterations = r.iterations;
            d.gap = r.gap;
            if (s.restore.estimated) {
                Spectra spectra =
                    pictureSpectra(d.input, d.rows, d.columns, r.scale, job.pictureModel.filters);
                d.imageSpectrum = std::move(spectra.image);
                d.modelSpectrum = std::move(spectra.model);
            }
            d.title = std::filesystem::path(s.input).filename().string() +
                      (job.info.pages > 1 ? "  slice " + std::to_string(job.pictureSlice + 1) +
                                                " of " + std::to_string(job.info.pages)
                                          : "");
            picture = stagePicture(s.picture, d);
            outputs.push_back(&picture->finish());
        }
        outputs.push_back(&image);
        if (stopRequested.load()) {
            throw Stopped();
        }
        // For the tests: GLIM_TEST_EXIT_AT=marked (or committed) ends the process at once, with
        // status 137, as a kill would, right after the partial is marked (or the outputs are in
        // place, the partial not yet removed).
        const char* exitAt = std::getenv("GLIM_TEST_EXIT_AT");
        const auto exitIfAt = [exitAt](const char* point) {
            if (exitAt != nullptr && std::strcmp(exitAt, point) == 0) {
                ::_exit(137);
            }
        };
        // A run killed once the output is in place must not leave a partial that passes for
        // an unfinished one: restored in place, the input it names is gone.
        if (partial) {
            partial->markCommitting(image);
        }
        exitIfAt("marked");
        io::detail::commitTogether(outputs.data(), outputs.size());
        exitIfAt("committed");
        if (partial) {
            try {
                partial->discard();
            } catch (const std::exception&) {
                // The output is in place; a leftover partial is only space taken.
            }
        }
        if (!s.quiet) {
            int converged = 0, unsolved = 0, priors = 0;
            std::optional<std::int32_t> whiteNoiseKept;
            if (job.options.keepWhiteNoise) {
                whiteNoiseKept = 0;
            }
            for (const SliceRecord& r : job.records) {
                converged += r.converged ? 1 : 0;
                unsolved += r.method == "none" ? 1 : 0;
                priors += r.axisPrior ? 1 : 0;
                if (whiteNoiseKept && r.whiteNoiseKept.value_or(0) > 0) {
                    ++*whiteNoiseKept;
                }
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The files are in place: a summary nobody can read (standard error closed) does not
            // make the run fail.
            say(beside, summaryLine(s.output, job.info.pages, seconds, converged, unsolved,
                                    s.restore.iterations, whiteNoiseKept) +
                            "\n" + axisPriorLine(priors, job.info.pages));
        }
        return 0;
    } catch (const Stopped&) {
        // Beside others, the batch says it.
        if (beside == nullptr && partial && partial->kept() > 0) {
            std::fprintf(stderr, "glim: interrupted; %s\n", keptForResume(*partial, pages).c_str());
        } else if (beside == nullptr) {
            std::fprintf(stderr, "glim: interrupted; nothing written\n");
        }
        return 130;
    } catch (const std::exception& e) {
        // A run that fails writes no output. A slice that cannot be restored would fail the
        // run resumed as well, and its kept pages go with it; a failure of the machine keeps
        // them for --resume, which checks each again before it takes it over.
        std::string keptLine;
        if (partial && partial->kept() > 0 && !failureOfTheData(e)) {
            keptLine = "; " + keptForResume(*partial, pages);
        } else if (partial) {
            try {
                partial->discard();
            } catch (const std::exception&) {
            }
        }
        const bool memory = dynamic_cast<const AllocationError*>(&e) != nullptr ||
                            dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        std::string what = describe(e);
        if (s.nameInput && what.compare(0, s.input.size(), s.input) != 0) {
            what = s.input + ": " + what;
        }
        say(beside, "glim: " + what +
                        (memory && !outOfMemoryAdvice.empty() ? "; " + outOfMemoryAdvice : "") +
                        keptLine + "\n");
        return 1;
    }
}

} // namespace glim::cli
