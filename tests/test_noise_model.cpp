#include "restore/model/noise_model.h"

#include "support/striped_images.h"

#include "filters/defaults.h"
#include "filters/filters.h"
#include "host/error.h"
#include "kernels/storage.h"
#include "operators/real_transform.h"
#include "restore/intensity.h"
#include "restore/model_restore.h"
#include "restore/restore.h"
#include "solver/fourier_method.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace glim::restore {
namespace {

using test::angleError;
using test::Drawing;
using test::powerSpectrum;
using test::scene;
using test::striped;

constexpr double pi = std::numbers::pi;

// The cosine between the power spectra of two filters of one size.
double spectralCosine(const std::vector<double>& a, const std::vector<double>& b, std::int32_t M,
                      std::int32_t N) {
    const std::vector<double> pa = powerSpectrum(a, M, N), pb = powerSpectrum(b, M, N);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t k = 0; k < pa.size(); ++k) {
        ab += pa[k] * pb[k];
        aa += pa[k] * pa[k];
        bb += pb[k] * pb[k];
    }
    return ab / std::sqrt(aa * bb);
}

// Each description reads back to a spec whose filter has the same bytes.
void expectDescriptionsRebuild(const NoiseModel& model, std::int32_t M, std::int32_t N) {
    for (const FilterSpec& f : model.filters) {
        const std::vector<double> built = buildFilter(f, M, N);
        const std::vector<double> reread = buildFilter(parseFilterSpec(f.text), M, N);
        ASSERT_EQ(built.size(), reread.size());
        EXPECT_EQ(std::memcmp(built.data(), reread.data(), built.size() * sizeof(double)), 0)
            << f.text;
    }
}

struct ModelCase {
    std::int32_t rows, columns;
    double angle;
};

// Stripes of the line filter at any angle: one stripe family within a degree of it, whose
// profile's power spectrum is close to the line filter's.
TEST(NoiseModel, FindsTheDirectionAndProfileOfStripesAtAnyAngle) {
    for (const ModelCase& c :
         {ModelCase{256, 256, 0.0}, ModelCase{200, 240, 12.5}, ModelCase{256, 256, -37.0},
          ModelCase{240, 200, 63.0}, ModelCase{256, 256, 90.0}}) {
        const std::int32_t M = c.rows, N = c.columns;
        const std::vector<double> image = striped(M, N, c.angle, Drawing::lineFilter, 1.0, 21);
        const NoiseModel model =
            estimateNoiseModel(image.data(), M, N, robustRange(image.data(), image.size()));
        const auto profile = std::find_if(model.filters.begin(), model.filters.end(), [](auto& f) {
            return f.kind == FilterSpec::Kind::profile;
        });
        ASSERT_NE(profile, model.filters.end()) << "no stripes found at " << c.angle;
        EXPECT_LT(angleError(profile->angle, c.angle), 1.0) << "found " << profile->angle;
        EXPECT_GT(spectralCosine(buildFilter(*profile, M, N),
                                 filters::line(M, N, c.angle, 1.0, 60.0), M, N),
                  0.75)
            << "at " << c.angle << ": " << profile->text;
        EXPECT_LE(model.filters.size(), std::size_t(maxModelFilters));
        expectDescriptionsRebuild(model, M, N);
    }
}

// A clean image: a model that leaves it nearly as it is.
TEST(NoiseModel, LeavesACleanImageNearlyUnchanged) {
    const std::int32_t M = 120, N = 150;
    std::mt19937 random(4);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> image(std::size_t(M) * std::size_t(N));
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            image[std::size_t(r) + std::size_t(M) * std::size_t(c)] =
                scene(r, c, M, N) + 0.005 * gauss(random);
        }
    }
    const NoiseModel model =
        estimateNoiseModel(image.data(), M, N, robustRange(image.data(), image.size()));
    RestoreOptions options;
    options.filters = model.filters;
    std::vector<double> restored(image.size());
    if (!model.filters.empty()) {
        const FilterStack stack = buildFilterStack(model.filters, M, N);
        restoreSlice({M, N, image.data(), "image", nullptr, std::nullopt}, options, stack.view(),
                     io::SampleType::float64, restored.data());
    } else {
        restored = image;
    }
    double error = 0.0;
    for (std::size_t k = 0; k < image.size(); ++k) {
        error += (restored[k] - image[k]) * (restored[k] - image[k]);
    }
    const auto [lowest, highest] = std::minmax_element(image.begin(), image.end());
    const double peak = *highest - *lowest;
    EXPECT_GT(10.0 * std::log10(peak * peak / (error / double(image.size()))), 45.0);
}

TEST(NoiseModel, IsEmptyForAConstantImageAndRefusesTinyOnes) {
    const std::vector<double> constant(64 * 48, 0.1);
    EXPECT_TRUE(estimateNoiseModel(constant.data(), 64, 48, 1.0).filters.empty());
    const std::vector<const double*> stack{constant.data(), constant.data()};
    EXPECT_TRUE(estimateNoiseModel(stack, {1.0, 2.0}, 64, 48).filters.empty());
    // Constant but for its last pixel, whose neighbours are not counted: nothing to weigh the
    // noise by - empty, not weights of 0, which no description takes.
    std::vector<double> edged = constant;
    edged.back() = 0.3;
    EXPECT_TRUE(estimateNoiseModel(edged.data(), 64, 48, 1.0).filters.empty());
    for (const auto& [rows, columns] : {std::pair{7, 300}, std::pair{300, 7}, std::pair{4, 4}}) {
        const std::vector<double> image = striped(rows, columns, 0.0, Drawing::profile, 1.0, 8);
        try {
            estimateNoiseModel(image.data(), rows, columns, 1.0);
            ADD_FAILURE() << rows << " x " << columns << " was not refused";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find("--filter"), std::string::npos) << e.what();
        }
    }
}

// Two families at once (a mixture), each within a degree.
TEST(NoiseModel, FindsTwoStripeFamilies) {
    const std::int32_t M = 256, N = 256;
    const std::vector<double> a = striped(M, N, 20.0, Drawing::lineFilter, 1.0, 5);
    const std::vector<double> b = striped(M, N, -50.0, Drawing::lineFilter, 1.0, 6);
    std::vector<double> image(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        image[k] = a[k] + b[k];
    }
    const NoiseModel model =
        estimateNoiseModel(image.data(), M, N, robustRange(image.data(), image.size()));
    std::vector<double> angles;
    for (const FilterSpec& f : model.filters) {
        if (f.kind == FilterSpec::Kind::profile) {
            angles.push_back(f.angle);
        }
    }
    ASSERT_EQ(angles.size(), 2u) << model.filters.size() << " filters";
    for (double truth : {20.0, -50.0}) {
        EXPECT_LT(std::min(angleError(angles[0], truth), angleError(angles[1], truth)), 1.0)
            << truth;
    }
}

// A sinusoid becomes a gabor of its angle and period; a few columns offset far beyond their
// neighbours, a full-length line with the absolute penalty.
TEST(NoiseModel, FindsPeriodicStripesAndOffsetColumns) {
    const std::int32_t M = 200, N = 256;
    std::vector<double> wave = striped(M, N, 0.0, Drawing::profile, 0.0, 9);
    std::vector<double> columns = wave;
    const double angle = 30.0, period = 9.0, radians = angle * pi / 180.0;
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            const double b = -r * std::sin(radians) + c * std::cos(radians);
            wave[std::size_t(r) + std::size_t(M) * std::size_t(c)] +=
                0.5 * std::cos(2.0 * pi * b / period);
        }
    }
    for (std::int32_t c : {17, 90, 91, 200}) {
        for (std::int32_t r = 0; r < M; ++r) {
            columns[std::size_t(r) + std::size_t(M) * std::size_t(c)] += c == 90 ? -3.0 : 2.0;
        }
    }
    const auto modelOf = [&](const std::vector<double>& image) {
        return estimateNoiseModel(image.data(), M, N, robustRange(image.data(), image.size()));
    };
    const NoiseModel periodic = modelOf(wave);
    ASSERT_FALSE(periodic.filters.empty());
    const FilterSpec& gabor = periodic.filters[0];
    ASSERT_EQ(gabor.kind, FilterSpec::Kind::gabor) << gabor.text;
    EXPECT_LT(angleError(gabor.angle, angle), 1.0) << gabor.text;
    EXPECT_NEAR(gabor.period, period, 0.02 * period) << gabor.text;

    const NoiseModel offset = modelOf(columns);
    const bool found = std::any_of(offset.filters.begin(), offset.filters.end(), [](auto& f) {
        return f.kind == FilterSpec::Kind::line && f.penalty == 1 && f.angle == 0.0;
    });
    EXPECT_TRUE(found) << offset.filters.size() << " filters";
    expectDescriptionsRebuild(offset, M, N);
    // Offset lines are full-length lines, which the solve in the image alone takes as lines.
    const FilterStack stack = buildFilterStack(offset.filters, M, N);
    const FilterSet set{M,
                        N,
                        stack.view().count,
                        stack.filters.data(),
                        stack.penaltyTypes.data(),
                        stack.alphas.data()};
    for (std::size_t i = 0; i < offset.filters.size(); ++i) {
        const FilterSpec& f = offset.filters[i];
        if (f.kind == FilterSpec::Kind::line && f.penalty == 1) {
            EXPECT_EQ(f.length, std::numeric_limits<double>::infinity()) << f.text;
            EXPECT_EQ(fourierRole(set, std::int32_t(i)), FourierRole::columnLine) << f.text;
        }
    }
}

// A sinusoid's spectrum is two thin peaks, off the bins in general: its gabor takes the
// frequency to a small part of a bin of the whole image (the tiles' spectrum alone cannot) and
// spans the whole image, a spectral line as thin as the sinusoid's.
TEST(NoiseModel, SinusoidGivesWholeImageGaborAtItsFrequency) {
    const struct {
        std::int32_t rows, columns;
        double angle, period;
    } cases[] = {{200, 256, 30.0, 9.37}, {300, 400, -49.87, 17.95}, {512, 384, 82.64, 10.7}};
    for (const auto& c : cases) {
        std::vector<double> image = striped(c.rows, c.columns, 0.0, Drawing::profile, 0.0, 9);
        const double radians = c.angle * pi / 180.0;
        for (std::int32_t col = 0; col < c.columns; ++col) {
            for (std::int32_t r = 0; r < c.rows; ++r) {
                const double b = -r * std::sin(radians) + col * std::cos(radians);
                image[std::size_t(r) + std::size_t(c.rows) * std::size_t(col)] +=
                    0.5 * std::cos(2.0 * pi * b / c.period + 1.0);
            }
        }
        const NoiseModel model = estimateNoiseModel(image.data(), c.rows, c.columns,
                                                    robustRange(image.data(), image.size()));
        const auto gabor =
            std::find_if(model.filters.begin(), model.filters.end(),
                         [](const FilterSpec& f) { return f.kind == FilterSpec::Kind::gabor; });
        ASSERT_NE(gabor, model.filters.end()) << c.period;
        // The frequency (-sin, cos) / period, in bins of the image.
        const auto bins = [&](double angle, double period) {
            const double a = angle * pi / 180.0;
            return std::pair{-std::sin(a) / period * c.rows, std::cos(a) / period * c.columns};
        };
        const auto [er, ec] = bins(gabor->angle, gabor->period);
        const auto [tr, tc] = bins(c.angle, c.period);
        EXPECT_LT(std::min(std::hypot(er - tr, ec - tc), std::hypot(er + tr, ec + tc)), 0.05)
            << gabor->text;
        EXPECT_GE(gabor->width, std::min(c.rows, c.columns)) << gabor->text;
        EXPECT_GE(gabor->length, std::min(c.rows, c.columns)) << gabor->text;
    }
}

// Full-length oblique stripes put a line through the origin of the spectrum that wraps at
// Nyquist; its copies there are noise too, a band rather than a sinusoid's thin peak: gabors
// short, wide in frequency, take them.
TEST(NoiseModel, WrappedStripeLineGivesShortGabors) {
    const std::int32_t M = 256, N = 320;
    // A random profile across the stripes, linearly interpolated between whole steps of b.
    std::mt19937 random(3);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> profile(std::size_t(2 * (M + N) + 4));
    for (double& v : profile) {
        v = gauss(random);
    }
    const double radians = -70.0 * pi / 180.0;
    std::vector<double> image(std::size_t(M) * std::size_t(N));
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            const double b = -r * std::sin(radians) + c * std::cos(radians) + double(M + N);
            const auto k = std::size_t(b);
            const double t = b - std::floor(b);
            image[std::size_t(r) + std::size_t(M) * std::size_t(c)] =
                (1.0 - t) * profile[k] + t * profile[k + 1] + 0.2 * gauss(random);
        }
    }
    const NoiseModel model =
        estimateNoiseModel(image.data(), M, N, robustRange(image.data(), image.size()));
    // The shortest: where the line meets the Nyquist row its copy can hold one frequency.
    double shortest = double(M) * double(N);
    for (const FilterSpec& f : model.filters) {
        if (f.kind == FilterSpec::Kind::gabor) {
            shortest = std::min({shortest, f.width, f.length});
        }
    }
    EXPECT_LT(shortest, 0.25 * M) << model.filters.size() << " filters";
}

// Slices that are one image in the solve's units (each divided by its scale) pool to that image's
// model; a constant slice among them adds nothing.
TEST(NoiseModel, PoolsSlicesEachDividedByItsScale) {
    const std::int32_t M = 96, N = 128;
    const std::vector<double> a = striped(M, N, 30.0, Drawing::lineFilter, 1.0, 12);
    std::vector<double> twice(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        twice[k] = 2.0 * a[k];
    }
    const std::vector<double> flat(a.size(), 0.1);
    const double scale = robustRange(a.data(), a.size());
    const NoiseModel one = estimateNoiseModel(a.data(), M, N, scale);
    const NoiseModel pooled =
        estimateNoiseModel({a.data(), twice.data(), flat.data()}, {scale, 2.0 * scale, 1.0}, M, N);
    ASSERT_FALSE(one.filters.empty());
    ASSERT_EQ(pooled.filters.size(), one.filters.size());
    for (std::size_t i = 0; i < one.filters.size(); ++i) {
        EXPECT_EQ(pooled.filters[i].text, one.filters[i].text);
    }
}

} // namespace
} // namespace glim::restore

namespace glim::restore {
namespace {

// PSNR of `restored` against `clean`, with the clean image's span as the peak.
double psnrOf(const std::vector<double>& restored, const std::vector<double>& clean) {
    double error = 0.0;
    for (std::size_t k = 0; k < clean.size(); ++k) {
        error += (restored[k] - clean[k]) * (restored[k] - clean[k]);
    }
    const auto [lowest, highest] = std::minmax_element(clean.begin(), clean.end());
    const double peak = *highest - *lowest;
    return 10.0 * std::log10(peak * peak / (error / double(clean.size())));
}

std::vector<double> restoredWith(const std::vector<FilterSpec>& specs,
                                 const std::vector<double>& image, std::int32_t M, std::int32_t N) {
    RestoreOptions options;
    options.filters = specs;
    std::vector<double> restored(image.size());
    const FilterStack stack = buildFilterStack(specs, M, N);
    restoreSlice({M, N, image.data(), "image", nullptr, std::nullopt}, options, stack.view(),
                 io::SampleType::float64, restored.data());
    return restored;
}

// Full-height column offsets smoothed over two columns: too narrow a band across the columns for
// a stripe family, too dense for offset lines. The estimate misses them, and the axis prior
// takes them.
TEST(NoiseModel, TakesTheColumnsAxisWhereNoStripeFamilyStandsOut) {
    const std::int32_t M = 192, N = 160;
    std::mt19937 random(17);
    std::normal_distribution<double> gauss(0.0, 1.0);
    constexpr std::size_t smoothing = 6;
    std::vector<double> offsets(std::size_t(N) + smoothing), clean(std::size_t(M) * std::size_t(N)),
        image(clean.size());
    for (double& o : offsets) {
        o = gauss(random);
    }
    for (std::int32_t c = 0; c < N; ++c) {
        double offset = 0.0;
        for (std::size_t j = 0; j < smoothing; ++j) {
            offset += 0.15 * offsets[std::size_t(c) + j];
        }
        for (std::int32_t r = 0; r < M; ++r) {
            const std::size_t k = std::size_t(r) + std::size_t(M) * std::size_t(c);
            clean[k] = scene(r, c, M, N);
            image[k] = clean[k] + offset + 0.1 * gauss(random);
        }
    }
    const NoiseModel model =
        estimateNoiseModel(image.data(), M, N, robustRange(image.data(), image.size()));
    ASSERT_TRUE(model.axisPrior) << modelText(model);
    std::vector<FilterSpec> lines, others;
    for (const FilterSpec& f : model.filters) {
        (f.kind == FilterSpec::Kind::line ? lines : others).push_back(f);
    }
    const std::vector<FilterSpec> fixed = defaultFilterSet();
    ASSERT_EQ(lines.size(), fixed.size() - 1) << modelText(model);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].angle, 0.0);
        EXPECT_EQ(lines[i].length, fixed[i].length);
        EXPECT_EQ(lines[i].alpha, fixed[i].alpha * defaults::modelPriorWeight);
    }
    expectDescriptionsRebuild(model, M, N);
    // The prior is what removes the stripes: the white noise's filter alone barely does.
    const double input = psnrOf(image, clean);
    const double withPrior = psnrOf(restoredWith(model.filters, image, M, N), clean);
    const double without = psnrOf(restoredWith(others, image, M, N), clean);
    EXPECT_GT(withPrior, input + 3.0) << input << " " << without;
    EXPECT_GT(withPrior, without + 3.0) << input << " " << without;
}

TEST(NoiseModel, FoundStripesTakeNoAxisPrior) {
    for (double angle : {0.0, 25.0}) {
        const std::int32_t M = 200, N = 240;
        const std::vector<double> image = striped(M, N, angle, Drawing::lineFilter, 1.0, 5);
        const NoiseModel model =
            estimateNoiseModel(image.data(), M, N, robustRange(image.data(), image.size()));
        EXPECT_FALSE(model.axisPrior) << angle << ": " << modelText(model);
        EXPECT_EQ(
            std::count_if(model.filters.begin(), model.filters.end(),
                          [](const FilterSpec& f) { return f.kind == FilterSpec::Kind::line; }),
            0)
            << modelText(model);
    }
}

// A sinusoid a fifth of the range strong is the image's own grating: no gabor takes it, where a
// tenth as strong one is noise and is taken.
TEST(NoiseModel, KeepsAGratingAsStrongAsTheImageItself) {
    const std::int32_t M = 200, N = 256;
    const double fr = 0.5 / 14.3, fc = 0.87 / 14.3; // cycles per pixel down and across
    for (const auto& [amplitude, taken] : {std::pair{0.4, true}, std::pair{4.0, false}}) {
        std::vector<double> image = striped(M, N, 0.0, Drawing::profile, 0.0, 9);
        for (std::int32_t c = 0; c < N; ++c) {
            for (std::int32_t r = 0; r < M; ++r) {
                image[std::size_t(r) + std::size_t(M) * std::size_t(c)] +=
                    amplitude * std::cos(2.0 * pi * (fr * r + fc * c));
            }
        }
        const double scale = robustRange(image.data(), image.size());
        const NoiseModel model = estimateNoiseModel(image.data(), M, N, scale);
        // A gabor at the grating's frequency, (-sin angle, cos angle) / period, within a bin.
        const bool gabor =
            std::any_of(model.filters.begin(), model.filters.end(), [&](const FilterSpec& f) {
                if (f.kind != FilterSpec::Kind::gabor) {
                    return false;
                }
                const double a = f.angle * pi / 180.0;
                const double er = -std::sin(a) / f.period * M, ec = std::cos(a) / f.period * N;
                return std::min(std::hypot(er - fr * M, ec - fc * N),
                                std::hypot(er + fr * M, ec + fc * N)) < 1.0;
            });
        EXPECT_EQ(gabor, taken) << amplitude / std::sqrt(2.0) / scale << ": " << modelText(model);
    }
}

} // namespace
} // namespace glim::restore
