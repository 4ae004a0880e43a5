// Circular convolution and correlation through FFTW, checked against direct sums.

#include "kernels/storage.h"
#include "operators/convolution.h"
#include "operators/fft_plan.h"
#include "operators/real_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace glim {
namespace {

// An M x N complex image that owns its elements, stored column by column. It starts at zero, which
// lets the impulse and 1 x 1 tests set just the parts they need.
struct Image {
    int M, N;
    ComplexArray data;
    Image(int rows, int columns) : M(rows), N(columns), data(std::size_t(rows) * columns) {
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k][re] = 0.0;
            data[k][im] = 0.0;
        }
    }
    // In a 4 x 6 image, (1, 2) is element 1 + 4 * 2 = 9. The method is const yet returns a
    // writable reference, so a const Image does not protect its elements from writes made through
    // at.
    Complex& at(int r, int c) const { return data[std::size_t(r) + std::size_t(M) * c]; }
    std::int32_t n() const { return M * N; }
};

// The seed fixes the values, so equal arguments give equal images; the test for unchanged inputs
// builds its reference copies that way. Real images draw one number per element and complex ones
// two, so the same seed gives different real parts in the two kinds.
Image randomImage(int M, int N, unsigned seed, bool complexValues) {
    Image x(M, N);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t k = 0; k < x.data.size(); ++k) {
        x.data[k][re] = u(rng);
        x.data[k][im] = complexValues ? u(rng) : 0.0;
    }
    return x;
}

// Forward DFT without scaling, written to a new image. x already holds its data when the plan is
// made, which works because FFTW_ESTIMATE does not overwrite the arrays while planning;
// FFTW_MEASURE would.
Image spectrumOf(const Image& x) {
    Image s(x.M, x.N);
    FftPlan::complex2d(x.M, x.N, x.data.data(), s.data.data(), FFTW_FORWARD, FFTW_ESTIMATE)
        .execute();
    return s;
}

// The remainder in C++ takes the sign of i, so size is added before the second one: wrap(-1, 5) is
// (-1 + 5) % 5 = 4.
int wrap(int i, int size) {
    return ((i % size) + size) % size;
}

// out(r, c) = sum psi(r', c') x(r -+ r', c -+ c'), with conj(psi) for the correlation.
Image directSum(const Image& psi, const Image& x, bool correlate) {
    Image out(x.M, x.N);
    // For r = 0 and r2 = 1 in five rows, the convolution reads row wrap(-1, 5) = 4 and the
    // correlation row 1.
    const int sign = correlate ? 1 : -1;
    for (int c = 0; c < x.N; ++c)
        for (int r = 0; r < x.M; ++r) {
            // Sums the complex products in two real accumulators. Every output element visits the
            // whole filter, so the cost grows with the square of M * N and the images compared
            // this way stay small.
            double sr = 0.0, si = 0.0;
            for (int c2 = 0; c2 < x.N; ++c2)
                for (int r2 = 0; r2 < x.M; ++r2) {
                    const double pr = psi.at(r2, c2)[re];
                    const double pi = correlate ? -psi.at(r2, c2)[im] : psi.at(r2, c2)[im];
                    const Complex& v = x.at(wrap(r + sign * r2, x.M), wrap(c + sign * c2, x.N));
                    sr += pr * v[re] - pi * v[im];
                    si += pr * v[im] + pi * v[re];
                }
            out.at(r, c)[re] = sr;
            out.at(r, c)[im] = si;
        }
    return out;
}

enum class Routine { convolution, convolutionT, fconvolution, fconvolutionT };

// Gives the four routines one signature, so each test can be written once. The filter is always
// passed as its spectrum, not as an image. The first two routines get the image itself and a work
// array for its transform; the other two get the image's spectrum, computed here.
Image apply(Routine routine, const Image& x, const Image& filterSpectrum) {
    Image out(x.M, x.N), spectrum(x.M, x.N), product(x.M, x.N);
    switch (routine) {
    case Routine::convolution:
        convolution(x.M, x.N, x.data.data(), filterSpectrum.data.data(), out.data.data(),
                    spectrum.data.data(), product.data.data());
        break;
    case Routine::convolutionT:
        convolutionT(x.M, x.N, x.data.data(), filterSpectrum.data.data(), out.data.data(),
                     spectrum.data.data(), product.data.data());
        break;
    case Routine::fconvolution:
        // The temporary from spectrumOf lives until the end of the full expression, so its pointer
        // stays valid throughout the call.
        fconvolution(x.M, x.N, spectrumOf(x).data.data(), filterSpectrum.data.data(),
                     out.data.data(), product.data.data());
        break;
    case Routine::fconvolutionT:
        fconvolutionT(x.M, x.N, spectrumOf(x).data.data(), filterSpectrum.data.data(),
                      out.data.data(), product.data.data());
        break;
    }
    return out;
}

bool isCorrelation(Routine r) {
    return r == Routine::convolutionT || r == Routine::fconvolutionT;
}

// Takes the largest difference over real and imaginary parts separately, not the modulus of the
// complex difference.
double maxAbsDifference(const Image& a, const Image& b) {
    double worst = 0.0;
    for (std::size_t k = 0; k < a.data.size(); ++k) {
        worst = std::fmax(worst, std::fabs(a.data[k][re] - b.data[k][re]));
        worst = std::fmax(worst, std::fabs(a.data[k][im] - b.data[k][im]));
    }
    return worst;
}

// Each TEST_P below runs once for each Routine listed in INSTANTIATE_TEST_SUITE_P; a new routine
// needs an entry there and a case in apply.
class EveryRoutine : public ::testing::TestWithParam<Routine> {};

TEST_P(EveryRoutine, MatchesTheDirectSumOnNonSquareComplexData) {
    const Routine routine = GetParam();
    // Unequal sides expose exchanged dimensions, and the one-row and one-column images cover
    // transforms of length 1. Image and filter are both complex, so a missing conjugation changes
    // the correlation.
    for (auto [M, N] : {std::pair{5, 7}, std::pair{7, 4}, std::pair{1, 6}, std::pair{6, 1}}) {
        const Image x = randomImage(M, N, 11u + M, true);
        const Image psi = randomImage(M, N, 23u + N, true);
        const Image expected = directSum(psi, x, isCorrelation(routine));
        const Image got = apply(routine, x, spectrumOf(psi));
        EXPECT_LT(maxAbsDifference(got, expected), 1e-12) << M << " x " << N;
    }
}

// A filter that is 1 at (dr, dc): the convolution shifts down / right, the correlation up / left.
// Rows and columns swapped anywhere would show on a non-square image.
TEST_P(EveryRoutine, ImpulseFiltersShiftInTheRightDirection) {
    const Routine routine = GetParam();
    const int M = 4, N = 6;
    const Image x = randomImage(M, N, 5u, true);
    for (auto [dr, dc] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}}) {
        Image psi(M, N);
        psi.at(dr, dc)[re] = 1.0;
        const Image got = apply(routine, x, spectrumOf(psi));
        // With dr = 1 and four rows, output row 0 of the convolution comes from input row 3, and
        // that of the correlation from input row 1.
        const int s = isCorrelation(routine) ? 1 : -1;
        for (int c = 0; c < N; ++c)
            for (int r = 0; r < M; ++r) {
                const Complex& want = x.at(wrap(r + s * dr, M), wrap(c + s * dc, N));
                EXPECT_NEAR(got.at(r, c)[re], want[re], 1e-14) << dr << dc << " at " << r << c;
                EXPECT_NEAR(got.at(r, c)[im], want[im], 1e-14) << dr << dc << " at " << r << c;
            }
    }
}

TEST_P(EveryRoutine, ZeroInputGivesZeroOutput) {
    const Image x(3, 5);
    const Image got = apply(GetParam(), x, spectrumOf(randomImage(3, 5, 9u, true)));
    for (std::size_t k = 0; k < got.data.size(); ++k) {
        // Exact comparison is possible because sums and products of zeros with finite numbers stay
        // zero; a result of -0.0 passes too, as it compares equal to 0.0.
        EXPECT_EQ(got.data[k][re], 0.0);
        EXPECT_EQ(got.data[k][im], 0.0);
    }
}

TEST_P(EveryRoutine, OneByOneImageMultipliesByTheSpectrum) {
    Image x(1, 1), h(1, 1);
    x.at(0, 0)[re] = 3.0;
    x.at(0, 0)[im] = -2.0;
    h.at(0, 0)[re] = 0.5;
    h.at(0, 0)[im] = 4.0;
    // A 1 x 1 transform changes nothing and its scale is 1, so h can serve directly as the
    // spectrum. (3 - 2i)(0.5 + 4i) gives 9.5 + 11i; with the conjugated filter it gives -6.5 -
    // 13i.
    const Image got = apply(GetParam(), x, h);
    const double hi = isCorrelation(GetParam()) ? -4.0 : 4.0;
    EXPECT_DOUBLE_EQ(got.at(0, 0)[re], 3.0 * 0.5 - (-2.0) * hi);
    EXPECT_DOUBLE_EQ(got.at(0, 0)[im], 3.0 * hi + (-2.0) * 0.5);
}

INSTANTIATE_TEST_SUITE_P(Convolution, EveryRoutine,
                         ::testing::Values(Routine::convolution, Routine::convolutionT,
                                           Routine::fconvolution, Routine::fconvolutionT));

// <Re conv(x), y> = <x, Re corr(y)> for real x, y and a real filter.
TEST(Convolution, CorrelationIsTheAdjointOfConvolution) {
    const int M = 6, N = 9;
    const Image x = randomImage(M, N, 1u, false), y = randomImage(M, N, 2u, false);
    const Image h = spectrumOf(randomImage(M, N, 3u, false));
    const Image cx = apply(Routine::convolution, x, h), ty = apply(Routine::convolutionT, y, h);
    double left = 0.0, right = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < x.data.size(); ++k) {
        left += cx.data[k][re] * y.data[k][re];
        right += x.data[k][re] * ty.data[k][re];
        // Terms of both signs cancel in the inner products, so the tolerance is taken relative to
        // the sum of their magnitudes and not to the result.
        scale += std::fabs(cx.data[k][re] * y.data[k][re]);
    }
    ASSERT_GT(scale, 1.0); // the data are not trivial
    EXPECT_NEAR(left, right, 1e-13 * scale);
}

TEST(Convolution, InputsAndFilterSpectrumAreLeftUnchanged) {
    const Image x = randomImage(4, 5, 8u, true);
    const Image h = spectrumOf(randomImage(4, 5, 9u, true));
    // The references are computed afresh from the same seeds. Comparing with a difference of
    // exactly 0.0 relies on equal calls giving equal values.
    const Image xCopy = randomImage(4, 5, 8u, true);
    const Image hCopy = spectrumOf(randomImage(4, 5, 9u, true));
    for (Routine r : {Routine::convolution, Routine::convolutionT}) {
        apply(r, x, h);
        EXPECT_EQ(maxAbsDifference(x, xCopy), 0.0);
        EXPECT_EQ(maxAbsDifference(h, hCopy), 0.0);
    }
    const Image xs = spectrumOf(x), xsCopy = spectrumOf(x);
    Image out(4, 5), product(4, 5);
    // Here the input is already a spectrum, so xs must survive both the multiplication and the
    // backward transform; product is the array meant for intermediate values.
    fconvolutionT(4, 5, xs.data.data(), h.data.data(), out.data.data(), product.data.data());
    EXPECT_EQ(maxAbsDifference(xs, xsCopy), 0.0);
}

// The normalisation is 1/(M*N) applied once: a forward transform followed by the backward one of
// fconvolution with H = 1 returns the input exactly up to rounding, not scaled by M*N.
TEST(Convolution, NormalisationIsOneOverTheImageSize) {
    const Image x = randomImage(8, 3, 4u, true);
    // A spectrum of ones belongs to a filter that is 1 at (0, 0) and 0 elsewhere, which leaves the
    // image as it is. Without the scaling the result would be 24 times too large.
    Image one(8, 3);
    for (std::size_t k = 0; k < one.data.size(); ++k)
        one.data[k][re] = 1.0;
    EXPECT_LT(maxAbsDifference(apply(Routine::fconvolution, x, one), x), 1e-15 * 24);
}

} // namespace
} // namespace glim

namespace glim {
namespace {

// The staged real transform against the complex 2-D DFT: frequency (p, q) of the real image at
// q + N p, every input left as it was, and backward after forward multiplying by M N - on one
// and on several threads, for even, odd, one-row, one-column and one-pixel images.
TEST(RealTransform, IsTheTwoDimensionalDftInRowMajorOrder) {
    const struct { int M, N; } sizes[] = {{8, 6}, {7, 9}, {1, 10}, {11, 1}, {1, 1}, {64, 48}};
    for (const auto& size : sizes)
        for (int threads : {1, 3, 6}) {
            const int M = size.M, N = size.N;
            const Image x = randomImage(M, N, unsigned(M * 31 + N), false);
            const Image full = spectrumOf(x);
            // The DFT of a real image has conjugate symmetry, so frequencies p = 0 to M / 2 are
            // enough: 5 rows for M = 8, 4 for M = 7 and 1 for M = 1.
            const std::size_t n = std::size_t(M) * N, h = std::size_t(M / 2 + 1);
            Storage<double, detail::FftwAllocator> image(n), back(n);
            Storage<Complex, detail::FftwAllocator> spectrum(h * N), kept(h * N);
            // The image is filled only after this constructor, because FFTW planning may overwrite
            // its arrays under flags other than FFTW_ESTIMATE. Later, backward writes to back, an
            // array the constructor was not given.
            RealTransform2d transform(M, N, image.data(), spectrum.data(), FFTW_ESTIMATE, threads);
            ASSERT_EQ(transform.spectrumSize(), h * N);
            for (std::size_t j = 0; j < n; ++j) {
                image[j] = x.data[j][re];
            }
            transform.forward(image.data(), spectrum.data());
            const std::string label = std::to_string(M) + " x " + std::to_string(N) + ", " +
                                      std::to_string(threads) + " threads";
            double worst = 0.0;
            for (int q = 0; q < N; ++q)
                for (std::size_t p = 0; p < h; ++p) {
                    // The two layouts are transposed. For 8 x 6 and (p, q) = (2, 3), spectrum uses
                    // element 3 + 6 * 2 = 15 and full uses 2 + 8 * 3 = 26.
                    const Complex& got = spectrum[std::size_t(q) + std::size_t(N) * p];
                    const Complex& want = full.at(int(p), q);
                    worst = std::fmax(worst, std::fabs(got[re] - want[re]));
                    worst = std::fmax(worst, std::fabs(got[im] - want[im]));
                }
            // Each frequency is a sum of n terms, so the allowed rounding error grows with n.
            EXPECT_LE(worst, 1e-12 * double(n)) << label;
            for (std::size_t j = 0; j < n; ++j) {
                ASSERT_EQ(image[j], x.data[j][re]) << label << ": forward wrote its input";
            }
            // FFTW's complex-to-real transforms may destroy their input by default, so a copy is
            // needed to show that backward keeps the spectrum.
            for (std::size_t k = 0; k < h * N; ++k) {
                kept[k][re] = spectrum[k][re];
                kept[k][im] = spectrum[k][im];
            }
            transform.backward(spectrum.data(), back.data());
            worst = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                // Neither direction scales, so the round trip is divided by n before it is
                // compared.
                worst = std::fmax(worst, std::fabs(back[j] / double(n) - x.data[j][re]));
            }
            EXPECT_LE(worst, 1e-13) << label;
            for (std::size_t k = 0; k < h * N; ++k) {
                ASSERT_EQ(spectrum[k][re], kept[k][re]) << label << ": backward wrote its input";
                ASSERT_EQ(spectrum[k][im], kept[k][im]) << label << ": backward wrote its input";
            }
        }
}

} // namespace
} // namespace glim
