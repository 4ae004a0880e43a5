#pragma once
// Array conventions shared by every numerical unit.
//
// An image of M rows and N columns is stored column-major (the MATLAB order): element (r, c),
// 0 <= r < M, 0 <= c < N, lies at index r + M*c, so a column is contiguous and a row has stride M.
//
//   real image array     M*N doubles
//   complex image array  M*N `Complex` elements, each {real part, imaginary part}: FFTW's
//                        fftw_complex layout, allocated with fftw_malloc
//   dims                 {M, N} as two signed 32-bit integers
//
// Element-wise operations take a base pointer and a signed 32-bit element count n (M*N for image
// arrays); a count n <= 0 touches nothing. Real-valued data kept in a complex array has zero
// imaginary parts, and operations that read real data from a complex array read the real parts
// only.

#include <cstdint>

#include <fftw3.h>

namespace glim {

using Complex = fftw_complex;
// The same layout in single precision (fftwf_complex, from fftwf_malloc or fftw_malloc).
using ComplexSingle = fftwf_complex;

// Index of the real and the imaginary part inside a Complex element.
inline constexpr int re = 0;
inline constexpr int im = 1;

// {M, N}: rows, columns.
using Dims = std::int32_t[2];

} // namespace glim
