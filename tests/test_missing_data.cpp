// Missing data in the restoration: which pixels count, the fill the estimate and the solve see,
// and the samples that come back.

#include "restore/intensity.h"
#include "restore/missing_data.h"
#include "restore/model_restore.h"
#include "restore/prepared_slice.h"
#include "restore/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace glim::restore {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A 3 x 3 slice (column-major) of values 1..9; the gradient of pixel j counts when j, the pixel
// below and the pixel right are data.
TEST(MissingData, DataAndGradientMaskFollowValidNaNAndNodata) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> valid; // empty: none given
        std::vector<double> values;
        std::optional<double> nodata;
        std::vector<std::uint8_t> data, gradient; // empty: nothing missing
    } cases[] = {
        {"all data", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {}, {}},
        {"an all-ones mask", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {}, {}},
        {"a nodata value absent", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, -9999.0, {}, {}},
        {"the centre NaN",
         {},
         {1, 2, 3, 4, nan, 6, 7, 8, 9},
         {},
         {1, 1, 1, 1, 0, 1, 1, 1, 1},
         {1, 0, 1, 0, 0, 1, 1, 1, 1}},
        {"the corner nodata",
         {},
         {-9999, 2, 3, 4, 5, 6, 7, 8, 9},
         -9999.0,
         {0, 1, 1, 1, 1, 1, 1, 1, 1},
         {0, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"the last pixel masked",
         {1, 1, 1, 1, 1, 1, 1, 1, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {},
         {1, 1, 1, 1, 1, 1, 1, 1, 0},
         {1, 1, 1, 1, 1, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        const SliceInput in{
            3, 3, c.values.data(), "slice", c.valid.empty() ? nullptr : c.valid.data(), c.nodata};
        const MissingData missing(in);
        EXPECT_EQ(missing.any(), !c.data.empty()) << c.name;
        if (c.data.empty()) {
            EXPECT_EQ(missing.gradientMask(), nullptr) << c.name;
            EXPECT_EQ(missing.filled(), c.values.data()) << c.name;
            continue;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(missing.data(), missing.data() + 9), c.data) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(missing.gradientMask(), missing.gradientMask() + 9),
                  c.gradient)
            << c.name;
    }
}

// The fill keeps every data value, is finite, lies within the data's range, and follows a
// smooth scene into a hole instead of stepping to a constant.
TEST(MissingData, TheFillIsSmoothFromTheSurroundingData) {
    const std::int32_t M = 37, N = 29;
    std::vector<double> ramp(std::size_t(M) * N);
    std::vector<std::uint8_t> data(ramp.size(), 1);
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            const std::size_t j = std::size_t(r + M * c);
            ramp[j] = 3.0 * r + 2.0 * c;
            if (r >= 10 && r < 22 && c >= 8 && c < 20) {
                data[j] = 0;
            }
        }
    }
    std::vector<double> filled(ramp.size());
    fillMissing(ramp.data(), data.data(), M, N, filled.data());
    double worst = 0.0;
    for (std::size_t j = 0; j < ramp.size(); ++j) {
        if (data[j]) {
            EXPECT_EQ(filled[j], ramp[j]);
        } else {
            ASSERT_TRUE(std::isfinite(filled[j]));
            EXPECT_GE(filled[j], 0.0);
            EXPECT_LE(filled[j], 3.0 * (M - 1) + 2.0 * (N - 1));
            worst = std::max(worst, std::abs(filled[j] - ramp[j]));
        }
    }
    // The hole spans 12 rows of a ramp rising 3 per row: a constant would be 18 off at worst.
    EXPECT_LT(worst, 9.0);
}

// A striped scene, 48 x 64: a smooth ramp, vertical stripes of amplitude 20 and white noise of 1.
// A ramp with white noise (sigma 1) and column stripes (sigma 20), the stripes into `stripes`
// when given.
std::vector<double> stripedScene(std::int32_t M, std::int32_t N,
                                 std::vector<double>* stripes = nullptr) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> stripe(static_cast<std::size_t>(N));
    for (double& s : stripe) {
        s = 20.0 * noise(random);
    }
    std::vector<double> v(std::size_t(M) * N);
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            v[std::size_t(r + M * c)] =
                1000.0 + 4.0 * r + 2.0 * c + stripe[std::size_t(c)] + noise(random);
        }
    }
    if (stripes != nullptr) {
        *stripes = stripe;
    }
    return v;
}

// The scene of stripedScene with `value` in the block of rows 12..29 and columns 20..35, and the
// mask that leaves that block out.
struct Holed {
    std::vector<double> observed;
    std::vector<std::uint8_t> valid;
};
Holed holedScene(std::int32_t M, std::int32_t N, double value) {
    Holed h{stripedScene(M, N), std::vector<std::uint8_t>(std::size_t(M) * N, 1)};
    for (std::int32_t col = 20; col < 36; ++col) {
        for (std::int32_t r = 12; r < 30; ++r) {
            h.observed[std::size_t(r + M * col)] = value;
            h.valid[std::size_t(r + M * col)] = 0;
        }
    }
    return h;
}

// Missing pixels come back as their input samples, bit for bit, through every path (the fixed
// filters and auto, both methods); a slice without data comes back as it is.
TEST(MissingData, MissingPixelsComeBackBitForBit) {
    const std::int32_t M = 48, N = 64;
    const std::size_t n = std::size_t(M) * N;
    const struct {
        const char* name;
        io::SampleType type;
        double missingValue; // what the missing pixels hold
        std::optional<double> nodata;
        bool mask; // missing by the mask, not by value
        bool allMissing;
    } cases[] = {
        {"float32 NaN", io::SampleType::float32, nan, {}, false, false},
        {"int16 nodata -9999", io::SampleType::int16, -9999.0, -9999.0, false, false},
        {"uint16 nodata 65535", io::SampleType::uint16, 65535.0, 65535.0, false, false},
        {"uint16 masked", io::SampleType::uint16, 7.0, {}, true, false},
        {"float32 all NaN", io::SampleType::float32, nan, {}, false, true},
    };
    for (const auto& c : cases) {
        auto [observed, valid] = holedScene(M, N, c.missingValue);
        if (c.allMissing) {
            std::fill(observed.begin(), observed.end(), c.missingValue);
        }
        std::vector<unsigned char> input(n * 8);
        io::storeSamples(c.type, observed.data(), n, input.data());
        io::loadSamples(c.type, input.data(), n, observed.data());
        const SliceInput in{M,       N, observed.data(), "slice", c.mask ? valid.data() : nullptr,
                            c.nodata};
        for (const Method method : {Method::automatic, Method::primalDual}) {
            RestoreOptions options;
            options.iterations = 40;
            options.method = method;
            const FilterStack stack = buildFilterStack(options.filters, M, N);
            std::vector<unsigned char> fixed(n * 8, 0), automatic(n * 8, 0);
            restoreSlice(in, options, stack.view(), c.type, fixed.data());
            ModelPlans plans(M, N, options.engine, 1, method, options.arithmetic);
            ModelRestorer restorer(plans);
            restorer.restore(in, sliceModel(in, options), options, c.type, automatic.data());
            const std::size_t bytes = io::sampleBytes(c.type);
            for (const auto* out : {&fixed, &automatic}) {
                std::size_t changed = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    const bool same =
                        std::memcmp(out->data() + j * bytes, input.data() + j * bytes, bytes) == 0;
                    if (!valid[j] || c.allMissing) {
                        EXPECT_TRUE(same) << c.name << ": pixel " << j;
                    }
                    changed += same ? 0 : 1;
                }
                // The data around the block is restored, not given back.
                EXPECT_EQ(changed > 0, !c.allMissing) << c.name;
            }
        }
    }
}

// A slice without missing pixels is restored to the same bytes with an all-ones mask or an absent
// nodata value as without them.
TEST(MissingData, NoMissingPixelIsTodaysRestoration) {
    const std::int32_t M = 48, N = 64;
    const std::size_t n = std::size_t(M) * N;
    const std::vector<double> scene = stripedScene(M, N);
    const std::vector<std::uint8_t> ones(n, 1);
    RestoreOptions options;
    options.iterations = 30;
    const FilterStack stack = buildFilterStack(options.filters, M, N);
    std::vector<double> plain(n), masked(n), nodata(n);
    restoreSlice({M, N, scene.data(), "slice", nullptr, std::nullopt}, options, stack.view(),
                 io::SampleType::float64, plain.data());
    restoreSlice({M, N, scene.data(), "slice", ones.data(), std::nullopt}, options, stack.view(),
                 io::SampleType::float64, masked.data());
    restoreSlice({M, N, scene.data(), "slice", nullptr, -1.0}, options, stack.view(),
                 io::SampleType::float64, nodata.data());
    EXPECT_EQ(0, std::memcmp(plain.data(), masked.data(), n * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(plain.data(), nodata.data(), n * sizeof(double)));
}

// The pixels next to a nodata block are restored as without it: on the ring of two pixels around
// a -9999 block of a striped scene, and around a NaN block, the restoration differs from that of
// the whole scene by far less than the stripes (sigma 20; a -9999 block solved as data moves them
// by 30 on average), and is no further from the clean scene than the whole scene's restoration is
// on average.
TEST(MissingData, TheNeighboursOfANodataBlockAreNotPulledByIt) {
    const std::int32_t M = 48, N = 64;
    const std::size_t n = std::size_t(M) * N;
    std::vector<double> stripes;
    const std::vector<double> scene = stripedScene(M, N, &stripes);
    const struct {
        const char* name;
        double value;
        std::optional<double> nodata;
    } cases[] = {
        {"-9999", -9999.0, -9999.0},
        {"NaN", nan, {}},
    };
    RestoreOptions options;
    const FilterStack stack = buildFilterStack(options.filters, M, N);
    const auto inBlock = [](std::int32_t r, std::int32_t col, std::int32_t margin) {
        return r >= 16 - margin && r < 32 + margin && col >= 24 - margin && col < 40 + margin;
    };
    std::vector<double> whole(n);
    restoreSlice({M, N, scene.data(), "whole"}, options, stack.view(), io::SampleType::float64,
                 whole.data());
    // The restoration's error from the clean scene, up to the constant no restoration can know.
    const auto errors = [&](const std::vector<double>& restored) {
        std::vector<double> e(n);
        double mean = 0.0;
        int count = 0;
        for (std::int32_t col = 0; col < N; ++col) {
            for (std::int32_t r = 0; r < M; ++r) {
                const std::size_t j = std::size_t(r + M * col);
                e[j] = restored[j] - (scene[j] - stripes[std::size_t(col)]);
                if (!inBlock(r, col, 0)) {
                    mean += e[j];
                    ++count;
                }
            }
        }
        for (double& v : e) {
            v -= mean / count;
        }
        return e;
    };
    const std::vector<double> wholeErrors = errors(whole);
    double wholeError = 0.0;
    for (const double e : wholeErrors) {
        wholeError += e * e;
    }
    wholeError = std::sqrt(wholeError / double(n));
    for (const auto& c : cases) {
        std::vector<double> observed = scene;
        for (std::int32_t col = 0; col < N; ++col) {
            for (std::int32_t r = 0; r < M; ++r) {
                if (inBlock(r, col, 0)) {
                    observed[std::size_t(r + M * col)] = c.value;
                }
            }
        }
        std::vector<double> holed(n);
        restoreSlice({M, N, observed.data(), "holed", nullptr, c.nodata}, options, stack.view(),
                     io::SampleType::float64, holed.data());
        const std::vector<double> holedErrors = errors(holed);
        double shift = 0.0, difference = 0.0, error = 0.0;
        int ring = 0;
        for (std::int32_t col = 0; col < N; ++col) {
            for (std::int32_t r = 0; r < M; ++r) {
                if (inBlock(r, col, 2) && !inBlock(r, col, 0)) {
                    const std::size_t j = std::size_t(r + M * col);
                    const double d = holed[j] - whole[j];
                    shift += d;
                    difference += d * d;
                    error += holedErrors[j] * holedErrors[j];
                    ++ring;
                }
            }
        }
        EXPECT_LT(std::abs(shift / ring), 1.0) << c.name;
        EXPECT_LT(std::sqrt(difference / ring), 5.0) << c.name;
        EXPECT_LE(std::sqrt(error / ring), wholeError) << c.name;
    }
}

// A slice prepared once for its model and its solve restores to the bytes, the scale and the
// evaluations of the slice prepared for each on its own; the solve reads the prepared mask, fill
// and scale, not the caller's arrays again nor options.scale: a mask cleared after the
// preparation, which prepared again restores otherwise, changes nothing.
TEST(PreparedSlice, TheSolveReadsWhatTheEstimatePrepared) {
    const std::int32_t M = 48, N = 64;
    const std::size_t n = std::size_t(M) * N;
    const struct {
        const char* name;
        bool holed;
        double missingValue;
        std::optional<double> nodata;
        bool mask;
    } cases[] = {
        {"all data", false, 0.0, {}, false},
        {"masked", true, 7.0, {}, true},
        {"nodata", true, -9999.0, -9999.0, false},
        {"NaN", true, nan, {}, false},
    };
    for (const auto& c : cases) {
        auto [observed, valid] = c.holed
                                     ? holedScene(M, N, c.missingValue)
                                     : Holed{stripedScene(M, N), std::vector<std::uint8_t>(n, 1)};
        const SliceInput in{M,       N, observed.data(), "slice", c.mask ? valid.data() : nullptr,
                            c.nodata};
        RestoreOptions options;
        options.iterations = 40;
        ModelPlans plans(M, N, options.engine, 1, options.method, options.arithmetic);
        ModelRestorer restorer(plans);
        std::vector<std::uint16_t> alone(n), prepared(n);
        const NoiseModel model = sliceModel(in, options);
        ASSERT_FALSE(model.filters.empty()) << c.name;
        const SliceResult a =
            restorer.restore(in, model, options, io::SampleType::uint16, alone.data());

        const PreparedSlice slice(in, 0.0);
        EXPECT_EQ(slice.hasData(), true) << c.name;
        EXPECT_EQ(modelText(sliceModel(slice)), modelText(model)) << c.name;
        std::fill(valid.begin(), valid.end(), std::uint8_t(1));
        RestoreOptions other = options;
        other.scale = 3.0 * slice.scale();
        const SliceResult b = restorer.restore(slice, sliceModel(slice), other,
                                               io::SampleType::uint16, prepared.data());
        EXPECT_EQ(b.scale, a.scale) << c.name;
        EXPECT_EQ(b.scale, slice.scale()) << c.name;
        EXPECT_EQ(b.evaluations.size(), a.evaluations.size()) << c.name;
        EXPECT_EQ(prepared, alone) << c.name;
        if (c.mask) {
            // The guard: the cleared mask, prepared again, restores other bytes.
            std::vector<std::uint16_t> cleared(n);
            restorer.restore(in, model, options, io::SampleType::uint16, cleared.data());
            EXPECT_NE(cleared, alone) << c.name;
        }
    }
}

// The scale of a preparation: a given one as it is, else the robust range of the data pixels;
// a slice without data has none to restore, and its model is empty.
TEST(PreparedSlice, TakesTheGivenScaleOrTheRobustRangeOfTheData) {
    const std::int32_t M = 48, N = 64;
    const std::size_t n = std::size_t(M) * N;
    std::vector<double> observed = stripedScene(M, N);
    std::vector<std::uint8_t> valid(n, 1);
    std::vector<double> data;
    for (std::size_t j = 0; j < n; ++j) {
        valid[j] = j % 5 != 0;
        if (valid[j]) {
            data.push_back(observed[j]);
        } else {
            observed[j] = 1e6; // far out, so that a scale over every pixel differs
        }
    }
    const SliceInput in{M, N, observed.data(), "slice", valid.data(), std::nullopt};
    EXPECT_EQ(PreparedSlice(in, 250.0).scale(), 250.0);
    EXPECT_EQ(PreparedSlice(in, 0.0).scale(), robustRange(data.data(), data.size()));
    EXPECT_NE(PreparedSlice(in, 0.0).scale(), robustRange(observed.data(), n));

    const std::vector<std::uint8_t> none(n, 0);
    const PreparedSlice empty({M, N, observed.data(), "slice", none.data(), std::nullopt}, 0.0);
    EXPECT_FALSE(empty.hasData());
    EXPECT_TRUE(sliceModel(empty).filters.empty());
}

// Dead lines, found on a textured slice: each case's constant lines, and which of them count.
TEST(DeadLines, AreWholeConstantLinesBetweenLiveOnes) {
    const std::int32_t M = 40, N = 50;
    const std::vector<double> scene = stripedScene(M, N);
    const struct {
        const char* name;
        std::vector<std::int32_t> columns, rows;         // made constant
        std::vector<std::int32_t> deadColumns, deadRows; // found
        bool maskOne = false;                            // a pixel of column 7 missing
    } cases[] = {
        {"one column", {7}, {}, {7}, {}},
        {"a run of three", {20, 21, 22}, {}, {20, 21, 22}, {}},
        // A detector's module gap is several columns wide.
        {"a run of five", {20, 21, 22, 23, 24}, {}, {20, 21, 22, 23, 24}, {}},
        {"a row", {}, {11}, {}, {11}},
        // Crossing: the row, drawn last, is whole; the column holds one pixel of the row's value.
        {"a column across a row", {30}, {5}, {}, {5}},
        {"at the left edge: padding", {0, 1}, {}, {}, {}},
        {"at the bottom edge", {}, {39}, {}, {}},
        {"more than a tenth", {3, 9, 15, 21, 27, 33}, {}, {}, {}},
        {"a missing pixel in it", {7}, {}, {}, {}, true},
    };
    for (const auto& c : cases) {
        std::vector<double> image = scene;
        for (std::int32_t col : c.columns) {
            std::fill_n(image.begin() + std::ptrdiff_t(M) * col, M, 0.0);
        }
        for (std::int32_t r : c.rows) {
            for (std::int32_t col = 0; col < N; ++col) {
                image[std::size_t(r + M * col)] = 4095.0;
            }
        }
        std::vector<std::uint8_t> data(image.size(), 1);
        data[std::size_t(5 + M * 7)] = 0;
        const DeadLines found =
            findDeadLines(image.data(), c.maskOne ? data.data() : nullptr, M, N);
        EXPECT_EQ(found.columns, c.deadColumns) << c.name;
        EXPECT_EQ(found.rows, c.deadRows) << c.name;
    }
    const std::vector<double> flat(std::size_t(M) * N, 3.0);
    EXPECT_TRUE(findDeadLines(flat.data(), nullptr, M, N).empty());
}

// The fill is the straight line between the live neighbours, pixel by pixel; the slice is
// restored from it, the dead run brought to its neighbours' level, while missing pixels still
// come back as they were.
TEST(DeadLines, AreFilledFromTheirNeighboursAndRestored) {
    const std::int32_t M = 48, N = 64;
    const std::size_t n = std::size_t(M) * N;
    const std::vector<double> clean = stripedScene(M, N);
    std::vector<double> observed = clean;
    for (std::int32_t col : {30, 31}) {
        std::fill_n(observed.begin() + std::ptrdiff_t(M) * col, M, 0.0);
    }
    std::vector<std::uint8_t> valid(n, 1);
    for (std::int32_t r = 3; r < 9; ++r) {
        valid[std::size_t(r + M * 10)] = 0;
        observed[std::size_t(r + M * 10)] = 17.0;
    }
    const SliceInput in{M, N, observed.data(), "slice", valid.data(), std::nullopt};
    const MissingData missing(in);
    EXPECT_EQ(missing.deadLines().columns, (std::vector<std::int32_t>{30, 31}));
    for (std::int32_t r = 0; r < M; ++r) {
        const double left = observed[std::size_t(r + M * 29)],
                     right = observed[std::size_t(r + M * 32)];
        EXPECT_DOUBLE_EQ(missing.filled()[std::size_t(r + M * 30)], left + (right - left) / 3.0);
        EXPECT_DOUBLE_EQ(missing.filled()[std::size_t(r + M * 31)],
                         left + 2.0 * (right - left) / 3.0);
    }
    RestoreOptions options;
    options.iterations = 60;
    ModelPlans plans(M, N, options.engine, 1, options.method, options.arithmetic);
    ModelRestorer restorer(plans);
    std::vector<double> restored(n);
    restorer.restore(in, sliceModel(in, options), options, io::SampleType::float64,
                     restored.data());
    const auto columnMean = [M](const std::vector<double>& v, std::int32_t col) {
        double sum = 0.0;
        for (std::int32_t r = 0; r < M; ++r) {
            sum += v[std::size_t(r + M * col)];
        }
        return sum / M;
    };
    for (std::int32_t col : {30, 31}) {
        const double target = 0.5 * (columnMean(clean, 29) + columnMean(clean, 32));
        EXPECT_GT(columnMean(restored, col) / target, 0.9) << col;
    }
    for (std::size_t j = 0; j < n; ++j) {
        if (!valid[j]) {
            EXPECT_EQ(restored[j], 17.0) << j;
        }
    }
}

} // namespace
} // namespace glim::restore
