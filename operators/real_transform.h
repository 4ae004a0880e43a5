#pragma once
// The two-dimensional real DFT of an M x N image (column-major, M contiguous rows) as two
// batches of one-dimensional transforms: first along every column, real-to-complex onto the
// M/2 + 1 non-redundant frequencies p, then along the rows, complex, for every p. The half
// spectrum comes out row-major: frequency (p, q), 0 <= p <= M/2, 0 <= q < N, at
//
//     q + N p
//
// so that the second batch reads and writes whole contiguous rows. The values are those of
// FftPlan::realForward2d, in another order (the remaining frequencies are their conjugates,
// X(M-p, N-q) = conj X(p, q)). Element-wise work on spectra does not depend on the order, as
// long as every spectrum it combines comes from the same transform.
//
// Why not FFTW's own 2-D plan: the estimated plans FFTW makes for it walk the second dimension
// with large strides; where we measured, these two batches were 1.2 to 1.7x faster from
// 1000 x 1000 up and no slower below (the pair forward + backward, FFTW_ESTIMATE). Plans are
// still made without timing, so every run computes the same numbers.
//
// Both directions are unnormalised (forward then backward multiplies by M N) and leave their
// input as it was. The arrays passed must have the alignment of the arrays the transform was
// planned on (any from fftw_malloc do).

#include "kernels/arrays.h"
#include "kernels/storage.h"
#include "operators/fft_plan.h"

#include <cstddef>
#include <cstdint>

namespace glim {

// The element types and plans of FFTW's double and single libraries.
template <typename Real> struct FftwTypes;
template <> struct FftwTypes<double> {
    using Complex = glim::Complex;
    using Plan = FftPlan;
};
template <> struct FftwTypes<float> {
    using Complex = ComplexSingle;
    using Plan = FftPlanSingle;
};

template <typename Real> class BasicRealTransform2d {
public:
    using Complex = typename FftwTypes<Real>::Complex;

    // Plans for an M x N image on `image` (M N reals) and `spectrum` (spectrumSize() complex
    // values); with FFTW_ESTIMATE the planner leaves both alone, FFTW_MEASURE overwrites them.
    BasicRealTransform2d(std::int32_t rows, std::int32_t columns, Real* image, Complex* spectrum,
                         unsigned flags, int threads = 1);

    // (M/2 + 1) N.
    std::size_t spectrumSize() const { return spectrumSize_; }

    void forward(const Real* image, Complex* spectrum);
    void backward(const Complex* spectrum, Real* image);
    // The same through a caller's stage of spectrumSize() values (aligned as above), which lets
    // several threads run one transform at once, each with its own stage.
    void forward(const Real* image, Complex* spectrum, Complex* stage) const;
    void backward(const Complex* spectrum, Real* image, Complex* stage) const;
    // Gives back the transform's own stage; from then on only the two calls above may run.
    void releaseStage() { between_.reset(); }

private:
    using Plan = typename FftwTypes<Real>::Plan;
    std::size_t spectrumSize_;
    // Between the stages: the column transforms, column-major (p + (M/2 + 1) q).
    Storage<Complex, detail::FftwAllocator> between_;
    Plan columnsForward_, rowsForward_, rowsBackward_, columnsBackward_;
};

using RealTransform2d = BasicRealTransform2d<double>;
// Single precision, for the solve in the image alone in float arithmetic.
using RealTransform2dSingle = BasicRealTransform2d<float>;
extern template class BasicRealTransform2d<double>;
extern template class BasicRealTransform2d<float>;

} // namespace glim
