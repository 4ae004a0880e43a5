/*
 * Two passes over a column-major filter: the first finds the largest magnitude, the second divides
 * by it and writes each sample at its wrapped place.
 */
#include "cli/filter_view.h"

#include <cmath>
#include <cstddef>

namespace glim::cli {

void filterView(const double* f, std::int32_t rows, std::int32_t columns, double* out) {
    const std::size_t m = std::size_t(rows), n = std::size_t(columns);
    double peak = 0.0;
    for (std::size_t k = 0; k < m * n; ++k) {
        peak = std::fmax(peak, std::fabs(f[k]));
    }
    for (std::size_t c = 0; c < n; ++c) {
        // With n = 5, column 0 lands at 2 and column 3 at 0.
        const std::size_t shownColumn = (c + n / 2) % n;
        for (std::size_t r = 0; r < m; ++r) {
            const double v = peak > 0.0 ? f[r + m * c] / peak : 0.0;
            out[(r + m / 2) % m + m * shownColumn] = std::round(128.0 + 127.0 * v);
        }
    }
}

} // namespace glim::cli
