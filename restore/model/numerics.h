#pragma once
// The small numeric rules the estimators of the noise model share: an angle in the line filter's
// range, a value cut to a few significant digits for a description, the median.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace glim::restore::model {

// Degrees into (-90, 90], the range of the line filter's angle (filters/filters.h).
inline double wrapAngle(double a) {
    while (a <= -90.0) {
        a += 180.0;
    }
    while (a > 90.0) {
        a -= 180.0;
    }
    return a;
}

// `digits` significant digits, so that descriptions stay short.
inline double roundDigits(double v, int digits) {
    if (v == 0.0 || !std::isfinite(v)) {
        return v;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
    return std::strtod(buffer, nullptr);
}

inline double round3(double v) {
    return roundDigits(v, 3);
}

// The upper median (element n / 2 in order); 0 for no values.
inline double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    auto middle = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

} // namespace glim::restore::model
