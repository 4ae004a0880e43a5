/*
 * Evaluates the sums from which the primal and dual objectives are put together, using the state's
 * work arrays for the intermediate values. The image term and the conjugate sum destroy their
 * inputs, so their callers must supply fresh gradients and fresh correlations before another
 * evaluation.
 */
#include "solver/reference/objectives.h"

#include "kernels/elementwise.h"
#include "kernels/reductions.h"
#include "operators/differences.h"
#include "penalties/penalties.h"

#include "solver/engine.h"

#include <limits>

namespace glim {

double imageTerm(double* d1, double* d2, double epsilon, std::int32_t n) {
    // Plain total variation has its own branch because the Huber formula below divides by eps.
    if (epsilon == 0.0) {
        multiplicationMatrice(d1, d1, d1, n);
        multiplicationMatrice(d2, d2, d2, n);
        somme(d1, d2, d1, n);
        racine(d1, d1, n);
        return sommeComposantes(d1, n);
    }
    if (epsilon > 0.0) {
        multiplicationMatrice(d1, d1, d1, n);
        multiplicationMatrice(d2, d2, d2, n);
        somme(d1, d2, d1, n);                   // s = |g|^2
        // t must be taken before the root replaces s in d1. With eps = 2, |g| = 1 gives t = 0.5
        // and 0.5 - 0.25 = 0.25; |g| = 6 gives t = 18 and 6 - 1 = 5.
        division(d1, epsilon, d2, n);           // t = s / eps
        racine(d1, d1, n);                      // |g|
        comparaisonMin(d1, d2, n);              // min(|g|, t)
        comparaisonMinScalaire(d2, epsilon, n); // min(t, eps)
        multiplicationScalaire(d2, 0.5, d2, n);
        soustraction(d1, d2, d1, n);
        return sommeComposantes(d1, n);
    }
    return 0.0; // eps < 0 or NaN
}

double dualFieldTerm(SolverState& s) {
    const std::int32_t n = s.n;
    multiplicationMatrice(s.omega, s.q1, s.dualWork1, n);
    multiplicationMatrice(s.omega, s.q2, s.dualWork2, n);
    multiplicationMatrice(s.dualWork1, s.dualWork1, s.scratchA, n);
    multiplicationMatrice(s.dualWork2, s.dualWork2, s.scratchB, n);
    somme(s.scratchA, s.scratchB, s.scratchA, n);
    racine(s.scratchA, s.scratchA, n); // |omega q|
    // An infinite term marks a dual field outside the unit ball, where the dual objective is minus
    // infinity and the gap cannot close.
    if (maxi(s.scratchA, s.dims) > feasibilityLimit) {
        return std::numeric_limits<double>::infinity();
    }
    multiplicationMatrice(s.scratchA, s.scratchA, s.scratchB, n);
    // Summed before scratchB is reused for the second inner product.
    const double s0 = sommeComposantes(s.scratchB, n);
    multiplicationMatrice(s.d1u0, s.dualWork1, s.scratchA, n);
    multiplicationMatrice(s.d2u0, s.dualWork2, s.scratchB, n);
    const double s1 = sommeComposantes(s.scratchA, n);
    const double s2 = sommeComposantes(s.scratchB, n);
    return (s.epsilon * 0.5 * s0 - s1) - s2;
}

double penaltySum(const SolverState& s) {
    double p = 0.0;
    for (std::int32_t i = 0; i < s.m; ++i) {
        // Taken at lambdaBar, the coefficients from which synthesise builds u, so T and P describe
        // the same point as long as no primal step comes between them.
        p += Phi(s.lambdaBar[i], s.dims, s.penaltyTypes[i], s.alphas[i]);
    }
    return p;
}

double conjugateSum(SolverState& s) {
    double d = 0.0;
    for (std::int32_t i = 0; i < s.m; ++i) {
        // Changes the stored correlations, so a second call without a new primal step would flip
        // the sign back: 3 becomes -3, then 3 again under unit weights.
        multiplicationScalairef(s.correlation[i], -1.0, s.correlation[i], s.n);
        multiplicationMatricerff(s.filterWeights[i], s.correlation[i], s.correlation[i], s.n);
        d += PhiStar(s.correlation[i], s.n, s.penaltyTypes[i], s.bound, s.alphas[i]);
    }
    return d;
}

} // namespace glim
