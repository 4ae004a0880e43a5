/*
 * Reads a variance per pixel off the weakest powers at high frequencies: bins near the centre or
 * near a stripe line are left out, and a low quantile of the rest is turned into a mean.
 */
#include "restore/model/white_level.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace glim::restore::model {
namespace {

constexpr double whiteRadius = 0.3;   // cycles per pixel: the white level is read beyond it
constexpr double whiteQuantile = 0.1; // of an exponential: -ln(1 - q) times its mean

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
            // Distance from a line through the origin, in cycles per pixel. At angle 0 on a 256 x
            // 256 map rows 0 and 1 go; row 2, exactly two bins away, stays.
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
    // Truncated, so always inside the range: 25 values give index 2, fewer than 10 the smallest.
    auto at = values.begin() + std::ptrdiff_t(whiteQuantile * double(values.size()));
    std::nth_element(values.begin(), at, values.end());
    return *at / -std::log1p(-whiteQuantile) / (double(map.M) * double(map.N));
}

} // namespace glim::restore::model
