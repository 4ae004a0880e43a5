#include "restore/model/white_level.h"

#include "restore/model/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace glim::restore {
namespace {

// The white level of white noise is its variance: alone, over a smooth non-periodic ramp (whose
// border jumps the periodic component takes off), and beside strong vertical stripes whose line
// is left out, on slices of one tile (the quantile is that of one exponential per bin).
TEST(WhiteLevel, IsTheVarianceOfWhiteNoise) {
    const struct {
        const char* name;
        std::size_t rows, columns;
        double deviation, ramp, stripes;
    } cases[] = {
        {"white noise", 256, 192, 0.5, 0.0, 0.0},
        {"over a ramp", 200, 240, 0.1, 2.0, 0.0},
        {"beside vertical stripes", 256, 256, 0.2, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        const std::size_t M = c.rows, N = c.columns;
        std::mt19937 random(std::uint32_t(M + N));
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> columnOffset(N);
        for (double& o : columnOffset) {
            o = c.stripes * gauss(random);
        }
        std::vector<double> image(M * N);
        for (std::size_t col = 0; col < N; ++col) {
            for (std::size_t r = 0; r < M; ++r) {
                image[r + M * col] = c.ramp * (double(r) / double(M) - double(col) / double(N)) +
                                     columnOffset[col] + c.deviation * gauss(random);
            }
        }
        model::TiledPower tiles(M, N);
        tiles.add(image.data());
        const double variance = c.deviation * c.deviation;
        const double white = model::whiteVariance(tiles.average(), {0.0});
        EXPECT_NEAR(white, variance, 0.05 * variance) << c.name;
    }
}

// The line of stripes is left out: with its angle, the level of the stripes' image is that of
// its white noise; read without it, the same quantile takes in the stripes' bins, which stand
// far above, so the level only rises.
TEST(WhiteLevel, LeavesOutTheLinesOfTheStripes) {
    const std::size_t M = 256, N = 256;
    std::mt19937 random(2);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> columnOffset(N);
    for (double& o : columnOffset) {
        o = 5.0 * gauss(random);
    }
    std::vector<double> image(M * N);
    for (std::size_t c = 0; c < N; ++c) {
        for (std::size_t r = 0; r < M; ++r) {
            image[r + M * c] = columnOffset[c] + 0.1 * gauss(random);
        }
    }
    model::TiledPower tiles(M, N);
    tiles.add(image.data());
    const model::PowerMap& map = tiles.average();
    const double with = model::whiteVariance(map, {0.0}), without = model::whiteVariance(map, {});
    EXPECT_NEAR(with, 0.01, 0.0005);
    EXPECT_GT(without, with);
    EXPECT_EQ(model::whiteVariance(model::PowerMap(4, 4), {}), 0.0);
}

} // namespace
} // namespace glim::restore
