// glim._core.solve (GLIM_c's eight inputs and six outputs), glim._core.destripe_slice (the
// restoration of one slice every front end runs, restore/restore.h), glim._core.RestorePlan
// (the same restoration through a plan kept across slices) and glim._core.PreparedSlice (a
// slice's missing data and scale, made once for its model and its restoration under auto).
//
// The GIL is released around the numerical work, so solves on several Python threads run at
// once. Nothing in that stretch touches a Python object - every NumPy array is created before it,
// and the console lines of the solve are caught by a sink on this thread into a std::string that
// the Python layer logs afterwards - except the check for signals between iterations on the main
// thread, which takes the GIL for it.

#include "python/core/bindings.h"

#include "host/console.h"
#include "host/error.h"
#include "io/image_io.h"
#include "restore/intensity.h"
#include "restore/missing_data.h"
#include "restore/model_restore.h"
#include "restore/options.h"
#include "restore/prepared_slice.h"
#include "restore/restore.h"
#include "solver/memory.h"
#include "solver/solve.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace glim::python {
namespace {

Engine engineNamed(const std::string& name) {
    if (name == "fast") {
        return Engine::fast;
    }
    if (name == "reference") {
        return Engine::reference;
    }
    throw py::value_error("engine must be 'fast' or 'reference'; it is '" + name + "'");
}

// Stopping solves on any thread. Python runs signal handlers on its main thread only, so a solve
// on a worker (a Dask task, a thread pool's) never sees Ctrl-C itself. Instead every solve notes
// a process-wide count when it starts and ends, throwing Cancelled, after the first iteration
// that sees it changed: an atomic load per iteration. glim.cancel() bumps the count, and so does
// glim's SIGINT handler (python/glim/_interrupt.py) before it raises KeyboardInterrupt.
//
// A solve on the main thread also looks, at most every 20 ms (taking the GIL is not free while
// other threads hold it), whether a signal is waiting, and runs its handler: Ctrl-C's
// KeyboardInterrupt ends it with that exception. Either way its storage is released on the way
// out.
std::atomic<std::uint64_t> cancellations{0};

bool onMainThread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

class StopWhenCancelled {
public:
    explicit StopWhenCancelled(bool mainThread) : mainThread_(mainThread) {}

    void operator()(std::int32_t iteration) {
        if (mainThread_) {
            runSignalHandlers();
        }
        if (cancellations.load(std::memory_order_relaxed) != noted_) {
            throw Cancelled{iteration};
        }
    }

private:
    void runSignalHandlers() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(20)) {
            return;
        }
        last_ = now;
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }

    std::uint64_t noted_ = cancellations.load(std::memory_order_relaxed);
    bool mainThread_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

SolveOptions optionsOf(const std::string& engine, int threads) {
    if (threads < 1) {
        throw py::value_error("threads must be at least 1; it is " + std::to_string(threads));
    }
    SolveOptions options;
    options.engine = engineNamed(engine);
    options.threads = threads;
    options.onIteration = StopWhenCancelled(onMainThread());
    return options;
}

// The problem of an (M, N) image and an (M, N, m) filter stack; the m-vectors must hold m values.
Problem problemOf(const py::array& image, const py::array& penaltyTypes, const py::array& filters,
                  const py::array& alphas) {
    Problem p;
    p.image = checkedData(image, "image", 2);
    p.penaltyTypes = checkedData(penaltyTypes, "penalty_types", 1);
    p.filters = checkedData(filters, "filters", 3);
    p.alphas = checkedData(alphas, "alphas", 1);
    p.rows = dimension(image.shape(0), "the row count of 'image'");
    p.columns = dimension(image.shape(1), "the column count of 'image'");
    p.filterCount = dimension(penaltyTypes.shape(0), "the length of 'penalty_types'");
    if (filters.shape(0) != image.shape(0) || filters.shape(1) != image.shape(1) ||
        filters.shape(2) != penaltyTypes.shape(0)) {
        throw py::value_error(
            "filters must have shape (M, N, m) = (" + std::to_string(image.shape(0)) + ", " +
            std::to_string(image.shape(1)) + ", " + std::to_string(penaltyTypes.shape(0)) +
            "); it has shape (" + std::to_string(filters.shape(0)) + ", " +
            std::to_string(filters.shape(1)) + ", " + std::to_string(filters.shape(2)) + ")");
    }
    if (alphas.shape(0) != penaltyTypes.shape(0)) {
        throw py::value_error("alphas must hold m = " + std::to_string(penaltyTypes.shape(0)) +
                              " values, one per filter; it holds " +
                              std::to_string(alphas.shape(0)));
    }
    return p;
}

double* data(py::array_t<double>& a) {
    return a.mutable_data();
}

// The missing data of an M x N slice: `valid` None or an (M, N) uint8 Fortran array (non-zero is
// data), `nodata` None or the samples' value that holds no data. The Python layer makes both.
void setMissing(restore::SliceInput& in, const py::object& valid,
                const std::optional<double>& nodata) {
    in.nodata = nodata;
    if (valid.is_none()) {
        return;
    }
    const auto mask = valid.cast<py::array>();
    if (!py::isinstance<py::array_t<std::uint8_t>>(mask) || mask.ndim() != 2 ||
        (mask.flags() & py::array::f_style) == 0) {
        throw py::type_error("valid must be a 2-D Fortran-ordered uint8 array");
    }
    if (mask.shape(0) != in.rows || mask.shape(1) != in.columns) {
        throw py::value_error("valid must have the image's shape (" + std::to_string(in.rows) +
                              ", " + std::to_string(in.columns) + "); it has shape (" +
                              std::to_string(mask.shape(0)) + ", " + std::to_string(mask.shape(1)) +
                              ")");
    }
    in.valid = static_cast<const std::uint8_t*>(mask.data());
}

py::tuple solveArrays(const py::array& image, double epsilon, const py::array& penaltyTypes,
                      const py::array& filters, const py::array& alphas, double maxIterations,
                      double precision, double bound, const std::string& engine, int threads,
                      bool fields) {
    const SolveOptions options = optionsOf(engine, threads);
    Problem p = problemOf(image, penaltyTypes, filters, alphas);
    p.epsilon = epsilon;
    p.maxIterations = iterationBudget(maxIterations);
    p.precision = precision;
    p.bound = bound;
    // Refused before any output is created, as GLIM_c refuses before it takes storage.
    checkProblem(p);

    const py::ssize_t M = p.rows, N = p.columns, m = p.filterCount, nit = p.maxIterations;
    const std::uint64_t pixels = std::uint64_t(M) * std::uint64_t(N);
    requireMemory(
        sizeof(double) *
                (pixels + 3 * std::uint64_t(nit) + (fields ? pixels * std::uint64_t(m + 2) : 0)) +
            solveStorageBytes(p.rows, p.columns, p.filterCount, options.engine, options.threads),
        "this solve (its outputs and working storage)");
    py::array_t<double> restored = fortranArray({M, N});
    py::array_t<double> gap(nit), primal(nit), dual(nit);
    py::object lambdas = py::none(), dualField = py::none();
    Results r;
    r.restored = data(restored);
    r.gapHistory = data(gap);
    r.primalHistory = data(primal);
    r.dualHistory = data(dual);
    if (fields) {
        py::array_t<double> l = fortranArray({M, N, m}), q = fortranArray({M, N, 2});
        r.lambdas = data(l);
        r.dualField = data(q);
        lambdas = std::move(l);
        dualField = std::move(q);
    }

    std::string console;
    SolveReport report;
    {
        py::gil_scoped_release unlocked;
        host::ScopedConsole capture([&console](std::string_view text) { console.append(text); });
        report = solve(p, r, options);
    }
    return py::make_tuple(restored, gap, primal, dual, lambdas, dualField, report.lastIteration,
                          report.converged, console);
}

// The sample type of a NumPy dtype name the tool writes.
io::SampleType sampleTypeNamed(const std::string& name) {
    using T = io::SampleType;
    for (T t :
         {T::uint8, T::int8, T::uint16, T::int16, T::uint32, T::int32, T::float32, T::float64}) {
        if (name == io::name(t)) {
            return t;
        }
    }
    throw py::type_error("the output type must be one of uint8, int8, uint16, int16, uint32, "
                         "int32, float32, float64; it is " +
                         name);
}

// The option of the table that Python calls `name`.
const restore::OptionInfo& optionNamed(const std::string& name) {
    for (const restore::OptionInfo& o : restore::optionTable()) {
        if (name == o.python) {
            return o;
        }
    }
    throw py::key_error("no restoration option is called '" + name + "'");
}

// A value of a restoration option, checked against the table: a number, or one of the option's
// names (the scale's "auto", the engines), given by its index.
double checkOption(const std::string& name, const py::object& value) {
    const restore::OptionInfo& info = optionNamed(name);
    try {
        if (py::isinstance<py::str>(value) && !info.names.empty()) {
            const int k =
                restore::namedValue(info, value.cast<std::string>(), restore::FrontEnd::python);
            return info.field == restore::OptionField::scale ? 0.0 : double(k);
        }
        return restore::checkedValue(info, value.cast<double>(), restore::FrontEnd::python);
    } catch (const restore::OptionError& e) {
        throw py::value_error(e.what());
    }
}

// The method of its name, as check_option reads it.
restore::Method methodNamed(const std::string& name) {
    try {
        return static_cast<restore::Method>(restore::namedValue(
            restore::optionInfo(restore::OptionField::method), name, restore::FrontEnd::python));
    } catch (const restore::OptionError& e) {
        throw py::value_error(e.what());
    }
}

// The arithmetic of its name, as check_option reads it.
Arithmetic arithmeticNamed(const std::string& name) {
    try {
        return static_cast<Arithmetic>(
            restore::namedValue(restore::optionInfo(restore::OptionField::arithmetic), name,
                                restore::FrontEnd::python));
    } catch (const restore::OptionError& e) {
        throw py::value_error(e.what());
    }
}

// ValueError where the method cannot solve slices of these filters with the engine.
void checkMethod(restore::Method method, Engine engine, const restore::FilterStackView& stack) {
    try {
        restore::checkMethod(method, engine, stack, restore::FrontEnd::python);
    } catch (const restore::OptionError& e) {
        throw py::value_error(e.what());
    }
}

void checkMethodOf(const std::string& method, const std::string& engine,
                   const std::vector<double>& penaltyTypes, const std::vector<double>& alphas,
                   const std::vector<std::string>& texts) {
    if (alphas.size() != penaltyTypes.size() ||
        (!texts.empty() && texts.size() != penaltyTypes.size())) {
        throw py::value_error("penalty_types and alphas must hold one value per filter");
    }
    std::vector<std::uint8_t> lines;
    for (const std::string& text : texts) {
        lines.push_back(restore::isFullLengthLine(restore::parseFilterSpec(text)) ? 1 : 0);
    }
    restore::FilterStackView stack{static_cast<std::int32_t>(alphas.size()), nullptr,
                                   penaltyTypes.data(), alphas.data()};
    stack.fullLines = lines.empty() ? nullptr : lines.data();
    checkMethod(methodNamed(method), engineNamed(engine), stack);
}

// The restoration options of destripe_slice's arguments, checked against the table (they arrive
// checked by checkOption, and are checked again).
restore::RestoreOptions restoreOptionsOf(double epsilon, double maxIterations, double precision,
                                         double bound, double scale, double threads) {
    restore::RestoreOptions options;
    using F = restore::OptionField;
    const std::pair<F, double> values[] = {
        {F::epsilon, epsilon},     {F::iterations, maxIterations},
        {F::precision, precision}, {F::bound, bound},
        {F::scale, scale},         {F::threads, threads}};
    try {
        for (const auto& [field, value] : values) {
            restore::setOption(options, field,
                               restore::checkedField(restore::optionInfo(field), value,
                                                     restore::FrontEnd::python));
        }
    } catch (const restore::OptionError& e) {
        throw py::value_error(e.what());
    }
    return options;
}

py::array sliceOutput(const std::string& outputType, py::ssize_t M, py::ssize_t N) {
    const py::ssize_t itemSize = py::dtype(outputType).itemsize();
    return py::array(py::dtype(outputType), std::vector<py::ssize_t>{M, N},
                     std::vector<py::ssize_t>{itemSize, itemSize * M});
}

py::tuple sliceTuple(const py::array& output, const restore::SliceResult& result) {
    const std::size_t count = result.evaluations.size();
    py::array_t<std::int32_t> evaluated(static_cast<py::ssize_t>(count));
    py::array_t<double> gap(static_cast<py::ssize_t>(count)), primal(gap.size()), dual(gap.size());
    for (std::size_t k = 0; k < count; ++k) {
        const auto at = static_cast<py::ssize_t>(k);
        evaluated.mutable_at(at) = result.evaluations[k].iteration;
        gap.mutable_at(at) = result.evaluations[k].gap;
        primal.mutable_at(at) = result.evaluations[k].primal;
        dual.mutable_at(at) = result.evaluations[k].dual;
    }
    return py::make_tuple(output, result.scale, evaluated, gap, primal, dual,
                          result.report.lastIteration, result.report.converged, result.console,
                          restore::methodName(result.method), result.fellBack,
                          result.whiteNoiseKept);
}

// One slice through restoreSlice; the output is created before the GIL is let go.
py::tuple destripeSlice(const py::array& image, const py::array& filters,
                        const py::array& penaltyTypes, const py::array& alphas, double epsilon,
                        double maxIterations, double precision, double bound, double scale,
                        const std::string& engine, double threads, const std::string& outputType,
                        const std::string& method, const std::string& arithmetic,
                        const py::object& valid, const std::optional<double>& nodata,
                        bool keepWhiteNoise) {
    const io::SampleType type = sampleTypeNamed(outputType);
    const Problem p = problemOf(image, penaltyTypes, filters, alphas);
    restore::RestoreOptions options =
        restoreOptionsOf(epsilon, maxIterations, precision, bound, scale, threads);
    options.keepWhiteNoise = keepWhiteNoise;
    options.engine = engineNamed(engine);
    options.method = methodNamed(method);
    options.arithmetic = arithmeticNamed(arithmetic);
    const restore::FilterStackView stack{p.filterCount, p.filters, p.penaltyTypes,
                                         p.alphas,      p.rows,    p.columns};
    checkMethod(options.method, options.engine, stack);

    const std::size_t n = std::size_t(p.rows) * std::size_t(p.columns);
    requireMemory(n * std::uint64_t(py::dtype(outputType).itemsize()) +
                      restore::restoreSliceBytes(
                          p.rows, p.columns, p.filterCount, options.engine, options.threads,
                          restore::solvesInImage(options.method, options.engine, stack),
                          options.arithmetic),
                  "the restoration of this slice");
    py::array output = sliceOutput(outputType, p.rows, p.columns);
    void* samples = output.mutable_data();
    restore::SliceInput in;
    in.rows = p.rows;
    in.columns = p.columns;
    in.observed = p.image;
    in.subject = "image";
    setMissing(in, valid, nodata);
    StopWhenCancelled stop(onMainThread());
    restore::SliceResult result;
    {
        py::gil_scoped_release unlocked;
        result = restore::restoreSlice(in, options, stack, type, samples,
                                       [&stop](std::int32_t k) { stop(k); });
    }
    return sliceTuple(output, result);
}

// The options of a model's estimate: the scale it divides by, 0 for the robust range.
restore::RestoreOptions scaleOptions(double scale) {
    restore::RestoreOptions options;
    try {
        options.scale = restore::checkedField(restore::optionInfo(restore::OptionField::scale),
                                              scale, restore::FrontEnd::python);
    } catch (const restore::OptionError& e) {
        throw py::value_error(e.what());
    }
    return options;
}

py::list descriptionList(const restore::NoiseModel& model) {
    py::list texts;
    for (const std::string& t : restore::modelDescriptions(model)) {
        texts.append(t);
    }
    return texts;
}

// An (M, N) float64 Fortran image as the slice `subject`, with its missing data (setMissing).
restore::SliceInput sliceOf(const py::array& image, const py::object& valid,
                            const std::optional<double>& nodata,
                            const std::string& subject = "image") {
    restore::SliceInput in;
    in.observed = checkedData(image, subject.c_str(), 2);
    in.rows = dimension(image.shape(0), "the row count of 'image'");
    in.columns = dimension(image.shape(1), "the column count of 'image'");
    in.subject = subject;
    setMissing(in, valid, nodata);
    return in;
}

// An (M, N) float64 Fortran image prepared once for its model and its solve
// (restore/prepared_slice.h): its missing data, their fill and its scale, with the image and its
// mask kept alive for as long as the prepared slice reads them.
class PreparedImage {
public:
    PreparedImage(const py::array& image, double scale, const py::object& valid,
                  const std::optional<double>& nodata)
        : image_(image), valid_(valid) {
        const restore::RestoreOptions options = scaleOptions(scale);
        const restore::SliceInput in = sliceOf(image_, valid_, nodata);
        py::gil_scoped_release unlocked;
        slice_.emplace(in, options.scale);
    }
    const restore::PreparedSlice& slice() const { return *slice_; }
    double scale() const { return slice_->scale(); }

    // The descriptions of its noise model, as --filter auto estimates it.
    py::list model() const {
        restore::NoiseModel model;
        {
            py::gil_scoped_release unlocked;
            model = restore::sliceModel(*slice_);
        }
        return descriptionList(model);
    }

    // The slice as a slice of an empty model comes back: its samples in `outputType`, and the
    // scale.
    py::tuple unsolved(const std::string& outputType) const {
        const io::SampleType type = sampleTypeNamed(outputType);
        const restore::SliceInput& in = slice_->input();
        py::array output = sliceOutput(outputType, in.rows, in.columns);
        io::storeSamples(type, in.observed, slice_->size(), output.mutable_data());
        return py::make_tuple(output, slice_->scale());
    }

private:
    py::array image_;
    py::object valid_;
    std::optional<restore::PreparedSlice> slice_;
};

// The restoration of slices of one size and filter stack through one plan: the stack copied,
// the plan made once, and the restorers not in use kept for the next call. Each call takes a
// restorer of its own (a new one when none is idle), so calls on several threads run at once;
// the restorers stay with the plan until it goes.
class SlicePlan {
public:
    SlicePlan(const py::array& filters, const py::array& penaltyTypes, const py::array& alphas,
              const std::string& engine, double threads, const std::string& method,
              const std::string& arithmetic) {
        const double* f = checkedData(filters, "filters", 3);
        const double* t = checkedData(penaltyTypes, "penalty_types", 1);
        const double* a = checkedData(alphas, "alphas", 1);
        const std::int32_t m = dimension(penaltyTypes.shape(0), "the length of 'penalty_types'");
        if (filters.shape(2) != penaltyTypes.shape(0) || alphas.shape(0) != penaltyTypes.shape(0)) {
            throw py::value_error("filters (M, N, m) and alphas (m,) must have m = " +
                                  std::to_string(m) + ", the length of penalty_types");
        }
        rows_ = dimension(filters.shape(0), "the row count of 'filters'");
        columns_ = dimension(filters.shape(1), "the column count of 'filters'");
        engine_ = engineNamed(engine);
        method_ = methodNamed(method);
        arithmetic_ = arithmeticNamed(arithmetic);
        threads_ = static_cast<int>(
            restore::checkedValue(restore::optionInfo(restore::OptionField::threads), threads,
                                  restore::FrontEnd::python));
        const std::size_t n = std::size_t(rows_) * std::size_t(columns_) * std::size_t(m);
        stack_.filters.assign(f, f + n);
        stack_.penaltyTypes.assign(t, t + m);
        stack_.alphas.assign(a, a + m);
        stack_.rows = rows_;
        stack_.columns = columns_;
        checkMethod(method_, engine_, stack_.view());
        bytes_ = restore::restoreStorageBytes(
            rows_, columns_, m, engine_, threads_,
            restore::solvesInImage(method_, engine_, stack_.view()), arithmetic_);
        requireMemory(bytes_.plan + bytes_.perRestorer + bytes_.prepared,
                      "the restoration of this slice");
        py::gil_scoped_release unlocked;
        plan_ = std::make_unique<restore::RestorePlan>(rows_, columns_, stack_.view(), engine_,
                                                       threads_, method_, arithmetic_);
    }

    py::tuple restore(const py::array& image, double epsilon, double maxIterations,
                      double precision, double bound, double scale, const std::string& outputType,
                      const py::object& valid, const std::optional<double>& nodata,
                      bool keepWhiteNoise) {
        const io::SampleType type = sampleTypeNamed(outputType);
        const double* observed = checkedData(image, "image", 2);
        restore::SliceInput in;
        in.rows = dimension(image.shape(0), "the row count of 'image'");
        in.columns = dimension(image.shape(1), "the column count of 'image'");
        in.observed = observed;
        in.subject = "image";
        checkShape(in);
        setMissing(in, valid, nodata);
        restore::RestoreOptions options =
            restoreOptionsOf(epsilon, maxIterations, precision, bound, scale, threads_);
        options.engine = engine_;
        options.keepWhiteNoise = keepWhiteNoise;
        return run(outputType, [&](restore::Restorer& restorer, void* samples,
                                   const std::function<void(std::int32_t)>& stop) {
            return restorer.restore(in, options, type, samples, stop);
        });
    }

    // A slice prepared once for its model and its solve (PreparedImage), at its prepared scale.
    py::tuple restorePrepared(const PreparedImage& prepared, double epsilon, double maxIterations,
                              double precision, double bound, const std::string& outputType,
                              bool keepWhiteNoise) {
        const io::SampleType type = sampleTypeNamed(outputType);
        checkShape(prepared.slice().input());
        restore::RestoreOptions options =
            restoreOptionsOf(epsilon, maxIterations, precision, bound, 0.0, threads_);
        options.engine = engine_;
        options.keepWhiteNoise = keepWhiteNoise;
        return run(outputType, [&](restore::Restorer& restorer, void* samples,
                                   const std::function<void(std::int32_t)>& stop) {
            return restorer.restore(prepared.slice(), options, type, samples, stop);
        });
    }

    py::tuple shape() const { return py::make_tuple(rows_, columns_); }
    std::size_t idleRestorers() {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

private:
    void checkShape(const restore::SliceInput& in) const {
        if (in.rows != rows_ || in.columns != columns_) {
            throw py::value_error("image must have shape (" + std::to_string(rows_) + ", " +
                                  std::to_string(columns_) + "), the plan's; it has shape (" +
                                  std::to_string(in.rows) + ", " + std::to_string(in.columns) +
                                  ")");
        }
    }

    // One slice restored by `call(restorer, samples, onIteration)` through an idle restorer or
    // a new one, into an output of `outputType` made before the GIL is let go.
    template <class Call> py::tuple run(const std::string& outputType, const Call& call) {
        std::unique_ptr<restore::Restorer> restorer = takeIdle();
        const std::size_t n = std::size_t(rows_) * std::size_t(columns_);
        requireMemory(n * std::uint64_t(py::dtype(outputType).itemsize()) +
                          (restorer ? 0 : bytes_.perRestorer) + bytes_.prepared,
                      "the restoration of this slice");
        py::array output = sliceOutput(outputType, rows_, columns_);
        void* samples = output.mutable_data();
        StopWhenCancelled stop(onMainThread());
        restore::SliceResult result;
        {
            py::gil_scoped_release unlocked;
            if (!restorer) {
                restorer = std::make_unique<restore::Restorer>(*plan_);
            }
            // Back among the idle ones whatever the restoration ends in: a refused or
            // cancelled slice leaves nothing behind in it.
            struct GiveBack {
                SlicePlan& plan;
                std::unique_ptr<restore::Restorer>& restorer;
                ~GiveBack() { plan.giveBack(std::move(restorer)); }
            } giveBack{*this, restorer};
            result = call(*restorer, samples, [&stop](std::int32_t k) { stop(k); });
        }
        return sliceTuple(output, result);
    }

    std::unique_ptr<restore::Restorer> takeIdle() {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) {
            return nullptr;
        }
        std::unique_ptr<restore::Restorer> r = std::move(idle_.back());
        idle_.pop_back();
        return r;
    }

    void giveBack(std::unique_ptr<restore::Restorer> r) {
        if (r) {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(r));
        }
    }

    std::int32_t rows_ = 0, columns_ = 0;
    Engine engine_ = Engine::fast;
    restore::Method method_ = restore::Method::automatic;
    Arithmetic arithmetic_ = Arithmetic::doublePrecision;
    int threads_ = 1;
    restore::FilterStack stack_;
    restore::RestoreStorage bytes_;
    std::unique_ptr<restore::RestorePlan> plan_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<restore::Restorer>> idle_; // destroyed before plan_
};

// The noise model of an (M, N) image, as --filter auto estimates it.
py::list estimateModel(const py::array& image, double scale, const py::object& valid,
                       const std::optional<double>& nodata) {
    const restore::RestoreOptions options = scaleOptions(scale);
    const restore::SliceInput in = sliceOf(image, valid, nodata);
    restore::NoiseModel model;
    {
        py::gil_scoped_release unlocked;
        model = restore::sliceModel(in, options);
    }
    return descriptionList(model);
}

// One model pooled over (M, N) slices of one shape, each at its own scale; `valids` None or one
// per slice (setMissing). A slice without data counts in no model.
py::list estimatePooledModel(const std::vector<py::array>& images, double scale,
                             const py::object& valids, const std::optional<double>& nodata) {
    if (images.empty()) {
        throw py::value_error("a pooled model needs at least one slice");
    }
    const std::vector<py::object> masks = valids.is_none()
                                              ? std::vector<py::object>(images.size(), py::none())
                                              : valids.cast<std::vector<py::object>>();
    if (masks.size() != images.size()) {
        throw py::value_error("valids must hold one mask per slice");
    }
    const restore::RestoreOptions options = scaleOptions(scale);
    std::vector<restore::SliceInput> inputs;
    for (std::size_t k = 0; k < images.size(); ++k) {
        inputs.push_back(sliceOf(images[k], masks[k], nodata, "slice " + std::to_string(k + 1)));
        if (inputs.back().rows != images[0].shape(0) ||
            inputs.back().columns != images[0].shape(1)) {
            throw py::value_error("the pooled slices must have one shape");
        }
    }
    restore::NoiseModel model;
    {
        py::gil_scoped_release unlocked;
        model = restore::pooledModel(inputs, options, "slices");
    }
    return descriptionList(model);
}

// A float32 array (Fortran order, native bytes) as the float64 array the restoration reads:
// every value exact and a NaN's bits kept (io::floatValue), where NumPy's cast would quiet a
// signalling NaN, so that a missing pixel comes back with the bits it was read with.
py::array floatValues(const py::array_t<float, py::array::f_style>& image) {
    std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
    py::array_t<double> values = fortranArray(std::move(shape));
    io::loadSamples(io::SampleType::float32, image.data(), static_cast<std::size_t>(image.size()),
                    values.mutable_data());
    return values;
}

double robustRangeOf(const py::array& values) {
    const double* v = checkedData(values, "values", values.ndim());
    const std::size_t n = static_cast<std::size_t>(values.size());
    py::gil_scoped_release unlocked;
    return restore::robustRange(v, n);
}

// The table's default of a named option, as Python spells it.
std::string defaultName(restore::OptionField field) {
    const restore::OptionInfo& o = restore::optionInfo(field);
    return o.names[static_cast<std::size_t>(o.defaultValue)];
}

} // namespace

void cancelSolves() {
    cancellations.fetch_add(1, std::memory_order_relaxed);
}

void addSolve(py::module_& m) {
    using namespace pybind11::literals;
    const std::string method = defaultName(restore::OptionField::method);
    const std::string arithmetic = defaultName(restore::OptionField::arithmetic);
    m.def("solve", &solveArrays, "image"_a, "epsilon"_a, "penalty_types"_a, "filters"_a, "alphas"_a,
          "max_iterations"_a, "precision"_a, "bound"_a, "engine"_a = "fast", "threads"_a = 1,
          "fields"_a = true,
          "GLIM_c on float64 Fortran arrays: image (M, N), penalty_types (m,), filters (M, N, m), "
          "alphas (m,). Returns (restored, gap, primal, dual, lambdas, dual_field, "
          "last_iteration, converged, console).");
    m.def("destripe_slice", &destripeSlice, "image"_a, "filters"_a, "penalty_types"_a, "alphas"_a,
          "epsilon"_a, "max_iterations"_a, "precision"_a, "bound"_a, "scale"_a, "engine"_a,
          "threads"_a, "output_type"_a, "method"_a = method, "arithmetic"_a = arithmetic,
          "valid"_a = py::none(), "nodata"_a = py::none(), "keep_white_noise"_a = false,
          "One slice as every front end restores it; valid (an (M, N) uint8 Fortran array, "
          "non-zero is data) and nodata mark its missing pixels, which come back as they were; "
          "keep_white_noise leaves the components of the dirac filters in. "
          "Returns (restored, scale, iterations, gap, "
          "primal, dual, last_iteration, converged, console, method, fell_back, "
          "white_noise_kept): the histories "
          "at the evaluated iterations only, of the method that solved the slice ('fourier' or "
          "'primal-dual'; fell_back when the fields exceeded the bound).");
    py::class_<SlicePlan>(
        m, "RestorePlan",
        "The restoration of destripe_slice through a plan made once for one "
        "filter stack (its (M, N) the slices' shape), engine, thread count, "
        "method and arithmetic, kept across slices; safe to call from several threads at once.")
        .def(py::init<const py::array&, const py::array&, const py::array&, const std::string&,
                      double, const std::string&, const std::string&>(),
             "filters"_a, "penalty_types"_a, "alphas"_a, "engine"_a, "threads"_a,
             "method"_a = method, "arithmetic"_a = arithmetic)
        .def("restore", &SlicePlan::restore, "image"_a, "epsilon"_a, "max_iterations"_a,
             "precision"_a, "bound"_a, "scale"_a, "output_type"_a, "valid"_a = py::none(),
             "nodata"_a = py::none(), "keep_white_noise"_a = false,
             "One slice, as destripe_slice restores it; the same tuple.")
        .def("restore_prepared", &SlicePlan::restorePrepared, "prepared"_a, "epsilon"_a,
             "max_iterations"_a, "precision"_a, "bound"_a, "output_type"_a,
             "keep_white_noise"_a = false,
             "A PreparedSlice restored at its own scale, with its own missing data; the same "
             "tuple as restore.")
        .def_property_readonly("shape", &SlicePlan::shape)
        .def_property_readonly("idle_restorers", &SlicePlan::idleRestorers,
                               "Restorers kept for later calls (each holds a solve's storage).");
    m.def("check_option", &checkOption, "name"_a, "value"_a,
          "The value of a restoration option (glim.DEFAULTS' keys) checked against its limits; "
          "ValueError otherwise. Named values come back as numbers: 'auto' as 0, an engine as "
          "its index.");
    m.def("check_method", &checkMethodOf, "method"_a, "engine"_a, "penalty_types"_a, "alphas"_a,
          "texts"_a = std::vector<std::string>(),
          "ValueError where the method cannot solve slices of filters with these penalty types "
          "and weights with the engine ('fourier' with the reference engine, or with a penalty "
          "that is neither quadratic nor absolute on a full-length line, which `texts`, the "
          "filters' descriptions, tell).");
    m.def("cancel", &cancelSolves,
          "Stops every solve running now, on any thread, after its current iteration: each "
          "raises glim.Cancelled (or KeyboardInterrupt on the main thread after Ctrl-C).");
    m.def("estimate_model", &estimateModel, "image"_a, "scale"_a, "valid"_a = py::none(),
          "nodata"_a = py::none(),
          "The descriptions of the noise model of a float64 Fortran (M, N) image divided by "
          "scale (0: its robust range), as --filter auto estimates it; [] when no noise is found.");
    m.def("estimate_pooled_model", &estimatePooledModel, "images"_a, "scale"_a,
          "valids"_a = py::none(), "nodata"_a = py::none(),
          "One model for several (M, N) slices of one shape, each divided by its scale; valids "
          "None or one mask per slice.");
    py::class_<PreparedImage>(
        m, "PreparedSlice",
        "A float64 Fortran (M, N) image made ready once for its noise model and its restoration: "
        "its missing data (valid, nodata), their fill and its scale (0: its robust range).")
        .def(py::init<const py::array&, double, const py::object&, const std::optional<double>&>(),
             "image"_a, "scale"_a, "valid"_a = py::none(), "nodata"_a = py::none())
        .def_property_readonly("scale", &PreparedImage::scale,
                               "The intensity that counts as 1 in the solve.")
        .def("unsolved", &PreparedImage::unsolved, "output_type"_a,
             "What the slice of an empty model restores to: (its samples in output_type, the "
             "scale).");
    m.def(
        "prepared_model", [](const PreparedImage& prepared) { return prepared.model(); },
        "prepared"_a,
        "The descriptions of the noise model of a PreparedSlice, as --filter auto estimates it; "
        "[] when no noise is found.");
    m.def("float_values", &floatValues, "image"_a,
          "A float32 Fortran array as float64, each value exact and a NaN's bits kept "
          "(a signalling NaN stays signalling), for the bit-for-bit return of missing pixels.");
    m.def("robust_range", &robustRangeOf, "values"_a,
          "The 99.9th minus the 0.1th percentile of the finite values (nearest rank), or 1; at "
          "most the largest double.");
}

} // namespace glim::python
