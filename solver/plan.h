#pragma once
// A plan made once per image size and filter set, executed for each slice, destroyed at the end,
// as FFT libraries separate planning from execution. The plan holds what does not depend on the
// slice: the transform plans, the filter spectra and the operator norm. A PlanWorker made from
// it holds one solve's working storage and its worker threads, and executes slices one after
// another; several workers may execute one plan at once, each on its own thread, since nothing
// in a plan changes after it is made. The results are those of solve() (solver/solve.h) on the
// same problem and options, bit for bit.
//
//   SolvePlan plan(filters, Engine::fast, threads);
//   PlanWorker worker(plan);                  // one per thread that executes slices
//   for (...) worker.execute(slice, results);

#include "solver/solve.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace glim {

// What a plan is made from: the sizes and the filter stack, as in Problem. The arrays are
// views, read while the plan lives.
struct FilterSet {
    std::int32_t rows = 0;                // M
    std::int32_t columns = 0;             // N
    std::int32_t filterCount = 0;         // m
    const double* filters = nullptr;      // M*N*m doubles, filter i at i*M*N
    const double* penaltyTypes = nullptr; // m codes: 1 absolute, 2 quadratic, 3 bound
    const double* alphas = nullptr;       // m weights
};

// What one execution takes besides the plan, as in Problem.
struct Slice {
    const double* image = nullptr; // M*N doubles
    double epsilon = 0.0;
    std::int32_t maxIterations = 0;
    double precision = 0.0;
    double bound = 0.0;
    // M*N bytes, nonzero where the pixel's gradient counts in the image term: the pixel weight
    // omega of the dual field, 1 there and 0 elsewhere, so a pixel whose gradient reaches into
    // missing data neither pulls nor is pulled. Null: every pixel counts. The fast engine and
    // the solve in the image alone read it; the reference engine refuses a mask.
    const std::uint8_t* gradientMask = nullptr;
};

struct SliceCallbacks {
    std::function<void(std::int32_t iteration)> onIteration; // as SolveOptions::onIteration
    std::function<void(const Evaluation&)> onEvaluation;     // as SolveOptions::onEvaluation
};

// The checks of checkProblem (solver/solve.h) on a plan's part and on a slice's part, with the
// same identifiers and messages; checkSlice also wants the result image.
void checkFilterSet(const FilterSet& filters);
void checkSlice(const Slice& slice, const Results& results);

class EnginePlan;
class EngineWorker;

class SolvePlan {
public:
    // Throws InputError, as checkProblem does, for sizes or filters no solve can work on.
    // `threads` are the threads of each worker's transforms and element-wise passes.
    explicit SolvePlan(const FilterSet& filters, Engine engine = Engine::fast, int threads = 1);
    ~SolvePlan();
    SolvePlan(const SolvePlan&) = delete;
    SolvePlan& operator=(const SolvePlan&) = delete;

    const FilterSet& filters() const { return filters_; }
    Engine engine() const { return engine_; }
    int threads() const { return threads_; }

    // One solve with a worker made for it and released after it (from any thread).
    SolveReport execute(const Slice& slice, const Results& results,
                        const SliceCallbacks& callbacks = {}) const;

private:
    friend class PlanWorker;
    FilterSet filters_;
    Engine engine_;
    int threads_;
    std::unique_ptr<EnginePlan> plan_;
};

class PlanWorker {
public:
    explicit PlanWorker(const SolvePlan& plan); // allocates the working storage
    ~PlanWorker();
    PlanWorker(const PlanWorker&) = delete;
    PlanWorker& operator=(const PlanWorker&) = delete;

    // One solve of `slice` through the plan. Throws InputError for a missing image or result
    // array or nit < 1, with the messages of solve(), and for a gradient mask on the reference
    // engine (glim:maskedReference).
    SolveReport execute(const Slice& slice, const Results& results,
                        const SliceCallbacks& callbacks = {});

private:
    const SolvePlan& plan_;
    std::unique_ptr<EngineWorker> worker_;
};

// The plan's storage and each worker's, in bytes, for an M x N image and m filters; their sum
// is what solve() takes beyond the allowance of solveStorageBytes (solver/memory.h).
struct PlanStorage {
    std::uint64_t plan = 0, perWorker = 0;
};
PlanStorage planStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                             Engine engine, int threads);

} // namespace glim
