#include "solver/solve.h"

#include "host/error.h"
#include "solver/fast_engine.h"
#include "solver/iteration.h"
#include "solver/setup.h"
#include "solver/workspace.h"

#include <cstdint>
#include <limits>
#include <string>

namespace glim {
namespace {

constexpr std::int64_t countLimit = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void reject(const char* id, const std::string& message) {
    throw InputError(id, message);
}

// Whether the gradient sees some filter: on an image of at least 2 x 2 the difference kernels
// vanish only at frequency 0, so a constant filter is invisible; on one row or one column the
// kernels vanish nowhere and only a zero filter is.
bool someFilterVisible(const Problem& p) {
    const std::size_t n = static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(p.columns);
    const bool constantsInvisible = p.rows >= 2 && p.columns >= 2;
    for (std::int32_t i = 0; i < p.filterCount; ++i) {
        const double* f = p.filters + static_cast<std::size_t>(i) * n;
        const double reference = constantsInvisible ? f[0] : 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (!(f[j] == reference)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::int32_t iterationBudget(double maxIterations) {
    if (!(maxIterations > -2147483649.0 && maxIterations < 2147483648.0)) {
        reject("GLIM_c:badMaxIterations",
               "'maxIterations' must be a finite number within the 32-bit integer range");
    }
    return static_cast<std::int32_t>(maxIterations);
}

void checkProblem(const Problem& p) {
    if (p.rows <= 0 || p.columns <= 0) {
        reject("GLIM_c:emptyImage", "'image' must have at least one row and one column; it is " +
                                        std::to_string(p.rows) + " x " + std::to_string(p.columns));
    }
    const std::int64_t pixels = std::int64_t{p.rows} * p.columns;
    if (pixels > countLimit) {
        reject("GLIM_c:tooLarge", "'image' has " + std::to_string(pixels) + " pixels; at most " +
                                      std::to_string(countLimit) + " are supported");
    }
    if (p.filterCount <= 0) {
        reject("GLIM_c:noFilters", "'penaltyTypes' must name at least one filter (m >= 1)");
    }
    if (pixels * p.filterCount > countLimit) {
        reject("GLIM_c:tooLarge",
               "'filters' would hold M*N*m = " + std::to_string(pixels * p.filterCount) +
                   " doubles; at most " + std::to_string(countLimit) + " are supported");
    }
    if (p.maxIterations < 1) {
        reject("GLIM_c:badMaxIterations",
               "'maxIterations' must be at least 1; it is " + std::to_string(p.maxIterations));
    }
    if (p.image == nullptr || p.penaltyTypes == nullptr || p.filters == nullptr ||
        p.alphas == nullptr) {
        reject("GLIM_c:missingInput",
               "'image', 'penaltyTypes', 'filters' and 'alphas' are required");
    }
    if (!someFilterVisible(p)) {
        reject("GLIM_c:degenerateFilters",
               p.rows >= 2 && p.columns >= 2
                   ? "'filters' are all constant (or zero): the gradient cannot see them, the "
                     "operator norm is 0 and no step size exists"
                   : "'filters' are all zero: the operator norm is 0 and no step size exists");
    }
}

SolveReport solve(const Problem& problem, const Results& results, const SolveOptions& options) {
    checkProblem(problem);
    if (results.restored == nullptr) {
        reject("GLIM_c:missingOutput", "the restored image needs storage");
    }
    if (options.engine == Engine::fast) {
        return solveFast(problem, results, options);
    }

    SolverState s;
    s.M = problem.rows;
    s.N = problem.columns;
    s.m = problem.filterCount;
    s.dims[0] = s.M;
    s.dims[1] = s.N;
    s.n = s.M * s.N;
    s.image = problem.image;
    s.epsilon = problem.epsilon;
    s.penaltyTypes = problem.penaltyTypes;
    s.filters = problem.filters;
    s.alphas = problem.alphas;
    s.maxIterations = problem.maxIterations;
    s.precision = problem.precision;
    s.bound = problem.bound;
    s.restored = results.restored;
    s.history = EvaluationLog(results, s.maxIterations, options.onEvaluation);

    Workspace workspace(s);
    setUp(s);
    SolveReport report;
    if (s.maxIterations > 1) {
        const IterationOutcome outcome = iterate(s, options.onIteration);
        report.lastIteration = outcome.lastIteration;
        report.converged = outcome.converged;
    }

    // Hand-back: real parts of the fields, then q1 and q2.
    const std::size_t n = static_cast<std::size_t>(s.n);
    if (results.lambdas != nullptr) {
        for (std::int32_t i = 0; i < s.m; ++i) {
            double* out = results.lambdas + static_cast<std::size_t>(i) * n;
            for (std::size_t j = 0; j < n; ++j) {
                out[j] = s.lambda[i][j][re];
            }
        }
    }
    if (results.dualField != nullptr) {
        for (std::size_t j = 0; j < n; ++j) {
            results.dualField[j] = s.q1[j];
            results.dualField[n + j] = s.q2[j];
        }
    }
    return report;
}

} // namespace glim
