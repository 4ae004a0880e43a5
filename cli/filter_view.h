#pragma once
// A filter as a picture to look at: `glim filter ... -o FILE.png`.

#include <cstdint>

namespace glim::cli {

// Writes into `out` (M x N, column-major) the M x N filter `f`, centred at (0, 0) with
// wrap-around, as 8-bit grey values: shifted so that (0, 0) lands at row M/2, column N/2
// (0-based, rounded down) - displacements dy, dx at row (dy + M/2) mod M, column (dx + N/2) mod N
// - and scaled symmetrically, 128 + 127 v / max|v| rounded, so zero is grey 128 and the sign of a
// lobe shows (a filter of zeros is all 128).
void filterView(const double* f, std::int32_t rows, std::int32_t columns, double* out);

} // namespace glim::cli
