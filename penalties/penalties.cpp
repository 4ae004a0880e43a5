#include "penalties/penalties.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace glim {

namespace {

constexpr std::int32_t kAbsolute = 1;
constexpr std::int32_t kQuadratic = 2;
constexpr std::int32_t kBound = 3;

// Slack of the bound penalty: absolute, added to alpha, so a field that reaches alpha up to the
// rounding of the solver still counts as feasible.
constexpr double kBoundTolerance = 1e-14;

// Limit by division by the ratio r = |v|/limit, taken only when r > 1 (strict): r == 1 and a NaN
// ratio (0/0) leave v as it is, and the result is +-limit only up to rounding.
inline double limitByRatio(double v, double r) {
    return r > 1.0 ? v / r : v;
}

// min(alpha, C) as the conjugate and the prox of the bound type take it: C only when alpha > C,
// so a NaN C selects alpha.
inline double boundLimit(double alpha, double bound) {
    return alpha > bound ? bound : alpha;
}

} // namespace

std::int32_t penaltyTypeCode(double penaltyType) {
    // Range test first: converting a NaN or an out-of-range double to int is undefined.
    if (!(penaltyType > -2147483649.0 && penaltyType < 2147483648.0)) {
        return 0;
    }
    return static_cast<std::int32_t>(penaltyType);
}

double Phi(const Complex* coefficients, const Dims dims, double penaltyType, double alpha) {
    // An image with no rows or no columns is empty; the product in 64 bits, since two valid
    // 32-bit extents may not fit a 32-bit count.
    const std::int64_t count =
        dims[0] > 0 && dims[1] > 0 ? std::int64_t{dims[0]} * std::int64_t{dims[1]} : 0;

    switch (penaltyTypeCode(penaltyType)) {
    case kAbsolute: {
        double sum = 0.0;
        for (std::int64_t k = 0; k < count; ++k) {
            sum += std::fabs(coefficients[k][re]);
        }
        return alpha * sum;
    }
    case kQuadratic: {
        double sum = 0.0;
        for (std::int64_t k = 0; k < count; ++k) {
            const double x = coefficients[k][re];
            sum += x * x;
        }
        return (alpha * 0.5) * sum;
    }
    case kBound: {
        // A NaN element never exceeds the running maximum and so never makes the field infeasible.
        double largest = 0.0;
        for (std::int64_t k = 0; k < count; ++k) {
            const double magnitude = std::fabs(coefficients[k][re]);
            if (magnitude > largest) {
                largest = magnitude;
            }
        }
        return largest > alpha + kBoundTolerance ? std::numeric_limits<double>::infinity() : 0.0;
    }
    default:
        return 0.0;
    }
}

double PhiStar(const Complex* dualCoefficients, std::int32_t elementCount, double penaltyType,
               double bound, double alpha) {
    switch (penaltyTypeCode(penaltyType)) {
    case kAbsolute: {
        // The factor C is applied per term, before the positivity test.
        double sum = 0.0;
        for (std::int32_t k = 0; k < elementCount; ++k) {
            const double h = (std::fabs(dualCoefficients[k][re]) - alpha) * bound;
            if (h > 0.0) {
                sum += h;
            }
        }
        return sum;
    }
    case kQuadratic: {
        // With h = |y/alpha| and m = min(h, C): alpha*m*(h - m/2) is y^2/(2 alpha) inside
        // |y| < alpha*C and C|y| - alpha*C^2/2 beyond; alpha is applied once, after the sum.
        double sum = 0.0;
        for (std::int32_t k = 0; k < elementCount; ++k) {
            const double h = std::fabs(dualCoefficients[k][re] / alpha);
            const double m = h < bound ? h : bound;
            sum += std::fabs(m * (h - 0.5 * m));
        }
        return alpha * sum;
    }
    case kBound: {
        double sum = 0.0;
        for (std::int32_t k = 0; k < elementCount; ++k) {
            sum += std::fabs(dualCoefficients[k][re]);
        }
        return sum * boundLimit(alpha, bound);
    }
    default:
        return 0.0;
    }
}

void ProxPhi(const Complex* coefficients, std::int32_t elementCount, double penaltyType,
             const double* weights, double tau, double bound, double alpha, Complex* output) {
    // Each element's real part is read before anything of the same output element is written,
    // and no imaginary part is read, so output == coefficients is safe.
    if (tau == 0.0) {
        for (std::int32_t k = 0; k < elementCount; ++k) {
            const double v = coefficients[k][re];
            output[k][re] = limitByRatio(v, std::fabs(v) / bound);
            output[k][im] = 0.0;
        }
        return;
    }

    switch (penaltyTypeCode(penaltyType)) {
    case kAbsolute: {
        const double threshold = tau * alpha;
        for (std::int32_t k = 0; k < elementCount; ++k) {
            const double x = coefficients[k][re];
            // -1 only for x < 0: zeros of either sign and NaN keep +1.
            const double sign = x < 0.0 ? -1.0 : 1.0;
            const double d = std::fabs(x * weights[k]) - threshold;
            double v = d > 0.0 ? d : 0.0;
            v = limitByRatio(v, std::fabs(v) / bound);
            output[k][re] = sign * v;
            output[k][im] = 0.0;
        }
        return;
    }
    case kQuadratic: {
        const double threshold = tau * alpha;
        for (std::int32_t k = 0; k < elementCount; ++k) {
            const double w = weights[k];
            const double q = (w * coefficients[k][re]) / (w + threshold);
            output[k][re] = limitByRatio(q, std::fabs(q / bound));
            output[k][im] = 0.0;
        }
        return;
    }
    case kBound: {
        const double limit = boundLimit(alpha, bound);
        for (std::int32_t k = 0; k < elementCount; ++k) {
            const double v = coefficients[k][re];
            output[k][re] = limitByRatio(v, std::fabs(v) / limit);
            output[k][im] = 0.0;
        }
        return;
    }
    default:
        return;
    }
}

} // namespace glim
