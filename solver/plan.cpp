/*
 * Splits a solve into a plan, built once from the filters, and workers that run slices through it.
 * The engine choice is settled when the plan is made; after that a worker loads a slice into its
 * engine and hands the resulting operations to the common driver, whichever engine it is.
 */
#include "solver/plan.h"

#include "host/error.h"
#include "solver/driver.h"
#include "solver/engine.h"
#include "solver/fast_engine.h"
#include "solver/reference/engine.h"
#include "solver/reference/workspace.h"

namespace glim {

// Copies the FilterSet but not the arrays it points to, so those must outlive the plan. A thread
// count below 1 becomes 1, and only the fast engine's plan receives it.
SolvePlan::SolvePlan(const FilterSet& filters, Engine engine, int threads)
    : filters_(filters), engine_(engine), threads_(threads < 1 ? 1 : threads) {
    checkFilterSet(filters);
    plan_ = engine == Engine::fast ? makeFastPlan(filters, threads_) : makeReferencePlan(filters);
}

SolvePlan::~SolvePlan() = default;

SolveReport SolvePlan::execute(const Slice& slice, const Results& results,
                               const SliceCallbacks& callbacks) const {
    PlanWorker worker(*this);
    return worker.execute(slice, results, callbacks);
}

PlanWorker::PlanWorker(const SolvePlan& plan) : plan_(plan), worker_(plan.plan_->makeWorker()) {}

PlanWorker::~PlanWorker() = default;

SolveReport PlanWorker::execute(const Slice& slice, const Results& results,
                                const SliceCallbacks& callbacks) {
    // Both refusals come before load, so a rejected slice never reaches the engine.
    checkSlice(slice, results);
    // The reference engine is the literal unmasked scheme; a mask is refused, never ignored.
    if (slice.gradientMask != nullptr && plan_.engine() == Engine::reference) {
        throw InputError("glim:maskedReference",
                         "the reference engine takes no gradient mask; solve a slice with missing "
                         "data on the fast engine");
    }
    const FilterSet& f = plan_.filters();
    EngineOperations& engine = worker_->load(slice, results.restored);
    // The budget is also the length of each history given: clearing one writes maxIterations
    // entries.
    EvaluationLog history(results, slice.maxIterations, callbacks.onEvaluation);
    const DriverParameters parameters{f.filterCount, f.penaltyTypes,      f.alphas,
                                      slice.epsilon, slice.maxIterations, slice.precision};
    return runSolve(engine, parameters, results, history, callbacks.onIteration);
}

PlanStorage planStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                             Engine engine, int threads) {
    if (engine == Engine::fast) {
        return fastEngineBytes(rows, columns, filterCount, threads);
    }
    // The reference engine's arrays are all counted per worker, with nothing for the plan.
    return {0, Workspace::storageBytes(rows, columns, filterCount)};
}

} // namespace glim
