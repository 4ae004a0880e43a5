#include "restore/model/spectrum.h"

#include "restore/model/noise_model.h"

#include "operators/fft_plan.h"
#include "operators/real_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>

namespace glim::restore::model {
namespace {

constexpr double innerRadius = 0.02;  // below it a ray has too few bins for its angle
constexpr double innerBins = 3.0;     // the inner radius in bins of the shorter side, at least
constexpr std::size_t tileSide = 256; // pixels: the power spectrum's tiles at most

} // namespace

Unfolded::Unfolded(const std::vector<double>& half, std::size_t M, std::size_t N, double reach)
    : half_(half), M_(std::ptrdiff_t(M)), N_(std::ptrdiff_t(N)),
      reachRows_(std::ptrdiff_t(std::ceil(reach * double(M))) + 1),
      reachColumns_(std::ptrdiff_t(std::ceil(reach * double(N))) + 1),
      width_(2 * reachColumns_ + 2), plane_(std::size_t((2 * reachRows_ + 2) * width_)) {
    // Row by row: a row of the plane is one row of the half spectrum, or the reverse of one.
    for (std::ptrdiff_t i = -reachRows_; i <= reachRows_ + 1; ++i) {
        const std::ptrdiff_t row = wrapIndex(i, M_);
        const bool folded = 2 * row > M_;
        const double* from = half.data() + N_ * (folded ? M_ - row : row);
        double* to = plane_.data() + (i + reachRows_) * width_;
        for (std::ptrdiff_t j = -reachColumns_; j <= reachColumns_ + 1; ++j) {
            const std::ptrdiff_t column = wrapIndex(j, N_);
            to[j + reachColumns_] = from[folded ? (N_ - column) % N_ : column];
        }
    }
}

// The transforms of an M x N image and of its M and N border jumps (periodic-plus-smooth below).
struct PeriodicPlans {
    RealTransform2d image;
    FftPlan columnJumps, rowJumps;
};

namespace {

// The plans of the sizes met so far, made once for the process and shared by the workers (each
// runs them on its own arrays and stage): the planner is serialised, and planning per slice made
// the workers queue on it. Never destroyed, so no plan outlives FFTW at exit.
const PeriodicPlans& sharedPlans(std::int32_t rows, std::int32_t columns) {
    struct Entry {
        std::int32_t rows, columns;
        std::unique_ptr<PeriodicPlans> plans;
    };
    static std::mutex mutex;
    static auto* entries = new std::vector<Entry>;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const Entry& e : *entries) {
        if (e.rows == rows && e.columns == columns) {
            return *e.plans;
        }
    }
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    AlignedReals image(M * N);
    ComplexArray spectrum((M / 2 + 1) * N);
    auto plans = std::make_unique<PeriodicPlans>(PeriodicPlans{
        RealTransform2d(rows, columns, image.data(), spectrum.data(), FFTW_ESTIMATE),
        FftPlan::realForwardMany(columns, 1, image.data(), spectrum.data(), FFTW_ESTIMATE),
        FftPlan::realForwardMany(rows, 1, image.data(), spectrum.data(), FFTW_ESTIMATE)});
    plans->image.releaseStage();
    entries->push_back({rows, columns, std::move(plans)});
    return *entries->back().plans;
}

} // namespace

PeriodicTransform::PeriodicTransform(std::int32_t rows, std::int32_t columns)
    : M(std::size_t(rows)), N(std::size_t(columns)), half((M / 2 + 1) * N), values(half),
      work_(M * N), stage_(half), plans_(sharedPlans(rows, columns)), across_(N), columnCos_(N),
      columnSin_(N), rowCos_(M / 2 + 1), rowSin_(M / 2 + 1), columnIn_(N), rowIn_(M),
      columnJumps_(N / 2 + 1), rowJumps_(M / 2 + 1) {
    const double pi = std::numbers::pi;
    for (std::size_t q = 0; q < N; ++q) {
        columnCos_[q] = std::cos(2.0 * pi * double(q) / double(N));
        columnSin_[q] = std::sin(2.0 * pi * double(q) / double(N));
        across_[q] = 2.0 * columnCos_[q] - 4.0;
    }
    for (std::size_t p = 0; p <= M / 2; ++p) {
        rowCos_[p] = std::cos(2.0 * pi * double(p) / double(M));
        rowSin_[p] = std::sin(2.0 * pi * double(p) / double(M));
    }
}

void PeriodicTransform::operator()(const double* image) {
    std::copy(image, image + M * N, work_.data());
    transformInput();
}

void PeriodicTransform::transformInput() {
    const double* image = work_.data();
    // The jumps v lie on the borders only, so their DFT takes two of one dimension:
    //   v^(p, q) = a^(q) (1 - e^(2 pi i p/M)) + b^(p) (1 - e^(2 pi i q/N)),
    // a(c) = u(M-1, c) - u(0, c), b(r) = u(r, N-1) - u(r, 0).
    for (std::size_t c = 0; c < N; ++c) {
        columnIn_[c] = image[M - 1 + M * c] - image[M * c];
    }
    for (std::size_t r = 0; r < M; ++r) {
        rowIn_[r] = image[r + M * (N - 1)] - image[r];
    }
    plans_.columnJumps.execute(columnIn_.data(), columnJumps_.data());
    plans_.rowJumps.execute(rowIn_.data(), rowJumps_.data());
    plans_.image.forward(work_.data(), values.data(), stage_.data());
    for (std::size_t p = 0; p <= M / 2; ++p) {
        const double a = 2.0 * rowCos_[p];
        const double downRe = 1.0 - rowCos_[p], downIm = -rowSin_[p];
        const double br = rowJumps_[p][0], bi = rowJumps_[p][1];
        for (std::size_t q = 0; q < N; ++q) {
            const double d = a + across_[q];
            const std::size_t k = q + N * p;
            if (d != 0.0) {
                // a^ of a real sequence: the upper frequencies are the lower's conjugates.
                const bool upper = 2 * q > N;
                const auto& aq = columnJumps_[upper ? N - q : q];
                const double ar = aq[0], ai = upper ? -aq[1] : aq[1];
                const double acrossRe = 1.0 - columnCos_[q], acrossIm = -columnSin_[q];
                const double re = ar * downRe - ai * downIm + br * acrossRe - bi * acrossIm;
                const double im = ar * downIm + ai * downRe + br * acrossIm + bi * acrossRe;
                values[k][0] -= re / d;
                values[k][1] -= im / d;
            }
        }
    }
}

Spectrum periodicSpectrum(const double* image, std::int32_t rows, std::int32_t columns) {
    PeriodicTransform transform(rows, columns);
    transform(image);
    return {transform.M, transform.N, transform.half, std::move(transform.values)};
}

// ln P, the powers floored at 1e-30 of the total so that zeros have a log.
std::vector<double> logOf(std::vector<double> power) {
    double total = 0.0;
    for (double v : power) {
        total += v;
    }
    const double floor = std::max(total * 1e-30, 1e-300);
    for (double& v : power) {
        v = std::log(v + floor);
    }
    return power;
}

// ln P on the half spectrum.
std::vector<double> logPower(const Spectrum& s) {
    std::vector<double> power(s.half);
    for (std::size_t k = 0; k < s.half; ++k) {
        power[k] = s.values[k][0] * s.values[k][0] + s.values[k][1] * s.values[k][1];
    }
    return logOf(std::move(power));
}

RayScore::RayScore(const std::vector<double>& map, std::size_t M, std::size_t N)
    : map_(map, M, N, outerRadius), M_(std::ptrdiff_t(M)), N_(std::ptrdiff_t(N)),
      inner_(std::max(innerRadius, innerBins / double(std::min(M, N)))),
      step_(0.5 / double(std::max(M, N))) {}

double RayScore::operator()(double angle) const {
    const double radians = angle * std::numbers::pi / 180.0;
    const double ur = -std::sin(radians) * double(M_), uc = std::cos(radians) * double(N_);
    double sum = 0.0;
    std::size_t count = 0;
    for (double t = inner_; t <= outerRadius; t += step_, ++count) {
        sum += map_.bilinear(t * ur, t * uc);
    }
    return count > 0 ? sum / double(count) : 0.0;
}

TiledPower::TiledPower(std::size_t rows, std::size_t columns)
    : M_(rows), N_(columns), TM_(std::min(rows, tileSide)), TN_(std::min(columns, tileSide)),
      tilesDown_((rows + TM_ - 1) / TM_), tilesAcross_((columns + TN_ - 1) / TN_), map_(TM_, TN_),
      transform_(std::int32_t(TM_), std::int32_t(TN_)) {}

void TiledPower::add(const double* slice) {
    const auto offset = [](std::size_t i, std::size_t count, std::size_t side, std::size_t tile) {
        return count > 1 ? (i * (side - tile) + (count - 1) / 2) / (count - 1) : 0;
    };
    for (std::size_t a = 0; a < tilesAcross_; ++a) {
        const std::size_t c0 = offset(a, tilesAcross_, N_, TN_);
        for (std::size_t d = 0; d < tilesDown_; ++d) {
            const std::size_t r0 = offset(d, tilesDown_, M_, TM_);
            for (std::size_t c = 0; c < TN_; ++c) {
                std::copy_n(slice + r0 + M_ * (c0 + c), TM_, transform_.input() + TM_ * c);
            }
            transform_.transformInput();
            for (std::size_t k = 0; k < transform_.half; ++k) {
                const auto& v = transform_.values[k];
                map_.power[k] += v[0] * v[0] + v[1] * v[1];
            }
            ++spectra_;
        }
    }
}

PowerMap& TiledPower::average() {
    for (double& v : map_.power) {
        v /= double(spectra_);
    }
    return map_;
}

} // namespace glim::restore::model

namespace glim::restore {

void periodicComponent(const double* image, std::int32_t rows, std::int32_t columns, double* out) {
    const std::size_t n = std::size_t(rows) * std::size_t(columns);
    model::Spectrum s = model::periodicSpectrum(image, rows, columns);
    model::AlignedReals periodic(n);
    RealTransform2d transform(rows, columns, periodic.data(), s.values.data(), FFTW_ESTIMATE);
    transform.backward(s.values.data(), periodic.data());
    const double scale = 1.0 / double(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = periodic[k] * scale;
    }
}

} // namespace glim::restore
