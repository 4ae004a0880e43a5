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

bool fourierMethodApplies(const FilterSet& filters) {
    if (filters.filterCount < 1 || !filters.penaltyTypes || !filters.alphas) {
        return false;
    }
    for (std::int32_t i = 0; i < filters.filterCount; ++i) {
        const double alpha = filters.alphas[i];
        if (filters.penaltyTypes[i] != double(penalty::quadratic) || !(alpha > 0.0) ||
            !std::isfinite(alpha)) {
            return false;
        }
    }
    return true;
}

bool fourierMethodApplies(const Problem& problem) {
    FilterSet filters;
    filters.filterCount = problem.filterCount;
    filters.penaltyTypes = problem.penaltyTypes;
    filters.alphas = problem.alphas;
    return problem.epsilon >= 0.0 && fourierMethodApplies(filters);
}

// What every worker reads: the transform plans (without their own stage) and the weights.
struct FourierPlanData {
    std::size_t M, N, n, half;
    ComplexArray planSpectrum; // what the transforms were planned on
    AlignedReals planImage;
    RealTransform2d transform;
    AlignedReals weights; // w_k, on the half spectrum
    double largestWeight = 0.0;

    FourierPlanData(const FilterSet& f, int threads)
        : M(std::size_t(f.rows)), N(std::size_t(f.columns)), n(M * N), half((M / 2 + 1) * N),
          planSpectrum(half), planImage(n), transform(f.rows, f.columns, planImage.data(),
                                                      planSpectrum.data(), FFTW_ESTIMATE, threads),
          weights(half) {
        std::fill(weights.data(), weights.data() + half, 0.0);
        for (std::int32_t i = 0; i < f.filterCount; ++i) {
            const double* psi = f.filters + std::size_t(i) * n;
            std::copy(psi, psi + n, planImage.data());
            transform.forward(planImage.data(), planSpectrum.data());
            const double a = f.alphas[i];
            for (std::size_t k = 0; k < half; ++k) {
                const double re = planSpectrum[k][0], im = planSpectrum[k][1];
                weights[k] += (re * re + im * im) / a;
            }
        }
        for (std::size_t k = 0; k < half; ++k) {
            largestWeight = std::max(largestWeight, weights[k]);
        }
        transform.releaseStage();
        planSpectrum = ComplexArray();
        planImage = AlignedReals();
    }
};

struct FourierWorkspace {
    AlignedReals u, previous, extrapolated, q1, q2, work;
    ComplexArray spectrum, imageSpectrum, filterSpectrum, stage;

    explicit FourierWorkspace(const FourierPlanData& p)
        : u(p.n), previous(p.n), extrapolated(p.n), q1(p.n), q2(p.n), work(p.n), spectrum(p.half),
          imageSpectrum(p.half), filterSpectrum(p.half), stage(p.half) {}
};

FourierPlan::FourierPlan(const FilterSet& filters, int threads)
    : filters_(filters), threads_(std::max(threads, 1)) {
    checkFilterSet(filters);
    if (!fourierMethodApplies(filters)) {
        throw InputError("glim:notQuadratic",
                         "the fields can be eliminated only when every penalty is quadratic");
    }
    data_ = std::make_unique<FourierPlanData>(filters, threads_);
}

FourierPlan::~FourierPlan() = default;

FourierWorker::FourierWorker(const FourierPlan& plan)
    : plan_(plan), work_(std::make_unique<FourierWorkspace>(*plan.data_)) {}

FourierWorker::~FourierWorker() = default;

FourierReport FourierWorker::execute(const Slice& slice, double* restored, double* lambdas,
                                     const SliceCallbacks& callbacks) {
    Results results;
    results.restored = restored;
    checkSlice(slice, results);
    if (!(slice.epsilon >= 0.0)) {
        throw InputError("glim:notQuadratic", "the fields can be eliminated only for eps >= 0");
    }
    const FourierPlanData& p = *plan_.data_;
    FourierWorkspace& w = *work_;
    const FilterSet& filters = plan_.filters_;
    const std::size_t M = p.M, N = p.N, n = p.n, half = p.half;
    const std::int32_t m = filters.filterCount;
    const double eps = slice.epsilon;
    const double scale = 1.0 / double(n);
    const double* u0 = slice.image;
    const double* weights = p.weights.data();
    const RealTransform2d& transform = p.transform;
    Complex* stage = w.stage.data();
    double *u = w.u.data(), *previous = w.previous.data(), *extrapolated = w.extrapolated.data();
    double *q1 = w.q1.data(), *q2 = w.q2.data(), *work = w.work.data();
    Complex *spectrum = w.spectrum.data(), *imageSpectrum = w.imageSpectrum.data();
    Complex* filterSpectrum = w.filterSpectrum.data();

    transform.forward(u0, imageSpectrum, stage);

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
            inner += u0[j] * work[j];
        }
        if (largest > feasibilityLimit) {
            return -std::numeric_limits<double>::infinity();
        }
        transform.forward(work, spectrum, stage);
        double quadratic = 0.0;
        for (std::size_t k = 0; k < half; ++k) {
            const double re = spectrum[k][0], im = spectrum[k][1];
            quadratic += multiplicity(k / N, M) * weights[k] * (re * re + im * im);
        }
        return -0.5 * eps * squares + inner - 0.5 * scale * quadratic;
    };

    std::copy(u0, u0 + n, u);
    std::copy(u0, u0 + n, extrapolated);
    std::fill(q1, q1 + n, 0.0);
    std::fill(q2, q2 + n, 0.0);

    FourierReport report;
    const double gap0 = huberOfGradient(u, M, N, eps);
    report.gap = gap0;
    if (callbacks.onEvaluation) {
        callbacks.onEvaluation({0, gap0, gap0, 0.0});
    }
    const double opNorm = std::sqrt(8.0);
    const double gamma = p.largestWeight > 0.0 ? 1.0 / p.largestWeight : 0.0;
    double tau = 1.0 / opNorm, sigma = 1.0 / opNorm;
    for (std::int32_t k = 1; k < slice.maxIterations; ++k) {
        // q = (q + sigma grad ubar) / max(|q + sigma grad ubar|, 1 + eps sigma).
        const double floor = 1.0 + eps * sigma;
        const double* ub = extrapolated;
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
        adjointGradient(q1, q2, M, N, work);
        std::copy(u, u + n, previous);
        for (std::size_t j = 0; j < n; ++j) {
            extrapolated[j] = u[j] - tau * work[j];
        }
        transform.forward(extrapolated, spectrum, stage);
        for (std::size_t f = 0; f < half; ++f) {
            const double wf = weights[f];
            if (wf > 0.0) {
                const double d = 1.0 / (wf + tau);
                spectrum[f][0] = (wf * spectrum[f][0] + tau * imageSpectrum[f][0]) * d;
                spectrum[f][1] = (wf * spectrum[f][1] + tau * imageSpectrum[f][1]) * d;
            } else {
                spectrum[f][0] = imageSpectrum[f][0];
                spectrum[f][1] = imageSpectrum[f][1];
            }
        }
        transform.backward(spectrum, u, stage);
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
        bool stop = false;
        if (k % 10 == 0) {
            const double primal = huberOfGradient(u, M, N, eps) + dataTerm(spectrum);
            const double dual = dualValue();
            report.gap = primal - dual;
            if (callbacks.onEvaluation) {
                callbacks.onEvaluation({k, report.gap, primal, dual});
            }
            stop = report.gap < slice.precision * gap0;
        }
        if (callbacks.onIteration) {
            callbacks.onIteration(k);
        }
        if (stop) {
            report.converged = true;
            break;
        }
    }
    std::copy(u, u + n, restored);

    // lambda^_i = conj(H_i) b^ / (alpha_i w) for b = u - u0.
    for (std::size_t j = 0; j < n; ++j) {
        work[j] = u[j] - u0[j];
    }
    transform.forward(work, spectrum, stage);
    double largestField = 0.0;
    for (std::int32_t i = 0; i < m; ++i) {
        const double* psi = filters.filters + std::size_t(i) * n;
        transform.forward(psi, filterSpectrum, stage);
        const double a = filters.alphas[i];
        for (std::size_t k = 0; k < half; ++k) {
            const double wk = weights[k];
            const double hr = filterSpectrum[k][0], hi = filterSpectrum[k][1];
            const double br = spectrum[k][0], bi = spectrum[k][1];
            const double s = wk > 0.0 ? scale / (a * wk) : 0.0;
            filterSpectrum[k][0] = (hr * br + hi * bi) * s;
            filterSpectrum[k][1] = (hr * bi - hi * br) * s;
        }
        transform.backward(filterSpectrum, work, stage);
        for (std::size_t j = 0; j < n; ++j) {
            largestField = std::max(largestField, std::fabs(work[j]));
        }
        if (lambdas) {
            std::copy(work, work + n, lambdas + std::size_t(i) * n);
        }
    }
    report.largestField = largestField;
    report.withinBound = largestField <= slice.bound;
    return report;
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
    FilterSet filters{problem.rows,    problem.columns,      problem.filterCount,
                      problem.filters, problem.penaltyTypes, problem.alphas};
    const FourierPlan plan(filters);
    FourierWorker worker(plan);
    const Slice slice{problem.image, problem.epsilon, problem.maxIterations, problem.precision,
                      problem.bound};
    SliceCallbacks callbacks;
    callbacks.onEvaluation = onEvaluation;
    return worker.execute(slice, restored, lambdas, callbacks);
}

PlanStorage fourierStorageBytes(std::int32_t rows, std::int32_t columns,
                                [[maybe_unused]] std::int32_t filterCount,
                                [[maybe_unused]] int threads) {
    const std::uint64_t n = std::uint64_t(rows) * std::uint64_t(columns);
    const std::uint64_t half = (std::uint64_t(rows) / 2 + 1) * std::uint64_t(columns);
    const std::uint64_t complexBytes = 2 * sizeof(double);
    // The plan keeps the weights; while it is made it also holds an image, a spectrum and the
    // transform's stage.
    PlanStorage bytes;
    bytes.plan = half * sizeof(double) + n * sizeof(double) + 2 * half * complexBytes;
    bytes.perWorker = 6 * n * sizeof(double) + 4 * half * complexBytes;
    return bytes;
}

} // namespace glim
