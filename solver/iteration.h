#pragma once
// The primal-dual iteration with extrapolation, k = 1 ... nit-1:
//   u      = u0 + sum_i Re(psi_i (*) lambdaBar_i)
//   q      = q~ / max(omega |q~|, 1 + eps sigma omega),   q~ = q + sigma grad u
//   lambda' = prox_{tau phi_i}(lambda_i - tau psi_i corr gradT(omega q))
//   steps  : only when every filter is exactly type 2 -
//            eps > 0:  mu = 2 sqrt(eps alphaMin)/L, tau = mu/(2 alphaMin), sigma = mu/(2 eps),
//                      theta = 1/(1 + mu)   (tau sigma L^2 = 1)
//            else:     theta = 1/sqrt(1 + 2 alphaMin tau), tau = theta tau, sigma = sigma/theta
//   lambdaBar = lambda' + theta (lambda' - lambda), lambda = lambda'
// Every 10th iteration the objectives are stored at index k of the histories, and the loop stops
// when gap[k] < precision * gap[0] (strictly), printing
// "Stopping criterion satisfied after <k> iterations -- Successful".

#include "solver/state.h"

#include <functional>

namespace glim {

struct IterationOutcome {
    std::int32_t lastIteration; // the last k run
    bool converged;             // the gap test passed at lastIteration
};

// Runs from the state the set-up leaves (nit > 1). `onIteration`, when set, is called with k
// at the end of every iteration.
IterationOutcome iterate(SolverState& s, const std::function<void(std::int32_t)>& onIteration = {});

} // namespace glim
