#pragma once
// The fast engine: the same iteration as the literal one, reorganised for speed.
//
// The coefficient fields are real wherever the result depends on them (the proximal map writes
// zero imaginary parts, and the imaginary part of a real filter's convolution with an imaginary
// field never reaches a real part), so every field is a real array and every transform a
// real-to-complex or complex-to-real one of half size. The synthesis sums the filter products in
// the Fourier domain and makes one inverse transform; the correlations share the forward
// transform of the adjoint gradient: 2m + 2 half-size transforms per iteration. The dual step,
// the resolvent and the adjoint gradient are one pass over the pixels, and so are the primal
// step, the proximal map and the extrapolation of each filter. Plans are made once per call.
//
// Every per-pixel formula, and the order of every sum, is the literal engine's: the two differ
// only by the rounding of the transforms.

#include "solver/solve.h"

#include <cstdint>

namespace glim {

SolveReport solveFast(const Problem& problem, const Results& results, const SolveOptions& options);

// The bytes solveFast takes for an M x N image and m filters on `threads` threads: its arrays
// and the staged transform's own (the plans' twiddle tables are not counted).
std::uint64_t fastEngineBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                              int threads);

} // namespace glim
