#pragma once
// One complete restoration, as GLIM_c computes it, callable from any front end.
//
// Given an observed M x N image u0 and filters psi_0 ... psi_{m-1}, the solve finds coefficient
// fields lambda_i minimising  sum_i phi_i(lambda_i) + H_eps(grad u)  with
// u = u0 + sum_i psi_i (*) lambda_i  (circular convolution), by a primal-dual iteration with
// extrapolation, and returns u, the gap / primal / dual histories, the fields and the dual field.
// All arrays are column-major (kernels/arrays.h).

#include "kernels/arrays.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace glim {

// Views of the caller's inputs; nothing is copied.
struct Problem {
    std::int32_t rows = 0;         // M
    std::int32_t columns = 0;      // N
    std::int32_t filterCount = 0;  // m
    const double* image = nullptr; // M*N doubles
    double epsilon = 0.0;          // Huber parameter; 0 is plain total variation, < 0 drops it
    const double* penaltyTypes = nullptr; // m codes: 1 absolute, 2 quadratic, 3 bound
    const double* filters = nullptr;      // M*N*m doubles, filter i at i*M*N
    const double* alphas = nullptr;       // m weights
    std::int32_t maxIterations = 0;       // nit >= 1: nit - 1 iterations at most
    double precision = 0.0;               // stop when gap[k] < precision * gap[0]
    double bound = 0.0;                   // C
};

// Where the results go. `restored` is required (M*N doubles). A history, when given, holds nit
// doubles: the values at entries 0, 10, 20, ..., entry 1 of the gap a placeholder (100000), the
// rest 0. A history left null takes no storage at all (SolveOptions::onEvaluation hands out the
// evaluated values one by one). `lambdas` (M*N*m) and `dualField` (M*N*2: q1 then q2) are
// written only when given.
struct Results {
    double* restored = nullptr;
    double* gapHistory = nullptr;
    double* primalHistory = nullptr;
    double* dualHistory = nullptr;
    double* lambdas = nullptr;
    double* dualField = nullptr;
    // m flags, or null. The component psi_i (*) lambda_i of each filter flagged nonzero, of the
    // fields handed back, is left in the image: restored = u - the sum of those components, the
    // noise they model kept in the output. The iterations are the same either way.
    const std::uint8_t* keptComponents = nullptr;
};

// The objectives at iteration 0 (the set-up) or at an iteration k with k % 10 == 0; gap is
// primal - dual, the value the stopping test compares.
struct Evaluation {
    std::int32_t iteration = 0;
    double gap = 0.0, primal = 0.0, dual = 0.0;
};

struct SolveReport {
    std::int32_t lastIteration = 0; // the last iteration run; 0 when nit == 1
    bool converged = false;         // the gap test passed at lastIteration
};

// Two engines compute the same results to rounding (a relative deviation below 1e-9 in every
// output, and the same stop iteration, on the test cases; about 1e-14 is typical).
//   reference  follows the kernel chain operation by operation on complex arrays and plans each
//              complex transform just before it runs (solver/reference/, the test oracle);
//   fast       real arrays, half-size real transforms planned once per plan, and fused passes
//              (solver/fast_engine.h): several times faster, a third of the memory.
// Both run under one driver (solver/driver.h).
enum class Engine { reference, fast };

// Throws InputError, naming the argument, for a problem the solve cannot work on: an empty image,
// sizes the 32-bit element counts cannot hold, no filter, nit < 1, missing arrays, or filters the
// gradient cannot see (every filter zero, or constant on an image of at least 2 x 2: the operator
// norm is then 0 and the step sizes are not finite).
void checkProblem(const Problem& problem);

// The iteration budget from the double a caller passed: truncated toward zero. Throws InputError
// for NaN, infinities and values outside the 32-bit range, whose conversion is undefined.
std::int32_t iterationBudget(double maxIterations);

struct SolveOptions {
    Engine engine = Engine::fast;
    // Threads of the fast engine's transforms and element-wise passes; 1 keeps the whole solve on
    // the calling thread. The element-wise results do not depend on it; the transforms' rounding
    // may. The reference engine always runs on the calling thread.
    int threads = 1;
    // Called after every iteration k = 1, 2, ... (after its evaluation, if any). An exception
    // thrown from it ends the solve; the working storage is released as it passes.
    std::function<void(std::int32_t iteration)> onIteration;
    // Called with each evaluation as it is made (iteration 0, 10, 20, ...), before the
    // onIteration call of its iteration: what the histories receive, without their nit entries.
    std::function<void(const Evaluation&)> onEvaluation;
};

// Runs the solve: a plan (solver/plan.h) made for this call, executed once and destroyed; a
// stack's slices can share one plan instead. Checks the problem first (checkProblem), allocates
// all working storage before the set-up (solveStorageBytes of solver/memory.h says how much) and
// releases it before returning or throwing. Console lines go through the host layer: "Primal0 : ...
// -- Dual0 :...", and on an early stop "Stopping criterion satisfied ...".
SolveReport solve(const Problem& problem, const Results& results, const SolveOptions& options = {});

} // namespace glim
