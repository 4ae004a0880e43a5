#include "restore/noise_model.h"

#include "kernels/storage.h"
#include "operators/real_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace glim::restore {
namespace {

using AlignedReals = Storage<double, detail::FftwAllocator>;

constexpr std::int32_t smallestSide = 8;
constexpr double outerRadius = 0.5;  // cycles per pixel
constexpr double innerRadius = 0.02; // below it a ray has too few bins for its angle
constexpr double innerBins = 3.0;    // the inner radius in bins of the shorter side, at least
constexpr double nearbyFrom = 5.0;   // degrees away from the line: its neighbours
constexpr double nearbyTo = 20.0;

double wrapAngle(double a) {
    while (a <= -90.0) {
        a += 180.0;
    }
    while (a > 90.0) {
        a -= 180.0;
    }
    return a;
}

// The half spectrum of the periodic component of `image`, row-major (real_transform.h).
struct Spectrum {
    std::size_t M, N, half;
    ComplexArray values;
};

Spectrum periodicSpectrum(const double* image, std::int32_t rows, std::int32_t columns) {
    const std::size_t M = std::size_t(rows), N = std::size_t(columns), n = M * N;
    Spectrum s{M, N, (M / 2 + 1) * N, ComplexArray((M / 2 + 1) * N)};
    AlignedReals work(n);
    RealTransform2d transform(rows, columns, work.data(), s.values.data(), FFTW_ESTIMATE);
    // v: the jumps across the borders of the periodised image.
    std::fill(work.data(), work.data() + n, 0.0);
    for (std::size_t c = 0; c < N; ++c) {
        const double jump = image[M - 1 + M * c] - image[M * c];
        work[M * c] += jump;
        work[M - 1 + M * c] -= jump;
    }
    for (std::size_t r = 0; r < M; ++r) {
        const double jump = image[r + M * (N - 1)] - image[r];
        work[r] += jump;
        work[r + M * (N - 1)] -= jump;
    }
    ComplexArray jumps(s.half);
    transform.forward(work.data(), jumps.data());
    std::copy(image, image + n, work.data());
    transform.forward(work.data(), s.values.data());
    const double pi = std::numbers::pi;
    std::vector<double> across(N);
    for (std::size_t q = 0; q < N; ++q) {
        across[q] = 2.0 * std::cos(2.0 * pi * double(q) / double(N)) - 4.0;
    }
    for (std::size_t p = 0; p <= M / 2; ++p) {
        const double a = 2.0 * std::cos(2.0 * pi * double(p) / double(M));
        for (std::size_t q = 0; q < N; ++q) {
            const double d = a + across[q];
            const std::size_t k = q + N * p;
            if (d != 0.0) {
                s.values[k][0] -= jumps[k][0] / d;
                s.values[k][1] -= jumps[k][1] / d;
            }
        }
    }
    return s;
}

// ln P on the half spectrum, the powers floored at 1e-30 of the total so that zeros have a log.
std::vector<double> logPower(const Spectrum& s) {
    std::vector<double> power(s.half);
    double total = 0.0;
    for (std::size_t k = 0; k < s.half; ++k) {
        power[k] = s.values[k][0] * s.values[k][0] + s.values[k][1] * s.values[k][1];
        total += power[k];
    }
    const double floor = std::max(total * 1e-30, 1e-300);
    for (double& v : power) {
        v = std::log(v + floor);
    }
    return power;
}

// S(theta): the mean of the log power, interpolated bilinearly, along the ray of
// frequencies t (-sin theta, cos theta), t in [inner, outer], in cycles per pixel (rows, columns).
class RayScore {
public:
    RayScore(const std::vector<double>& map, std::size_t M, std::size_t N)
        : map_(map), M_(std::ptrdiff_t(M)), N_(std::ptrdiff_t(N)),
          inner_(std::max(innerRadius, innerBins / double(std::min(M, N)))),
          step_(0.5 / double(std::max(M, N))) {}

    double operator()(double angle) const {
        const double radians = angle * std::numbers::pi / 180.0;
        const double ur = -std::sin(radians) * double(M_), uc = std::cos(radians) * double(N_);
        double sum = 0.0;
        std::size_t count = 0;
        for (double t = inner_; t <= outerRadius; t += step_, ++count) {
            const double x = t * ur, y = t * uc;
            const double x0 = std::floor(x), y0 = std::floor(y);
            const double fx = x - x0, fy = y - y0;
            const auto i = std::ptrdiff_t(x0), j = std::ptrdiff_t(y0);
            sum += (1.0 - fx) * ((1.0 - fy) * at(i, j) + fy * at(i, j + 1)) +
                   fx * ((1.0 - fy) * at(i + 1, j) + fy * at(i + 1, j + 1));
        }
        return count > 0 ? sum / double(count) : 0.0;
    }

private:
    // Frequency (i, j), any signs, through periodicity and X(-i, -j) = conj X(i, j).
    double at(std::ptrdiff_t i, std::ptrdiff_t j) const {
        i = ((i % M_) + M_) % M_;
        j = ((j % N_) + N_) % N_;
        if (2 * i > M_) {
            i = M_ - i;
            j = (N_ - j) % N_;
        }
        return map_[std::size_t(j + N_ * i)];
    }
    const std::vector<double>& map_;
    std::ptrdiff_t M_, N_;
    double inner_, step_;
};

} // namespace

void periodicComponent(const double* image, std::int32_t rows, std::int32_t columns, double* out) {
    const std::size_t n = std::size_t(rows) * std::size_t(columns);
    Spectrum s = periodicSpectrum(image, rows, columns);
    AlignedReals periodic(n);
    RealTransform2d transform(rows, columns, periodic.data(), s.values.data(), FFTW_ESTIMATE);
    transform.backward(s.values.data(), periodic.data());
    const double scale = 1.0 / double(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = periodic[k] * scale;
    }
}

StripeDirection estimateStripeDirection(const double* image, std::int32_t rows,
                                        std::int32_t columns) {
    if (rows < smallestSide || columns < smallestSide) {
        return {0.0, 0.0};
    }
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    // Rounding leaves tiny unequal powers in the transform of a constant image.
    const auto [lowest, highest] = std::minmax_element(image, image + M * N);
    if (*lowest == *highest) {
        return {0.0, 0.0};
    }
    const std::vector<double> map = logPower(periodicSpectrum(image, rows, columns));
    const RayScore score(map, M, N);

    // One bin apart at the outer radius of the longer side.
    const auto count =
        std::size_t(std::ceil(std::numbers::pi * outerRadius * double(std::max(M, N))));
    const double step = 180.0 / double(count);
    std::vector<double> scores(count);
    for (std::size_t k = 0; k < count; ++k) {
        scores[k] = score(-90.0 + double(k + 1) * step);
    }
    const std::size_t best =
        std::size_t(std::max_element(scores.begin(), scores.end()) - scores.begin());
    const double left = scores[(best + count - 1) % count], right = scores[(best + 1) % count];
    const double curvature = left - 2.0 * scores[best] + right;
    const double offset = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
    const double angle = wrapAngle(-90.0 + (double(best + 1) + offset) * step);

    std::vector<double> nearby;
    for (std::size_t k = 0; k < count; ++k) {
        const double away = std::abs(wrapAngle(-90.0 + double(k + 1) * step - angle));
        if (away >= nearbyFrom && away <= nearbyTo) {
            nearby.push_back(scores[k]);
        }
    }
    if (nearby.empty()) {
        return {0.0, 0.0};
    }
    auto middle = nearby.begin() + std::ptrdiff_t(nearby.size() / 2);
    std::nth_element(nearby.begin(), middle, nearby.end());
    const double strength = std::max(0.0, score(angle) - *middle);
    return {strength > 0.0 ? angle : 0.0, strength};
}

// Provisional: the default filter set, until the estimate of the model is in.
NoiseModel estimateNoiseModel(const double*, std::int32_t, std::int32_t, double) {
    NoiseModel model{defaultFilterSet()};
    for (FilterSpec& f : model.filters) {
        f.text = describeFilter(f);
    }
    return model;
}

NoiseModel estimateNoiseModel(const std::vector<const double*>& slices,
                              const std::vector<double>& scales, std::int32_t rows,
                              std::int32_t columns) {
    return estimateNoiseModel(slices.empty() ? nullptr : slices[0], rows, columns,
                              scales.empty() ? 1.0 : scales[0]);
}

} // namespace glim::restore
