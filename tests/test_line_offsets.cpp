#include "restore/model/line_offsets.h"

#include "restore/intensity.h"
#include "support/striped_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace glim::restore {
namespace {

using test::bricks;
using test::Drawing;
using test::striped;

// The defects of an M x N image's columns and of its rows, in the solve's units (divided by
// its robust range, as the model divides it).
struct Found {
    model::LineOffsets::Defects columns, rows;
};
Found defectsOf(const std::vector<double>& image, std::int32_t M, std::int32_t N) {
    const double scale = robustRange(image.data(), image.size());
    std::vector<double> scaled(image.size());
    for (std::size_t k = 0; k < image.size(); ++k) {
        scaled[k] = image[k] / scale;
    }
    model::LineOffsets columns{std::size_t(N), std::size_t(M)},
        rows{std::size_t(M), std::size_t(N)};
    columns.add(scaled.data(), std::size_t(M), std::size_t(N), true);
    rows.add(scaled.data(), std::size_t(M), std::size_t(N), false);
    return {columns.defects(), rows.defects()};
}

std::vector<double> transposed(const std::vector<double>& image, std::int32_t M, std::int32_t N) {
    std::vector<double> out(image.size());
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            out[std::size_t(c) + std::size_t(N) * std::size_t(r)] =
                image[std::size_t(r) + std::size_t(M) * std::size_t(c)];
        }
    }
    return out;
}

// The column of an offset line holds its offset along the run, unlike texture whose columns are
// as far from their neighbours but only course by course; dense stripes offset every column.
// The same image turned a quarter finds the offset rows, and no column.
TEST(LineOffsets, TakesOffsetColumnsNotTextureForLineDefects) {
    const std::int32_t M = 192, N = 256;
    struct Case {
        const char* name;
        bool textured, single, full, partial, dense, line;
    } cases[] = {
        {"bricks", true, false, false, false, false, false},
        {"bricks with offset columns", true, false, true, false, false, true},
        {"one column offset over the whole height", false, true, false, false, false, true},
        {"columns offset over the whole height", false, false, true, false, false, true},
        {"columns offset over part of it", false, false, false, true, false, true},
        {"heavy-tailed stripes over every column", false, false, false, false, true, false},
        {"a smooth scene", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::vector<double> image =
            c.textured ? bricks(M, N, 3) : striped(M, N, 0.0, Drawing::profile, 0.0, 8);
        if (c.dense) {
            // Heavy-tailed: a few columns stand as far out as defects.
            std::mt19937 random(5);
            std::cauchy_distribution<double> offset(0.0, 0.1);
            for (std::int32_t col = 0; col < N; ++col) {
                const double o = offset(random);
                for (std::int32_t r = 0; r < M; ++r) {
                    image[std::size_t(r) + std::size_t(M) * std::size_t(col)] += o;
                }
            }
        }
        const double lowest = *std::min_element(image.begin(), image.end());
        const struct {
            std::int32_t column, from, to;
            double offset; // NaN: dead, at the image's minimum
        } defects[] = {{101, 0, M, -1.5},  {40, 0, M, 0.8},    {170, 0, M, 3.0},
                       {229, 0, M, NAN},   {61, 40, 150, 1.2}, {133, 20, 120, -2.0},
                       {203, 70, 180, NAN}};
        for (const auto& d : defects) {
            const bool first = &d == &defects[0];
            if (!(c.single && first) && (d.from == 0 ? !c.full : !c.partial)) {
                continue;
            }
            for (std::int32_t r = d.from; r < d.to; ++r) {
                double& v = image[std::size_t(r) + std::size_t(M) * std::size_t(d.column)];
                v = std::isnan(d.offset) ? lowest : v + d.offset;
            }
        }
        const Found found = defectsOf(image, M, N);
        EXPECT_EQ(found.columns.offset > 0.0 || found.rows.offset > 0.0, c.line) << c.name;
        EXPECT_EQ(found.columns.offset > 0.0, c.line) << c.name;
        if (c.line) {
            EXPECT_GT(found.columns.spread, 0.0) << c.name;
        }
        const Found turned = defectsOf(transposed(image, M, N), N, M);
        EXPECT_EQ(turned.rows.offset > 0.0, c.line) << c.name << ", turned";
        EXPECT_EQ(turned.columns.offset > 0.0, false) << c.name << ", turned";
    }
}

// The offsets are averaged over the slices added: a column offset by 1 in one slice and by 3 in
// the next is found as one offset by 2 in both, and as half of one offset by 4 in both.
TEST(LineOffsets, AveragesTheOffsetsOverTheSlicesAdded) {
    const std::size_t M = 128, N = 160;
    const auto found = [&](double first, double second) {
        std::mt19937 random(9);
        std::normal_distribution<double> gauss(0.0, 0.01);
        model::LineOffsets columns(N, M);
        for (const double offset : {first, second}) {
            std::vector<double> image(M * N);
            for (std::size_t c = 0; c < N; ++c) {
                for (std::size_t r = 0; r < M; ++r) {
                    image[r + M * c] = 0.002 * double(r) + gauss(random) + (c == 77 ? offset : 0.0);
                }
            }
            columns.add(image.data(), M, N, true);
        }
        return columns.defects().offset;
    };
    const double mixed = found(1.0, 3.0), even = found(2.0, 2.0), twice = found(4.0, 4.0);
    EXPECT_GT(mixed, 0.0);
    EXPECT_NEAR(mixed, even, 1e-3);
    EXPECT_NEAR(twice, 2.0 * even, 1e-3);
}

} // namespace
} // namespace glim::restore
