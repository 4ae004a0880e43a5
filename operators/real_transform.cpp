#include "operators/real_transform.h"

namespace glim {
namespace {
std::size_t halfSpectrum(std::int32_t rows, std::int32_t columns) {
    return (std::size_t(rows < 0 ? 0 : rows) / 2 + 1) * std::size_t(columns < 0 ? 0 : columns);
}
// The column stage backward may overwrite `between_`, which holds nothing afterwards. Yet on one
// to four threads FFTW's estimated plan that keeps its input was the faster one where we
// measured (1000 x 1000 to 4096 x 4096), and from five threads on several times the slower.
unsigned columnsBackwardFlags(int threads) {
    return threads <= 4 ? FFTW_PRESERVE_INPUT : 0u;
}
} // namespace

// The row stage moves between the two layouts: it reads row p of the column-major block at
// p + h q (stride h, one transform per p) and writes it contiguously at N p + q, and back.
RealTransform2d::RealTransform2d(std::int32_t rows, std::int32_t columns, double* image,
                                 Complex* spectrum, unsigned flags, int threads)
    : spectrumSize_(halfSpectrum(rows, columns)), between_(spectrumSize_),
      columnsForward_(
          FftPlan::realForwardMany(rows, columns, image, between_.data(), flags, threads)),
      rowsForward_(FftPlan::complexMany(columns, rows / 2 + 1, between_.data(), {rows / 2 + 1, 1},
                                        spectrum, {1, columns}, FFTW_FORWARD, flags, threads)),
      rowsBackward_(FftPlan::complexMany(columns, rows / 2 + 1, spectrum, {1, columns},
                                         between_.data(), {rows / 2 + 1, 1}, FFTW_BACKWARD, flags,
                                         threads)),
      columnsBackward_(FftPlan::realBackwardMany(rows, columns, between_.data(), image,
                                                 flags | columnsBackwardFlags(threads), threads)) {}

// FFTW's execute functions take non-const arrays; the plans that read the caller's arrays do not
// write them (an out-of-place real-to-complex or complex transform never does).
void RealTransform2d::forward(const double* image, Complex* spectrum) {
    forward(image, spectrum, between_.data());
}

void RealTransform2d::backward(const Complex* spectrum, double* image) {
    backward(spectrum, image, between_.data());
}

void RealTransform2d::forward(const double* image, Complex* spectrum, Complex* stage) const {
    columnsForward_.execute(const_cast<double*>(image), stage);
    rowsForward_.execute(stage, spectrum);
}

void RealTransform2d::backward(const Complex* spectrum, double* image, Complex* stage) const {
    rowsBackward_.execute(const_cast<Complex*>(spectrum), stage);
    columnsBackward_.execute(stage, image);
}

} // namespace glim
