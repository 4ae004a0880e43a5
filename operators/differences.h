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

namespace glim {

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
