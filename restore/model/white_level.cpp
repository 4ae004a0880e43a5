#include "restore/model/white_level.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace glim::restore::model {
namespace {

constexpr double whiteRadius = 0.3;   // cycles per pixel: the white level is read beyond it
constexpr double whiteQuantile = 0.1; // of an exponential: -ln(1 - q) times its mean
constexpr double whiteQuantileZ = -1.2815515655446004; // of the standard normal at whiteQuantile

// The quantile at z (a standard normal quantile) of the mean of K exponentials of mean 1, a
// Gamma(K, 1/K), by the cube of Wilson and Hilferty: within 0.3 % of the exact value from K = 2
// on, 1.5 % from K = 1.5; one exponential's is exact.
double quantileOfMean(double K, double z, double exact) {
    if (K <= 1.0) {
        return exact;
    }
    const double v = 1.0 - 1.0 / (9.0 * K) + z * std::sqrt(1.0 / (9.0 * K));
    return v * v * v;
}

// How many independent spectra the bins' values are each the mean of, from the ratio of their
// low quantile to their median, which only K sets: 0.15 for one exponential, 0.48 for the mean
// of four, towards 1 for many. Overlapping tiles are neither one spectrum nor independent, so it
// is read from the values, between 1 and the count of spectra averaged; what the image adds to
// the upper tail lowers it, towards one exponential's quantile and a higher level.
double independentSpectra(double ratio, double averaged) {
    const double one = -std::log1p(-whiteQuantile) / std::log(2.0);
    const auto ratioAt = [](double K) {
        return quantileOfMean(K, whiteQuantileZ, 0.0) / quantileOfMean(K, 0.0, 0.0);
    };
    if (averaged <= 1.0 || ratio <= one) {
        return 1.0;
    }
    double low = 1.0, high = averaged;
    if (ratio >= ratioAt(high)) {
        return high;
    }
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (low + high);
        (ratioAt(mid) < ratio ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

} // namespace

double whiteVariance(const PowerMap& map, const std::vector<double>& angles) {
    const double bin = 1.0 / double(std::min(map.M, map.N));
    std::vector<std::pair<double, double>> lines; // cos, sin
    for (double a : angles) {
        lines.emplace_back(std::cos(a * std::numbers::pi / 180.0),
                           std::sin(a * std::numbers::pi / 180.0));
    }
    std::vector<double> values;
    for (std::size_t p = 0; p <= map.M / 2; ++p) {
        const double fr = map.rowFrequency(p);
        for (std::size_t q = 0; q < map.N; ++q) {
            const double fc = map.columnFrequency(q);
            if (fr * fr + fc * fc < whiteRadius * whiteRadius) {
                continue;
            }
            const bool onLine = std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                return std::abs(fr * l.first + fc * l.second) < 2.0 * bin;
            });
            if (!onLine) {
                values.push_back(map.power[q + map.N * p]);
            }
        }
    }
    if (values.empty()) {
        return 0.0;
    }
    auto at = values.begin() + std::ptrdiff_t(whiteQuantile * double(values.size()));
    std::nth_element(values.begin(), at, values.end());
    const double low = *at;
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(at, middle, values.end());
    const double K = independentSpectra(*middle > 0.0 ? low / *middle : 0.0, map.averaged);
    return low / quantileOfMean(K, whiteQuantileZ, -std::log1p(-whiteQuantile)) /
           (double(map.M) * double(map.N));
}

} // namespace glim::restore::model
