#pragma once
// The per-element arithmetic of the penalties, shared by Phi / PhiStar / ProxPhi on complex
// arrays and by the fast engine on real arrays, so that both compute the same bits. `value(k)`
// gives the real value of element k; sums start at 0.0 and add in index order k = 0 ... n-1.

#include <cmath>
#include <cstdint>
#include <limits>

namespace glim::penalty {

inline constexpr std::int32_t absolute = 1;
inline constexpr std::int32_t quadratic = 2;
inline constexpr std::int32_t bounded = 3;

// Slack of the bound penalty: absolute, added to alpha, so a field that reaches alpha up to the
// rounding of the solver still counts as feasible.
inline constexpr double boundTolerance = 1e-14;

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

// The type code as an integer: trunc(code) when it fits in 32 bits, 0 (unrecognised) otherwise.
inline std::int32_t typeCode(double penaltyType) {
    // Range test first: converting a NaN or an out-of-range double to int is undefined.
    if (!(penaltyType > -2147483649.0 && penaltyType < 2147483648.0)) {
        return 0;
    }
    return static_cast<std::int32_t>(penaltyType);
}

// phi of the field: alpha sum |x|, (alpha/2) sum x^2, or 0 / +inf for the bound type.
template <typename Value> double phi(Value value, std::int64_t n, std::int32_t type, double alpha) {
    switch (type) {
    case absolute: {
        double sum = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            sum += std::fabs(value(k));
        }
        return alpha * sum;
    }
    case quadratic: {
        double sum = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            const double x = value(k);
            sum += x * x;
        }
        return (alpha * 0.5) * sum;
    }
    case bounded: {
        // A NaN element never exceeds the running maximum and so never makes the field infeasible.
        double largest = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            const double magnitude = std::fabs(value(k));
            if (magnitude > largest) {
                largest = magnitude;
            }
        }
        return largest > alpha + boundTolerance ? std::numeric_limits<double>::infinity() : 0.0;
    }
    default:
        return 0.0;
    }
}

// The conjugate of phi restricted to |x| <= bound, at the field y.
template <typename Value>
double phiStar(Value value, std::int64_t n, std::int32_t type, double bound, double alpha) {
    switch (type) {
    case absolute: {
        // The factor C is applied per term, before the positivity test.
        double sum = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            const double h = (std::fabs(value(k)) - alpha) * bound;
            if (h > 0.0) {
                sum += h;
            }
        }
        return sum;
    }
    case quadratic: {
        // With h = |y/alpha| and m = min(h, C): alpha*m*(h - m/2) is y^2/(2 alpha) inside
        // |y| < alpha*C and C|y| - alpha*C^2/2 beyond; alpha is applied once, after the sum.
        double sum = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            const double h = std::fabs(value(k) / alpha);
            const double m = h < bound ? h : bound;
            sum += std::fabs(m * (h - 0.5 * m));
        }
        return alpha * sum;
    }
    case bounded: {
        double sum = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            sum += std::fabs(value(k));
        }
        return sum * boundLimit(alpha, bound);
    }
    default:
        return 0.0;
    }
}

// The proximal maps, followed by the restriction to |x| <= bound, of one element x of weight w;
// threshold = tau * alpha.
inline double restrictTo(double x, double bound) {
    return limitByRatio(x, std::fabs(x) / bound);
}

inline double proxAbsolute(double x, double w, double threshold, double bound) {
    // -1 only for x < 0: zeros of either sign and NaN keep +1.
    const double sign = x < 0.0 ? -1.0 : 1.0;
    const double d = std::fabs(x * w) - threshold;
    double v = d > 0.0 ? d : 0.0;
    v = limitByRatio(v, std::fabs(v) / bound);
    return sign * v;
}

inline double proxQuadratic(double x, double w, double threshold, double bound) {
    const double q = (w * x) / (w + threshold);
    return limitByRatio(q, std::fabs(q / bound));
}

// The prox of the bound type is the restriction to min(alpha, C) alone.
inline double proxBounded(double x, double limit) {
    return limitByRatio(x, std::fabs(x) / limit);
}

// The proximal map with step tau followed by the restriction to |x| <= bound, chosen once for a
// field and applied element by element with visit(): the callable gets the map of one element.
class ProxMap {
public:
    ProxMap(double penaltyType, double tau, double bound, double alpha)
        : restrictOnly_(tau == 0.0), type_(typeCode(penaltyType)), bound_(bound),
          threshold_(tau * alpha), limit_(boundLimit(alpha, bound)) {}

    // False for an unrecognised type with tau != 0: the elements are left as they are.
    bool writes() const {
        return restrictOnly_ || type_ == absolute || type_ == quadratic || type_ == bounded;
    }

    // Calls body(map) once, with map(x, w) the element map of this penalty - a distinct callable
    // type per case, so that a loop inside `body` is compiled without a branch on the type.
    // tau == 0 (either sign; a NaN tau is not 0) gives the restriction alone, whatever the type.
    template <typename Body> void visit(Body&& body) const {
        const double bound = bound_, threshold = threshold_, limit = limit_;
        if (restrictOnly_) {
            body([bound](double x, double) { return restrictTo(x, bound); });
            return;
        }
        switch (type_) {
        case absolute:
            body([=](double x, double w) { return proxAbsolute(x, w, threshold, bound); });
            return;
        case quadratic:
            body([=](double x, double w) { return proxQuadratic(x, w, threshold, bound); });
            return;
        case bounded:
            body([limit](double x, double) { return proxBounded(x, limit); });
            return;
        default:
            body([](double x, double) { return x; });
            return;
        }
    }

private:
    bool restrictOnly_;
    std::int32_t type_;
    double bound_, threshold_, limit_;
};

} // namespace glim::penalty
