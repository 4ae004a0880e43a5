#include "restore/model/stripe_families.h"

#include "restore/model/noise_model.h"
#include "restore/model/spectrum.h"
#include "support/striped_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace glim::restore {
namespace {

using test::angleError;
using test::Drawing;
using test::striped;

constexpr double pi = std::numbers::pi;

struct DirectionCase {
    std::int32_t rows, columns;
    double angle;
    Drawing drawing;
};

class StripeDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(StripeDirectionTest, RecoversTheAngleOfTheLineFilterWithinAQuarterDegree) {
    const DirectionCase& c = GetParam();
    const std::vector<double> image = striped(c.rows, c.columns, c.angle, c.drawing, 1.0,
                                              std::uint32_t(c.rows * 977 + c.columns));
    const StripeDirection found = estimateStripeDirection(image.data(), c.rows, c.columns);
    EXPECT_GT(found.angle, -90.0);
    EXPECT_LE(found.angle, 90.0);
    EXPECT_LT(angleError(found.angle, c.angle), 0.25) << "found " << found.angle;
    EXPECT_GT(found.strength, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Angles, StripeDirectionTest,
                         ::testing::Values(DirectionCase{128, 96, 0.0, Drawing::profile},
                                           DirectionCase{97, 131, 7.5, Drawing::profile},
                                           DirectionCase{160, 160, 30.0, Drawing::lineFilter},
                                           DirectionCase{121, 200, 45.0, Drawing::profile},
                                           DirectionCase{150, 96, -60.0, Drawing::lineFilter},
                                           DirectionCase{101, 157, 89.0, Drawing::profile},
                                           DirectionCase{128, 128, 90.0, Drawing::profile},
                                           DirectionCase{111, 140, 7.5, Drawing::lineFilter},
                                           DirectionCase{128, 90, -60.0, Drawing::profile}));

TEST(StripeStrength, IsLowWithoutStripesFarBelowAStripedImage) {
    const std::int32_t M = 140, N = 117;
    const StripeDirection clean =
        estimateStripeDirection(striped(M, N, 0.0, Drawing::profile, 0.0, 3).data(), M, N);
    const StripeDirection faint =
        estimateStripeDirection(striped(M, N, 20.0, Drawing::profile, 0.2, 3).data(), M, N);
    EXPECT_LT(clean.strength, 0.5);
    EXPECT_LT(clean.strength, 0.2 * faint.strength);
    EXPECT_LT(angleError(faint.angle, 20.0), 1.0) << "found " << faint.angle;
}

struct NoAnswerCase {
    const char* what;
    std::int32_t rows, columns;
    bool constant;
};

TEST(StripeStrength, IsZeroWhereThereIsNothingToFind) {
    for (const NoAnswerCase& c :
         {NoAnswerCase{"constant", 64, 48, true}, NoAnswerCase{"4 x 4", 4, 4, false},
          NoAnswerCase{"7 rows", 7, 300, false}, NoAnswerCase{"7 columns", 300, 7, false}}) {
        // 0.1 is not a binary fraction: its transform holds rounding, which is no direction.
        std::vector<double> image =
            c.constant ? std::vector<double>(std::size_t(c.rows) * std::size_t(c.columns), 0.1)
                       : striped(c.rows, c.columns, 0.0, Drawing::profile, 1.0, 8);
        const StripeDirection found = estimateStripeDirection(image.data(), c.rows, c.columns);
        EXPECT_EQ(found.strength, 0.0) << c.what;
        EXPECT_EQ(found.angle, 0.0) << c.what;
    }
}

// An M x N power map of exponential noise about 1 (the power of white noise), with the bins
// within about a bin of the lines through the origin along the stripes of `angles` (degrees;
// frequencies t (-sin, cos)) raised `gain` times.
model::PowerMap linedMap(std::size_t M, std::size_t N, const std::vector<double>& angles,
                         double gain, std::uint32_t seed) {
    model::PowerMap map(M, N);
    std::mt19937 random(seed);
    std::exponential_distribution<double> exponential(1.0);
    const double bin = 1.0 / double(std::min(M, N));
    for (std::size_t p = 0; p <= M / 2; ++p) {
        for (std::size_t q = 0; q < N; ++q) {
            const double fr = map.rowFrequency(p), fc = map.columnFrequency(q);
            double raise = 1.0;
            for (double a : angles) {
                // Distance from the ray of frequencies t (-sin a, cos a).
                const double d = fr * std::cos(a * pi / 180.0) + fc * std::sin(a * pi / 180.0);
                raise += gain * std::exp(-(d / bin) * (d / bin));
            }
            map.power[q + N * p] = raise * exponential(random);
        }
    }
    return map;
}

// The scan's best angle, refined, falls within one of its steps of a line's, on either side of
// the axes and on a map that is not square.
TEST(AngleScan, FindsALineWithinOneStepOfItsAngle) {
    for (const double angle : {-71.3, -20.0, 0.0, 12.4, 45.0, 88.0}) {
        const model::PowerMap map = linedMap(160, 128, {angle}, 50.0, 7);
        const std::vector<double> logMap = model::logOf(map.power);
        const model::RayScore score(logMap, map.M, map.N);
        const model::AngleScan scan(score, map.M, map.N);
        ASSERT_EQ(scan.count, std::size_t(std::ceil(pi * 0.5 * 160.0)));
        const auto best = std::size_t(std::max_element(scan.scores.begin(), scan.scores.end()) -
                                      scan.scores.begin());
        EXPECT_LE(angleError(scan.angleOf(best), angle), scan.step) << angle;
        EXPECT_LE(angleError(scan.refined(best), angle), scan.step) << angle;
        EXPECT_GT(scan.strength(score, scan.refined(best)), 2.0) << angle;
    }
}

// Two lines give two families, strongest first; exponential noise alone none; two lines
// closer than the families' separation one.
TEST(StripeFamilies, FindsEachLineOfTheMapAndNoneInNoise) {
    const double step = 180.0 / std::ceil(pi * 0.5 * 192.0);
    const std::vector<StripeDirection> two =
        model::findFamilies(linedMap(192, 192, {30.0, -55.0}, 100.0, 3));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_LE(angleError(two[0].angle, 30.0), step) << two[0].angle;
    EXPECT_LE(angleError(two[1].angle, -55.0), step) << two[1].angle;
    EXPECT_GT(two[0].strength, two[1].strength);

    EXPECT_TRUE(model::findFamilies(linedMap(192, 192, {}, 0.0, 4)).empty());
    EXPECT_EQ(model::findFamilies(linedMap(192, 192, {30.0, 35.0}, 100.0, 5)).size(), 1u);
}

// The excess over the background along a stripe line, broad across the stripes, is a family:
// its profile filter at the line's angle and a variance near the excess's own (Parseval); the
// same excess confined to a narrow band across the stripes, the image's own periodic
// structure, is none; and no excess, no variance.
TEST(StripeFamilies, FitsAProfileToABroadExcessAlongTheLine) {
    const std::size_t M = 128, N = 128;
    const double angle = 23.0, radians = angle * pi / 180.0;
    const double bin = 1.0 / double(M);
    const std::vector<double> back((M / 2 + 1) * N, 1.0);
    const auto excessMap = [&](bool narrow) {
        model::PowerMap map(M, N);
        double variance = 0.0;
        for (std::size_t p = 0; p <= M / 2; ++p) {
            for (std::size_t q = 0; q < N; ++q) {
                const double fr = map.rowFrequency(p), fc = map.columnFrequency(q);
                const double across = -fr * std::sin(radians) + fc * std::cos(radians);
                const double along = fr * std::cos(radians) + fc * std::sin(radians);
                double e = 40.0 * std::exp(-(along / bin) * (along / bin));
                if (narrow && std::abs(std::abs(across) - 0.2) > 0.01) {
                    e = 0.0;
                }
                map.power[q + N * p] = 1.0 + e;
                variance += (p == 0 || 2 * p == M ? 1.0 : 2.0) * e;
            }
        }
        return std::pair{map, variance / (double(M * N) * double(M * N))};
    };
    const auto [broad, variance] = excessMap(false);
    const model::Family family = model::fitProfile(broad, back, angle, {});
    EXPECT_EQ(family.spec.kind, FilterSpec::Kind::profile);
    EXPECT_EQ(family.spec.angle, angle);
    EXPECT_NEAR(family.variance, variance, 0.25 * variance);

    // A texture's harmonics, isolated bins far above the rest, leave the level as it was.
    model::PowerMap harmonics = broad;
    for (std::size_t i = 1; i <= 12; ++i) {
        harmonics.power[(5 * i) + N * (3 * i)] += 3000.0;
    }
    const model::Family withHarmonics = model::fitProfile(harmonics, back, angle, {});
    EXPECT_NEAR(withHarmonics.variance, variance, 0.25 * variance);

    EXPECT_EQ(model::fitProfile(excessMap(true).first, back, angle, {}).variance, 0.0);
    model::PowerMap flat(M, N);
    flat.power = back;
    EXPECT_EQ(model::fitProfile(flat, back, angle, {}).variance, 0.0);
}

} // namespace
} // namespace glim::restore
