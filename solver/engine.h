#pragma once
// What an engine does for the driver (solver/driver.h): the operations of one slice on its own
// arrays, and nothing of the algorithm around them - no step sizes, no cadence, no stop test, no
// console line. The driver calls them in a fixed order, once per set-up or iteration.

#include "solver/plan.h"
#include "solver/solve.h"

#include <memory>

namespace glim {

// The objective terms at the zero fields and the zero dual field, which the set-up prints.
struct InitialTerms {
    double image = 0.0;      // H_eps(grad u0)
    double penalties = 0.0;  // sum_i phi_i(0)
    double conjugates = 0.0; // sum_i phi_i*(0), as the correlations of the zero dual field give it
    double dualField = 0.0;  // G(0)
};

class EngineOperations {
public:
    virtual ~EngineOperations() = default;

    // Zero fields and dual field, u = u0, and the initial terms.
    virtual InitialTerms setUp() = 0;
    // L = sqrt(max_xi (sum_i |psi_i^(xi)|^2) (|k1^(xi)|^2 + |k2^(xi)|^2)) from the engine's
    // spectra; called once, right after setUp.
    virtual double operatorNorm() = 0;

    // u = u0 + sum_i psi_i (*) lambdaBar_i.
    virtual void synthesise() = 0;
    // q = resolvent(q + sigma grad u), then the spectrum of the adjoint gradient gradT q.
    virtual void dualStep(double sigma) = 0;
    // For each filter: the correlation with the adjoint gradient, lambda' = prox_{tau phi_i}(
    // lambda - tau correlation), lambdaBar = lambda' + theta (lambda' - lambda), lambda = lambda'.
    // When `conjugates` is given, it receives sum_i phi_i*(-correlation_i), summed in filter
    // order from 0.
    virtual void primalStep(double tau, double theta, double* conjugates) = 0;

    // The terms of an evaluation after an iteration: H_eps(grad u), sum_i phi_i(lambdaBar_i),
    // and G(q) (+inf when max |q| exceeds the feasibility limit, feasibilityLimit below).
    virtual double imageTerm() = 0;
    virtual double penaltySum() = 0;
    virtual double dualFieldTerm() = 0;

    // The fields and the dual field into the caller's arrays, those that are given.
    virtual void handBack(const Results& results) = 0;
};

// A dual field may exceed the unit disc by rounding; beyond this it is infeasible.
inline constexpr double feasibilityLimit = 1.0 + 1e-14;
static_assert(feasibilityLimit == 1.00000000000001);

// An engine's working storage for one slice at a time.
class EngineWorker {
public:
    virtual ~EngineWorker() = default;
    // Binds the slice and the result image; the operations returned run on them.
    virtual EngineOperations& load(const Slice& slice, double* restored) = 0;
};

// An engine's part of a plan: made once, read by every worker at once.
class EnginePlan {
public:
    virtual ~EnginePlan() = default;
    virtual std::unique_ptr<EngineWorker> makeWorker() const = 0;
};

} // namespace glim
