#include "restore/model/spectrum.h"

#include "restore/model/noise_model.h"
#include "support/striped_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace glim::restore {
namespace {

using test::powerSpectrum;

// Power on the axes of the DFT (the first row and column but the mean), where the border jumps
// of a non-periodic image go.
double axisPower(const std::vector<double>& image, std::int32_t M, std::int32_t N) {
    const std::vector<double> power = powerSpectrum(image, M, N);
    double sum = 0.0;
    for (std::size_t q = 1; q < std::size_t(N); ++q) {
        sum += power[q];
    }
    for (std::size_t p = 1; p <= std::size_t(M) / 2; ++p) {
        sum += power[std::size_t(N) * p];
    }
    return sum;
}

TEST(PeriodicComponent, TakesTheBorderJumpsOffTheAxes) {
    const std::int32_t M = 75, N = 104;
    std::mt19937 random(5);
    std::normal_distribution<double> gauss(0.0, 0.01);
    std::vector<double> ramp(std::size_t(M) * std::size_t(N));
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            ramp[std::size_t(r) + std::size_t(M) * std::size_t(c)] =
                2.0 * r - 0.5 * c + gauss(random);
        }
    }
    std::vector<double> periodic(ramp.size());
    periodicComponent(ramp.data(), M, N, periodic.data());
    // For a ramp the periodic part keeps about 1/M^2 of the axis power (its Laplacian is the
    // ramp's one-sided slope on the borders): below 1e-3 here, against 1 without the decomposition.
    EXPECT_LT(axisPower(periodic, M, N), 1e-3 * axisPower(ramp, M, N));
}

TEST(PeriodicComponent, LeavesAPeriodicImageAsItIs) {
    const std::int32_t M = 33, N = 20;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> image(std::size_t(M) * std::size_t(N));
    for (double& v : image) {
        v = uniform(random);
    }
    // The last row and column repeat the first: no jump across the borders.
    for (std::int32_t c = 0; c < N; ++c) {
        image[std::size_t(M - 1) + std::size_t(M) * std::size_t(c)] =
            image[std::size_t(M) * std::size_t(c)];
    }
    for (std::int32_t r = 0; r < M; ++r) {
        image[std::size_t(r) + std::size_t(M) * std::size_t(N - 1)] = image[std::size_t(r)];
    }
    std::vector<double> periodic(image.size());
    periodicComponent(image.data(), M, N, periodic.data());
    for (std::size_t k = 0; k < image.size(); ++k) {
        EXPECT_NEAR(periodic[k], image[k], 1e-12) << "at " << k;
    }
}

// The smooth part s = u - p solves the periodic five-point Laplacian L s = v, v the jumps across
// the borders of the periodised image: checked on both parities of each side.
TEST(PeriodicComponent, ItsSmoothPartHasTheBorderJumpsForLaplacian) {
    const std::int32_t sizes[][2] = {{24, 17}, {31, 40}, {9, 9}, {64, 33}};
    for (const auto& [M, N] : sizes) {
        std::mt19937 random(std::uint32_t(M * N));
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<double> u(std::size_t(M) * std::size_t(N));
        for (double& v : u) {
            v = uniform(random);
        }
        std::vector<double> p(u.size());
        periodicComponent(u.data(), M, N, p.data());
        const auto at = [&](const std::vector<double>& x, std::int32_t r, std::int32_t c) {
            r = (r + M) % M;
            c = (c + N) % N;
            return x[std::size_t(r) + std::size_t(M) * std::size_t(c)];
        };
        std::vector<double> s(u.size());
        for (std::size_t k = 0; k < u.size(); ++k) {
            s[k] = u[k] - p[k];
        }
        double largest = 0.0;
        for (std::int32_t c = 0; c < N; ++c) {
            for (std::int32_t r = 0; r < M; ++r) {
                double jump = 0.0;
                if (r == 0 || r == M - 1) {
                    jump += (r == 0 ? 1.0 : -1.0) * (at(u, M - 1, c) - at(u, 0, c));
                }
                if (c == 0 || c == N - 1) {
                    jump += (c == 0 ? 1.0 : -1.0) * (at(u, r, N - 1) - at(u, r, 0));
                }
                const double laplacian = at(s, r - 1, c) + at(s, r + 1, c) + at(s, r, c - 1) +
                                         at(s, r, c + 1) - 4.0 * at(s, r, c);
                EXPECT_NEAR(laplacian, jump, 1e-10) << M << " x " << N << " at " << r << ", " << c;
                largest = std::max(largest, std::abs(jump));
            }
        }
        EXPECT_GT(largest, 0.1) << "the jumps are not trivial";
    }
}

// |X(i, j)|^2 of the plain DFT, summed directly: the reference the folded readers must match.
std::vector<double> directPower(const std::vector<double>& image, std::int32_t M, std::int32_t N) {
    std::vector<double> power(std::size_t(M) * std::size_t(N));
    const double twoPi = 2.0 * std::numbers::pi;
    for (std::int32_t i = 0; i < M; ++i) {
        for (std::int32_t j = 0; j < N; ++j) {
            std::complex<double> x = 0.0;
            for (std::int32_t c = 0; c < N; ++c) {
                for (std::int32_t r = 0; r < M; ++r) {
                    x += image[std::size_t(r) + std::size_t(M) * std::size_t(c)] *
                         std::polar(1.0, -twoPi * (double(i * r) / M + double(j * c) / N));
                }
            }
            power[std::size_t(i) + std::size_t(M) * std::size_t(j)] = std::norm(x);
        }
    }
    return power;
}

// The half spectrum read at any frequency, of either sign and beyond a period, gives the power
// of the whole spectrum there: the fold X(-i, -j) = conj X(i, j) and the periodicity, on both
// parities of each side; unfolded onto the plane it reads the same, inside its reach and out.
TEST(PowerMap, ReadsTheWholeSpectrumFromTheHalf) {
    const std::int32_t sizes[][2] = {{6, 5}, {7, 8}, {9, 9}};
    for (const auto& [M, N] : sizes) {
        std::mt19937 random(std::uint32_t(M * 31 + N));
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<double> image(std::size_t(M) * std::size_t(N));
        for (double& v : image) {
            v = uniform(random);
        }
        model::PowerMap map{std::size_t(M), std::size_t(N)};
        map.power = powerSpectrum(image, M, N);
        const std::vector<double> whole = directPower(image, M, N);
        const model::Unfolded plane(map.power, map.M, map.N, 0.5);
        for (std::int32_t i = -M; i < 2 * M; ++i) {
            for (std::int32_t j = -N; j < 2 * N; ++j) {
                const double expected =
                    whole[std::size_t((i + M) % M) + std::size_t(M) * std::size_t((j + N) % N)];
                EXPECT_NEAR(map.at(i, j), expected, 1e-9 * (1.0 + expected))
                    << M << " x " << N << " at " << i << ", " << j;
                EXPECT_NEAR(plane.bilinear(i, j), map.at(i, j), 1e-12 * (1.0 + expected))
                    << M << " x " << N << " at " << i << ", " << j;
            }
        }
    }
}

// Tiles spread evenly over the slice, the first and last at its borders: the average over them
// is the mean of each tile's own periodic spectrum, on a slice whose sides are no multiple of
// the tile and on one the tile fits exactly.
TEST(TiledPower, AveragesThePeriodicSpectraOfTilesSpreadOverTheSlice) {
    constexpr std::size_t tile = 256;
    const std::size_t sizes[][2] = {{300, 601}, {256, 512}, {120, 90}, {513, 770}};
    for (const auto& [M, N] : sizes) {
        std::mt19937 random(std::uint32_t(M + N));
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> slice(M * N);
        for (std::size_t c = 0; c < N; ++c) {
            for (std::size_t r = 0; r < M; ++r) {
                slice[r + M * c] = 0.01 * double(r) - 0.02 * double(c) + gauss(random);
            }
        }
        model::TiledPower tiles(M, N);
        tiles.add(slice.data());
        const std::size_t TM = std::min(M, tile), TN = std::min(N, tile);
        // The tile origins: as near as rounding takes them to equal steps from 0 to side - tile.
        const auto origins = [](std::size_t side, std::size_t t) {
            const std::size_t count = (side + t - 1) / t;
            std::vector<std::size_t> o;
            for (std::size_t i = 0; i < count; ++i) {
                o.push_back(
                    count > 1 ? std::size_t(std::lround(double(i * (side - t)) / double(count - 1)))
                              : 0);
            }
            return o;
        };
        std::vector<double> expected((TM / 2 + 1) * TN, 0.0);
        std::size_t count = 0;
        for (std::size_t c0 : origins(N, TN)) {
            for (std::size_t r0 : origins(M, TM)) {
                std::vector<double> part(TM * TN);
                for (std::size_t c = 0; c < TN; ++c) {
                    std::copy_n(slice.data() + r0 + M * (c0 + c), TM, part.data() + TM * c);
                }
                const model::Spectrum s =
                    model::periodicSpectrum(part.data(), std::int32_t(TM), std::int32_t(TN));
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    expected[k] +=
                        s.values[k][0] * s.values[k][0] + s.values[k][1] * s.values[k][1];
                }
                ++count;
            }
        }
        ASSERT_EQ(tiles.count(), count) << M << " x " << N;
        const model::PowerMap& map = tiles.average();
        ASSERT_EQ(map.power.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const double mean = expected[k] / double(count);
            ASSERT_NEAR(map.power[k], mean, 1e-9 * (1.0 + mean)) << M << " x " << N << " at " << k;
        }
    }
}

// S along a ray: the mean of the log power the ray crosses, so a map that is one value but on
// the ray of one angle scores that value everywhere but there.
TEST(RayScore, IsTheMeanLogPowerAlongTheRay) {
    const std::size_t M = 64, N = 64;
    std::vector<double> map((M / 2 + 1) * N, 2.0);
    const model::RayScore score(map, M, N);
    for (double angle : {-60.0, 0.0, 33.0, 90.0}) {
        EXPECT_NEAR(score(angle), 2.0, 1e-12) << angle;
    }
    // A line of frequencies (-sin 0, cos 0) t: the first row of the half spectrum.
    for (std::size_t q = 0; q < N; ++q) {
        map[q] = 7.0;
    }
    const model::RayScore lined(map, M, N);
    EXPECT_NEAR(lined(0.0), 7.0, 1e-12);
    EXPECT_NEAR(lined(30.0), 2.0, 1e-12);
}

} // namespace
} // namespace glim::restore
