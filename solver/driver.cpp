/*
 * Runs the primal-dual iteration on whatever engine it is given: the engine owns the arrays, while
 * the step sizes, the evaluation cadence and the stop test live here. Set-up fills a Steps value,
 * each iteration reads and advances it, and the engine hands back its fields at the end. Within an
 * iteration the order is synthesis, dual step, step update, primal step, since each works on what
 * the one before left.
 */
#include "solver/driver.h"

#include "host/host.h"
#include "kernels/reductions.h"

#include <cmath>

namespace glim {
namespace {

void updateSteps(const DriverParameters& p, Steps& s) {
    // With any filter not exactly type 2 the steps keep their set-up values throughout.
    if (s.quadraticCount != p.filterCount) {
        return;
    }
    if (p.epsilon > 0.0) {
        // The accelerated steps for a strongly convex primal and dual.
        const double mu = 2.0 * std::sqrt(p.epsilon * s.alphaMin) / s.opNorm;
        // These values do not depend on the previous steps, so they repeat from the first update
        // on. With epsilon 0.5, alphaMin 2 and L 2: mu = 1, tau = 0.25, sigma = 1, theta = 0.5.
        s.tau = mu / (2.0 * s.alphaMin);
        s.sigma = mu / (2.0 * p.epsilon);
        s.theta = 1.0 / (1.0 + mu);
    } else {
        // Theta must come from the old tau. With alphaMin 6 and tau 0.25, theta = 0.5, tau halves
        // and sigma doubles, so tau times sigma is kept.
        s.theta = 1.0 / std::sqrt(1.0 + 2.0 * s.alphaMin * s.tau);
        s.tau = s.theta * s.tau;
        s.sigma = s.sigma / s.theta;
    }
}

} // namespace

void printInitial(double primal0, double dual0) {
    host::print("Primal0 : %1.5f -- Dual0 :%1.5f\n", primal0, dual0);
}

void printStop(std::int32_t iteration) {
    host::print("Stopping criterion satisfied after %i iterations -- Successful\n", iteration);
}

Steps startSolve(EngineOperations& engine, const DriverParameters& p, EvaluationLog& history) {
    Steps s;
    for (std::int32_t i = 0; i < p.filterCount; ++i) {
        if (p.penaltyTypes[i] == 2.0) {
            ++s.quadraticCount;
        }
    }
    history.clear();
    const InitialTerms t = engine.setUp();
    const double primal0 = t.image + t.penalties;
    const double dual0 = -t.dualField - t.conjugates;
    printInitial(primal0, dual0);
    history.initial(primal0, dual0);

    s.opNorm = engine.operatorNorm();
    s.alphaMin = mini(p.alphas, p.filterCount);
    if (p.maxIterations > 1) {
        s.tau = 1.0 / s.opNorm;
        s.sigma = 1.0 / ((s.opNorm * s.tau) * s.opNorm);
        s.theta = 1.0;
    }
    return s;
}

IterationOutcome iterateSolve(EngineOperations& engine, const DriverParameters& p, Steps& steps,
                              EvaluationLog& history, std::int32_t& iteration,
                              const std::function<void(std::int32_t)>& onIteration) {
    IterationOutcome outcome{0, false};
    for (iteration = 1; iteration < p.maxIterations; ++iteration) {
        const std::int32_t k = iteration;
        const bool evaluate = k % 10 == 0;
        engine.synthesise();
        engine.dualStep(steps.sigma);
        // Saved because updateSteps overwrites tau, while the primal step pairs the old tau with
        // the new theta.
        const double tau = steps.tau;
        updateSteps(p, steps);
        double conjugates = 0.0;
        engine.primalStep(tau, steps.theta, evaluate ? &conjugates : nullptr);
        outcome.lastIteration = k;
        if (evaluate) {
            const double primal = engine.imageTerm() + engine.penaltySum();
            const double dual = -engine.dualFieldTerm() - conjugates;
            outcome.converged = history.record(k, primal, dual, p.precision);
            if (outcome.converged) {
                printStop(k);
            }
        }
        // Runs before the break, so the stopping iteration is reported too.
        if (onIteration) {
            onIteration(k);
        }
        if (outcome.converged) {
            break;
        }
    }
    return outcome;
}

SolveReport runSolve(EngineOperations& engine, const DriverParameters& p, const Results& results,
                     EvaluationLog& history, const std::function<void(std::int32_t)>& onIteration) {
    Steps steps = startSolve(engine, p, history);
    SolveReport report;
    if (p.maxIterations > 1) {
        std::int32_t iteration = 0;
        const IterationOutcome outcome =
            iterateSolve(engine, p, steps, history, iteration, onIteration);
        report.lastIteration = outcome.lastIteration;
        report.converged = outcome.converged;
    }
    // Also reached with maxIterations of 1 or less, when the fields are still those of the set-up.
    engine.handBack(results);
    return report;
}

} // namespace glim
