#pragma once
// The restoration of one slice, the one path of every front end (the tool, Python, Octave's
// glim_destripe): refuse non-finite pixels, divide by the scale (the slice's robust range unless
// one is given), solve, multiply back, convert to the output's sample type. A step whose result
// cannot be represented is refused with ScaleError (restore/intensity.h), so a restoration of
// finite values never hands back NaN or infinity.

#include "io/image_io.h"
#include "restore/dead_lines.h"
#include "restore/filter_description.h"
#include "restore/options.h"
#include "solver/fourier_method.h"
#include "solver/plan.h"
#include "solver/solve.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glim::restore {

class PreparedSlice;

// The solver's filter stack: `count` M x N filters (filter i at i*M*N), penalty codes, weights,
// and the filters' size, without which (0) their shapes are not read: an absolute penalty then
// never counts as a line the solve in the image alone takes (fourierRole).
struct FilterStackView {
    std::int32_t count = 0;
    const double* filters = nullptr;
    const double* penaltyTypes = nullptr;
    const double* alphas = nullptr;
    std::int32_t rows = 0, columns = 0;
    // Where the filters' arrays are not given, `count` flags (may be null): 1 for a filter its
    // spec makes a full-length line (isFullLengthLine).
    const std::uint8_t* fullLines = nullptr;
};

struct FilterStack {
    std::vector<double> filters, penaltyTypes, alphas;
    std::int32_t rows = 0, columns = 0;
    FilterStackView view() const {
        return {static_cast<std::int32_t>(alphas.size()),
                filters.data(),
                penaltyTypes.data(),
                alphas.data(),
                rows,
                columns};
    }
};

// The stack of `specs` for an M x N image, built in their order.
FilterStack buildFilterStack(const std::vector<FilterSpec>& specs, std::int32_t rows,
                             std::int32_t columns);

struct SliceInput {
    std::int32_t rows = 0, columns = 0;
    const double* observed = nullptr; // M*N values, column-major
    std::string subject;              // names the slice in messages ("in.tif: page 3", "image")
    // Missing data: pixels where `valid` (M*N bytes, may be null) is zero, NaN pixels, and
    // pixels equal to `nodata` when it is given. They do not count in the image term, are
    // filled neutrally for the estimate and the solve, and come back exactly as they were.
    const std::uint8_t* valid = nullptr;
    std::optional<double> nodata = std::nullopt;
};

struct SliceResult {
    double scale = 1.0;                  // the intensity that counted as 1
    std::vector<Evaluation> evaluations; // iteration 0, 10, 20, ... in solver units, of `method`
    SolveReport report;                  // of `method`
    std::string console;                 // the solve's console lines
    Method method = Method::primalDual;  // what the result is: fourier or primalDual
    bool fellBack = false;          // solved in the image alone first, the fields beyond the bound
    double largestField = 0.0;      // max |lambda_i| the solve in the image alone recovered, or 0
    std::vector<std::string> model; // under --filter auto, the descriptions of its noise model
    DeadLines deadLines;            // filled from their neighbours before the solve
    // Under keepWhiteNoise, the white-noise components left in the output (whiteNoiseFilters);
    // 0 otherwise.
    std::int32_t whiteNoiseKept = 0;
};

// 1 for each filter of the stack that models white noise, 0 for the others: a dirac, a filter
// with a single non-zero value, whose spectrum is flat. The keepWhiteNoise option leaves their
// components in the output.
std::vector<std::uint8_t> whiteNoiseFilters(std::int32_t rows, std::int32_t columns,
                                            const FilterStackView& stack);

// Whether slices of these filters are solved in the image alone first: every filter quadratic
// with a finite alpha > 0 or an absolute full-length line (fourierMethodApplies; lines only when
// the stack's filters and size are given), the fast engine - the reference one stays the literal
// scheme - and a method other than primalDual. On specs, as their stack would hold them.
bool solvesInImage(Method method, Engine engine, const FilterStackView& stack);
bool solvesInImage(Method method, Engine engine, const std::vector<FilterSpec>& specs);
bool solvesInImage(const RestoreOptions& options);

// OptionError, naming the options as `front` spells them, for the fourier method with the
// reference engine or with a filter (counted from 1) the solve in the image alone cannot take
// (fourierRole).
void checkMethod(Method method, Engine engine, const FilterStackView& stack, FrontEnd front);
void checkMethod(const RestoreOptions& options, FrontEnd front);

// What does not change from one slice of a stack to the next: the size, the filter stack (read
// while the plan lives), the engine and its threads per slice, the method, and the solver's
// plans of them: the plan of the solve in the image alone when the method uses it
// (solvesInImage), and the fields' plan, made at once when it is the method and otherwise on
// the first slice that falls back to it - it holds m spectra. Made once per stack; it refuses,
// as the solve does, filters no solve can work on, and the fourier method where checkMethod
// does (InputError glim:badMethod).
class RestorePlan {
public:
    RestorePlan(std::int32_t rows, std::int32_t columns, const FilterStackView& stack,
                Engine engine = Engine::fast, int threads = 1, Method method = Method::automatic,
                Arithmetic arithmetic = Arithmetic::doublePrecision);
    // The plan of the filters of `specs`, built here: on the fast engine they are let go once
    // the solver's plan holds the spectra made of them, and built again for the fields' plan of
    // a slice that falls back, so that m M x N filters are not held beside their spectra.
    RestorePlan(std::int32_t rows, std::int32_t columns, const std::vector<FilterSpec>& specs,
                Engine engine, int threads, Method method, Arithmetic arithmetic);

    std::int32_t rows() const { return rows_; }
    std::int32_t columns() const { return columns_; }
    // The plan of the solve in the image alone; null when the slices are solved on the fields.
    const FourierPlan* fourierPlan() const { return fourier_.get(); }
    // The fields' plan, made on the first call; safe from several threads at once.
    const SolvePlan& solvePlan() const;
    // whiteNoiseFilters of the stack, and how many it flags.
    const std::vector<std::uint8_t>& whiteNoise() const { return whiteNoise_; }
    std::int32_t whiteNoiseCount() const { return whiteNoiseCount_; }
    std::int32_t filterCount() const { return filters_.filterCount; }
    Engine engine() const { return engine_; }
    int threads() const { return threads_; }

private:
    void make(const FilterStackView& stack, Method method, Arithmetic arithmetic);
    std::int32_t rows_, columns_;
    std::vector<FilterSpec> specs_; // of a plan that builds its filters
    FilterStack owned_;             // their stack; its values only while a plan is made of them
    FilterSet filters_;
    std::vector<std::uint8_t> whiteNoise_;
    std::int32_t whiteNoiseCount_ = 0;
    Engine engine_;
    int threads_;
    std::unique_ptr<FourierPlan> fourier_;
    mutable std::once_flag made_;
    mutable std::unique_ptr<SolvePlan> fields_;
};

// Restores slices one after another through a plan, on one thread at a time; several restorers
// may share a plan, each on its own thread. It holds the working storage of the plan's solves
// and their worker threads (the fields' solve made on its first need) and the two slices of
// doubles a restoration works in.
class Restorer {
public:
    explicit Restorer(const RestorePlan& plan);
    ~Restorer();

    // Restores one slice into `output` (M*N samples of `outputType`, written only on success).
    // The engine, threads and method are the plan's; those of `options` are not read. A slice
    // solved in the image alone whose recovered fields exceed the bound is solved again on the
    // fields, and that is the result: its evaluations and console lines, after a line that says
    // so ("<subject>: the fields exceed the bound (1.7 > 1); solved on the fields instead").
    // `onIteration` (may be empty) is called after every iteration; what it throws ends the
    // solve. Integer types are rounded half away from zero and clipped to their range
    // (io::toSample). Under options.keepWhiteNoise the components of the plan's white-noise
    // filters stay in the output (Results::keptComponents); the solve is the same. Throws
    // InputError for a slice whose size is not the plan's.
    SliceResult restore(const SliceInput& input, const RestoreOptions& options,
                        io::SampleType outputType, void* output,
                        const std::function<void(std::int32_t)>& onIteration = {});
    // The same for a slice already prepared (restore/prepared_slice.h): its missing data and
    // its scale are the prepared ones, and options.scale is not read.
    SliceResult restore(const PreparedSlice& slice, const RestoreOptions& options,
                        io::SampleType outputType, void* output,
                        const std::function<void(std::int32_t)>& onIteration = {});

private:
    // Refuses a slice whose size is not the plan's and, as the solve refuses, its parameters;
    // `slice` and `r` are the solve's, the restored image in r.
    Results results(const RestoreOptions& options);
    void check(const SliceInput& input, const Slice& slice, Results& r) const;
    SliceResult solve(const PreparedSlice& prepared, Slice slice, Results& r,
                      io::SampleType outputType, void* output,
                      const std::function<void(std::int32_t)>& onIteration);

    const RestorePlan& plan_;
    std::unique_ptr<FourierWorker> fourier_;
    std::unique_ptr<PlanWorker> fields_;
    std::vector<double> scaled_, restored_;
};

// One slice through a plan made for it alone: the checks of the solve (checkProblem) and of the
// method (checkMethod, as the tool names it) first, then as Restorer::restore, with the engine,
// threads and method of `options`.
SliceResult restoreSlice(const SliceInput& input, const RestoreOptions& options,
                         const FilterStackView& stack, io::SampleType outputType, void* output,
                         const std::function<void(std::int32_t)>& onIteration = {});

// The bytes a restoration takes beyond its caller's arrays (observed, stack, output): once per
// plan, and per restorer (the solve's working storage and threads, the two slices of doubles,
// the fill of a slice with missing data). `inImage` (solvesInImage) counts the solve in the
// image alone, else the solve on the fields. The fields' solve a slice in the image alone falls
// back to is not counted: its storage is taken only then, and only when the machine has it
// (Restorer::restore refuses the slice otherwise) - counting it for every slice would plan for
// several times the storage the slices take.
// `prepared` is a slice prepared for the solve (preparedSliceBytes with missing data), which
// Restorer::restore of a SliceInput makes for each slice.
struct RestoreStorage {
    std::uint64_t plan = 0, perRestorer = 0, prepared = 0;
};
RestoreStorage restoreStorageBytes(std::int32_t rows, std::int32_t columns,
                                   std::int32_t filterCount, Engine engine, int threads,
                                   bool inImage,
                                   Arithmetic arithmetic = Arithmetic::doublePrecision);

// The bytes a slice solved in the image alone takes beyond restoreStorageBytes when it falls
// back to the fields: the fields' plan (its filters built again while it is made) and one
// worker, with its threads.
std::uint64_t fallbackStorageBytes(std::int32_t rows, std::int32_t columns,
                                   std::int32_t filterCount, Engine engine, int threads);

// The bytes a prepared slice holds (restore/prepared_slice.h): the mask, the fill and its
// pyramid while it is made, of a slice that may have missing data (a mask, a nodata value,
// NaN among floating-point samples), else the fill of its dead lines.
std::uint64_t preparedSliceBytes(std::int32_t rows, std::int32_t columns, bool missingData);

// What restoreSlice takes: one plan, one restorer and the slice prepared.
std::uint64_t restoreSliceBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                Engine engine, int threads, bool inImage,
                                Arithmetic arithmetic = Arithmetic::doublePrecision);

} // namespace glim::restore
