#include "restore/restore.h"

#include "host/console.h"
#include "host/error.h"
#include "restore/intensity.h"
#include "restore/missing_data.h"
#include "restore/prepared_slice.h"
#include "solver/driver.h"
#include "solver/memory.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace glim::restore {
namespace {

// The first filter (from 0) whose fields cannot be eliminated; stack.count when there is none.
std::int32_t firstNotQuadratic(const FilterStackView& stack) {
    for (std::int32_t i = 0; i < stack.count; ++i) {
        if (!fourierMethodApplies(
                FilterSet{0, 0, 1, nullptr, stack.penaltyTypes + i, stack.alphas + i})) {
            return i;
        }
    }
    return stack.count;
}

// The penalty types and weights of specs, as their stack holds them.
struct Penalties {
    std::vector<double> types, alphas;
    explicit Penalties(const std::vector<FilterSpec>& specs) {
        for (const FilterSpec& f : specs) {
            types.push_back(f.penalty);
            alphas.push_back(f.alpha);
        }
    }
    FilterStackView view() const {
        return {static_cast<std::int32_t>(types.size()), nullptr, types.data(), alphas.data()};
    }
};

std::string shown(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

bool solvesInImage(Method method, Engine engine, const FilterStackView& stack) {
    return method != Method::primalDual && engine == Engine::fast && stack.count > 0 &&
           firstNotQuadratic(stack) == stack.count;
}

bool solvesInImage(const RestoreOptions& options) {
    return solvesInImage(options.method, options.engine, Penalties(options.filters).view());
}

void checkMethod(Method method, Engine engine, const FilterStackView& stack, FrontEnd front) {
    if (method != Method::fourier) {
        return;
    }
    const std::string needs = optionName(optionInfo(OptionField::method), front) +
                              " fourier needs the fast engine and every penalty quadratic; ";
    if (engine != Engine::fast) {
        throw OptionError(needs + optionName(optionInfo(OptionField::engine), front) +
                          " is reference");
    }
    const std::int32_t i = firstNotQuadratic(stack);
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
        const std::size_t nonZero = n - std::size_t(std::count(f, f + n, 0.0));
        flags[std::size_t(i)] = nonZero == 1 ? 1 : 0;
    }
    return flags;
}

RestorePlan::RestorePlan(std::int32_t rows, std::int32_t columns, const FilterStackView& stack,
                         Engine engine, int threads, Method method, Arithmetic arithmetic)
    : rows_(rows), columns_(columns),
      filters_{rows, columns, stack.count, stack.filters, stack.penaltyTypes, stack.alphas},
      engine_(engine), threads_(threads) {
    checkFilterSet(filters_);
    whiteNoise_ = whiteNoiseFilters(rows, columns, stack);
    whiteNoiseCount_ =
        static_cast<std::int32_t>(std::count(whiteNoise_.begin(), whiteNoise_.end(), 1));
    try {
        checkMethod(method, engine, stack, FrontEnd::tool);
    } catch (const OptionError& e) {
        throw InputError("glim:badMethod", e.what());
    }
    if (solvesInImage(method, engine, stack)) {
        fourier_ = std::make_unique<FourierPlan>(filters_, threads_, arithmetic);
    } else {
        solvePlan();
    }
}

const SolvePlan& RestorePlan::solvePlan() const {
    std::call_once(made_,
                   [this] { fields_ = std::make_unique<SolvePlan>(filters_, engine_, threads_); });
    return *fields_;
}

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
    return {in.observed, options.epsilon, options.iterations, options.precision, options.bound};
}

} // namespace

// Into restored_; under keepWhiteNoise, the plan's white-noise filters kept
// (Results::keptComponents).
Results Restorer::results(const RestoreOptions& options) {
    Results r;
    r.restored = restored_.data();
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
    return solve(PreparedSlice(in, options.scale), slice, r, outputType, output, onIteration);
}

SliceResult Restorer::restore(const PreparedSlice& prepared, const RestoreOptions& options,
                              io::SampleType outputType, void* output,
                              const std::function<void(std::int32_t)>& onIteration) {
    Results r = results(options);
    const Slice slice = sliceOf(prepared.input(), options);
    check(prepared.input(), slice, r);
    return solve(prepared, slice, r, outputType, output, onIteration);
}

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
                result.evaluations.clear();
                result.console = in.subject + ": the fields exceed the bound (" +
                                 shown(f.largestField) + " > " + shown(slice.bound) +
                                 "); solved on the fields instead\n";
            }
        }
        if (result.method == Method::primalDual) {
            if (!fields_) {
                fields_ = std::make_unique<PlanWorker>(plan_.solvePlan());
            }
            result.report = fields_->execute(slice, r, callbacks);
        }
    }

    std::vector<double> gap, primal, dual;
    for (const Evaluation& e : result.evaluations) {
        gap.push_back(e.gap);
        primal.push_back(e.primal);
        dual.push_back(e.dual);
    }
    checkSolved(in.subject, restored_.data(), n, gap.data(), primal.data(), dual.data(),
                gap.size());
    multiplyByScale(in.subject, restored_.data(), n, result.scale, outputType);
    missing.writeBackMissing(restored_.data());
    io::storeSamples(outputType, restored_.data(), n, output);
    return result;
}

SliceResult restoreSlice(const SliceInput& in, const RestoreOptions& options,
                         const FilterStackView& stack, io::SampleType outputType, void* output,
                         const std::function<void(std::int32_t)>& onIteration) {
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
    checkMethod(options.method, options.engine, stack, FrontEnd::tool);
    const RestorePlan plan(in.rows, in.columns, stack, options.engine, options.threads,
                           options.method, options.arithmetic);
    Restorer restorer(plan);
    return restorer.restore(in, options, outputType, output, onIteration);
}

RestoreStorage restoreStorageBytes(std::int32_t rows, std::int32_t columns,
                                   std::int32_t filterCount, Engine engine, int threads,
                                   bool inImage, Arithmetic arithmetic) {
    const std::uint64_t slice = std::uint64_t(rows) * std::uint64_t(columns) * sizeof(double);
    const PlanStorage arrays = planStorageBytes(rows, columns, filterCount, engine, threads);
    // The solve's allowance (solveStorageBytes: plan tables, thread stacks) goes with each
    // restorer, whose threads it mostly pays for.
    const std::uint64_t allowance = solveStorageBytes(rows, columns, filterCount, engine, threads) -
                                    arrays.plan - arrays.perWorker;
    // A slice with missing data holds its fill beside them.
    RestoreStorage bytes{arrays.plan, arrays.perWorker + allowance + 2 * slice +
                                          missingDataBytes(rows, columns)};
    if (inImage) {
        // The solve in the image alone has transforms and threads of its own: the same allowance.
        const PlanStorage fourier =
            fourierStorageBytes(rows, columns, filterCount, threads, arithmetic);
        bytes.plan += fourier.plan;
        bytes.perRestorer += fourier.perWorker + allowance;
    }
    return bytes;
}

std::uint64_t restoreSliceBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                Engine engine, int threads, bool inImage, Arithmetic arithmetic) {
    const RestoreStorage bytes =
        restoreStorageBytes(rows, columns, filterCount, engine, threads, inImage, arithmetic);
    return bytes.plan + bytes.perRestorer;
}

} // namespace glim::restore
