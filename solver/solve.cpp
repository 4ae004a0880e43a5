/*
 * Checks the input of a solve and then runs it through a plan made for that call. A failed check
 * throws an InputError with an identifier and a message, so nothing is planned for a rejected
 * problem. The checks go from sizes to pointers to filter values, because scanning the filters
 * needs valid sizes and a non-null array. checkProblem covers a whole problem, while
 * checkFilterSet and checkSlice divide the same tests between what the filters fix and what comes
 * with an image.
 */
#include "solver/solve.h"

#include "host/error.h"
#include "solver/plan.h"

#include <cstdint>
#include <limits>
#include <string>

namespace glim {
namespace {

// Pixel and coefficient counts must fit the 32-bit integers used for sizes.
constexpr std::int64_t countLimit = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void reject(const char* id, const std::string& message) {
    throw InputError(id, message);
}

// Whether the gradient sees some filter: on an image of at least 2 x 2 the difference kernels
// vanish only at frequency 0, so a constant filter is invisible; on one row or one column the
// kernels vanish nowhere and only a zero filter is.
bool someFilterVisible(const FilterSet& p) {
    const std::size_t n = static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(p.columns);
    const bool constantsInvisible = p.rows >= 2 && p.columns >= 2;
    for (std::int32_t i = 0; i < p.filterCount; ++i) {
        const double* f = p.filters + static_cast<std::size_t>(i) * n;
        const double reference = constantsInvisible ? f[0] : 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // Written as a negated equality so that a NaN counts as different and the filter as
            // visible. The filter 3, 3, 3, 3 is invisible on a 2 x 2 image, where it is compared
            // with its first value, but visible on a 1 x 4 image, where it is compared with 0.
            if (!(f[j] == reference)) {
                return true;
            }
        }
    }
    return false;
}

void checkSizes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount) {
    if (rows <= 0 || columns <= 0) {
        reject("GLIM_c:emptyImage", "'image' must have at least one row and one column; it is " +
                                        std::to_string(rows) + " x " + std::to_string(columns));
    }
    // Two positive 32-bit factors cannot overflow 64 bits. A 50000 x 50000 image gives 2500000000
    // pixels and is rejected.
    const std::int64_t pixels = std::int64_t{rows} * columns;
    if (pixels > countLimit) {
        reject("GLIM_c:tooLarge", "'image' has " + std::to_string(pixels) + " pixels; at most " +
                                      std::to_string(countLimit) + " are supported");
    }
    if (filterCount <= 0) {
        reject("GLIM_c:noFilters", "'penaltyTypes' must name at least one filter (m >= 1)");
    }
    // pixels is already within the 32-bit limit, so this product cannot overflow either. For 2048
    // x 2048 pixels, 511 filters pass, while 512 give 2147483648, one too many.
    if (pixels * filterCount > countLimit) {
        reject("GLIM_c:tooLarge",
               "'filters' would hold M*N*m = " + std::to_string(pixels * filterCount) +
                   " doubles; at most " + std::to_string(countLimit) + " are supported");
    }
}

void checkBudget(std::int32_t maxIterations) {
    // A budget of 1 is valid: the iterations run from 1 to the budget minus 1, so the result is
    // then the initial state.
    if (maxIterations < 1) {
        reject("GLIM_c:badMaxIterations",
               "'maxIterations' must be at least 1; it is " + std::to_string(maxIterations));
    }
}

void checkVisible(const FilterSet& f) {
    if (!someFilterVisible(f)) {
        reject("GLIM_c:degenerateFilters",
               f.rows >= 2 && f.columns >= 2
                   ? "'filters' are all constant (or zero): the gradient cannot see them, the "
                     "operator norm is 0 and no step size exists"
                   : "'filters' are all zero: the operator norm is 0 and no step size exists");
    }
}

void checkOutput(const Results& results) {
    // The restored image is the one required output; the coefficients and the dual field may be
    // left null.
    if (results.restored == nullptr) {
        reject("GLIM_c:missingOutput", "the restored image needs storage");
    }
}

FilterSet filterSet(const Problem& p) {
    return {p.rows, p.columns, p.filterCount, p.filters, p.penaltyTypes, p.alphas};
}

} // namespace

std::int32_t iterationBudget(double maxIterations) {
    // Tested before the conversion, because casting an out-of-range double to an integer is
    // undefined. The negated form also rejects NaN. The bounds lie one outside the integer range
    // since the cast drops the fraction: 2147483647.5 still becomes 2147483647, and 0.5 becomes 0,
    // which checkBudget later refuses.
    if (!(maxIterations > -2147483649.0 && maxIterations < 2147483648.0)) {
        reject("GLIM_c:badMaxIterations",
               "'maxIterations' must be a finite number within the 32-bit integer range");
    }
    return static_cast<std::int32_t>(maxIterations);
}

void checkProblem(const Problem& p) {
    checkSizes(p.rows, p.columns, p.filterCount);
    checkBudget(p.maxIterations);
    if (p.image == nullptr || p.penaltyTypes == nullptr || p.filters == nullptr ||
        p.alphas == nullptr) {
        reject("GLIM_c:missingInput",
               "'image', 'penaltyTypes', 'filters' and 'alphas' are required");
    }
    checkVisible(filterSet(p));
}

void checkFilterSet(const FilterSet& f) {
    checkSizes(f.rows, f.columns, f.filterCount);
    if (f.penaltyTypes == nullptr || f.filters == nullptr || f.alphas == nullptr) {
        reject("GLIM_c:missingInput", "'penaltyTypes', 'filters' and 'alphas' are required");
    }
    checkVisible(f);
}

void checkSlice(const Slice& slice, const Results& results) {
    checkBudget(slice.maxIterations);
    if (slice.image == nullptr) {
        reject("GLIM_c:missingInput", "'image' is required");
    }
    checkOutput(results);
}

// A plan made for this one call, executed once and destroyed.
SolveReport solve(const Problem& problem, const Results& results, const SolveOptions& options) {
    checkProblem(problem);
    checkOutput(results);
    // The filter set carries pointers into the caller's arrays, which stay valid because the plan
    // ends with this call.
    const SolvePlan plan(filterSet(problem), options.engine, options.threads);
    const Slice slice{problem.image, problem.epsilon, problem.maxIterations, problem.precision,
                      problem.bound};
    return plan.execute(slice, results, {options.onIteration, options.onEvaluation});
}

} // namespace glim
