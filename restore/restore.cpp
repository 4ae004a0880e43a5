/*
 * Restores slices by one of two solves: in the image alone, or on the fields. A RestorePlan holds
 * what slices of one size and filter set share, and makes its plan for the fields at once or, when
 * it solves in the image, on first need. A Restorer adds the work arrays and a worker. Each slice
 * is checked, divided by its scale, solved, checked again, multiplied back and stored, with its
 * missing pixels put back just before the end. The functions at the end estimate the memory this
 * takes.
 */
#include "restore/restore.h"

#include "host/console.h"
#include "host/error.h"
#include "restore/intensity.h"
#include "restore/missing_data.h"
#include "restore/prepared_slice.h"
#include "solver/driver.h"
#include "solver/memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace glim::restore {
namespace {

// The first filter (from 0) the solve in the image alone cannot take; stack.count when there is
// none.
std::int32_t firstWithoutRole(const FilterStackView& stack) {
    // Tells a stack with filter values from one made from specs, which has only penalties and
    // weights. Without values a full-length line cannot be recognised from its shape, so the
    // fullLines flags decide below.
    const bool shapes = stack.filters != nullptr && stack.rows > 0 && stack.columns > 0;
    const FilterSet set{stack.rows,         stack.columns,
                        stack.count,        shapes ? stack.filters : nullptr,
                        stack.penaltyTypes, stack.alphas};
    for (std::int32_t i = 0; i < stack.count; ++i) {
        if (fourierRole(set, i) != FourierRole::none) {
            continue;
        }
        // A spec's full-length line with the absolute penalty, as its filter will be taken.
        const double alpha = stack.alphas[i];
        // All of these must hold: a flagged line with penalty type 1 and weight 0, or an infinite
        // weight, is still reported as the first filter without a role.
        const bool line = !shapes && stack.fullLines != nullptr && stack.fullLines[i] != 0 &&
                          stack.penaltyTypes[i] == 1.0 && alpha > 0.0 && std::isfinite(alpha);
        if (!line) {
            return i;
        }
    }
    return stack.count;
}

// The penalty types and weights of specs, as their stack holds them.
struct Penalties {
    // view() hands out pointers into these vectors, so the object must outlive the view. A
    // temporary passed within one call does, as it lives to the end of the full expression.
    std::vector<double> types, alphas;
    // Bytes and not bool, because std::vector<bool> has no data() to point at.
    std::vector<std::uint8_t> lines;
    explicit Penalties(const std::vector<FilterSpec>& specs) {
        for (const FilterSpec& f : specs) {
            types.push_back(f.penalty);
            alphas.push_back(f.alpha);
            lines.push_back(isFullLengthLine(f) ? 1 : 0);
        }
    }
    FilterStackView view() const {
        // The null filters are what makes firstWithoutRole go by the flags.
        FilterStackView v{static_cast<std::int32_t>(types.size()), nullptr, types.data(),
                          alphas.data()};
        v.fullLines = lines.data();
        return v;
    }
};

// Six significant digits, for messages where a short number reads better than an exact one.
std::string shown(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

bool solvesInImage(Method method, Engine engine, const FilterStackView& stack) {
    // The count is tested because for an empty stack firstWithoutRole returns 0, which equals the
    // count and would pass as "every filter has a role".
    return method != Method::primalDual && engine == Engine::fast && stack.count > 0 &&
           firstWithoutRole(stack) == stack.count;
}

bool solvesInImage(Method method, Engine engine, const std::vector<FilterSpec>& specs) {
    return solvesInImage(method, engine, Penalties(specs).view());
}

bool solvesInImage(const RestoreOptions& options) {
    return solvesInImage(options.method, options.engine, options.filters);
}

void checkMethod(Method method, Engine engine, const FilterStackView& stack, FrontEnd front) {
    // Only an explicit fourier can be refused: automatic turns to the fields where the image solve
    // does not apply, and primalDual is on the fields anyway.
    if (method != Method::fourier) {
        return;
    }
    const std::string needs =
        optionName(optionInfo(OptionField::method), front) +
        " fourier needs the fast engine and every penalty quadratic or absolute on a "
        "full-length line; ";
    if (engine != Engine::fast) {
        throw OptionError(needs + optionName(optionInfo(OptionField::engine), front) +
                          " is reference");
    }
    const std::int32_t i = firstWithoutRole(stack);
    // Messages count filters from 1. If the third is the first without a role and its penalty is
    // 1.5, the text ends "filter 3 has penalty 1.5"; with penalty type 2 the weight is shown
    // instead.
    if (i < stack.count) {
        const double type = stack.penaltyTypes[i];
        throw OptionError(
            needs + "filter " + std::to_string(i + 1) +
            (type != 2.0 ? " has penalty " + shown(type) : " has alpha " + shown(stack.alphas[i])));
    }
}

void checkMethod(const RestoreOptions& options, FrontEnd front) {
    checkMethod(options.method, options.engine, Penalties(options.filters).view(), front);
}

FilterStack buildFilterStack(const std::vector<FilterSpec>& specs, std::int32_t rows,
                             std::int32_t columns) {
    FilterStack stack;
    stack.rows = rows;
    stack.columns = columns;
    // The filters lie one after another, each of rows x columns values. Three filters of 4 x 5
    // take 60 values and the third starts at 40, the layout whiteNoiseFilters steps through.
    stack.filters.reserve(specs.size() * std::size_t(rows) * std::size_t(columns));
    for (const FilterSpec& spec : specs) {
        const std::vector<double> f = buildFilter(spec, rows, columns);
        stack.filters.insert(stack.filters.end(), f.begin(), f.end());
        stack.penaltyTypes.push_back(spec.penalty);
        stack.alphas.push_back(spec.alpha);
    }
    return stack;
}

std::vector<std::uint8_t> whiteNoiseFilters(std::int32_t rows, std::int32_t columns,
                                            const FilterStackView& stack) {
    const std::size_t n = std::size_t(rows) * std::size_t(columns);
    std::vector<std::uint8_t> flags(std::size_t(stack.count), 0);
    for (std::int32_t i = 0; i < stack.count; ++i) {
        const double* f = stack.filters + std::size_t(i) * n;
        // A filter counts as white noise when exactly one of its values is not zero, wherever that
        // value lies: at 4 x 5, 19 zeros of 20 give the flag. A filter of zeros alone does not get
        // it. The stack must carry filter values here.
        const std::size_t nonZero = n - std::size_t(std::count(f, f + n, 0.0));
        flags[std::size_t(i)] = nonZero == 1 ? 1 : 0;
    }
    return flags;
}

RestorePlan::RestorePlan(std::int32_t rows, std::int32_t columns, const FilterStackView& stack,
                         Engine engine, int threads, Method method, Arithmetic arithmetic)
    : rows_(rows), columns_(columns), engine_(engine), threads_(threads) {
    // filters_ keeps the caller's pointers, and solvePlan may read them as late as the first
    // fallback, so the arrays of `stack` must outlive the plan.
    make(stack, method, arithmetic);
}

RestorePlan::RestorePlan(std::int32_t rows, std::int32_t columns,
                         const std::vector<FilterSpec>& specs, Engine engine, int threads,
                         Method method, Arithmetic arithmetic)
    : rows_(rows), columns_(columns), specs_(specs), owned_(buildFilterStack(specs, rows, columns)),
      engine_(engine), threads_(threads) {
    // Has to come before the release below, since make reads the filter values for its checks, the
    // white-noise flags and the first plan.
    make(owned_.view(), method, arithmetic);
    // The reference engine reads the filters in every solve.
    if (engine_ == Engine::fast) {
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity. The null pointer then tells solvePlan to build the values again from specs_;
        // the penalty types and weights stay in owned_.
        std::vector<double>().swap(owned_.filters);
        filters_.filters = nullptr;
    }
}

void RestorePlan::make(const FilterStackView& stack, Method method, Arithmetic arithmetic) {
    filters_ = {rows_, columns_, stack.count, stack.filters, stack.penaltyTypes, stack.alphas};
    checkFilterSet(filters_);
    whiteNoise_ = whiteNoiseFilters(rows_, columns_, stack);
    whiteNoiseCount_ =
        static_cast<std::int32_t>(std::count(whiteNoise_.begin(), whiteNoise_.end(), 1));
    // The filters are the plan's size, whether or not the view says so.
    FilterStackView sized = stack;
    sized.rows = rows_;
    sized.columns = columns_;
    try {
        checkMethod(method, engine_, sized, FrontEnd::tool);
    } catch (const OptionError& e) {
        // A plan's caller gets an InputError with an identifier, like the other refusals of its
        // input, and not the front ends' OptionError.
        throw InputError("glim:badMethod", e.what());
    }
    // One of the two plans is made here. With the image plan, the one for the fields waits until a
    // slice exceeds the bound, so a run without fallback does not pay for it.
    if (solvesInImage(method, engine_, sized)) {
        fourier_ = std::make_unique<FourierPlan>(filters_, threads_, arithmetic);
    } else {
        solvePlan();
    }
}

const SolvePlan& RestorePlan::solvePlan() const {
    // Restorers on several threads may share one plan and fall back together; call_once lets one
    // of them make the fields' plan while the others wait. If making it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(made_, [this] {
        if (filters_.filters != nullptr) {
            fields_ = std::make_unique<SolvePlan>(filters_, engine_, threads_);
            return;
        }
        // The fast engine's plan reads the values only while it is made.
        const FilterStack built = buildFilterStack(specs_, rows_, columns_);
        // Only this copy points at the rebuilt values. They are freed when the lambda ends, so
        // filters_ itself must keep its null pointer.
        FilterSet filters = filters_;
        filters.filters = built.filters.data();
        fields_ = std::make_unique<SolvePlan>(filters, engine_, threads_);
    });
    return *fields_;
}

// The plan is held by reference and must outlive the restorer. scaled_ and restored_ are reused
// from slice to slice, so one restorer works on one slice at a time; parallel slices need a
// restorer each.
Restorer::Restorer(const RestorePlan& plan)
    : plan_(plan), scaled_(std::size_t(plan.rows()) * std::size_t(plan.columns())),
      restored_(scaled_.size()) {
    if (plan.fourierPlan()) {
        fourier_ = std::make_unique<FourierWorker>(*plan.fourierPlan());
    } else {
        fields_ = std::make_unique<PlanWorker>(plan.solvePlan());
    }
}

Restorer::~Restorer() = default;

void Restorer::check(const SliceInput& in, const Slice& slice, Results& r) const {
    // The work arrays have the plan's size and solve takes its pixel count from them, so a slice
    // of another size must stop here, before its pixels are read.
    if (in.rows != plan_.rows() || in.columns != plan_.columns()) {
        throw InputError("GLIM_c:badImage", in.subject + " is " + std::to_string(in.rows) + " x " +
                                                std::to_string(in.columns) +
                                                "; the plan restores slices of " +
                                                std::to_string(plan_.rows()) + " x " +
                                                std::to_string(plan_.columns()));
    }
    checkSlice(slice, r);
}

namespace {

Slice sliceOf(const SliceInput& in, const RestoreOptions& options) {
    // The image is the observed one for now, which is what check looks at; solve replaces it with
    // the scaled one. Epsilon and bound are not divided by the scale, so they apply to the image
    // after division.
    return {in.observed, options.epsilon, options.iterations, options.precision, options.bound};
}

} // namespace

// Into restored_; under keepWhiteNoise, the plan's white-noise filters kept
// (Results::keptComponents).
Results Restorer::results(const RestoreOptions& options) {
    Results r;
    r.restored = restored_.data();
    // Null both when the option is off and when the plan has no white-noise filter; solve then
    // reports 0 kept components.
    r.keptComponents =
        options.keepWhiteNoise && plan_.whiteNoiseCount() > 0 ? plan_.whiteNoise().data() : nullptr;
    return r;
}

SliceResult Restorer::restore(const SliceInput& in, const RestoreOptions& options,
                              io::SampleType outputType, void* output,
                              const std::function<void(std::int32_t)>& onIteration) {
    Results r = results(options);
    const Slice slice = sliceOf(in, options);
    // Refused before anything is computed, as the solve refuses.
    check(in, slice, r);
    // The prepared slice is a temporary, which lives until solve returns.
    return solve(PreparedSlice(in, options.scale), slice, r, outputType, output, onIteration);
}

SliceResult Restorer::restore(const PreparedSlice& prepared, const RestoreOptions& options,
                              io::SampleType outputType, void* output,
                              const std::function<void(std::int32_t)>& onIteration) {
    // options.scale is not read on this path: the scale is the one `prepared` was made with.
    Results r = results(options);
    const Slice slice = sliceOf(prepared.input(), options);
    check(prepared.input(), slice, r);
    return solve(prepared, slice, r, outputType, output, onIteration);
}

// Takes `slice` by value because it sets the image and mask for this solve. The caller must have
// run check first. `output` is written by the last step alone, so an exception on the way leaves
// it untouched.
SliceResult Restorer::solve(const PreparedSlice& prepared, Slice slice, Results& r,
                            io::SampleType outputType, void* output,
                            const std::function<void(std::int32_t)>& onIteration) {
    const SliceInput& in = prepared.input();
    const MissingData& missing = prepared.missing();
    const std::size_t n = scaled_.size();
    SliceResult result;
    // A slice without data comes back as it is, its white noise with it.
    result.whiteNoiseKept = r.keptComponents ? plan_.whiteNoiseCount() : 0;
    result.scale = prepared.scale();
    result.deadLines = missing.deadLines();
    if (!prepared.hasData()) {
        // The observed values go straight to the output type, undivided; the result then has no
        // evaluations and no console text.
        io::storeSamples(outputType, in.observed, n, output);
        return result;
    }
    divideByScale(in.subject, missing.filled(), n, result.scale, scaled_.data());
    slice.image = scaled_.data();
    slice.gradientMask = missing.gradientMask();

    // Only the evaluations are kept: a budget far beyond the iterations run costs nothing.
    const SliceCallbacks callbacks{
        onIteration, [&result](const Evaluation& e) { result.evaluations.push_back(e); }};
    {
        // What the solve prints is gathered in the result, not shown, so slices solved side by
        // side do not mix their lines. The capture ends with this block.
        host::ScopedConsole capture(
            [&result](std::string_view text) { result.console.append(text); });
        if (fourier_) {
            const FourierReport f =
                fourier_->execute(slice, r.restored, nullptr, callbacks, r.keptComponents);
            result.method = Method::fourier;
            result.report = {f.lastIteration, f.converged};
            result.largestField = f.largestField;
            if (f.withinBound) {
                printInitial(result.evaluations[0].primal, result.evaluations[0].dual);
                if (f.converged) {
                    printStop(f.lastIteration);
                }
            } else {
                // The eliminated model is the model only while the bound does not bind.
                result.method = Method::primalDual;
                result.fellBack = true;
                // What the abandoned solve recorded is dropped, so that the checks below and the
                // caller see the evaluations of one solve. The console text is replaced by the
                // reason, and the second solve's lines follow it. onIteration is passed to both
                // solves, so a caller may see the count start again.
                result.evaluations.clear();
                result.console = in.subject + ": the fields exceed the bound (" +
                                 shown(f.largestField) + " > " + shown(slice.bound) +
                                 "); solved on the fields instead\n";
            }
        }
        // Reached in two ways: by a restorer without an image worker, where the method still has
        // its initial value, and by the fallback above.
        if (result.method == Method::primalDual) {
            // The worker made for a first fallback is kept, so later slices that fall back skip
            // both the memory check and the making.
            if (!fields_) {
                // Not counted in the restoration's storage (restoreStorageBytes): taken only
                // where the machine has it now.
                requireMemory(fallbackStorageBytes(plan_.rows(), plan_.columns(),
                                                   plan_.filterCount(), plan_.engine(),
                                                   plan_.threads()),
                              in.subject + ": the solve on the fields");
                fields_ = std::make_unique<PlanWorker>(plan_.solvePlan());
            }
            // Uses the same Results, so the restored image of a fallback replaces the first
            // solve's in restored_.
            result.report = fields_->execute(slice, r, callbacks);
        }
    }

    // checkSolved takes plain arrays, one per quantity, while the evaluations hold the three side
    // by side.
    std::vector<double> gap, primal, dual;
    for (const Evaluation& e : result.evaluations) {
        gap.push_back(e.gap);
        primal.push_back(e.primal);
        dual.push_back(e.dual);
    }
    // Comes before the multiplication, so a failed solve is reported as such and not as an
    // overflow of the scaled values.
    checkSolved(in.subject, restored_.data(), n, gap.data(), primal.data(), dual.data(),
                gap.size());
    multiplyByScale(in.subject, restored_.data(), n, result.scale, outputType);
    // Must follow the multiplication: the missing pixels go back in the input's own units and
    // would otherwise be multiplied by the scale.
    missing.writeBackMissing(restored_.data());
    io::storeSamples(outputType, restored_.data(), n, output);
    return result;
}

SliceResult restoreSlice(const SliceInput& in, const RestoreOptions& options,
                         const FilterStackView& stack, io::SampleType outputType, void* output,
                         const std::function<void(std::int32_t)>& onIteration) {
    // The solve's own problem description, filled here only so that checkProblem can refuse bad
    // input.
    Problem p;
    p.rows = in.rows;
    p.columns = in.columns;
    p.filterCount = stack.count;
    p.image = in.observed;
    p.epsilon = options.epsilon;
    p.penaltyTypes = stack.penaltyTypes;
    p.filters = stack.filters;
    p.alphas = stack.alphas;
    p.maxIterations = options.iterations;
    p.precision = options.precision;
    p.bound = options.bound;
    // Refused before the slice's own storage is taken.
    checkProblem(p);
    FilterStackView sized = stack;
    sized.rows = in.rows;
    sized.columns = in.columns;
    // The plan would refuse the same method, but as an InputError; checking here first lets the
    // OptionError reach the caller.
    checkMethod(options.method, options.engine, sized, FrontEnd::tool);
    const RestorePlan plan(in.rows, in.columns, stack, options.engine, options.threads,
                           options.method, options.arithmetic);
    // Declared after the plan and so destroyed before it, as its reference to the plan requires.
    Restorer restorer(plan);
    return restorer.restore(in, options, outputType, output, onIteration);
}

RestoreStorage restoreStorageBytes(std::int32_t rows, std::int32_t columns,
                                   std::int32_t filterCount, Engine engine, int threads,
                                   bool inImage, Arithmetic arithmetic) {
    // Widened before multiplying: 50000 x 50000 pixels already exceed a 32-bit integer. A slice of
    // 2048 x 2048 doubles is 33554432 bytes, and each restorer holds two, scaled_ and restored_.
    const std::uint64_t slice = std::uint64_t(rows) * std::uint64_t(columns) * sizeof(double);
    const PlanStorage arrays =
        inImage ? fourierStorageBytes(rows, columns, filterCount, threads, arithmetic)
                : planStorageBytes(rows, columns, filterCount, engine, threads);
    // The solve's resident allowance (plan tables, thread stacks) goes with each restorer,
    // whose threads it mostly pays for: the restoration's estimate is of the machine's memory.
    return {arrays.plan, arrays.perWorker + residentAllowanceBytes(threads) + 2 * slice,
            preparedSliceBytes(rows, columns, true)};
}

std::uint64_t fallbackStorageBytes(std::int32_t rows, std::int32_t columns,
                                   std::int32_t filterCount, Engine engine, int threads) {
    const PlanStorage fields = planStorageBytes(rows, columns, filterCount, engine, threads);
    // While the plan is made from specs their filters are built again, beside the plan's
    // image, two spectra and the transform's stage; then the worker.
    const std::uint64_t n = std::uint64_t(rows) * std::uint64_t(columns);
    // The transform of real data is symmetric, so rows / 2 + 1 of its rows are enough. For two
    // filters of 4 x 5, n is 20 and half is 15, so making takes 3 * 20 doubles and 45 complex
    // values.
    const std::uint64_t half = (std::uint64_t(rows) / 2 + 1) * std::uint64_t(columns);
    const std::uint64_t making =
        (std::uint64_t(filterCount) + 1) * n * sizeof(double) + 3 * half * sizeof(Complex);
    // The larger of the two and not their sum, because the rebuilt filters are freed before the
    // worker is made.
    return fields.plan + std::max(fields.perWorker, making) + residentAllowanceBytes(threads);
}

std::uint64_t preparedSliceBytes(std::int32_t rows, std::int32_t columns, bool missingData) {
    // Without missing data just one slice of doubles is counted.
    return missingData ? missingDataBytes(rows, columns)
                       : std::uint64_t(rows) * std::uint64_t(columns) * sizeof(double);
}

std::uint64_t restoreSliceBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                Engine engine, int threads, bool inImage, Arithmetic arithmetic) {
    const RestoreStorage bytes =
        restoreStorageBytes(rows, columns, filterCount, engine, threads, inImage, arithmetic);
    // The need of one restorer with one prepared slice. For several restorers on one plan, the
    // plan's part counts once and the other two go with each. The fallback's storage is not in the
    // sum.
    return bytes.plan + bytes.perRestorer + bytes.prepared;
}

} // namespace glim::restore
