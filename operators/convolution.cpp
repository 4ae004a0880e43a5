/*
 * Computes circular convolutions and correlations through the frequency domain. The image forms
 * first transform their input into the caller's spectrum array, then join the path of the spectrum
 * forms: a scaled pointwise product with the filter spectrum, then a backward transform into
 * output. A compile-time flag conjugates the filter for the T forms, so no test runs per element.
 * Plans are temporaries, made, run and destroyed inside one expression, so nothing is kept between
 * calls.
 */
#include "operators/convolution.h"

#include "operators/fft_plan.h"

namespace glim {
namespace {

// The spectral product, normalisation included. The two real products are formed first, then
// their sum or difference, then the scaling.
template <bool conjugate>
void spectralProduct(const Complex* x, const Complex* h, Complex* product, std::int32_t n,
                     double scale) {
    // The real part is stored before the imaginary part is computed from the same x[k] and h[k],
    // so product must not share storage with either factor.
    for (std::int32_t k = 0; k < n; ++k) {
        if constexpr (conjugate) {
            // With x = 1 + 2i, h = 3 + 4i and scale 1, this branch gives 11 + 2i, while the plain
            // product below gives -5 + 10i.
            product[k][re] = (x[k][re] * h[k][re] + x[k][im] * h[k][im]) * scale;
            product[k][im] = (x[k][im] * h[k][re] - x[k][re] * h[k][im]) * scale;
        } else {
            product[k][re] = (x[k][re] * h[k][re] - x[k][im] * h[k][im]) * scale;
            product[k][im] = (x[k][re] * h[k][im] + x[k][im] * h[k][re]) * scale;
        }
    }
}

// An out-of-place complex transform leaves its input unchanged; FFTW's interface is not const.
void transform(std::int32_t rows, std::int32_t columns, const Complex* input, Complex* output,
               int sign) {
    FftPlan::complex2d(rows, columns, const_cast<Complex*>(input), output, sign, FFTW_ESTIMATE)
        .execute();
}

template <bool conjugate>
void fromSpectrum(std::int32_t rows, std::int32_t columns, const Complex* inputSpectrum,
                  const Complex* filterSpectrum, Complex* output, Complex* product) {
    const std::int32_t n = rows * columns;
    // FFTW's round trip multiplies by the element count, so a 4 x 8 image needs 1/32 here.
    const double scale = 1.0 / n;
    spectralProduct<conjugate>(inputSpectrum, filterSpectrum, product, n, scale);
    // Planned only now that the product is filled: the estimating planner does not touch it.
    transform(rows, columns, product, output, FFTW_BACKWARD);
}

template <bool conjugate>
void fromImage(std::int32_t rows, std::int32_t columns, const Complex* input,
               const Complex* filterSpectrum, Complex* output, Complex* spectrum,
               Complex* product) {
    // The later steps only read spectrum, so on return it still holds the unnormalised DFT of
    // input, the form fconvolution and fconvolutionT accept.
    transform(rows, columns, input, spectrum, FFTW_FORWARD);
    fromSpectrum<conjugate>(rows, columns, spectrum, filterSpectrum, output, product);
}

} // namespace

void convolution(std::int32_t rows, std::int32_t columns, const Complex* input,
                 const Complex* filterSpectrum, Complex* output, Complex* spectrum,
                 Complex* product) {
    fromImage<false>(rows, columns, input, filterSpectrum, output, spectrum, product);
}

void convolutionT(std::int32_t rows, std::int32_t columns, const Complex* input,
                  const Complex* filterSpectrum, Complex* output, Complex* spectrum,
                  Complex* product) {
    fromImage<true>(rows, columns, input, filterSpectrum, output, spectrum, product);
}

void fconvolution(std::int32_t rows, std::int32_t columns, const Complex* inputSpectrum,
                  const Complex* filterSpectrum, Complex* output, Complex* product) {
    fromSpectrum<false>(rows, columns, inputSpectrum, filterSpectrum, output, product);
}

void fconvolutionT(std::int32_t rows, std::int32_t columns, const Complex* inputSpectrum,
                   const Complex* filterSpectrum, Complex* output, Complex* product) {
    fromSpectrum<true>(rows, columns, inputSpectrum, filterSpectrum, output, product);
}

} // namespace glim
