#pragma once
// The primal-dual algorithm, written once for both engines (solver/engine.h):
//
//   set-up   the engine's zero state; "Primal0 : ... -- Dual0 :..." printed and stored as entry 0
//            of the histories (entry 1 of the gap the placeholder 100000 when nit > 1); L; and,
//            when nit > 1, the first steps tau = 1/L, sigma = 1/((L tau) L), theta = 1.
//   k = 1 ... nit-1:
//            synthesis, dual step with sigma, then the steps of the next iteration - only when
//            every filter is exactly type 2:
//              eps > 0:  mu = 2 sqrt(eps alphaMin)/L, tau = mu/(2 alphaMin), sigma = mu/(2 eps),
//                        theta = 1/(1 + mu)   (tau sigma L^2 = 1)
//              else:     theta = 1/sqrt(1 + 2 alphaMin tau), tau = theta tau, sigma = sigma/theta
//            - then the primal step with the tau of this iteration and the new theta.
//   every 10th iteration the objectives (primal = T + P, dual = -G - D) go to the histories, and
//            the loop stops when gap[k] < precision * gap[0] (strictly), printing
//            "Stopping criterion satisfied after <k> iterations -- Successful".
//
// onIteration(k) is called after every iteration, after its evaluation.

#include "solver/engine.h"
#include "solver/history.h"

#include <cstdint>
#include <functional>

namespace glim {

// The scalars of one slice that the algorithm reads.
struct DriverParameters {
    std::int32_t filterCount = 0;
    const double* penaltyTypes = nullptr;
    const double* alphas = nullptr;
    double epsilon = 0.0;
    std::int32_t maxIterations = 0;
    double precision = 0.0;
};

// The step state the iteration carries.
struct Steps {
    std::int32_t quadraticCount = 0; // filters whose type is exactly 2.0
    double opNorm = 0.0;             // L
    double alphaMin = 0.0;
    double tau = 0.0, sigma = 0.0, theta = 0.0;
};

// The set-up; the histories are cleared first.
Steps startSolve(EngineOperations& engine, const DriverParameters& p, EvaluationLog& history);

struct IterationOutcome {
    std::int32_t lastIteration; // the last k run
    bool converged;             // the gap test passed at lastIteration
};

// Iterations k = 1 ... nit-1 from `steps`, which it advances; `iteration` follows k.
IterationOutcome iterateSolve(EngineOperations& engine, const DriverParameters& p, Steps& steps,
                              EvaluationLog& history, std::int32_t& iteration,
                              const std::function<void(std::int32_t)>& onIteration);

// The console lines of a solve, whatever its method: "Primal0 : ... -- Dual0 :..." after the
// set-up, and "Stopping criterion satisfied after <k> iterations -- Successful" at a stop on the
// gap test.
void printInitial(double primal0, double dual0);
void printStop(std::int32_t iteration);

// Set-up, iterations and hand-back.
SolveReport runSolve(EngineOperations& engine, const DriverParameters& p, const Results& results,
                     EvaluationLog& history, const std::function<void(std::int32_t)>& onIteration);

} // namespace glim
