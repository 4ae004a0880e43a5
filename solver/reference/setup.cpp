/*
 * Brings a state with bound storage to its starting point and measures the operator norm that the
 * step sizes depend on. prepareState writes the inputs, zero fields and unit weights into the
 * arrays, transforms the filters, and then passes through the synthesis, gradient and correlation
 * steps once to get the initial objective terms. operatorNormOf must follow directly, since it
 * relies on the filter spectra and on work arrays left at zero. setUp runs this sequence through
 * the driver and stores the resulting steps.
 */
#include "solver/reference/setup.h"

#include "kernels/elementwise.h"
#include "kernels/reductions.h"
#include "operators/convolution.h"
#include "operators/differences.h"
#include "operators/fft_plan.h"
#include "penalties/penalties.h"
#include "solver/driver.h"
#include "solver/reference/engine.h"
#include "solver/reference/objectives.h"

#include <cmath>
#include <cstddef>
#include <initializer_list>

namespace glim {
namespace {

void forwardTransform(const SolverState& s, Complex* input, Complex* output) {
    // FFTW_ESTIMATE plans without overwriting the arrays, so the input may already be filled.
    // Input and output may be the same array, which the operator norm makes use of.
    FftPlan::complex2d(s.M, s.N, input, output, FFTW_FORWARD, FFTW_ESTIMATE).execute();
}

void clear(Complex* z, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        z[j][re] = 0.0;
        z[j][im] = 0.0;
    }
}

void fill(double* a, std::size_t n, double value) {
    for (std::size_t j = 0; j < n; ++j) {
        a[j] = value;
    }
}

} // namespace

InitialTerms prepareState(SolverState& s) {
    const std::size_t n = static_cast<std::size_t>(s.n);
    const std::int32_t m = s.m;

    for (std::int32_t i = 0; i < m; ++i) {
        // The filters lie one after another, so filter i begins i*n doubles in.
        const double* filter = s.filters + static_cast<std::size_t>(i) * n;
        for (std::size_t j = 0; j < n; ++j) {
            s.filterComplex[i][j][re] = filter[j];
            s.filterComplex[i][j][im] = 0.0;
        }
        clear(s.lambdaBar[i], n);
        clear(s.lambdaNew[i], n);
        clear(s.lambda[i], n);
        clear(s.correlation[i], n);
        // Unit weights, like the unit omega below, leave the values they multiply unchanged.
        fill(s.filterWeights[i], n, 1.0);
    }

    for (std::size_t j = 0; j < n; ++j) {
        s.u0Complex[j][re] = s.image[j];
        s.u0Complex[j][im] = 0.0;
    }
    fill(s.restored, n, 0.0);
    fill(s.omega, n, 1.0);
    // filterSum has to be zero here, because the synthesis below adds to it without clearing it
    // first.
    for (double* a : {s.filterSum, s.d1u, s.d2u, s.q1, s.q2, s.dualWork1, s.dualWork2, s.scratchA,
                      s.scratchB, s.qTilde1, s.qTilde2}) {
        fill(a, n, 0.0);
    }
    clear(s.spatialWork, n);
    clear(s.spectralWork, n);
    clear(s.productWork, n);

    // The gradient of u0 is fixed for the solve and kept apart from d1u and d2u; dualFieldTerm
    // reads it at each evaluation.
    drond1f2r(s.u0Complex, s.dims, s.d1u0);
    drond2f2r(s.u0Complex, s.dims, s.d2u0);

    for (std::int32_t i = 0; i < m; ++i) {
        forwardTransform(s, s.filterComplex[i], s.filterSpectrum[i]);
    }

    // The initial synthesis; every lambda is zero, so u = u0.
    for (std::int32_t i = 0; i < m; ++i) {
        convolution(s.M, s.N, s.lambda[i], s.filterSpectrum[i], s.spatialWork, s.spectralWork,
                    s.productWork);
        sommerfr(s.filterSum, s.spatialWork, s.filterSum, s.n);
    }
    sommerfr(s.filterSum, s.u0Complex, s.restored, s.n);

    drond1(s.restored, s.dims, s.d1u);
    drond2(s.restored, s.dims, s.d2u);

    // Overwrites d1u and d2u, which serve merely as scratch from here until a gradient is taken
    // again.
    const double t = imageTerm(s.d1u, s.d2u, s.epsilon, s.n);
    const double p = penaltySum(s);

    // Conjugate sum at the zero dual field.
    drond1T(s.q1, s.dims, s.dualWork1);
    drond2T(s.q2, s.dims, s.dualWork2);
    sommerrf(s.dualWork1, s.dualWork2, s.spatialWork, s.n);
    forwardTransform(s, s.spatialWork, s.spectralWork);
    for (std::int32_t i = 0; i < m; ++i) {
        fconvolutionT(s.M, s.N, s.spectralWork, s.filterSpectrum[i], s.correlation[i],
                      s.productWork);
    }
    const double d = conjugateSum(s);
    const double g = dualFieldTerm(s);
    // The conjugate sum comes before the dual field term, the reverse of the order in which the
    // dual objective is usually written.
    return {t, p, d, g};
}

double operatorNormOf(SolverState& s) {
    // The periodic difference kernels. spatialWork and spectralWork hold the zero adjoint
    // gradient and its spectrum here, so only these four real parts need writing; with M = 1
    // (or N = 1) both stores hit entry 0, which ends as +1.
    s.spatialWork[0][re] = -1.0;
    // Pixels run down the columns, so this is the last row of column 0, and the second kernel's +1
    // lies in row 0 of the last column. For a 3 x 4 image these are entries 2 and 9.
    s.spatialWork[s.M - 1][re] = 1.0;
    s.spectralWork[0][re] = -1.0;
    s.spectralWork[static_cast<std::size_t>(s.M) * static_cast<std::size_t>(s.N - 1)][re] = 1.0;
    forwardTransform(s, s.spatialWork, s.spatialWork);
    forwardTransform(s, s.spectralWork, s.spectralWork);

    // filterSum and d1u now hold sums over frequencies, not image values.
    zeros(s.filterSum, s.n);
    for (std::int32_t i = 0; i < s.m; ++i) {
        module2(s.filterSpectrum[i], s.d1u, s.n);
        somme(s.filterSum, s.d1u, s.filterSum, s.n);
    }
    module2(s.spatialWork, s.scratchA, s.n);
    module2(s.spectralWork, s.scratchB, s.n);
    somme(s.scratchA, s.scratchB, s.d1u, s.n);
    // Frequency by frequency, filter energy times gradient energy. On a 2 x 2 image with one
    // filter that is a single 1, the largest product is 1 * (4 + 4) = 8, so L is about 2.83.
    multiplicationMatrice(s.filterSum, s.d1u, s.filterSum, s.n);

    return std::sqrt(maxi(s.filterSum, s.dims));
}

void setUp(SolverState& s) {
    ReferenceOperations engine(s);
    storeSteps(s, startSolve(engine, driverParameters(s), s.history));
    // With a budget of 1 no iteration follows, and the counter keeps its value.
    if (s.maxIterations > 1) {
        s.iteration = 1;
    }
}

} // namespace glim
