/*
 * Carries out the stages of a primal-dual iteration as whole-array kernel calls on the state. The
 * data goes round a loop: lambdaBar gives u, the gradient of u moves q, the adjoint gradient of q
 * is transformed and correlated with the filters, and the result moves lambda and a new lambdaBar.
 * The stages share spatialWork, spectralWork and productWork, so each stage's output must be used
 * before another stage takes the same array. The driver decides the order and the steps; iterate
 * connects it to a state.
 */
#include "solver/reference/iteration.h"

#include "kernels/elementwise.h"
#include "operators/convolution.h"
#include "operators/differences.h"
#include "operators/fft_plan.h"
#include "penalties/penalties.h"
#include "solver/reference/engine.h"
#include "solver/reference/objectives.h"

namespace glim {

void synthesise(SolverState& s) {
    zeros(s.filterSum, s.n);
    for (std::int32_t i = 0; i < s.m; ++i) {
        convolution(s.M, s.N, s.lambdaBar[i], s.filterSpectrum[i], s.spatialWork, s.spectralWork,
                    s.productWork);
        // The convolution result sits in spatialWork, which the next filter overwrites, so its
        // real part is added at once.
        sommerfr(s.filterSum, s.spatialWork, s.filterSum, s.n);
    }
    sommerfr(s.filterSum, s.u0Complex, s.restored, s.n);
}

void dualStep(SolverState& s) {
    const std::int32_t n = s.n;
    drond1(s.restored, s.dims, s.d1u);
    drond2(s.restored, s.dims, s.d2u);
    multiplicationScalaire(s.d1u, s.sigma, s.qTilde1, n);
    multiplicationScalaire(s.d2u, s.sigma, s.qTilde2, n);
    // The old q is read here, before the divisions below replace it.
    somme(s.qTilde1, s.q1, s.qTilde1, n);
    somme(s.qTilde2, s.q2, s.qTilde2, n);

    multiplicationMatrice(s.qTilde1, s.qTilde1, s.scratchA, n);
    multiplicationMatrice(s.qTilde2, s.qTilde2, s.scratchB, n);
    somme(s.scratchA, s.scratchB, s.scratchA, n);
    racine(s.scratchA, s.scratchA, n);
    multiplicationMatrice(s.scratchA, s.omega, s.scratchA, n);
    const double epsilonSigma = s.epsilon * s.sigma;
    multiplicationScalaire(s.omega, epsilonSigma, s.scratchB, n);
    for (std::int32_t j = 0; j < n; ++j) {
        s.scratchB[j] += 1.0;
    }
    // The larger value becomes the common divisor of both components. With omega = 1, eps = 0.2
    // and sigma = 0.5 the floor is 1.1: q~ = (3, 4) has length 5 and becomes (0.6, 0.8), while
    // (0.3, 0.4) has length 0.5 and is divided by 1.1. For eps and sigma not negative the floor is
    // at least 1, so a zero q~ stays zero.
    comparaisonMax(s.scratchA, s.scratchB, n);
    divisionMatrice(s.qTilde1, s.scratchA, s.q1, n);
    divisionMatrice(s.qTilde2, s.scratchA, s.q2, n);
}

void adjointGradientSpectrum(SolverState& s) {
    multiplicationMatrice(s.omega, s.q1, s.dualWork1, s.n);
    multiplicationMatrice(s.omega, s.q2, s.dualWork2, s.n);
    drond1T(s.dualWork1, s.dims, s.dualWork1);
    drond2T(s.dualWork2, s.dims, s.dualWork2);
    sommerrf(s.dualWork1, s.dualWork2, s.spatialWork, s.n);
    // One forward transform serves the correlations with all m filters in primalStep.
    FftPlan::complex2d(s.M, s.N, s.spatialWork, s.spectralWork, FFTW_FORWARD, FFTW_ESTIMATE)
        .execute();
}

void primalStep(SolverState& s) {
    const double minusTau = -s.tau;
    for (std::int32_t i = 0; i < s.m; ++i) {
        fconvolutionT(s.M, s.N, s.spectralWork, s.filterSpectrum[i], s.correlation[i],
                      s.productWork);
        // The product goes to lambdaNew, which leaves the correlation unscaled for conjugateSum.
        multiplicationScalairef(s.correlation[i], minusTau, s.lambdaNew[i], s.n);
        sommef(s.lambda[i], s.lambdaNew[i], s.lambdaNew[i], s.n);
    }
    for (std::int32_t i = 0; i < s.m; ++i) {
        ProxPhi(s.lambdaNew[i], s.n, s.penaltyTypes[i], s.filterWeights[i], s.tau, s.bound,
                s.alphas[i], s.lambdaNew[i]);
    }
}

void extrapolate(SolverState& s) {
    for (std::int32_t i = 0; i < s.m; ++i) {
        soustractionf(s.lambdaNew[i], s.lambda[i], s.lambdaBar[i], s.n);
        multiplicationScalairef(s.lambdaBar[i], s.theta, s.lambdaBar[i], s.n);
        sommef(s.lambdaBar[i], s.lambdaNew[i], s.lambdaBar[i], s.n);
        // Copied last, because the difference above needs the previous lambda. With lambda = 1,
        // lambdaNew = 3 and theta = 0.5, lambdaBar becomes 4 and lambda becomes 3.
        assignationf(s.lambda[i], s.lambdaNew[i], s.n);
    }
}

IterationOutcome iterate(SolverState& s, const std::function<void(std::int32_t)>& onIteration) {
    ReferenceOperations engine(s);
    Steps steps = loadSteps(s);
    const IterationOutcome outcome =
        iterateSolve(engine, driverParameters(s), steps, s.history, s.iteration, onIteration);
    // The operations write sigma, tau and theta into the state as they run; this final store
    // replaces them with the values the driver ends on.
    storeSteps(s, steps);
    return outcome;
}

} // namespace glim
