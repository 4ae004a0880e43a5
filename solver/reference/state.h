#pragma once
// The literal engine's record (the test oracle, solver/reference/engine.h): everything one
// solve works on - sizes, parameters, views of the inputs, the result arrays and every working
// array. The arrays belong to a Workspace (solver/reference/workspace.h) or to the caller; this
// record only points at them. n = M*N, pixel j = r + M*c, filter i = 0 ... m-1.

#include "kernels/arrays.h"
#include "solver/history.h"

namespace glim {

struct SolverState {
    // Sizes and parameters, fixed for the call.
    std::int32_t M = 0, N = 0, m = 0;
    Dims dims = {0, 0};
    std::int32_t n = 0;                   // M*N
    const double* image = nullptr;        // u0, n doubles
    double epsilon = 0.0;                 // Huber parameter; 0 gives plain total variation
    const double* penaltyTypes = nullptr; // m type codes
    const double* filters = nullptr;      // filter i is the block of n doubles at i*n
    const double* alphas = nullptr;       // m weights
    std::int32_t maxIterations = 0;       // nit
    double precision = 0.0;               // relative gap threshold of the stopping test
    double bound = 0.0;                   // C

    // Results, written in place.
    double* restored = nullptr; // u, n doubles
    EvaluationLog history;      // the caller's histories and evaluation callback

    // Complex image arrays.
    Complex* u0Complex = nullptr;
    Complex* spatialWork = nullptr;
    Complex* spectralWork = nullptr;
    Complex* productWork = nullptr;

    // Per filter: m pointers to complex image arrays, and to real weight arrays.
    Complex** filterComplex = nullptr;
    Complex** lambda = nullptr;
    Complex** filterSpectrum = nullptr;
    Complex** correlation = nullptr;
    Complex** lambdaBar = nullptr;
    Complex** lambdaNew = nullptr;
    double** filterWeights = nullptr;

    // Real image arrays.
    double* d1u = nullptr;
    double* d2u = nullptr;
    double* d1u0 = nullptr;
    double* d2u0 = nullptr;
    double* filterSum = nullptr;
    double* dualWork1 = nullptr;
    double* dualWork2 = nullptr;
    double* scratchA = nullptr;
    double* scratchB = nullptr;
    double* qTilde1 = nullptr;
    double* qTilde2 = nullptr;
    double* q1 = nullptr;
    double* q2 = nullptr;
    double* omega = nullptr;

    // Scalars.
    std::int32_t quadraticCount = 0; // filters whose type is exactly 2.0
    double opNorm = 0.0;             // L
    double alphaMin = 0.0;
    double tau = 0.0, sigma = 0.0, theta = 0.0;
    std::int32_t iteration = 0; // k
};

} // namespace glim
