#pragma once
// Intensity scaling: the solve works on the image divided by a scale, so that the weights,
// epsilon and the bound mean the same whatever the bit depth or the exposure.

#include <cstddef>

namespace glim::cli {

// The robust range of the finite values of a[0..n-1]: the 99.9th minus the 0.1th percentile
// (nearest rank on the sorted values, 0-based indices round(0.001 (k-1)) and round(0.999 (k-1))
// of k values). 1 when that is not positive (a flat image) or there are no finite values.
double robustRange(const double* a, std::size_t n);

} // namespace glim::cli
