#pragma once
// Finite differences of an M x N image and their exact adjoints; dims = {M, N}.
//
//   D1  (drond1*)   d(r, c) = s(r+1, c) - s(r, c) for r < M-1,  d(M-1, c) = 0
//   D2  (drond2*)   d(r, c) = s(r, c+1) - s(r, c) for c < N-1,  d(r, N-1) = 0
//   D1T (drond1T*)  d(M-1, c) = s(M-2, c);  d(r, c) = s(r-1, c) - s(r, c) for 0 < r < M-1;
//                   d(0, c) = -s(0, c)        (s(M-1, c) is never read)
//   D2T (drond2T*)  the same along rows
//
// A line of one element (M = 1 for D1/D1T, N = 1 for D2/D2T) gives d = 0 for D and d = -s for DT.
// D1T p1 + D2T p2 is minus the discrete divergence, and <D u, p> = <u, DT p> for every p when the
// lines have at least two elements (DT never reads the last element of a line).
//
// Variants: plain = real -> real, `f` = complex -> complex (imaginary parts of the output set to
// 0), `f2r` = complex -> real. Complex inputs are read through their real parts only. Every
// member writes all M*N outputs; those whose input and output have the same kind give the same
// result when called in place (output == input): every input value is read before its position
// is overwritten. Empty images (M <= 0 or N <= 0) touch nothing.

#include "kernels/arrays.h"

#include <cstddef>

namespace glim {

// Column c of D1T q1 + D2T q2 for M x N fields q1, q2 (column-major), into out[0..M-1]: D1T
// walks the column, D2T takes q2 of columns c - 1 and c. The one-pass engines run it column by
// column once those columns of q are final. Real is double or float.
template <typename Real>
inline void adjointGradientColumn(const Real* q1, const Real* q2, std::size_t M, std::size_t N,
                                  std::size_t c, Real* out) {
    const Real* __restrict__ a1 = q1 + c * M;
    const Real* __restrict__ a2 = q2 + c * M;
    const Real* __restrict__ before = a2 - M;
    Real* __restrict__ o = out;
    const int columnCase = N == 1 || c == 0 ? 0 : c + 1 == N ? 2 : 1;
    const auto d2t = [&](std::size_t r) {
        return columnCase == 0 ? -a2[r] : columnCase == 2 ? before[r] : before[r] - a2[r];
    };
    o[0] = -a1[0] + d2t(0);
    if (M == 1) {
        return;
    }
    if (columnCase == 1) {
        for (std::size_t r = 1; r + 1 < M; ++r) {
            o[r] = (a1[r - 1] - a1[r]) + (before[r] - a2[r]);
        }
    } else if (columnCase == 2) {
        for (std::size_t r = 1; r + 1 < M; ++r) {
            o[r] = (a1[r - 1] - a1[r]) + before[r];
        }
    } else {
        for (std::size_t r = 1; r + 1 < M; ++r) {
            o[r] = (a1[r - 1] - a1[r]) + -a2[r];
        }
    }
    o[M - 1] = a1[M - 2] + d2t(M - 1);
}

void drond1(const double* input, const Dims dims, double* output);
void drond2(const double* input, const Dims dims, double* output);
void drond1T(const double* input, const Dims dims, double* output);
void drond2T(const double* input, const Dims dims, double* output);

void drond1f(const Complex* input, const Dims dims, Complex* output);
void drond2f(const Complex* input, const Dims dims, Complex* output);
void drond1Tf(const Complex* input, const Dims dims, Complex* output);
void drond2Tf(const Complex* input, const Dims dims, Complex* output);

void drond1f2r(const Complex* input, const Dims dims, double* output);
void drond2f2r(const Complex* input, const Dims dims, double* output);
void drond1Tf2r(const Complex* input, const Dims dims, double* output);
void drond2Tf2r(const Complex* input, const Dims dims, double* output);

} // namespace glim
