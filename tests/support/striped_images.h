#pragma once
// Images for the tests of the noise model: a smooth non-periodic scene, stripes along the line
// filter of an angle over it, bricks, and the spectra to compare them by.

#include "filters/filters.h"
#include "kernels/storage.h"
#include "operators/real_transform.h"

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace glim::test {

// Power of the DFT of an M x N image, on the half spectrum (real_transform.h: (p, q) at q + N p).
inline std::vector<double> powerSpectrum(const std::vector<double>& image, std::int32_t M,
                                         std::int32_t N) {
    Storage<double, detail::FftwAllocator> work(image.size());
    ComplexArray spectrum((std::size_t(M) / 2 + 1) * std::size_t(N));
    RealTransform2d transform(M, N, work.data(), spectrum.data(), FFTW_ESTIMATE);
    transform.forward(image.data(), spectrum.data());
    std::vector<double> power(transform.spectrumSize());
    for (std::size_t k = 0; k < power.size(); ++k) {
        power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    }
    return power;
}

// Circular convolution of two M x N images.
inline std::vector<double> convolve(const std::vector<double>& a, const std::vector<double>& b,
                                    std::int32_t M, std::int32_t N) {
    const std::size_t half = (std::size_t(M) / 2 + 1) * std::size_t(N);
    Storage<double, detail::FftwAllocator> work(a.size());
    ComplexArray sa(half), sb(half);
    RealTransform2d transform(M, N, work.data(), sa.data(), FFTW_ESTIMATE);
    transform.forward(a.data(), sa.data());
    transform.forward(b.data(), sb.data());
    const double scale = 1.0 / double(a.size());
    for (std::size_t k = 0; k < half; ++k) {
        const double re = sa[k][0] * sb[k][0] - sa[k][1] * sb[k][1];
        const double im = sa[k][0] * sb[k][1] + sa[k][1] * sb[k][0];
        sa[k][0] = re * scale;
        sa[k][1] = im * scale;
    }
    std::vector<double> out(a.size());
    transform.backward(sa.data(), out.data());
    return out;
}

// A smooth, non-periodic scene: a ramp, a bump and a slow wave.
inline double scene(std::int32_t r, std::int32_t c, std::int32_t M, std::int32_t N) {
    const double y = double(r) / M, x = double(c) / N;
    return 4.0 * y - 3.0 * x +
           6.0 * std::exp(-20.0 * ((y - 0.4) * (y - 0.4) + (x - 0.6) * (x - 0.6))) +
           std::sin(5.0 * x + 3.0 * y);
}

enum class Drawing {
    profile,    // a random profile across the angle, constant along it
    lineFilter, // white noise convolved with the tool's line filter
};

// Stripes along the line filter of `angle` over the scene, with white noise.
inline std::vector<double> striped(std::int32_t M, std::int32_t N, double angle, Drawing drawing,
                                   double amplitude, std::uint32_t seed) {
    constexpr double pi = std::numbers::pi;
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const std::size_t n = std::size_t(M) * std::size_t(N);
    std::vector<double> stripes(n);
    if (drawing == Drawing::profile) {
        // b = -dy sin + dx cos across the line (filters.h), the random offsets at whole b.
        const double s = std::sin(angle * pi / 180.0), co = std::cos(angle * pi / 180.0);
        const auto extent = std::size_t(M + N + 2);
        std::vector<double> offsets(2 * extent + 2);
        for (double& o : offsets) {
            o = gauss(random);
        }
        for (std::int32_t c = 0; c < N; ++c) {
            for (std::int32_t r = 0; r < M; ++r) {
                const double b = -r * s + c * co + double(extent);
                const double b0 = std::floor(b), f = b - b0;
                const auto i = std::size_t(b0);
                stripes[std::size_t(r) + std::size_t(M) * std::size_t(c)] =
                    (1.0 - f) * offsets[i] + f * offsets[i + 1];
            }
        }
    } else {
        std::vector<double> white(n);
        for (double& w : white) {
            w = gauss(random);
        }
        stripes = convolve(white, filters::line(M, N, angle, 1.0, 60.0), M, N);
    }
    std::vector<double> image(n);
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            const std::size_t k = std::size_t(r) + std::size_t(M) * std::size_t(c);
            image[k] = scene(r, c, M, N) + amplitude * stripes[k] + 0.3 * gauss(random);
        }
    }
    return image;
}

// Bricks: courses of 24 rows whose one-pixel mortar joints, every 64 columns, move half a
// brick from course to course, each brick its own shade, over fine noise.
inline std::vector<double> bricks(std::int32_t M, std::int32_t N, std::uint32_t seed) {
    constexpr std::int32_t height = 24, width = 64;
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const std::int32_t across = N / width + 2;
    std::vector<double> shades(std::size_t(M / height + 1) * std::size_t(across));
    for (double& s : shades) {
        s = 0.2 * gauss(random);
    }
    std::vector<double> image(std::size_t(M) * std::size_t(N));
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            const std::int32_t course = r / height, shifted = c + (course % 2) * width / 2;
            const bool mortar = r % height == 0 || shifted % width == 0;
            const double shade = shades[std::size_t(course * across + shifted / width)];
            image[std::size_t(r) + std::size_t(M) * std::size_t(c)] =
                (mortar ? -1.0 : 1.0 + shade) + 0.02 * gauss(random);
        }
    }
    return image;
}

// |estimate - truth| in degrees, angles taken modulo 180.
inline double angleError(double estimate, double truth) {
    double d = std::fmod(estimate - truth, 180.0);
    if (d > 90.0) {
        d -= 180.0;
    } else if (d <= -90.0) {
        d += 180.0;
    }
    return std::abs(d);
}

} // namespace glim::test
