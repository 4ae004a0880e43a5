#pragma once
// Reductions over image arrays. Sums start at 0.0 and add in ascending index order.

#include "kernels/arrays.h"

namespace glim {

// a[0] + ... + a[n-1]; 0 for n <= 0.
double sommeComposantes(const double* a, std::int32_t n);
// a[0]^2 + ... + a[n-1]^2 (no square root); 0 for n <= 0.
double norm2(const double* a, std::int32_t n);

// Largest of the M*N elements, n = dims[0]*dims[1]. The running value starts as a[0] and takes
// a[i] only when a[i] > running value: NaN elements after the first are skipped, a leading NaN
// gives NaN, and among equal values the first stays (+0 before -0 gives +0).
// On an empty array (M <= 0 or N <= 0) nothing is read and the result is -infinity, the maximum
// of the empty set.
double maxi(const double* a, const Dims dims);
// Smallest of the n elements, by the same rule with the test running value > a[i].
// For n <= 0 nothing is read and the result is +infinity, the minimum of the empty set.
double mini(const double* a, std::int32_t n);

} // namespace glim
