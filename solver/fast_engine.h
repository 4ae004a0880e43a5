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
// step, the proximal map and the extrapolation of each filter. The transform plans, the filter
// spectra and L belong to the plan (solver/plan.h); the arrays and threads to each worker.
//
// Every per-pixel formula, and the order of every sum, is the literal engine's: the two differ
// only by the rounding of the transforms.

#include "solver/engine.h"
#include "solver/plan.h"

#include <cstdint>
#include <memory>

namespace glim {

std::unique_ptr<EnginePlan> makeFastPlan(const FilterSet& filters, int threads);

// The bytes of the fast engine's plan and of each of its workers on `threads` threads, for an
// M x N image and m filters: their arrays and the staged transform's (the plans' twiddle tables
// are not counted).
PlanStorage fastEngineBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                            int threads);

} // namespace glim
