#include "restore/model/spectral_peaks.h"

#include "restore/model/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace glim::restore {
namespace {

constexpr double pi = std::numbers::pi;

// White noise of deviation 1 plus sinusoids of amplitude `amplitude` at frequencies (fr, fc),
// cycles per pixel, over an M x N slice.
std::vector<double> noisyWaves(std::size_t M, std::size_t N,
                               const std::vector<std::pair<double, double>>& waves,
                               double amplitude, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> image(M * N);
    for (std::size_t c = 0; c < N; ++c) {
        for (std::size_t r = 0; r < M; ++r) {
            double v = gauss(random);
            for (const auto& [fr, fc] : waves) {
                v += amplitude * std::cos(2.0 * pi * (fr * double(r) + fc * double(c)) + 0.7);
            }
            image[r + M * c] = v;
        }
    }
    return image;
}

// The distance in bins of an M x N spectrum between two frequencies, either sign.
double binsApart(double fr, double fc, double gr, double gc, std::size_t M, std::size_t N) {
    const double dr = (fr - gr) * double(M), dc = (fc - gc) * double(N);
    const double sr = (fr + gr) * double(M), sc = (fc + gc) * double(N);
    return std::min(std::hypot(dr, dc), std::hypot(sr, sc));
}

// Two sinusoids between the bins over white noise: two peaks, each within a third of a bin of
// its frequency (the centroid of its excess; refineFrequency takes it further),
// the stronger first, with about the sinusoid's variance (amplitude^2 / 2); their bins are left
// at the background. White noise alone has none.
TEST(SpectralPeaks, FindsTheFrequenciesOfSinusoids) {
    const std::size_t M = 256, N = 256;
    const std::pair<double, double> strong{0.1, 0.2}, weak{-0.3, 0.05};
    std::vector<double> image = noisyWaves(M, N, {strong}, 2.0, 1);
    const std::vector<double> second = noisyWaves(M, N, {weak}, 1.0, 2);
    for (std::size_t k = 0; k < image.size(); ++k) {
        image[k] += second[k];
    }
    model::TiledPower tiles(M, N);
    tiles.add(image.data());
    model::PowerMap& map = tiles.average();
    const std::vector<double> back = model::background(map);
    const std::vector<model::Peak> peaks = model::findPeaks(map, back);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_LT(binsApart(peaks[0].fr, peaks[0].fc, strong.first, strong.second, M, N), 0.3);
    EXPECT_LT(binsApart(peaks[1].fr, peaks[1].fc, weak.first, weak.second, M, N), 0.3);
    EXPECT_NEAR(peaks[0].variance, 2.0 * 2.0 / 2.0, 0.1 * 2.0);
    EXPECT_NEAR(peaks[1].variance, 1.0 / 2.0, 0.1 * 0.5);
    EXPECT_GT(peaks[0].ratio, peaks[1].ratio);
    const std::size_t at = map.index(std::ptrdiff_t(std::lround(strong.first * double(M))),
                                     std::ptrdiff_t(std::lround(strong.second * double(N))));
    EXPECT_EQ(map.power[at], back[at]);

    model::TiledPower white(M, N);
    white.add(noisyWaves(M, N, {}, 0.0, 3).data());
    model::PowerMap& plain = white.average();
    EXPECT_TRUE(model::findPeaks(plain, model::background(plain)).empty());
}

// A sinusoid between the bins of a 300 x 200 slice: from the nearest bin, the frequency to a
// hundredth of a bin, and the power of its one frequency, (amplitude M N / 2)^2.
TEST(SpectralPeaks, RefinesTheFrequencyBetweenTheBins) {
    const std::size_t M = 300, N = 200;
    const double fr = 37.37 / double(M), fc = -21.71 / double(N), amplitude = 0.5;
    const std::vector<double> image = noisyWaves(M, N, {{fr, fc}}, amplitude, 4);
    // In units of a scale of 2: the power is that of the slice over 2.
    std::vector<double> doubled(image.size());
    for (std::size_t k = 0; k < image.size(); ++k) {
        doubled[k] = 2.0 * image[k];
    }
    double gr = std::round(fr * double(M)) / double(M), gc = std::round(fc * double(N)) / double(N);
    const double power = model::refineFrequency({doubled.data()}, {2.0}, M, N, gr, gc);
    EXPECT_LT(binsApart(gr, gc, fr, fc, M, N), 0.01) << gr * double(M) << ", " << gc * double(N);
    const double expected = std::pow(amplitude * double(M * N) / 2.0, 2.0);
    EXPECT_NEAR(power, expected, 0.05 * expected);

    const std::vector<double> constant(M * N, 3.0);
    double hr = gr, hc = gc;
    EXPECT_EQ(model::refineFrequency({constant.data()}, {1.0}, M, N, hr, hc), 0.0);
}

} // namespace
} // namespace glim::restore
