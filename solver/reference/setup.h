#pragma once
// The set-up of the literal engine: zero coefficient and dual fields with unit weights, the
// filter spectra, u = u0 and the initial objective terms (prepareState), then the operator norm
//   L = sqrt(max_xi (sum_i |psi_i^(xi)|^2) (|k1^(xi)|^2 + |k2^(xi)|^2))
// from the periodic difference kernels k1, k2 (operatorNormOf, right after prepareState, whose
// zero arrays it reuses).

#include "solver/engine.h"
#include "solver/reference/state.h"

namespace glim {

InitialTerms prepareState(SolverState& s);
double operatorNormOf(SolverState& s);

// The driver's set-up (solver/driver.h) on this state: the initial values to s.history, the
// step state into s, and s.iteration = 1 when nit > 1.
void setUp(SolverState& s);

} // namespace glim
