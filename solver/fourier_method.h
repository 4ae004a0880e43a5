#pragma once
// The solve of an all-quadratic model in the image alone. When every penalty is quadratic,
// phi_i = (alpha_i/2) ||lambda_i||^2, the fields can be eliminated: the least penalty of a noise
// b = sum_i psi_i (*) lambda_i is, per frequency k of the unnormalised DFT (H_ik the spectrum of
// psi_i),
//
//     (1/2MN) |b^_k|^2 / w_k,   w_k = sum_i |H_ik|^2 / alpha_i,
//
// attained at lambda^_ik = conj(H_ik) b^_k / (alpha_i w_k) (b^_k = 0 where w_k = 0). The model
// becomes  min_u  H_eps(grad u) + G(u),  G(u) = (1/2MN) sum_k |u^_k - u0^_k|^2 / w_k, with the
// same minimiser u as long as the bound C does not bind on the recovered fields.
//
// G is strongly convex with modulus 1/max w, so the primal-dual iteration on (u, q) takes the
// accelerated steps theta = 1/sqrt(1 + 2 tau/max w), tau <- theta tau, sigma <- sigma/theta from
// tau = sigma = 1/sqrt(8) (||grad||^2 <= 8). Each iteration makes one forward and one backward
// real transform; every 10th also transforms grad^T q for the dual value G*(-grad^T q).

#include "solver/solve.h"

#include <cstdint>
#include <functional>

namespace glim {

// True when the fields can be eliminated: every penalty type exactly 2 with a finite alpha > 0,
// and eps >= 0. Otherwise the caller solves for the fields (solve()).
bool fourierMethodApplies(const Problem& problem);

struct FourierReport {
    std::int32_t lastIteration = 0; // the last iteration run; 0 when nit == 1
    bool converged = false;         // gap < precision * gap0 at lastIteration
    double gap = 0.0;               // the gap at the last evaluation
    double largestField = 0.0;      // max |lambda_i| over every recovered field
    bool withinBound = false;       // largestField <= C: the eliminated model is the model
};

// Solves the eliminated model of `problem` (which must pass checkProblem and
// fourierMethodApplies; InputError otherwise) into `restored` (M*N doubles) and, when `lambdas`
// is given, the recovered fields (M*N*m). Every 10th iteration, and at iteration 0, hands the
// objectives of the eliminated model to `onEvaluation` and tests gap < precision * gap0.
// Runs at most nit - 1 iterations, on the calling thread.
FourierReport solveFourier(const Problem& problem, double* restored, double* lambdas = nullptr,
                           const std::function<void(const Evaluation&)>& onEvaluation = {});

} // namespace glim
