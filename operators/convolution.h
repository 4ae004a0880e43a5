#pragma once
// Circular convolution and correlation of M x N complex image arrays with a filter given by its
// spectrum H (the forward DFT of the filter, see operators/fft_plan.h for the convention).
//
// Sizes come rows first: `rows` = M, `columns` = N; the transforms are planned as (N, M) with
// FFTW_ESTIMATE just before they run and destroyed after. The normalisation s = 1/(M*N) is applied
// inside the spectral product, to both parts, before the backward transform:
//   P = (S.re*H.re - S.im*H.im)*s, (S.re*H.im + S.im*H.re)*s           convolution
//   P = (S.re*H.re + S.im*H.im)*s, (S.im*H.re - S.re*H.im)*s           correlation (conj H)
// Results:
//   convolution   out(r, c) = sum psi(r', c') x((r - r') mod M, (c - c') mod N)
//   convolutionT  out(r, c) = sum conj(psi(r', c')) x((r + r') mod M, (c + c') mod N), the adjoint
// The `f` forms take the input already as a spectrum and make only the backward transform.
// Inputs and filterSpectrum are left unchanged; output and the work arrays are overwritten. All
// arrays are distinct, from fftw_malloc; M >= 1 and N >= 1.

#include "kernels/arrays.h"

namespace glim {

void convolution(std::int32_t rows, std::int32_t columns, const Complex* input,
                 const Complex* filterSpectrum, Complex* output, Complex* spectrum,
                 Complex* product);
void convolutionT(std::int32_t rows, std::int32_t columns, const Complex* input,
                  const Complex* filterSpectrum, Complex* output, Complex* spectrum,
                  Complex* product);
void fconvolution(std::int32_t rows, std::int32_t columns, const Complex* inputSpectrum,
                  const Complex* filterSpectrum, Complex* output, Complex* product);
void fconvolutionT(std::int32_t rows, std::int32_t columns, const Complex* inputSpectrum,
                   const Complex* filterSpectrum, Complex* output, Complex* product);

} // namespace glim
