#include "solver/fourier_method.h"

#include "host/error.h"
#include "kernels/storage.h"
#include "operators/differences.h"
#include "operators/real_transform.h"
#include "penalties/penalty_terms.h"
#include "solver/engine.h"
#include "solver/image_term.h"
#include "solver/worker_pool.h"

#include <fftw3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <type_traits>
#include <vector>

namespace glim {
namespace {

using AlignedReals = Storage<double, detail::FftwAllocator>;
template <typename Real> using Aligned = Storage<Real, detail::FftwAllocator>;

// Row p of the half spectrum stands for itself and, when 0 < 2p < M, for its conjugate row M - p.
double multiplicity(std::size_t p, std::size_t M) {
    return p > 0 && 2 * p < M ? 2.0 : 1.0;
}

// The share of L^2 each line's block takes beside the profile's 8 (header): a larger share
// moves the lines faster and everything else slower.
constexpr double lineShare = 8.0;
// With lines the steps are tau = sigma = 1 / L, measured against others on simulated sinograms
// (512^2, 1024^2, the auto model: a profile, an abs column line, a dirac; the default 200
// iterations): tau = 0.1 / L, sigma = 10 / L left the gap at 3e-3 to 5e-3 of gap0 against 1e-1
// here, but that u, nearer the minimiser, lay 0.3 to 0.5 dB further from the clean sinograms
// than this one (the minimiser does too), and long runs stalled; shares of 2 and 32 did no
// better than 8. The accelerated rule on x, as if the lines were strongly convex too, and the
// linear rate's steps left the gap at 2e-1 to 3e-1.

// Below this guaranteed rate per iteration the accelerated rule reached the minimiser sooner
// (eps 1e-5 and less on the default filters; at 1e-4 the linear rule was still ahead).
constexpr double slowestLinearRate = 0.01;

// ||grad P^{1/2}||^2 <= 8 for the profile of detail::fourierStepProfile, and power iteration
// finds it attained to 1e-9; the steps take L^2 = 8 (1 + 1/64), a margin for rounding.
constexpr double stepNormSquare = 8.0;
constexpr double stepMargin = 1.0 + 1.0 / 64.0;

// Whether u0 at (r, c) enters a gradient the mask counts: that of the pixel itself, of the one
// above it (its D1) or of the one before it in its row (its D2).
bool entersImageTerm(const std::uint8_t* mask, std::size_t M, std::size_t r, std::size_t c) {
    const std::size_t j = r + M * c;
    return mask[j] != 0 || (r > 0 && mask[j - 1] != 0) || (c > 0 && mask[j - M] != 0);
}

} // namespace

namespace detail {

void fourierStepProfile(std::int32_t rows, std::int32_t columns, double* profile) {
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    const double pi = std::numbers::pi;
    for (std::size_t p = 0; p <= M / 2; ++p) {
        const double a = std::sin(pi * double(p) / double(M));
        for (std::size_t q = 0; q < N; ++q) {
            const double b = std::sin(pi * double(q) / double(N));
            const double s = 4.0 * (a * a) + 4.0 * (b * b);
            profile[q + N * p] = s > 0.0 ? stepNormSquare / s : 0.0;
        }
    }
}

} // namespace detail

FourierRole fourierRole(const FilterSet& filters, std::int32_t i) {
    const double alpha = filters.alphas[i], type = filters.penaltyTypes[i];
    if (!(alpha > 0.0) || !std::isfinite(alpha)) {
        return FourierRole::none;
    }
    if (type == double(penalty::quadratic)) {
        return FourierRole::eliminated;
    }
    if (type != double(penalty::absolute) || !filters.filters) {
        return FourierRole::none;
    }
    // Exactly constant: the reduction to a vector is exact only then.
    const std::size_t M = std::size_t(filters.rows), N = std::size_t(filters.columns);
    const double* psi = filters.filters + std::size_t(i) * M * N;
    bool alongColumns = true, alongRows = true;
    for (std::size_t c = 0; c < N; ++c) {
        for (std::size_t r = 0; r < M; ++r) {
            alongColumns = alongColumns && psi[r + M * c] == psi[M * c];
            alongRows = alongRows && psi[r + M * c] == psi[r];
        }
    }
    return alongColumns ? FourierRole::columnLine
                        : (alongRows ? FourierRole::rowLine : FourierRole::none);
}

bool fourierMethodApplies(const FilterSet& filters) {
    if (filters.filterCount < 1 || !filters.penaltyTypes || !filters.alphas) {
        return false;
    }
    for (std::int32_t i = 0; i < filters.filterCount; ++i) {
        if (fourierRole(filters, i) == FourierRole::none) {
            return false;
        }
    }
    return true;
}

bool fourierMethodApplies(const Problem& problem) {
    const FilterSet filters{problem.rows,    problem.columns,      problem.filterCount,
                            problem.filters, problem.penaltyTypes, problem.alphas};
    return problem.epsilon >= 0.0 && fourierMethodApplies(filters);
}

namespace {

// A line of the model (header): psi(r, c) = h(c) for a column line, whose vector s has one
// entry per column, h(r) for a row line.
struct Line {
    std::int32_t filter;
    bool columnLine;
    double alpha;
    std::size_t length, across; // of s (N for a column line) and of the lines it is constant on
    std::vector<std::pair<std::size_t, double>> taps; // the nonzero h(j)
    double normSquare; // ||grad B H||^2 = across * max_k 4 sin^2(pi k / length) |H_k|^2
};

Line lineOf(const FilterSet& f, std::int32_t i, bool columnLine) {
    const std::size_t M = std::size_t(f.rows), N = std::size_t(f.columns);
    const double* psi = f.filters + std::size_t(i) * M * N;
    Line line{i, columnLine, f.alphas[i], columnLine ? N : M, columnLine ? M : N, {}, 0.0};
    for (std::size_t j = 0; j < line.length; ++j) {
        const double h = psi[columnLine ? M * j : j];
        if (h != 0.0) {
            line.taps.emplace_back(j, h);
        }
    }
    const double pi = std::numbers::pi;
    for (std::size_t k = 0; k < line.length; ++k) {
        double re = 0.0, im = 0.0;
        for (const auto& [j, h] : line.taps) {
            // j k reduced modulo the length first, so that the phase stays exact for long lines.
            const double phase = 2.0 * pi * double((j * k) % line.length) / double(line.length);
            re += h * std::cos(phase);
            im -= h * std::sin(phase);
        }
        const double a = std::sin(pi * double(k) / double(line.length));
        line.normSquare = std::max(line.normSquare, 4.0 * a * a * (re * re + im * im));
    }
    line.normSquare *= double(line.across);
    return line;
}

// (h (*) s)(j) = sum h(i) s(j - i), and the correlation (h corr y)(j) = sum h(i) y(j + i), both
// circular over the line's length, into out.
// max f(t) over t in [0, 1] for a concave f, by golden section to some 1e-9 in t (45 steps).
template <typename F> double bestOnUnitInterval(const F& f) {
    const double r = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = 0.0, b = 1.0, x = b - r * (b - a), y = a + r * (b - a);
    double fx = f(x), fy = f(y);
    for (int k = 0; k < 45; ++k) {
        if (fx < fy) {
            a = x;
            x = y;
            fx = fy;
            y = a + r * (b - a);
            fy = f(y);
        } else {
            b = y;
            y = x;
            fy = fx;
            x = b - r * (b - a);
            fx = f(x);
        }
    }
    return std::max(fx, fy);
}

// Each tap in two runs, where the index wraps and where it does not.
void convolveLine(const Line& line, const double* s, double* out) {
    const std::size_t n = line.length;
    std::fill(out, out + n, 0.0);
    for (const auto& [i, h] : line.taps) {
        for (std::size_t j = 0; j < i; ++j) {
            out[j] += h * s[j + n - i];
        }
        for (std::size_t j = i; j < n; ++j) {
            out[j] += h * s[j - i];
        }
    }
}

void correlateLine(const Line& line, const double* y, double* out) {
    const std::size_t n = line.length;
    std::fill(out, out + n, 0.0);
    for (const auto& [i, h] : line.taps) {
        for (std::size_t j = 0; j + i < n; ++j) {
            out[j] += h * y[j + i];
        }
        for (std::size_t j = n - i; j < n; ++j) {
            out[j] += h * y[j + i - n];
        }
    }
}

} // namespace

// What every worker reads: the transform plans (without their own stage), the weights, the
// step profile and the lines.
struct FourierPlanData {
    std::size_t M, N, n, half;
    Arithmetic arithmetic;
    ComplexArray planSpectrum; // what the transforms were planned on
    AlignedReals planImage;
    RealTransform2d transform;
    AlignedReals weights; // w_k, on the half spectrum
    AlignedReals profile; // p_k; 0 where the gradient does not see frequency k
    std::vector<Line> lines;
    bool columnLines = false, rowLines = false; // whether there are lines of each kind
    // The modulus of G in the metric of the profile, min p_k / w_k over the frequencies that
    // move (w_k > 0, p_k > 0); 0 when none does.
    double modulus = 0.0;
    // In single arithmetic: the weights, the profile and the transform in float, which replace
    // the double ones.
    std::optional<RealTransform2dSingle> transformSingle;
    Aligned<float> weightsSingle, profileSingle;
    // H_i of each eliminated filter i, at slot[i] * half, in the arithmetic's own transform:
    // what the fields' recovery reads, so that the filters themselves are read only while the
    // plan is made. Lines have no slot (-1): their fields come from their vectors.
    std::vector<std::ptrdiff_t> slot;
    Aligned<Complex> spectra;
    Aligned<ComplexSingle> spectraSingle;

    FourierPlanData(const FilterSet& f, int threads, Arithmetic arithmetic)
        : M(std::size_t(f.rows)), N(std::size_t(f.columns)), n(M * N), half((M / 2 + 1) * N),
          arithmetic(arithmetic), planSpectrum(half), planImage(n),
          transform(f.rows, f.columns, planImage.data(), planSpectrum.data(), FFTW_ESTIMATE,
                    threads),
          weights(half), profile(half) {
        std::size_t eliminated = 0;
        for (std::int32_t i = 0; i < f.filterCount; ++i) {
            const bool has = fourierRole(f, i) == FourierRole::eliminated;
            slot.push_back(has ? std::ptrdiff_t(eliminated++) : -1);
        }
        if (arithmetic == Arithmetic::doublePrecision) {
            spectra = Aligned<Complex>(eliminated * half);
        }
        std::fill(weights.data(), weights.data() + half, 0.0);
        for (std::int32_t i = 0; i < f.filterCount; ++i) {
            const FourierRole role = fourierRole(f, i);
            if (role != FourierRole::eliminated) {
                lines.push_back(lineOf(f, i, role == FourierRole::columnLine));
                columnLines = columnLines || role == FourierRole::columnLine;
                rowLines = rowLines || role == FourierRole::rowLine;
                continue;
            }
            const double* psi = f.filters + std::size_t(i) * n;
            std::copy(psi, psi + n, planImage.data());
            transform.forward(planImage.data(), planSpectrum.data());
            const double a = f.alphas[i];
            for (std::size_t k = 0; k < half; ++k) {
                const double re = planSpectrum[k][0], im = planSpectrum[k][1];
                weights[k] += (re * re + im * im) / a;
            }
            if (spectra.data() != nullptr) {
                std::memcpy(spectra.data() + std::size_t(slot[std::size_t(i)]) * half,
                            planSpectrum.data(), half * sizeof(Complex));
            }
        }
        detail::fourierStepProfile(f.rows, f.columns, profile.data());
        double smallest = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < half; ++k) {
            if (weights[k] > 0.0 && profile[k] > 0.0) {
                smallest = std::min(smallest, profile[k] / weights[k]);
            }
        }
        modulus = std::isfinite(smallest) ? smallest : 0.0;
        transform.releaseStage();
        planSpectrum = ComplexArray();
        planImage = AlignedReals();
        if (arithmetic == Arithmetic::singlePrecision) {
            weightsSingle = Aligned<float>(half);
            profileSingle = Aligned<float>(half);
            std::copy(weights.data(), weights.data() + half, weightsSingle.data());
            std::copy(profile.data(), profile.data() + half, profileSingle.data());
            weights = AlignedReals();
            profile = AlignedReals();
            Aligned<float> image(n);
            Storage<ComplexSingle, detail::FftwAllocator> spectrum(half);
            transformSingle.emplace(f.rows, f.columns, image.data(), spectrum.data(), FFTW_ESTIMATE,
                                    threads);
            spectraSingle = Aligned<ComplexSingle>(eliminated * half);
            for (std::size_t i = 0; i < slot.size(); ++i) {
                if (slot[i] < 0) {
                    continue;
                }
                const double* psi = f.filters + i * n;
                std::copy(psi, psi + n, image.data());
                transformSingle->forward(image.data(),
                                         spectraSingle.data() + std::size_t(slot[i]) * half);
            }
            transformSingle->releaseStage();
        }
    }

    // The arrays of the arithmetic Real.
    template <typename Real> const BasicRealTransform2d<Real>& transformOf() const {
        if constexpr (std::is_same_v<Real, float>) {
            return *transformSingle;
        } else {
            return transform;
        }
    }
    template <typename Real> const Real* weightsOf() const {
        if constexpr (std::is_same_v<Real, float>) {
            return weightsSingle.data();
        } else {
            return weights.data();
        }
    }
    template <typename Real> const Real* profileOf() const {
        if constexpr (std::is_same_v<Real, float>) {
            return profileSingle.data();
        } else {
            return profile.data();
        }
    }
    template <typename Real>
    const typename BasicRealTransform2d<Real>::Complex* spectrumOf(std::int32_t i) const {
        const std::size_t at = std::size_t(slot[std::size_t(i)]) * half;
        if constexpr (std::is_same_v<Real, float>) {
            return spectraSingle.data() + at;
        } else {
            return spectra.data() + at;
        }
    }
};

// The images and spectra of one solve, in the arithmetic Real.
template <typename Real> struct FourierArrays {
    using Complex = typename BasicRealTransform2d<Real>::Complex;
    Aligned<Real> extrapolated, q1, q2, adjoint;
    Aligned<Complex> spectrum, imageSpectrum, work, stage;
    // With lines: the differences of the extrapolated lines' sum, down a column (one per row)
    // and across the columns (one per column), which the dual step adds to those of ubar.
    std::vector<Real> rowSteps, columnSteps;

    explicit FourierArrays(const FourierPlanData& p)
        : extrapolated(p.n), q1(p.n), q2(p.n), adjoint(p.n), spectrum(p.half),
          imageSpectrum(p.half), work(p.half), stage(p.half), rowSteps(p.lines.empty() ? 0 : p.M),
          columnSteps(p.lines.empty() ? 0 : p.N) {}
};

struct FourierWorkspace {
    std::optional<FourierArrays<double>> doubles;
    std::optional<FourierArrays<float>> singles;
    WorkerPool pool;
    // Partial sums of the evaluations, per column of the image and per row of the spectrum, so
    // that they do not depend on how the passes are split over threads.
    std::vector<double> columnSquares, columnLargest, columnHuber;
    std::vector<double> rowData, rowQuadratic, rowInner;
    std::vector<std::size_t> chunkStarts;
    // The lines: each one's vector, the sums of grad^T q along the columns and along the rows,
    // the lines' sum (one value per column, one per row) and its extrapolation, and a line's
    // extrapolation and scratch.
    std::vector<std::vector<double>> lineValues, lineDuals; // s, and z of the evaluations
    std::vector<double> columnSums, rowSums, columnLine, rowLine, columnBar, rowBar, lineBar,
        lineWork;

    FourierWorkspace(const FourierPlanData& p, int threads)
        : pool(threads), columnSquares(p.N), columnLargest(p.N), columnHuber(p.N),
          rowData(p.M / 2 + 1), rowQuadratic(p.M / 2 + 1), rowInner(p.M / 2 + 1),
          chunkStarts(std::size_t(threads)) {
        for (const Line& line : p.lines) {
            lineValues.emplace_back(line.length);
            lineDuals.emplace_back(line.length);
        }
        if (!p.lines.empty()) {
            columnSums.resize(p.N);
            rowSums.resize(p.M);
            columnLine.resize(p.N);
            rowLine.resize(p.M);
            columnBar.resize(p.N);
            rowBar.resize(p.M);
            lineBar.resize(std::max(p.M, p.N));
            lineWork.resize(std::max(p.M, p.N));
        }
        if (p.arithmetic == Arithmetic::singlePrecision) {
            singles.emplace(p);
        } else {
            doubles.emplace(p);
        }
    }

    template <typename Real> FourierArrays<Real>& arrays() {
        if constexpr (std::is_same_v<Real, float>) {
            return *singles;
        } else {
            return *doubles;
        }
    }
};

FourierPlan::FourierPlan(const FilterSet& filters, int threads, Arithmetic arithmetic)
    : filters_(filters), threads_(std::max(threads, 1)), arithmetic_(arithmetic) {
    checkFilterSet(filters);
    if (!fourierMethodApplies(filters)) {
        throw InputError("glim:notQuadratic",
                         "the fields can be eliminated only when every penalty is quadratic");
    }
    data_ = std::make_unique<FourierPlanData>(filters, threads_, arithmetic);
}

FourierPlan::~FourierPlan() = default;

FourierWorker::FourierWorker(const FourierPlan& plan)
    : plan_(plan), work_(std::make_unique<FourierWorkspace>(*plan.data_, plan.threads_)) {}

FourierWorker::~FourierWorker() = default;

namespace {

// The dual step and the adjoint gradient, column by column: q = (q + sigma grad ubar) /
// max(|q + sigma grad ubar|, floor), then grad^T q = D1T q1 + D2T q2 (operators/differences.h),
// whose column c needs the new q of columns c - 1 and c. With a gradient mask, q = 0 where it
// does not count (the pixel weight omega on q), and the unmasked steps stay valid: omega grad
// has at most the norm of grad, masking only removes terms.
template <typename Real> struct DualColumns {
    std::size_t M, N;
    const Real* ubar;
    Real *q1, *q2, *adjoint;
    Real sigma, floor;
    double *squares, *largest; // sum |q|^2 and max |q| of each column, when evaluating
    const std::uint8_t* mask;  // null: every pixel counts
    // With lines, the differences of their extrapolated sum (FourierArrays); null without.
    const Real *rowSteps, *columnSteps;

    // The mask and the lines are tested per column, so that the plain sweep stays as it is.
    template <bool evaluate> void resolve(std::size_t c) const {
        if (rowSteps != nullptr) {
            if (mask == nullptr) {
                resolveAs<evaluate, false, true>(c);
            } else {
                resolveAs<evaluate, true, true>(c);
            }
        } else if (mask == nullptr) {
            resolveAs<evaluate, false, false>(c);
        } else {
            resolveAs<evaluate, true, false>(c);
        }
    }

    template <bool evaluate, bool masked, bool lined> void resolveAs(std::size_t c) const {
        const std::size_t at = c * M;
        const Real* __restrict__ ub = ubar + at;
        Real* __restrict__ a1 = q1 + at;
        Real* __restrict__ a2 = q2 + at;
        const std::uint8_t* counted = masked ? mask + at : nullptr;
        double s = 0.0, l = 0.0;
        const Real across = lined ? columnSteps[c] : Real(0);
        const auto step = [&](std::size_t r, Real d1, Real d2) {
            if constexpr (masked) {
                if (counted[r] == 0) {
                    a1[r] = Real(0);
                    a2[r] = Real(0);
                    return;
                }
            }
            if constexpr (lined) {
                // Both are 0 where the differences are, on the last row and column.
                d1 += rowSteps[r];
                d2 += across;
            }
            const Real t1 = a1[r] + sigma * d1;
            const Real t2 = a2[r] + sigma * d2;
            const Real norm = std::sqrt(t1 * t1 + t2 * t2);
            const Real d = Real(1) / (norm > floor ? norm : floor);
            a1[r] = t1 * d;
            a2[r] = t2 * d;
            if constexpr (evaluate) {
                const double v = double(a1[r]) * a1[r] + double(a2[r]) * a2[r];
                s += v;
                l = v > l ? v : l;
            }
        };
        // The differences are 0 on the last row and on the last column.
        if (c + 1 < N) {
            const Real* __restrict__ next = ub + M;
            for (std::size_t r = 0; r + 1 < M; ++r) {
                step(r, ub[r + 1] - ub[r], next[r] - ub[r]);
            }
            step(M - 1, Real(0), next[M - 1] - ub[M - 1]);
        } else {
            for (std::size_t r = 0; r + 1 < M; ++r) {
                step(r, ub[r + 1] - ub[r], Real(0));
            }
            step(M - 1, Real(0), Real(0));
        }
        if constexpr (evaluate) {
            squares[c] = s;
            largest[c] = std::sqrt(l);
        }
    }

    void adjoin(std::size_t c) const { adjointGradientColumn(q1, q2, M, N, c, adjoint + c * M); }
};

// The spectral step over rows [begin, end) of the half spectrum: u^ = u0^ + a ((u^ - u0^) -
// t g^) with t = tau p, a = w / (w + t) - that is (w v^ + t u0^) / (w + t) for v^ = u^ - t g^,
// g = grad^T q, and u0^ where w = 0 - then ubar^ = (u^ + theta (u^ - u^old)) / MN into g^'s
// place. When evaluating, the sums of each row for the objectives: sum |u^ - u0^|^2 / w,
// sum w |g^|^2 and sum Re(conj(u0^) g^), with the row's multiplicity.
template <typename Real> struct SpectralStep {
    using Complex = typename BasicRealTransform2d<Real>::Complex;
    std::size_t M, N;
    const Real *weights, *profile;
    const Complex* U0;
    Complex *U, *work;
    double *rowData, *rowQuadratic, *rowInner;

    template <bool evaluate>
    void run(std::size_t begin, std::size_t end, Real tau, Real theta, Real scale) const {
        const Real* __restrict__ w = weights;
        const Real* __restrict__ p = profile;
        const Complex* __restrict__ b = U0;
        Complex* __restrict__ u = U;
        Complex* __restrict__ g = work;
        for (std::size_t row = begin; row < end; ++row) {
            double data = 0.0, quadratic = 0.0, inner = 0.0;
            for (std::size_t f = row * N; f < (row + 1) * N; ++f) {
                const Real wf = w[f];
                const Real t = tau * p[f];
                const Real a = wf > Real(0) ? wf / (wf + t) : Real(0);
                const Real gr = g[f][0], gi = g[f][1];
                const Real br = b[f][0], bi = b[f][1];
                const Real ur = u[f][0], ui = u[f][1];
                const Real nr = br + a * ((ur - br) - t * gr);
                const Real ni = bi + a * ((ui - bi) - t * gi);
                if constexpr (evaluate) {
                    // In double whatever Real is: these sums make the gap.
                    const double er = double(nr) - double(br), ei = double(ni) - double(bi);
                    const double wd = wf, grd = gr, gid = gi;
                    data += wd > 0.0 ? (er * er + ei * ei) / wd : 0.0;
                    quadratic += wd * (grd * grd + gid * gid);
                    inner += double(br) * grd + double(bi) * gid;
                }
                g[f][0] = (nr + theta * (nr - ur)) * scale;
                g[f][1] = (ni + theta * (ni - ui)) * scale;
                u[f][0] = nr;
                u[f][1] = ni;
            }
            if constexpr (evaluate) {
                const double weight = multiplicity(row, M);
                rowData[row] = weight * data;
                rowQuadratic[row] = weight * quadratic;
                rowInner[row] = weight * inner;
            }
        }
    }
};

template <typename Real>
FourierReport solveIn(const FourierPlanData& p, FourierWorkspace& w, const FilterSet& filters,
                      const Slice& slice, double* restored, double* lambdas,
                      const SliceCallbacks& callbacks, const std::uint8_t* kept) {
    using Complex = typename BasicRealTransform2d<Real>::Complex;
    FourierArrays<Real>& arrays = w.arrays<Real>();
    WorkerPool& pool = w.pool;
    const std::size_t M = p.M, N = p.N, n = p.n, half = p.half, rows = M / 2 + 1;
    const std::int32_t m = filters.filterCount;
    const double eps = slice.epsilon;
    const double scale = 1.0 / double(n);
    const double* u0 = slice.image;
    const Real* weights = p.weightsOf<Real>();
    const Real* profile = p.profileOf<Real>();
    const BasicRealTransform2d<Real>& transform = p.transformOf<Real>();
    Complex* stage = arrays.stage.data();
    Real *ubar = arrays.extrapolated.data(), *q1 = arrays.q1.data(), *q2 = arrays.q2.data();
    Real* adjoint = arrays.adjoint.data();
    // u lives in its spectrum U; `work` holds the spectrum of grad^T q, then that of ubar.
    Complex *U = arrays.spectrum.data(), *U0 = arrays.imageSpectrum.data(),
            *work = arrays.work.data();
    // Rounding leaves a float q up to a few ulp beyond the unit ball.
    const double feasibility =
        std::is_same_v<Real, double> ? feasibilityLimit : 1.0 + 16.0 * double(FLT_EPSILON);

    // The transforms want arrays aligned as those they were planned on: u0 through ubar. A
    // value no counted gradient reads does not enter the model; it goes in as 0, so that what
    // stands for missing data (-9999, 1e30) cannot swamp the spectrum, and comes back below.
    const std::uint8_t* mask = slice.gradientMask;
    std::copy(u0, u0 + n, ubar);
    if (mask != nullptr) {
        for (std::size_t c = 0; c < N; ++c) {
            for (std::size_t r = 0; r < M; ++r) {
                if (!entersImageTerm(mask, M, r, c)) {
                    ubar[r + M * c] = Real(0);
                }
            }
        }
    }
    transform.forward(ubar, U0, stage);
    for (std::size_t f = 0; f < half; ++f) {
        U[f][0] = U0[f][0];
        U[f][1] = U0[f][1];
    }
    std::fill(q1, q1 + n, Real(0));
    std::fill(q2, q2 + n, Real(0));

    // H_eps(grad x) in column partial sums.
    const auto huber = [&](const Real* x) {
        pool.forRange(N, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                w.columnHuber[c] = huberOfColumn(x, M, N, c, eps, mask);
            }
        });
        double sum = 0.0;
        for (std::size_t c = 0; c < N; ++c) {
            sum += w.columnHuber[c];
        }
        return sum;
    };

    FourierReport report;
    const double gap0 = huber(ubar);
    report.gap = gap0;
    if (callbacks.onEvaluation) {
        callbacks.onEvaluation({0, gap0, gap0, 0.0});
    }

    // Steps in the metric of the profile (plan's header): sigma tau L^2 = 1. With eps > 0 both G
    // and H* are strongly convex (moduli gamma and eps) and the fixed steps of the linear rate
    // win; else the accelerated rule. With lines G is not strongly convex: fixed steps.
    const std::vector<Line>& lines = p.lines;
    const bool lined = !lines.empty();
    const double L = std::sqrt(stepNormSquare * stepMargin + lineShare * double(lines.size()));
    const double gamma = lined ? 0.0 : p.modulus;
    const double mu = 2.0 * std::sqrt(gamma * eps) / L;
    const bool linear = mu >= slowestLinearRate;
    double tau = 1.0 / L, sigma = 1.0 / L;
    if (linear) {
        tau = mu / (2.0 * gamma);
        sigma = mu / (2.0 * eps);
    }
    const double linearTheta = 1.0 / (1.0 + mu);
    Real* rowSteps = lined ? arrays.rowSteps.data() : nullptr;
    Real* columnSteps = lined ? arrays.columnSteps.data() : nullptr;
    if (lined) {
        for (std::vector<double>& v : w.lineValues) {
            std::fill(v.begin(), v.end(), 0.0);
        }
        std::fill(rowSteps, rowSteps + M, Real(0));
        std::fill(columnSteps, columnSteps + N, Real(0));
    }
    // The lines' sum B_c(sum h (*) s) + B_r(sum h (*) t) of their vectors, as one value per
    // column of the image (columnLine) and one per row (rowLine).
    const auto sumLines = [&] {
        std::fill(w.columnLine.begin(), w.columnLine.end(), 0.0);
        std::fill(w.rowLine.begin(), w.rowLine.end(), 0.0);
        for (std::size_t l = 0; l < lines.size(); ++l) {
            convolveLine(lines[l], w.lineValues[l].data(), w.lineWork.data());
            std::vector<double>& out = lines[l].columnLine ? w.columnLine : w.rowLine;
            for (std::size_t j = 0; j < out.size(); ++j) {
                out[j] += w.lineWork[j];
            }
        }
    };
    // B^T grad^T q for the lines, grad^T q in `adjoint`: its sums down the columns and along the
    // rows, the latter over strips of rows so that each sum runs in column order whatever the
    // threads.
    const auto lineSums = [&] {
        if (p.columnLines) {
            pool.forRange(N, [&](std::size_t begin, std::size_t end) {
                for (std::size_t c = begin; c < end; ++c) {
                    double sum = 0.0;
                    for (std::size_t r = 0; r < M; ++r) {
                        sum += adjoint[r + M * c];
                    }
                    w.columnSums[c] = sum;
                }
            });
        }
        if (p.rowLines) {
            pool.forRange(M, [&](std::size_t begin, std::size_t end) {
                std::fill(w.rowSums.begin() + std::ptrdiff_t(begin),
                          w.rowSums.begin() + std::ptrdiff_t(end), 0.0);
                for (std::size_t c = 0; c < N; ++c) {
                    for (std::size_t r = begin; r < end; ++r) {
                        w.rowSums[r] += adjoint[r + M * c];
                    }
                }
            });
        }
    };
    // u0 + x (an image) plus the lines' sum held in columnLine and rowLine.
    const auto addLines = [&](Real* image) {
        pool.forRange(N, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const double across = w.columnLine[c];
                for (std::size_t r = 0; r < M; ++r) {
                    image[r + M * c] = Real(double(image[r + M * c]) + across + w.rowLine[r]);
                }
            }
        });
    };

    DualColumns<Real> dualColumns{M,
                                  N,
                                  ubar,
                                  q1,
                                  q2,
                                  adjoint,
                                  Real(0),
                                  Real(0),
                                  w.columnSquares.data(),
                                  w.columnLargest.data(),
                                  mask,
                                  rowSteps,
                                  columnSteps};
    const SpectralStep<Real> spectral{M,
                                      N,
                                      weights,
                                      profile,
                                      U0,
                                      U,
                                      work,
                                      w.rowData.data(),
                                      w.rowQuadratic.data(),
                                      w.rowInner.data()};
    for (std::int32_t k = 1; k < slice.maxIterations; ++k) {
        const bool evaluate = k % 10 == 0;
        dualColumns.sigma = Real(sigma);
        dualColumns.floor = Real(1.0 + eps * sigma);
        // Each block of columns leaves out the adjoint of its first column, whose column before
        // another block resolves; those follow once every block is done.
        std::fill(w.chunkStarts.begin(), w.chunkStarts.end(), std::size_t(0));
        pool.forChunks(N, [&](int chunk, std::size_t begin, std::size_t end) {
            w.chunkStarts[std::size_t(chunk)] = begin;
            for (std::size_t c = begin; c < end; ++c) {
                if (evaluate) {
                    dualColumns.template resolve<true>(c);
                } else {
                    dualColumns.template resolve<false>(c);
                }
                if (c > begin || c == 0) {
                    dualColumns.adjoin(c);
                }
            }
        });
        for (const std::size_t c : w.chunkStarts) {
            if (c > 0) {
                dualColumns.adjoin(c);
            }
        }
        lineSums();
        transform.forward(adjoint, work, stage);

        const double theta =
            linear ? linearTheta : (lined ? 1.0 : 1.0 / std::sqrt(1.0 + 2.0 * gamma * tau));
        pool.forRange(rows, [&](std::size_t begin, std::size_t end) {
            if (evaluate) {
                spectral.template run<true>(begin, end, Real(tau), Real(theta), Real(scale));
            } else {
                spectral.template run<false>(begin, end, Real(tau), Real(theta), Real(scale));
            }
        });
        transform.backward(work, ubar, stage);
        // Each line: s = clip(soft(s - tau_l z, tau_l alpha), across C) for z = h corr B^T g,
        // and its extrapolation into the differences the next dual step adds.
        double linePenalty = 0.0;
        if (lined) {
            std::fill(w.columnBar.begin(), w.columnBar.end(), 0.0);
            std::fill(w.rowBar.begin(), w.rowBar.end(), 0.0);
            for (std::size_t l = 0; l < lines.size(); ++l) {
                const Line& line = lines[l];
                std::vector<double>& values = w.lineValues[l];
                double* z = w.lineDuals[l].data();
                correlateLine(line, line.columnLine ? w.columnSums.data() : w.rowSums.data(), z);
                const double step = line.normSquare > 0.0 ? tau * lineShare / line.normSquare : 0.0;
                const double threshold = step * line.alpha;
                const double box = double(line.across) * slice.bound;
                for (std::size_t j = 0; j < line.length; ++j) {
                    const double v = values[j] - step * z[j];
                    const double shrunk = std::max(std::fabs(v) - threshold, 0.0);
                    w.lineBar[j] = values[j];
                    values[j] = std::copysign(std::min(shrunk, box), v);
                    if (evaluate) {
                        linePenalty += line.alpha * std::fabs(values[j]);
                    }
                    w.lineBar[j] = values[j] + theta * (values[j] - w.lineBar[j]);
                }
                convolveLine(line, w.lineBar.data(), w.lineWork.data());
                std::vector<double>& bar = line.columnLine ? w.columnBar : w.rowBar;
                for (std::size_t j = 0; j < line.length; ++j) {
                    bar[j] += w.lineWork[j];
                }
            }
            for (std::size_t c = 0; c + 1 < N; ++c) {
                columnSteps[c] = Real(w.columnBar[c + 1] - w.columnBar[c]);
            }
            for (std::size_t r = 0; r + 1 < M; ++r) {
                rowSteps[r] = Real(w.rowBar[r + 1] - w.rowBar[r]);
            }
        }
        if (!linear && !lined) {
            tau *= theta;
            sigma /= theta;
        }
        report.lastIteration = k;
        bool stop = false;
        if (evaluate) {
            // The primal value at u, the dual value -H*(q) - G*(-grad^T q) at q:
            // H*(q) = (eps/2)||q||^2 for |q| <= 1, G*(y) = <u0, y> + (1/2MN) sum_k w_k |y^_k|^2.
            double squares = 0.0, largest = 0.0, data = 0.0, quadratic = 0.0, inner = 0.0;
            for (std::size_t c = 0; c < N; ++c) {
                squares += w.columnSquares[c];
                largest = std::max(largest, w.columnLargest[c]);
            }
            for (std::size_t row = 0; row < rows; ++row) {
                data += w.rowData[row];
                quadratic += w.rowQuadratic[row];
                inner += w.rowInner[row];
            }
            pool.forRange(half, [&](std::size_t begin, std::size_t end) {
                for (std::size_t f = begin; f < end; ++f) {
                    work[f][0] = U[f][0] * Real(scale);
                    work[f][1] = U[f][1] * Real(scale);
                }
            });
            transform.backward(work, adjoint, stage);
            if (lined) {
                sumLines();
                addLines(adjoint);
            }
            const double primal = huber(adjoint) + 0.5 * scale * data + linePenalty;
            // With lines, phi*(-z) = across C sum max(|z| - alpha, 0) (header) at z of q and,
            // since t q is as feasible as q for t in [0, 1], the dual is taken at the best such
            // t: the box makes phi* steep (across C per unit beyond alpha), and a q a little
            // long would otherwise hold the gap up long after u has settled. The value is
            // concave in t: golden section.
            const auto dualOf = [&](double squaresOf, double innerOf, double quadraticOf) {
                const auto at = [&](double t) {
                    double conjugate = 0.0;
                    for (std::size_t l = 0; l < lines.size(); ++l) {
                        const double box = double(lines[l].across) * slice.bound;
                        for (const double z : w.lineDuals[l]) {
                            conjugate += box * std::max(t * std::fabs(z) - lines[l].alpha, 0.0);
                        }
                    }
                    return -0.5 * eps * t * t * squaresOf + t * scale * innerOf -
                           0.5 * t * t * scale * quadraticOf - conjugate;
                };
                return lined ? std::max(at(1.0), bestOnUnitInterval(at)) : at(1.0);
            };
            double dual = largest > feasibility ? -std::numeric_limits<double>::infinity()
                                                : dualOf(squares, inner, quadratic);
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

    // u, and lambda^_i = conj(H_i) b^ / (alpha_i w) for b^ = u^ - u0^.
    for (std::size_t f = 0; f < half; ++f) {
        work[f][0] = U[f][0] * Real(scale);
        work[f][1] = U[f][1] * Real(scale);
    }
    transform.backward(work, adjoint, stage);
    if (lined) {
        sumLines();
        addLines(adjoint);
    }
    std::copy(adjoint, adjoint + n, restored);
    // u = u0 + b where u0 went in as 0.
    if (mask != nullptr) {
        for (std::size_t c = 0; c < N; ++c) {
            for (std::size_t r = 0; r < M; ++r) {
                if (!entersImageTerm(mask, M, r, c)) {
                    restored[r + M * c] += u0[r + M * c];
                }
            }
        }
    }
    // A line's field is its vector spread evenly along the lines it is constant on.
    double largestLine = 0.0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const Line& line = lines[l];
        const std::vector<double>& values = w.lineValues[l];
        const double spread = 1.0 / double(line.across);
        for (const double v : values) {
            largestLine = std::max(largestLine, std::fabs(v) * spread);
        }
        if (lambdas) {
            double* field = lambdas + std::size_t(line.filter) * n;
            for (std::size_t c = 0; c < N; ++c) {
                for (std::size_t r = 0; r < M; ++r) {
                    field[r + M * c] = values[line.columnLine ? c : r] * spread;
                }
            }
        }
        if (kept != nullptr && kept[line.filter] != 0) {
            convolveLine(line, values.data(), w.lineWork.data());
            for (std::size_t c = 0; c < N; ++c) {
                for (std::size_t r = 0; r < M; ++r) {
                    restored[r + M * c] -= w.lineWork[line.columnLine ? c : r];
                }
            }
        }
    }
    double largestField = 0.0;
    for (std::int32_t i = 0; i < m; ++i) {
        if (p.slot[std::size_t(i)] < 0) {
            continue; // a line, recovered above
        }
        const Complex* H = p.spectrumOf<Real>(i);
        const double a = filters.alphas[i];
        for (std::size_t f = 0; f < half; ++f) {
            const double wf = weights[f];
            const Real hr = H[f][0], hi = H[f][1];
            const Real br = U[f][0] - U0[f][0], bi = U[f][1] - U0[f][1];
            const Real s = Real(wf > 0.0 ? scale / (a * wf) : 0.0);
            work[f][0] = (hr * br + hi * bi) * s;
            work[f][1] = (hr * bi - hi * br) * s;
        }
        transform.backward(work, adjoint, stage);
        for (std::size_t j = 0; j < n; ++j) {
            largestField = std::max(largestField, double(std::fabs(adjoint[j])));
        }
        if (lambdas) {
            std::copy(adjoint, adjoint + n, lambdas + std::size_t(i) * n);
        }
        if (kept != nullptr && kept[i] != 0) {
            // The component psi_i (*) lambda_i = F*(|H_i|^2 b^ / (alpha_i w)) back out of u,
            // through ubar, free once the iterations end.
            for (std::size_t f = 0; f < half; ++f) {
                const double wf = weights[f];
                const Real power = H[f][0] * H[f][0] + H[f][1] * H[f][1];
                const Real br = U[f][0] - U0[f][0], bi = U[f][1] - U0[f][1];
                const Real s = Real(wf > 0.0 ? scale / (a * wf) : 0.0);
                work[f][0] = power * br * s;
                work[f][1] = power * bi * s;
            }
            transform.backward(work, ubar, stage);
            for (std::size_t j = 0; j < n; ++j) {
                restored[j] -= double(ubar[j]);
            }
        }
    }
    // The lines' box is exact; the bound binds on the eliminated fields alone.
    report.largestField = std::max(largestField, largestLine);
    report.withinBound = largestField <= slice.bound;
    return report;
}

} // namespace

FourierReport FourierWorker::execute(const Slice& slice, double* restored, double* lambdas,
                                     const SliceCallbacks& callbacks,
                                     const std::uint8_t* keptComponents) {
    Results results;
    results.restored = restored;
    checkSlice(slice, results);
    if (!(slice.epsilon >= 0.0)) {
        throw InputError("glim:notQuadratic", "the fields can be eliminated only for eps >= 0");
    }
    if (plan_.arithmetic_ == Arithmetic::singlePrecision) {
        return solveIn<float>(*plan_.data_, *work_, plan_.filters_, slice, restored, lambdas,
                              callbacks, keptComponents);
    }
    return solveIn<double>(*plan_.data_, *work_, plan_.filters_, slice, restored, lambdas,
                           callbacks, keptComponents);
}

FourierReport solveFourier(const Problem& problem, double* restored, double* lambdas,
                           const std::function<void(const Evaluation&)>& onEvaluation,
                           Arithmetic arithmetic) {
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
    const FourierPlan plan(filters, 1, arithmetic);
    FourierWorker worker(plan);
    const Slice slice{problem.image, problem.epsilon, problem.maxIterations, problem.precision,
                      problem.bound};
    SliceCallbacks callbacks;
    callbacks.onEvaluation = onEvaluation;
    return worker.execute(slice, restored, lambdas, callbacks);
}

PlanStorage fourierStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                int threads, Arithmetic arithmetic) {
    const std::uint64_t n = std::uint64_t(rows) * std::uint64_t(columns);
    const std::uint64_t half = (std::uint64_t(rows) / 2 + 1) * std::uint64_t(columns);
    const std::uint64_t real =
        arithmetic == Arithmetic::singlePrecision ? sizeof(float) : sizeof(double);
    const std::uint64_t complexBytes = 2 * real;
    // The plan keeps the weights, the step profile and the filters' spectra. While it is made it
    // also holds an image, a spectrum and the transform's stage in double (and, for single, both
    // profiles at once), gone before a worker allocates and no more than a worker's.
    PlanStorage bytes;
    bytes.plan = 2 * half * real + std::uint64_t(filterCount) * half * complexBytes;
    // Four images, four spectra and the partial sums of the evaluations.
    bytes.perWorker =
        4 * n * real + 4 * half * complexBytes +
        (3 * std::uint64_t(columns) + 3 * (std::uint64_t(rows) / 2 + 1)) * sizeof(double) +
        std::uint64_t(threads) * sizeof(std::size_t);
    // Lines, counted as if every filter were one as long as the image's longer side: the plan's
    // taps (index and value); each worker's vectors, and its sums, lines' sums, extrapolations
    // and scratch, and the dual step's differences in Real.
    const std::uint64_t longest = std::uint64_t(std::max(rows, columns));
    const std::uint64_t sides = std::uint64_t(rows) + std::uint64_t(columns);
    bytes.plan += std::uint64_t(filterCount) *
                  (longest * (sizeof(std::size_t) + sizeof(double)) + sizeof(Line));
    bytes.perWorker += 2 * std::uint64_t(filterCount) * longest * sizeof(double) +
                       (3 * sides + 2 * longest) * sizeof(double) + sides * real;
    return bytes;
}

} // namespace glim
