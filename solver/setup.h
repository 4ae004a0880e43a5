#pragma once
// The set-up of a solve: zero coefficient and dual fields with unit weights, the filter spectra,
// u = u0, the initial objectives (printed as "Primal0 : ... -- Dual0 :..." and stored as entry 0
// of the histories), the operator norm
//   L = sqrt(max_xi (sum_i |psi_i^(xi)|^2) (|k1^(xi)|^2 + |k2^(xi)|^2))
// from the periodic difference kernels k1, k2, and the first steps tau = 1/L,
// sigma = 1/((L tau) L), theta = 1 when nit > 1. The initial values go to
// s.history, which also sets the placeholder gapHistory[1] = 100000.0 when nit > 1.

#include "solver/state.h"

namespace glim {

void setUp(SolverState& s);

} // namespace glim
