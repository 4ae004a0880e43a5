#include "kernels/reductions.h"

#include <limits>

namespace glim {

double sommeComposantes(const double* a, std::int32_t n) {
    double sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        sum += a[i];
    }
    return sum;
}

double norm2(const double* a, std::int32_t n) {
    double sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        sum += a[i] * a[i];
    }
    return sum;
}

double maxi(const double* a, const Dims dims) {
    // Sign tests on each dimension rather than on the product, so that two negative
    // dimensions do not make an array to read.
    if (dims[0] <= 0 || dims[1] <= 0) {
        return -std::numeric_limits<double>::infinity();
    }
    const std::int64_t n = static_cast<std::int64_t>(dims[0]) * dims[1];
    double best = a[0];
    for (std::int64_t i = 1; i < n; ++i) {
        if (a[i] > best) {
            best = a[i];
        }
    }
    return best;
}

double mini(const double* a, std::int32_t n) {
    if (n <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    double best = a[0];
    for (std::int32_t i = 1; i < n; ++i) {
        if (best > a[i]) {
            best = a[i];
        }
    }
    return best;
}

} // namespace glim
