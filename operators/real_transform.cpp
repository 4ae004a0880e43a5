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
template <typename Real>
BasicRealTransform2d<Real>::BasicRealTransform2d(std::int32_t rows, std::int32_t columns,
                                                 Real* image, Complex* spectrum, unsigned flags,
                                                 int threads)
    : spectrumSize_(halfSpectrum(rows, columns)), between_(spectrumSize_),
      columnsForward_(Plan::realForwardMany(rows, columns, image, between_.data(), flags, threads)),
      rowsForward_(Plan::complexMany(columns, rows / 2 + 1, between_.data(), {rows / 2 + 1, 1},
                                     spectrum, {1, columns}, FFTW_FORWARD, flags, threads)),
      rowsBackward_(Plan::complexMany(columns, rows / 2 + 1, spectrum, {1, columns},
                                      between_.data(), {rows / 2 + 1, 1}, FFTW_BACKWARD, flags,
                                      threads)),
      columnsBackward_(Plan::realBackwardMany(rows, columns, between_.data(), image,
                                              flags | columnsBackwardFlags(threads), threads)) {}

// FFTW's execute functions take non-const arrays; the plans that read the caller's arrays do not
// write them (an out-of-place real-to-complex or complex transform never does).
template <typename Real>
void BasicRealTransform2d<Real>::forward(const Real* image, Complex* spectrum) {
    forward(image, spectrum, between_.data());
}

template <typename Real>
void BasicRealTransform2d<Real>::backward(const Complex* spectrum, Real* image) {
    backward(spectrum, image, between_.data());
}

template <typename Real>
void BasicRealTransform2d<Real>::forward(const Real* image, Complex* spectrum,
                                         Complex* stage) const {
    columnsForward_.execute(const_cast<Real*>(image), stage);
    rowsForward_.execute(stage, spectrum);
}

template <typename Real>
void BasicRealTransform2d<Real>::backward(const Complex* spectrum, Real* image,
                                          Complex* stage) const {
    rowsBackward_.execute(const_cast<Complex*>(spectrum), stage);
    columnsBackward_.execute(stage, image);
}

template class BasicRealTransform2d<double>;
template class BasicRealTransform2d<float>;

} // namespace glim
