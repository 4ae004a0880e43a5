#pragma once
// The objective terms of the literal engine, for a solver state.
//
//   primal = T + P,  T = H_eps(grad u),  P = sum_i phi_i(lambdaBar_i)
//   dual   = -G - D, D = sum_i phi_i*(-w_i (psi_i corr gradT(omega q)))
//   gap    = primal - dual
//
// with the per-pixel Huber function h_eps(g) = min(|g|, |g|^2/eps) - min(|g|^2/eps, eps)/2
// (s/(2 eps) below |g| = eps, |g| - eps/2 above), plain total variation for eps == 0, and T = 0
// for eps < 0 or NaN.

#include "solver/reference/state.h"

namespace glim {

// T from the gradient (d1, d2) = (drond1 u, drond2 u); overwrites d1 and d2.
double imageTerm(double* d1, double* d2, double epsilon, std::int32_t n);

// G = (eps/2) sum |omega q|^2 - <d1u0, omega q1> - <d2u0, omega q2>, or +inf when
// max |omega q| > 1 + 1e-14 (strictly). Overwrites dualWork1, dualWork2, scratchA, scratchB.
double dualFieldTerm(SolverState& s);

// P = sum_i phi_i(lambdaBar_i).
double penaltySum(const SolverState& s);

// D = sum_i phi_i*(-w_i correlation_i) of the correlations of this iteration, which it scales
// by -w_i in place.
double conjugateSum(SolverState& s);

} // namespace glim
