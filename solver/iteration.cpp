/*
 * Runs the primal-dual loop on a state the set-up has already filled. Each pass builds the image
 * from the extrapolated fields, moves the dual field against its gradient, carries the adjoint
 * gradient back to the fields, refreshes the step sizes and extrapolates. The steps communicate
 * through the state's arrays alone, so their order is fixed, and work arrays such as spectralWork
 * are reused from one step to the next.
 */
#include "solver/iteration.h"

#include "host/host.h"
#include "kernels/elementwise.h"
#include "operators/convolution.h"
#include "operators/differences.h"
#include "operators/fft_plan.h"
#include "penalties/penalties.h"
#include "solver/objectives.h"

#include <cmath>

namespace glim {
namespace {

void synthesise(SolverState& s) {
    zeros(s.filterSum, s.n);
    for (std::int32_t i = 0; i < s.m; ++i) {
        convolution(s.M, s.N, s.lambdaBar[i], s.filterSpectrum[i], s.spatialWork, s.spectralWork,
                    s.productWork);
        sommerfr(s.filterSum, s.spatialWork, s.filterSum, s.n);
    }
    sommerfr(s.filterSum, s.u0Complex, s.restored, s.n);
}

// Ascent on q against grad u, closed by the resolvent of the Huber term.
void dualStep(SolverState& s) {
    const std::int32_t n = s.n;
    drond1(s.restored, s.dims, s.d1u);
    drond2(s.restored, s.dims, s.d2u);
    multiplicationScalaire(s.d1u, s.sigma, s.qTilde1, n);
    multiplicationScalaire(s.d2u, s.sigma, s.qTilde2, n);
    somme(s.qTilde1, s.q1, s.qTilde1, n);
    somme(s.qTilde2, s.q2, s.qTilde2, n);

    multiplicationMatrice(s.qTilde1, s.qTilde1, s.scratchA, n);
    multiplicationMatrice(s.qTilde2, s.qTilde2, s.scratchB, n);
    somme(s.scratchA, s.scratchB, s.scratchA, n);
    racine(s.scratchA, s.scratchA, n);
    multiplicationMatrice(s.scratchA, s.omega, s.scratchA, n);
    const double epsilonSigma = s.epsilon * s.sigma;
    multiplicationScalaire(s.omega, epsilonSigma, s.scratchB, n);
    // A pixel with omega 0 therefore divides by 1, not 0. With omega 1, epsilon 0 and q~ = (3, 4)
    // the divisor is max(5, 1) = 5, and q becomes (0.6, 0.8).
    for (std::int32_t j = 0; j < n; ++j) {
        s.scratchB[j] += 1.0;
    }
    comparaisonMax(s.scratchA, s.scratchB, n);
    divisionMatrice(s.qTilde1, s.scratchA, s.q1, n);
    divisionMatrice(s.qTilde2, s.scratchA, s.q2, n);
}

// spectralWork = DFT of gradT(omega q), the adjoint gradient of the weighted dual field.
void adjointGradientSpectrum(SolverState& s) {
    multiplicationMatrice(s.omega, s.q1, s.dualWork1, s.n);
    multiplicationMatrice(s.omega, s.q2, s.dualWork2, s.n);
    drond1T(s.dualWork1, s.dims, s.dualWork1);
    drond2T(s.dualWork2, s.dims, s.dualWork2);
    sommerrf(s.dualWork1, s.dualWork2, s.spatialWork, s.n);
    // FFTW_ESTIMATE plans without touching the arrays; a measuring flag would overwrite
    // spatialWork, which is already filled here.
    FftPlan::complex2d(s.M, s.N, s.spatialWork, s.spectralWork, FFTW_FORWARD, FFTW_ESTIMATE)
        .execute();
}

// Needs spectralWork straight from adjointGradientSpectrum, one transform serving every filter.
// The result goes to lambdaNew because extrapolate still needs the old lambda.
void primalStep(SolverState& s) {
    const double minusTau = -s.tau;
    for (std::int32_t i = 0; i < s.m; ++i) {
        fconvolutionT(s.M, s.N, s.spectralWork, s.filterSpectrum[i], s.correlation[i],
                      s.productWork);
        multiplicationScalairef(s.correlation[i], minusTau, s.lambdaNew[i], s.n);
        sommef(s.lambda[i], s.lambdaNew[i], s.lambdaNew[i], s.n);
    }
    for (std::int32_t i = 0; i < s.m; ++i) {
        ProxPhi(s.lambdaNew[i], s.n, s.penaltyTypes[i], s.filterWeights[i], s.tau, s.bound,
                s.alphas[i], s.lambdaNew[i]);
    }
}

// Comes after the dual and primal steps, so iteration 1 runs on the set-up's steps. With epsilon
// 0.01, alphaMin 1 and opNorm 2: mu = 0.1, tau = 0.05, sigma = 5, and tau sigma L^2 = 1.
void updateSteps(SolverState& s) {
    if (s.quadraticCount != s.m) {
        return;
    }
    if (s.epsilon > 0.0) {
        // The accelerated steps for a strongly convex primal and dual; tau sigma L^2 = 1.
        const double mu = 2.0 * std::sqrt(s.epsilon * s.alphaMin) / s.opNorm;
        s.tau = mu / (2.0 * s.alphaMin);
        s.sigma = mu / (2.0 * s.epsilon);
        s.theta = 1.0 / (1.0 + mu);
    } else {
        // Theta must be taken from the old tau. For alphaMin 1 and tau 1.5 it is 1/2, so tau
        // halves, sigma doubles and their product is unchanged.
        s.theta = 1.0 / std::sqrt(1.0 + 2.0 * s.alphaMin * s.tau);
        s.tau = s.theta * s.tau;
        s.sigma = s.sigma / s.theta;
    }
}

void extrapolate(SolverState& s) {
    for (std::int32_t i = 0; i < s.m; ++i) {
        soustractionf(s.lambdaNew[i], s.lambda[i], s.lambdaBar[i], s.n);
        multiplicationScalairef(s.lambdaBar[i], s.theta, s.lambdaBar[i], s.n);
        sommef(s.lambdaBar[i], s.lambdaNew[i], s.lambdaBar[i], s.n);
        // Last, since the difference above needs the previous lambda. Going from 1 to 3 with theta
        // 0.5 gives lambdaBar 4.
        assignationf(s.lambda[i], s.lambdaNew[i], s.n);
    }
}

} // namespace

IterationOutcome iterate(SolverState& s, const std::function<void(std::int32_t)>& onIteration) {
    IterationOutcome outcome{0, false};
    // A budget of 1 runs nothing and returns {0, false}.
    for (s.iteration = 1; s.iteration < s.maxIterations; ++s.iteration) {
        const std::int32_t k = s.iteration;
        synthesise(s);
        dualStep(s);
        adjointGradientSpectrum(s);
        primalStep(s);
        updateSteps(s);
        extrapolate(s);
        outcome.lastIteration = k;
        if (k % 10 == 0) {
            const Objectives o = evaluateObjectives(s);
            outcome.converged = s.history.record(k, o.primal, o.dual, s.precision);
        }
        // Also called on the converging iteration, before the loop is left.
        if (onIteration) {
            onIteration(k);
        }
        if (outcome.converged) {
            break;
        }
    }
    return outcome;
}

} // namespace glim
