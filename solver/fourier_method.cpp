#include "solver/fourier_method.h"

#include "host/error.h"
#include "kernels/storage.h"
#include "operators/real_transform.h"
#include "penalties/penalty_terms.h"
#include "solver/engine.h"
#include "solver/image_term.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace glim {
namespace {

using AlignedReals = Storage<double, detail::FftwAllocator>;

// Row p of the half spectrum stands for itself and, when 0 < 2p < M, for its conjugate row M - p.
double multiplicity(std::size_t p, std::size_t M) {
    return p > 0 && 2 * p < M ? 2.0 : 1.0;
}

// grad^T q = D1T q1 + D2T q2 (operators/differences.h), into `out`.
void adjointGradient(const double* q1, const double* q2, std::size_t M, std::size_t N,
                     double* out) {
    for (std::size_t c = 0; c < N; ++c) {
        for (std::size_t r = 0; r < M; ++r) {
            const std::size_t j = r + c * M;
            double v = 0.0;
            if (M > 1) {
                v += (r + 1 < M ? -q1[j] : 0.0) + (r > 0 ? q1[j - 1] : 0.0);
            }
            if (N > 1) {
                v += (c + 1 < N ? -q2[j] : 0.0) + (c > 0 ? q2[j - M] : 0.0);
            }
            out[j] = v;
        }
    }
}

} // namespace

bool fourierMethodApplies(const Problem& problem) {
    if (!(problem.epsilon >= 0.0) || problem.filterCount < 1 || !problem.penaltyTypes ||
        !problem.alphas) {
        return false;
    }
    for (std::int32_t i = 0; i < problem.filterCount; ++i) {
        const double alpha = problem.alphas[i];
        if (problem.penaltyTypes[i] != double(penalty::quadratic) || !(alpha > 0.0) ||
            !std::isfinite(alpha)) {
            return false;
        }
    }
    return true;
}

FourierReport solveFourier(const Problem& problem, double* restored, double* lambdas,
                           const std::function<void(const Evaluation&)>& onEvaluation) {
    checkProblem(problem);
    if (!fourierMethodApplies(problem)) {
        throw InputError("glim:notQuadratic",
                         "the fields can be eliminated only when every penalty is quadratic");
    }
    if (!restored) {
        throw InputError("glim:noOutput", "'restored' must be given");
    }
    const std::size_t M = std::size_t(problem.rows), N = std::size_t(problem.columns);
    const std::size_t n = M * N;
    const std::int32_t m = problem.filterCount;
    const double eps = problem.epsilon;
    const double scale = 1.0 / double(n);

    AlignedReals u(n), previous(n), extrapolated(n), q1(n), q2(n), work(n);
    const std::size_t half = (M / 2 + 1) * N;
    ComplexArray spectrum(half), imageSpectrum(half), filterSpectrum(half);
    RealTransform2d transform(problem.rows, problem.columns, work.data(), spectrum.data(),
                              FFTW_ESTIMATE);
    AlignedReals weights(half);

    // H_i into filterSpectrum, through `work`.
    const auto transformFilter = [&](std::int32_t i) {
        const double* psi = problem.filters + std::size_t(i) * n;
        std::copy(psi, psi + n, work.data());
        transform.forward(work.data(), filterSpectrum.data());
    };
    // w_k = sum_i |H_ik|^2 / alpha_i.
    std::fill(weights.data(), weights.data() + half, 0.0);
    for (std::int32_t i = 0; i < m; ++i) {
        transformFilter(i);
        const double a = problem.alphas[i];
        for (std::size_t k = 0; k < half; ++k) {
            const double re = filterSpectrum[k][0], im = filterSpectrum[k][1];
            weights[k] += (re * re + im * im) / a;
        }
    }
    double largestWeight = 0.0;
    for (std::size_t k = 0; k < half; ++k) {
        largestWeight = std::max(largestWeight, weights[k]);
    }
    std::copy(problem.image, problem.image + n, work.data());
    transform.forward(work.data(), imageSpectrum.data());

    // G(u) from the spectrum of u; the frequencies with w = 0 hold u0^ exactly.
    const auto dataTerm = [&](const Complex* s) {
        double sum = 0.0;
        for (std::size_t k = 0; k < half; ++k) {
            if (weights[k] > 0.0) {
                const double re = s[k][0] - imageSpectrum[k][0], im = s[k][1] - imageSpectrum[k][1];
                sum += multiplicity(k / N, M) * (re * re + im * im) / weights[k];
            }
        }
        return 0.5 * scale * sum;
    };
    // -H*(q) - G*(-grad^T q) with grad^T q in `work`: H*(q) = (eps/2)||q||^2 for |q| <= 1,
    // G*(y) = <u0, y> + (1/2MN) sum_k w_k |y^_k|^2.
    const auto dualValue = [&]() {
        double largest = 0.0, squares = 0.0, inner = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double s = q1[j] * q1[j] + q2[j] * q2[j];
            largest = std::max(largest, std::sqrt(s));
            squares += s;
            inner += problem.image[j] * work[j];
        }
        if (largest > feasibilityLimit) {
            return -std::numeric_limits<double>::infinity();
        }
        transform.forward(work.data(), spectrum.data());
        double quadratic = 0.0;
        for (std::size_t k = 0; k < half; ++k) {
            const double re = spectrum[k][0], im = spectrum[k][1];
            quadratic += multiplicity(k / N, M) * weights[k] * (re * re + im * im);
        }
        return -0.5 * eps * squares + inner - 0.5 * scale * quadratic;
    };

    std::copy(problem.image, problem.image + n, u.data());
    std::copy(problem.image, problem.image + n, extrapolated.data());
    std::fill(q1.data(), q1.data() + n, 0.0);
    std::fill(q2.data(), q2.data() + n, 0.0);

    FourierReport report;
    const double gap0 = huberOfGradient(u.data(), M, N, eps);
    report.gap = gap0;
    if (onEvaluation) {
        onEvaluation({0, gap0, gap0, 0.0});
    }
    const double opNorm = std::sqrt(8.0);
    const double gamma = largestWeight > 0.0 ? 1.0 / largestWeight : 0.0;
    double tau = 1.0 / opNorm, sigma = 1.0 / opNorm;
    for (std::int32_t k = 1; k < problem.maxIterations; ++k) {
        // q = (q + sigma grad ubar) / max(|q + sigma grad ubar|, 1 + eps sigma).
        const double floor = 1.0 + eps * sigma;
        const double* ub = extrapolated.data();
        for (std::size_t c = 0; c < N; ++c) {
            for (std::size_t r = 0; r < M; ++r) {
                const std::size_t j = r + c * M;
                const double a = q1[j] + sigma * (r + 1 < M ? ub[j + 1] - ub[j] : 0.0);
                const double b = q2[j] + sigma * (c + 1 < N ? ub[j + M] - ub[j] : 0.0);
                const double d = std::max(std::sqrt(a * a + b * b), floor);
                q1[j] = a / d;
                q2[j] = b / d;
            }
        }
        // u^ = (w v^ + tau u0^) / (w + tau) for v = u - tau grad^T q; u0^ where w = 0.
        adjointGradient(q1.data(), q2.data(), M, N, work.data());
        std::copy(u.data(), u.data() + n, previous.data());
        for (std::size_t j = 0; j < n; ++j) {
            extrapolated[j] = u[j] - tau * work[j];
        }
        transform.forward(extrapolated.data(), spectrum.data());
        for (std::size_t f = 0; f < half; ++f) {
            const double w = weights[f];
            if (w > 0.0) {
                const double d = 1.0 / (w + tau);
                spectrum[f][0] = (w * spectrum[f][0] + tau * imageSpectrum[f][0]) * d;
                spectrum[f][1] = (w * spectrum[f][1] + tau * imageSpectrum[f][1]) * d;
            } else {
                spectrum[f][0] = imageSpectrum[f][0];
                spectrum[f][1] = imageSpectrum[f][1];
            }
        }
        transform.backward(spectrum.data(), u.data());
        for (std::size_t j = 0; j < n; ++j) {
            u[j] *= scale;
        }
        const double theta = 1.0 / std::sqrt(1.0 + 2.0 * gamma * tau);
        tau *= theta;
        sigma /= theta;
        for (std::size_t j = 0; j < n; ++j) {
            extrapolated[j] = u[j] + theta * (u[j] - previous[j]);
        }
        report.lastIteration = k;
        if (k % 10 == 0) {
            const double primal = huberOfGradient(u.data(), M, N, eps) + dataTerm(spectrum.data());
            const double dual = dualValue();
            report.gap = primal - dual;
            if (onEvaluation) {
                onEvaluation({k, report.gap, primal, dual});
            }
            if (report.gap < problem.precision * gap0) {
                report.converged = true;
                break;
            }
        }
    }
    std::copy(u.data(), u.data() + n, restored);

    // lambda^_i = conj(H_i) b^ / (alpha_i w) for b = u - u0.
    for (std::size_t j = 0; j < n; ++j) {
        work[j] = u[j] - problem.image[j];
    }
    transform.forward(work.data(), spectrum.data());
    double largestField = 0.0;
    for (std::int32_t i = 0; i < m; ++i) {
        transformFilter(i);
        const double a = problem.alphas[i];
        for (std::size_t k = 0; k < half; ++k) {
            const double w = weights[k];
            const double hr = filterSpectrum[k][0], hi = filterSpectrum[k][1];
            const double br = spectrum[k][0], bi = spectrum[k][1];
            const double s = w > 0.0 ? scale / (a * w) : 0.0;
            filterSpectrum[k][0] = (hr * br + hi * bi) * s;
            filterSpectrum[k][1] = (hr * bi - hi * br) * s;
        }
        transform.backward(filterSpectrum.data(), work.data());
        for (std::size_t j = 0; j < n; ++j) {
            largestField = std::max(largestField, std::fabs(work[j]));
        }
        if (lambdas) {
            std::copy(work.data(), work.data() + n, lambdas + std::size_t(i) * n);
        }
    }
    report.largestField = largestField;
    report.withinBound = largestField <= problem.bound;
    return report;
}

} // namespace glim
