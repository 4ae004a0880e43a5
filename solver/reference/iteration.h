#pragma once
// One iteration of the literal engine, stage by stage (the driver, solver/driver.h, orders
// them and owns the step rule and the stop test):
//   synthesise      u = u0 + sum_i Re(psi_i (*) lambdaBar_i)
//   dualStep        q = q~ / max(omega |q~|, 1 + eps sigma omega),   q~ = q + sigma grad u
//   adjointGradientSpectrum   spectralWork = DFT of gradT(omega q)
//   primalStep      lambdaNew_i = prox_{tau phi_i}(lambda_i - tau psi_i corr gradT(omega q))
//   extrapolate     lambdaBar = lambdaNew + theta (lambdaNew - lambda), lambda = lambdaNew
// with the sigma, tau and theta the state holds.

#include "solver/driver.h"
#include "solver/reference/state.h"

#include <functional>

namespace glim {

void synthesise(SolverState& s);
void dualStep(SolverState& s);
void adjointGradientSpectrum(SolverState& s);
void primalStep(SolverState& s);
void extrapolate(SolverState& s);

// The driver's iterations k = 1 ... nit-1 on this state, from the steps it holds, which it
// leaves updated. `onIteration`, when set, is called with k at the end of every iteration.
IterationOutcome iterate(SolverState& s, const std::function<void(std::int32_t)>& onIteration = {});

} // namespace glim
