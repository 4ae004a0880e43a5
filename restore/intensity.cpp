#include "restore/intensity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace glim::restore {
namespace {

std::string show(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

bool allFinite(const double* a, std::size_t n) {
    return std::all_of(a, a + n, [](double v) { return std::isfinite(v); });
}

std::vector<double> finiteValues(const double* a, std::size_t n) {
    std::vector<double> v;
    v.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isfinite(a[j])) {
            v.push_back(a[j]);
        }
    }
    return v;
}

// The 0-based index round(p (k-1)) of the nearest rank among k > 0 sorted values.
std::size_t nearestRank(double p, std::size_t k) {
    return static_cast<std::size_t>(std::round(p * static_cast<double>(k - 1)));
}

} // namespace

double percentile(const double* a, std::size_t n, double p) {
    std::vector<double> v = finiteValues(a, n);
    if (v.empty()) {
        return std::nan("");
    }
    const std::size_t rank = nearestRank(p, v.size());
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(rank), v.end());
    return v[rank];
}

double robustRange(const double* a, std::size_t n) {
    // One copy for both ranks: once the low one is in place, everything after it is no smaller,
    // so the high one is found among those alone.
    std::vector<double> v = finiteValues(a, n);
    if (v.empty()) {
        return 1.0;
    }
    const std::size_t lowRank = nearestRank(0.001, v.size());
    const std::size_t highRank = nearestRank(0.999, v.size());
    const auto at = [&v](std::size_t rank) { return v.begin() + std::ptrdiff_t(rank); };
    std::nth_element(v.begin(), at(lowRank), v.end());
    const double low = v[lowRank]; // the second partial sort may move it
    std::nth_element(at(lowRank), at(highRank), v.end());
    // Two finite values differ by at most twice the largest double: the difference only
    // overflows to infinity, and the nearest finite value stands for it. Every value divided by
    // it then lies within [-1, 1].
    const double range = std::min(v[highRank] - low, std::numeric_limits<double>::max());
    return range > 0.0 ? range : 1.0;
}

void checkFinite(const std::string& subject, const double* observed, std::size_t n) {
    if (!allFinite(observed, n)) {
        throw NonFiniteError(subject + " holds a value that is not finite (NaN or infinity)");
    }
}

namespace {

[[noreturn]] void quotientOverflows(const std::string& subject, double value, double scale) {
    throw ScaleError(subject + ": the value " + show(value) + " divided by the scale " +
                     show(scale) + " overflows; a larger scale is needed");
}

} // namespace

void divideByScale(const std::string& subject, const double* observed, std::size_t n, double scale,
                   double* image) {
    for (std::size_t j = 0; j < n; ++j) {
        image[j] = observed[j] / scale;
        if (!std::isfinite(image[j])) {
            quotientOverflows(subject, observed[j], scale);
        }
    }
}

void checkDivisible(const std::string& subject, const double* observed, std::size_t n,
                    double scale) {
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(observed[j] / scale)) {
            quotientOverflows(subject, observed[j], scale);
        }
    }
}

void checkSolved(const std::string& subject, const double* restored, std::size_t n,
                 const double* gap, const double* primal, const double* dual, std::size_t entries) {
    if (!allFinite(restored, n) || !allFinite(gap, entries) || !allFinite(primal, entries) ||
        !allFinite(dual, entries)) {
        throw ScaleError(subject +
                         ": the solve overflowed (its restored image or its duality gap is not "
                         "finite); the scaled image or the parameters are too large");
    }
}

void multiplyByScale(const std::string& subject, double* restored, std::size_t n, double scale,
                     io::SampleType type) {
    const bool floating = type == io::SampleType::float32 || type == io::SampleType::float64;
    for (std::size_t j = 0; j < n; ++j) {
        const double solved = restored[j];
        restored[j] = solved * scale;
        if (floating && !std::isfinite(io::toSample(restored[j], type))) {
            throw ScaleError(subject + ": the restored value " + show(solved) +
                             " times the scale " + show(scale) + " is beyond the range of " +
                             io::name(type));
        }
    }
}

} // namespace glim::restore
