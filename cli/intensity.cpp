/*
 * Takes two order statistics from the finite values with partial sorts instead of a full sort, and
 * returns their difference. For 1001 values the ranks are 1 and 999.
 */
#include "cli/intensity.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace glim::cli {

double robustRange(const double* a, std::size_t n) {
    std::vector<double> v;
    v.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isfinite(a[j])) {
            v.push_back(a[j]);
        }
    }
    if (v.empty()) {
        return 1.0;
    }
    const double last = static_cast<double>(v.size() - 1);
    const auto lowRank = static_cast<std::size_t>(std::round(0.001 * last));
    const auto highRank = static_cast<std::size_t>(std::round(0.999 * last));
    std::nth_element(v.begin(), v.begin() + highRank, v.end());
    const double high = v[highRank];
    // Nothing before highRank exceeds `high` now, so the low rank is sought only there.
    std::nth_element(v.begin(), v.begin() + lowRank, v.begin() + highRank + 1);
    const double low = v[lowRank];
    const double range = high - low;
    return range > 0.0 ? range : 1.0;
}

} // namespace glim::cli
