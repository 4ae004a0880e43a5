#pragma once
// The Huber image term of an M x N column-major image, shared by the fast engine and the solve
// in the image alone.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace glim {

// The term of one pixel whose gradient has s = |g|^2: sqrt(s) for eps = 0, else
// min(sqrt(s), s/eps) - min(s/eps, eps)/2 - that is s/(2 eps) where |g| <= eps and |g| - eps/2
// beyond. For eps >= 0.
inline double huberOfSquare(double s, double eps) {
    if (eps == 0.0) {
        return std::sqrt(s);
    }
    const double t = s / eps;
    const double root = std::sqrt(s);
    const double small = root > t ? t : root;
    const double cap = (t > eps ? eps : t) * 0.5;
    return small - cap;
}

// The terms of column c, summed in index order; a float image's differences are taken in double.
// With a gradient mask (M*N bytes, solver/plan.h), only the pixels where it is nonzero count.
template <typename Real>
inline double huberOfColumn(const Real* u, std::size_t M, std::size_t N, std::size_t c, double eps,
                            const std::uint8_t* mask = nullptr) {
    const Real* uc = u + c * M;
    const auto term = [&](std::size_t r) {
        const double d1 = r + 1 < M ? double(uc[r + 1]) - double(uc[r]) : 0.0;
        const double d2 = c + 1 < N ? double(uc[r + M]) - double(uc[r]) : 0.0;
        return huberOfSquare(d1 * d1 + d2 * d2, eps);
    };
    double sum = 0.0;
    if (mask == nullptr) {
        for (std::size_t r = 0; r < M; ++r) {
            sum += term(r);
        }
    } else {
        const std::uint8_t* counted = mask + c * M;
        for (std::size_t r = 0; r < M; ++r) {
            if (counted[r] != 0) {
                sum += term(r);
            }
        }
    }
    return sum;
}

// H_eps(grad u): with forward differences (0 on the last row and column), the terms of every
// pixel (every pixel the mask counts, when given) summed in index order; 0 for eps < 0 (or NaN).
inline double huberOfGradient(const double* u, std::size_t M, std::size_t N, double eps,
                              const std::uint8_t* mask = nullptr) {
    if (!(eps >= 0.0)) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t c = 0; c < N; ++c) {
        const double* uc = u + c * M;
        const std::uint8_t* counted = mask == nullptr ? nullptr : mask + c * M;
        for (std::size_t r = 0; r < M; ++r) {
            if (counted != nullptr && counted[r] == 0) {
                continue;
            }
            const double d1 = r + 1 < M ? uc[r + 1] - uc[r] : 0.0;
            const double d2 = c + 1 < N ? uc[r + M] - uc[r] : 0.0;
            sum += huberOfSquare(d1 * d1 + d2 * d2, eps);
        }
    }
    return sum;
}

} // namespace glim
