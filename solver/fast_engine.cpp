#include "solver/fast_engine.h"

#include "host/host.h"
#include "kernels/reductions.h"
#include "kernels/storage.h"
#include "operators/differences.h"
#include "operators/real_transform.h"
#include "penalties/penalty_terms.h"
#include "solver/image_term.h"
#include "solver/worker_pool.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace glim {
namespace {

template <typename T> using AlignedArray = Storage<T, detail::FftwAllocator>;

// Per-filter blocks start on 64-byte boundaries, so that every block has the alignment the
// transform plans were made for.
std::size_t padded(std::size_t count, std::size_t elementSize) {
    const std::size_t per = 64 / elementSize;
    return (count + per - 1) / per * per;
}

// a / b with the zero-divisor rule of the element-wise division: +inf and a console message.
inline double divide(double a, double b) {
    if (b == 0.0) {
        host::print("Vous essayez de faire une division par 0.\n");
        return std::numeric_limits<double>::infinity();
    }
    return a / b;
}

// The slice-independent part: the transform plans, the filter spectra and L.
class FastPlan final : public EnginePlan {
public:
    FastPlan(const FilterSet& f, int threads)
        : filters(f), threads(threads < 1 ? 1 : threads), M(f.rows), N(f.columns), m(f.filterCount),
          n(std::size_t(f.rows) * std::size_t(f.columns)),
          spectrumSize(std::size_t(f.rows / 2 + 1) * std::size_t(f.columns)),
          fieldStride(padded(n, sizeof(double))),
          spectrumStride(padded(spectrumSize, sizeof(Complex))), scale(1.0 / (f.rows * f.columns)) {
        // Every array here is counted by fastEngineBytes below; keep the two together.
        spectra_ = AlignedArray<Complex>(spectrumStride * std::size_t(m));
        // Set-up storage, released before any worker allocates its own.
        AlignedArray<double> image(n);
        AlignedArray<Complex> a(spectrumSize), b(spectrumSize);
        // Planned before any array is filled: a measuring planner would overwrite them.
        transform.emplace(M, N, image.data(), a.data(), FFTW_ESTIMATE, this->threads);
        for (std::int32_t i = 0; i < m; ++i) {
            // The filter through an aligned copy: the plans were made for aligned arrays.
            const double* filter = f.filters + std::size_t(i) * n;
            for (std::size_t j = 0; j < n; ++j) {
                image[j] = filter[j];
            }
            transform->forward(image.data(), spectra_.data() + std::size_t(i) * spectrumStride);
        }
        opNorm = operatorNorm(image.data(), a.data(), b.data());
        // Each worker runs the transforms through a stage of its own.
        transform->releaseStage();
    }

    std::unique_ptr<EngineWorker> makeWorker() const override;

    const Complex* spectrum(std::int32_t i) const {
        return spectra_.data() + std::size_t(i) * spectrumStride;
    }

    const FilterSet filters;
    const int threads;
    const std::int32_t M, N, m;
    const std::size_t n, spectrumSize, fieldStride, spectrumStride;
    const double scale;
    std::optional<RealTransform2d> transform;
    double opNorm = 0.0;

private:
    // L = sqrt(max (sum_i |psi_i^|^2)(|k1^|^2 + |k2^|^2)) over the half spectrum, which holds
    // every value of the full one (|X(-xi)| = |X(xi)| for real data).
    double operatorNorm(double* kernel, Complex* k1, Complex* k2) {
        for (std::size_t j = 0; j < n; ++j) {
            kernel[j] = 0.0;
        }
        kernel[0] = -1.0;
        kernel[std::size_t(M - 1)] = 1.0;
        transform->forward(kernel, k1);
        for (std::size_t j = 0; j < n; ++j) {
            kernel[j] = 0.0;
        }
        kernel[0] = -1.0;
        kernel[std::size_t(M) * std::size_t(N - 1)] = 1.0;
        transform->forward(kernel, k2);

        double* sum = kernel; // the half spectrum fits: (M/2 + 1) N <= M N
        for (std::size_t x = 0; x < spectrumSize; ++x) {
            sum[x] = 0.0;
        }
        for (std::int32_t i = 0; i < m; ++i) {
            const Complex* h = spectrum(i);
            for (std::size_t x = 0; x < spectrumSize; ++x) {
                sum[x] = sum[x] + (h[x][re] * h[x][re] + h[x][im] * h[x][im]);
            }
        }
        for (std::size_t x = 0; x < spectrumSize; ++x) {
            const Complex& a = k1[x];
            const Complex& b = k2[x];
            sum[x] = sum[x] * ((a[re] * a[re] + a[im] * a[im]) + (b[re] * b[re] + b[im] * b[im]));
        }
        double largest = sum[0];
        for (std::size_t x = 1; x < spectrumSize; ++x) {
            if (sum[x] > largest) {
                largest = sum[x];
            }
        }
        return std::sqrt(largest);
    }

    AlignedArray<Complex> spectra_;
};

// One solve's arrays and threads, for one slice at a time.
class FastWorker final : public EngineWorker, public EngineOperations {
public:
    explicit FastWorker(const FastPlan& plan)
        : plan_(plan), pool_(plan.threads), M_(plan.M), N_(plan.N), m_(plan.m), n_(plan.n),
          spectrumSize_(plan.spectrumSize), fieldStride_(plan.fieldStride), scale_(plan.scale),
          penaltyTypes_(plan.filters.penaltyTypes), alphas_(plan.filters.alphas) {
        // Every array here is counted by fastEngineBytes below; keep the two together.
        lambda_ = AlignedArray<double>(fieldStride_ * std::size_t(m_));
        lambdaBar_ = AlignedArray<double>(fieldStride_ * std::size_t(m_));
        correlation_ = AlignedArray<double>(n_);
        synthesis_ = AlignedArray<double>(n_);
        divergence_ = AlignedArray<double>(n_);
        q1_ = AlignedArray<double>(n_);
        q2_ = AlignedArray<double>(n_);
        if (pool_.size() > 1) {
            ahead_ = AlignedArray<double>(std::size_t(M_) * std::size_t(pool_.size()));
        }
        accumulated_ = AlignedArray<Complex>(spectrumSize_);
        product_ = AlignedArray<Complex>(spectrumSize_);
        stage_ = AlignedArray<Complex>(spectrumSize_);
    }

    EngineOperations& load(const Slice& slice, double* restored) override {
        slice_ = slice;
        restored_ = restored;
        return *this;
    }

    InitialTerms setUp() override {
        for (std::int32_t i = 0; i < m_; ++i) {
            double* l = lambda(i);
            double* b = lambdaBar(i);
            for (std::size_t j = 0; j < n_; ++j) {
                l[j] = 0.0;
                b[j] = 0.0;
            }
        }
        for (std::size_t j = 0; j < n_; ++j) {
            q1_[j] = 0.0;
            q2_[j] = 0.0;
            // The synthesis of the zero fields is +0, and +0 + u0 turns a -0 pixel into +0.
            restored_[j] = 0.0 + slice_.image[j];
        }
        // The penalties and their conjugates at the zero fields.
        InitialTerms t;
        for (std::int32_t i = 0; i < m_; ++i) {
            const std::int32_t type = penalty::typeCode(penaltyTypes_[i]);
            const auto zero = [](std::int64_t) { return 0.0; };
            t.penalties += penalty::phi(zero, std::int64_t(n_), type, alphas_[i]);
            t.conjugates +=
                penalty::phiStar(zero, std::int64_t(n_), type, slice_.bound, alphas_[i]);
        }
        t.image = imageTerm();
        t.dualField = dualFieldTerm();
        return t;
    }

    double operatorNorm() override { return plan_.opNorm; }

    void dualStep(double sigma) override {
        dualStepAndAdjoint(sigma);
        forward(divergence_.data(), accumulated_.data());
    }

    void primalStep(double tau, double theta, double* conjugates) override {
        double d = 0.0;
        for (std::int32_t i = 0; i < m_; ++i) {
            correlate(i);
            if (conjugates != nullptr) {
                d += conjugate(i);
            }
            primalStep(i, tau, theta);
        }
        if (conjugates != nullptr) {
            *conjugates = d;
        }
    }

    double penaltySum() override {
        double pSum = 0.0;
        for (std::int32_t i = 0; i < m_; ++i) {
            pSum += penalty::phi([f = lambdaBar(i)](std::int64_t j) { return f[j]; },
                                 std::int64_t(n_), penalty::typeCode(penaltyTypes_[i]), alphas_[i]);
        }
        return pSum;
    }

    void handBack(const Results& r) override {
        // The synthesis is free once the iterations end.
        if (r.keptComponents != nullptr && sumComponents(lambda_.data(), r.keptComponents)) {
            const double* kept = synthesis_.data();
            for (std::size_t j = 0; j < n_; ++j) {
                restored_[j] -= kept[j];
            }
        }
        if (r.lambdas != nullptr) {
            for (std::int32_t i = 0; i < m_; ++i) {
                const double* f = lambda(i);
                double* out = r.lambdas + std::size_t(i) * n_;
                for (std::size_t j = 0; j < n_; ++j) {
                    out[j] = f[j];
                }
            }
        }
        if (r.dualField != nullptr) {
            for (std::size_t j = 0; j < n_; ++j) {
                r.dualField[j] = q1_[j];
                r.dualField[n_ + j] = q2_[j];
            }
        }
    }

private:
    // synthesis_ = sum_i psi_i (*) fields_i over the filters `selected` flags (null: every
    // filter), fields_i at i * fieldStride_: the products summed in the Fourier domain, one
    // inverse transform. The normalisation 1/(MN) rides on each product. False, and synthesis_
    // left as it was, when no filter is selected.
    bool sumComponents(const double* fields, const std::uint8_t* selected) {
        Complex* acc = accumulated_.data();
        Complex* prod = product_.data();
        const double s = scale_;
        bool first = true;
        for (std::int32_t i = 0; i < m_; ++i) {
            if (selected != nullptr && selected[i] == 0) {
                continue;
            }
            forward(fields + std::size_t(i) * fieldStride_, prod);
            const Complex* h = spectrum(i);
            pool_.forRange(spectrumSize_, [=](std::size_t begin, std::size_t end) {
                for (std::size_t x = begin; x < end; ++x) {
                    const double pr = (prod[x][re] * h[x][re] - prod[x][im] * h[x][im]) * s;
                    const double pi = (prod[x][re] * h[x][im] + prod[x][im] * h[x][re]) * s;
                    acc[x][re] = first ? pr : acc[x][re] + pr;
                    acc[x][im] = first ? pi : acc[x][im] + pi;
                }
            });
            first = false;
        }
        if (first) {
            return false;
        }
        backward(acc, synthesis_.data());
        return true;
    }

    double* lambda(std::int32_t i) const { return lambda_.data() + std::size_t(i) * fieldStride_; }
    double* lambdaBar(std::int32_t i) const {
        return lambdaBar_.data() + std::size_t(i) * fieldStride_;
    }
    const Complex* spectrum(std::int32_t i) const { return plan_.spectrum(i); }
    void forward(const double* image, Complex* spectrum) const {
        plan_.transform->forward(image, spectrum, stage_.data());
    }
    void backward(const Complex* spectrum, double* image) const {
        plan_.transform->backward(spectrum, image, stage_.data());
    }

public:
    // u = u0 + sum_i psi_i (*) lambdaBar_i.
    void synthesise() override { sumComponents(lambdaBar_.data(), nullptr); }

private:
    // One sweep over the columns: u = synthesis + u0 (column c + 1 just ahead of c), the
    // ascent q~ = q + sigma grad u, the resolvent q = q~ / max(|q~|, 1 + eps sigma), and the
    // adjoint gradient of the new q, which for column c needs q of columns c - 1 and c only.
    void dualStepAndAdjoint(double sigma) {
        const std::size_t M = std::size_t(M_), N = std::size_t(N_);
        double* u = restored_;
        const double* synthesis = synthesis_.data();
        const double* u0 = slice_.image;
        const double floor = slice_.epsilon * sigma + 1.0;
        // With a positive floor the denominator max(|q~|, floor) is never zero (or is NaN), and
        // the division needs no zero test. The guarded division prints, so it stays on the
        // calling thread, whose console the caller may be capturing.
        const bool guarded = !(floor > 0.0);
        if (guarded || pool_.size() == 1) {
            for (std::size_t r = 0; r < M; ++r) {
                u[r] = synthesis[r] + u0[r];
            }
            for (std::size_t c = 0; c < N; ++c) {
                const std::size_t at = c * M;
                const bool lastColumn = c + 1 == N;
                if (!lastColumn) {
                    for (std::size_t r = 0; r < M; ++r) {
                        u[at + M + r] = synthesis[at + M + r] + u0[at + M + r];
                    }
                }
                if (guarded) {
                    resolveColumn<true>(u + at, u + at + M, lastColumn, at, sigma, floor);
                } else {
                    resolveColumn<false>(u + at, u + at + M, lastColumn, at, sigma, floor);
                }
                adjointColumn(c);
            }
            return;
        }
        // Blocks of columns on several threads. Each block writes u for its own columns and
        // forms the column after its last one in a scratch column of its own; the adjoint, which
        // reads q2 of the column before, waits until every block has its q.
        pool_.forChunks(N, [&](int chunk, std::size_t begin, std::size_t end) {
            double* ahead = ahead_.data() + std::size_t(chunk) * M;
            for (std::size_t r = 0; r < M; ++r) {
                u[begin * M + r] = synthesis[begin * M + r] + u0[begin * M + r];
            }
            for (std::size_t c = begin; c < end; ++c) {
                const std::size_t at = c * M;
                const bool lastColumn = c + 1 == N;
                const double* next = nullptr;
                if (!lastColumn) {
                    double* target = c + 1 < end ? u + at + M : ahead;
                    for (std::size_t r = 0; r < M; ++r) {
                        target[r] = synthesis[at + M + r] + u0[at + M + r];
                    }
                    next = target;
                }
                resolveColumn<false>(u + at, next, lastColumn, at, sigma, floor);
            }
        });
        pool_.forRange(N, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                adjointColumn(c);
            }
        });
    }

    // q of column c from u of columns c and c + 1 (`next`, unused on the last column). The
    // mask, when there is one, is tested per column, so that the unmasked sweep stays as it is.
    template <bool guarded>
    void resolveColumn(const double* uc, const double* next, bool lastColumn, std::size_t at,
                       double sigma, double floor) {
        if (slice_.gradientMask == nullptr) {
            resolveColumnAs<guarded, false>(uc, next, lastColumn, at, sigma, floor);
        } else {
            resolveColumnAs<guarded, true>(uc, next, lastColumn, at, sigma, floor);
        }
    }

    // With the pixel weight omega of the mask, q = omega resolvent(q + sigma omega grad u): 0
    // where the gradient does not count, whatever u holds there, and no division (nor its
    // console message) at such a pixel. The step sizes of the unmasked operator stay valid:
    // omega grad has at most the norm of grad, masking only removes terms.
    template <bool guarded, bool masked>
    void resolveColumnAs(const double* uc, const double* next, bool lastColumn, std::size_t at,
                         double sigma, double floor) {
        const std::size_t M = std::size_t(M_);
        double* q1 = q1_.data() + at;
        double* q2 = q2_.data() + at;
        const std::uint8_t* counted = masked ? slice_.gradientMask + at : nullptr;
        const auto resolve = [&](std::size_t r, double d1, double d2) {
            if constexpr (masked) {
                if (counted[r] == 0) {
                    q1[r] = 0.0;
                    q2[r] = 0.0;
                    return;
                }
            }
            const double t1 = d1 * sigma + q1[r];
            const double t2 = d2 * sigma + q2[r];
            const double norm = std::sqrt(t1 * t1 + t2 * t2);
            const double denominator = floor > norm ? floor : norm;
            if constexpr (guarded) {
                q1[r] = divide(t1, denominator);
                q2[r] = divide(t2, denominator);
            } else {
                q1[r] = t1 / denominator;
                q2[r] = t2 / denominator;
            }
        };
        // The differences are 0 on the last row and on the last column.
        if (lastColumn) {
            for (std::size_t r = 0; r + 1 < M; ++r) {
                resolve(r, uc[r + 1] - uc[r], 0.0);
            }
            resolve(M - 1, 0.0, 0.0);
        } else {
            for (std::size_t r = 0; r + 1 < M; ++r) {
                resolve(r, uc[r + 1] - uc[r], next[r] - uc[r]);
            }
            resolve(M - 1, 0.0, next[M - 1] - uc[M - 1]);
        }
    }

    // Column c of D1T q1 + D2T q2 (operators/differences.h).
    void adjointColumn(std::size_t c) {
        const std::size_t M = std::size_t(M_);
        adjointGradientColumn(q1_.data(), q2_.data(), M, std::size_t(N_), c,
                              divergence_.data() + c * M);
    }

    // correlation = psi_i correlated with the adjoint gradient, from its spectrum.
    void correlate(std::int32_t i) {
        const Complex* x = accumulated_.data();
        const Complex* h = spectrum(i);
        Complex* prod = product_.data();
        const double s = scale_;
        pool_.forRange(spectrumSize_, [=](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                prod[k][re] = (x[k][re] * h[k][re] + x[k][im] * h[k][im]) * s;
                prod[k][im] = (x[k][im] * h[k][re] - x[k][re] * h[k][im]) * s;
            }
        });
        backward(prod, correlation_.data());
    }

    // phi_i* at -w_i correlation_i, w_i = 1.
    double conjugate(std::int32_t i) const {
        const double* c = correlation_.data();
        return penalty::phiStar([c](std::int64_t j) { return c[j] * -1.0; }, std::int64_t(n_),
                                penalty::typeCode(penaltyTypes_[i]), slice_.bound, alphas_[i]);
    }

    // lambda' = prox(lambda - tau correlation), lambdaBar = lambda' + theta (lambda' - lambda),
    // lambda = lambda', with the tau of this iteration and the theta of its step update.
    void primalStep(std::int32_t i, double tau, double theta) {
        const penalty::ProxMap map(penaltyTypes_[i], tau, slice_.bound, alphas_[i]);
        const double minusTau = -tau;
        double* l = lambda(i);
        double* bar = lambdaBar(i);
        const double* c = correlation_.data();
        const std::size_t n = n_;
        // The weights are 1 everywhere.
        map.visit([&](auto element) {
            pool_.forRange(n, [=](std::size_t begin, std::size_t end) {
                for (std::size_t j = begin; j < end; ++j) {
                    const double x = l[j] + c[j] * minusTau;
                    const double next = element(x, 1.0);
                    bar[j] = (next - l[j]) * theta + next;
                    l[j] = next;
                }
            });
        });
    }

    // H_eps of grad u, pixel by pixel in index order, over the pixels the mask counts.
public:
    double imageTerm() override {
        return huberOfGradient(restored_, std::size_t(M_), std::size_t(N_), slice_.epsilon,
                               slice_.gradientMask);
    }

    // G: +inf when max |q| > 1 + 1e-14, else (eps/2) sum |q|^2 - <grad1 u0, q1> - <grad2 u0, q2>.
    // q is 0 where the mask does not count, and those pixels are left out: u0's gradient there
    // may reach into values that are no data at all.
    double dualFieldTerm() override {
        const std::size_t M = std::size_t(M_), N = std::size_t(N_);
        const double* u0 = slice_.image;
        const std::uint8_t* mask = slice_.gradientMask;
        double largest = 0.0, s0 = 0.0, s1 = 0.0, s2 = 0.0;
        bool first = true;
        for (std::size_t c = 0; c < N; ++c) {
            const std::size_t at = c * M;
            for (std::size_t r = 0; r < M; ++r) {
                const std::size_t j = at + r;
                if (mask != nullptr && mask[j] == 0) {
                    continue;
                }
                const double a = q1_[j], b = q2_[j];
                const double norm = std::sqrt(a * a + b * b);
                if (first) {
                    first = false;
                    largest = norm;
                } else if (norm > largest) {
                    largest = norm;
                }
                s0 += norm * norm;
                const double g1 = r + 1 < M ? u0[j + 1] - u0[j] : 0.0;
                const double g2 = c + 1 < N ? u0[j + M] - u0[j] : 0.0;
                s1 += g1 * a;
                s2 += g2 * b;
            }
        }
        if (largest > feasibilityLimit) {
            return std::numeric_limits<double>::infinity();
        }
        return (slice_.epsilon * 0.5 * s0 - s1) - s2;
    }

private:
    const FastPlan& plan_;
    WorkerPool pool_;
    const std::int32_t M_, N_, m_;
    const std::size_t n_, spectrumSize_, fieldStride_;
    const double scale_;
    const double* penaltyTypes_;
    const double* alphas_;
    Slice slice_;
    double* restored_ = nullptr;
    AlignedArray<double> lambda_, lambdaBar_, correlation_, synthesis_, divergence_, q1_, q2_;
    AlignedArray<double> ahead_; // a scratch column per thread of the dual step
    AlignedArray<Complex> accumulated_, product_;
    AlignedArray<Complex> stage_; // between the two stages of each transform
};

std::unique_ptr<EngineWorker> FastPlan::makeWorker() const {
    return std::make_unique<FastWorker>(*this);
}

} // namespace

PlanStorage fastEngineBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                            int threads) {
    const std::size_t n = std::size_t(rows) * std::size_t(columns);
    const std::size_t spectrum = std::size_t(rows / 2 + 1) * std::size_t(columns);
    const std::uint64_t m = std::uint64_t(filterCount);
    const std::uint64_t fields = padded(n, sizeof(double)) * sizeof(double);
    const std::uint64_t spectra = padded(spectrum, sizeof(Complex)) * sizeof(Complex);
    PlanStorage bytes;
    // The plan's set-up arrays (n reals, two spectra, the transform's own stage) are gone before
    // a worker allocates, and are fewer than a worker's.
    bytes.plan = m * spectra;                           // spectra_
    bytes.perWorker = m * 2 * fields                    // lambda_, lambdaBar_
                      + 5 * n * sizeof(double)          // correlation_ ... q2_
                      + 3 * spectrum * sizeof(Complex); // accumulated_, product_, stage_
    if (threads > 1) {
        bytes.perWorker += std::uint64_t(rows) * std::uint64_t(threads) * sizeof(double); // ahead_
    }
    return bytes;
}

std::unique_ptr<EnginePlan> makeFastPlan(const FilterSet& filters, int threads) {
    return std::make_unique<FastPlan>(filters, threads);
}

} // namespace glim
