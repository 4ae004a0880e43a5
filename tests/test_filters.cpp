#include "filters/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace glim::filters {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A filter with its size, read by displacement with wrap-around.
struct Filter {
    std::int32_t rows;
    std::int32_t columns;
    std::vector<double> v;

    double at(std::int64_t dy, std::int64_t dx) const {
        const std::int64_t r = ((dy % rows) + rows) % rows;
        const std::int64_t c = ((dx % columns) + columns) % columns;
        return v[static_cast<std::size_t>(r + std::int64_t{rows} * c)];
    }
    // The displacement in (-n/2, n/2] of index i.
    static std::int64_t shift(std::int64_t i, std::int64_t n) { return 2 * i <= n ? i : i - n; }
};

enum class Kind { dirac, line, gabor };

struct Shape {
    Kind kind;
    double angle = 0.0;
    double width = 1.0;
    double length = 10.0;
    double period = 8.0;
};

Filter make(const Shape& s, std::int32_t rows, std::int32_t columns) {
    switch (s.kind) {
    case Kind::dirac:
        return {rows, columns, dirac(rows, columns)};
    case Kind::line:
        return {rows, columns, line(rows, columns, s.angle, s.width, s.length)};
    case Kind::gabor:
        return {rows, columns, gabor(rows, columns, s.angle, s.period, s.width, s.length)};
    }
    return {};
}

double sumOfSquares(const std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) {
        sum += x * x;
    }
    return sum;
}

const Shape kShapes[] = {
    {Kind::dirac},
    {Kind::line, 0.0, 1.0, 30.0},
    {Kind::line, 90.0, 2.5, 12.0},
    {Kind::line, 30.0, 3.0, 9.0},
    {Kind::line, -117.5, 1.5, 40.0},
    {Kind::gabor, 0.0, 16.0, 20.0, 6.0},
    {Kind::gabor, 60.0, 12.0, 25.0, 5.0},
};

TEST(Filters, EveryKindHasUnitNormAndItsPeakAtTheOrigin) {
    const std::int32_t sizes[][2] = {{1, 1}, {1, 7}, {6, 1}, {32, 48}, {33, 17}};
    for (const Shape& shape : kShapes) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(::testing::Message()
                         << "kind " << int(shape.kind) << " angle " << shape.angle << " on "
                         << size[0] << " x " << size[1]);
            const Filter f = make(shape, size[0], size[1]);
            ASSERT_EQ(f.v.size(), std::size_t(size[0]) * std::size_t(size[1]));
            EXPECT_NEAR(sumOfSquares(f.v), 1.0, 1e-14);
            for (std::size_t j = 1; j < f.v.size(); ++j) {
                ASSERT_LT(f.v[j], f.v[0]) << "index " << j;
            }
        }
    }
    const Filter d = make({Kind::dirac}, 5, 4);
    for (std::size_t j = 0; j < d.v.size(); ++j) {
        EXPECT_EQ(d.v[j], j == 0 ? 1.0 : 0.0) << "index " << j;
    }
}

// f(dy, dx) == f(-dy, -dx) with wrap, bitwise: the negated displacement gives negated a and b. On
// even sizes an oblique pattern is evaluated at +M/2 (+N/2) only, so that row (column) is skipped.
TEST(Filters, GaussianPatternsArePointSymmetric) {
    const std::int32_t sizes[][2] = {{15, 21}, {16, 20}, {9, 9}};
    for (const Shape& shape : kShapes) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(::testing::Message()
                         << "kind " << int(shape.kind) << " angle " << shape.angle << " on "
                         << size[0] << " x " << size[1]);
            const Filter f = make(shape, size[0], size[1]);
            const bool axial = std::fmod(shape.angle, 90.0) == 0.0;
            for (std::int64_t c = 0; c < f.columns; ++c) {
                for (std::int64_t r = 0; r < f.rows; ++r) {
                    if (!axial && ((f.rows % 2 == 0 && 2 * r == f.rows) ||
                                   (f.columns % 2 == 0 && 2 * c == f.columns))) {
                        continue;
                    }
                    ASSERT_EQ(f.at(r, c), f.at(-r, -c)) << "at (" << r << ", " << c << ")";
                }
            }
        }
    }
}

// Each pixel holds the pattern at its nearest displacement, in (-M/2, M/2] x (-N/2, N/2]: the same
// pattern on a larger image, read at that displacement, agrees up to the normalising factor. On
// the even 16 x 20 image the row dy = +8 and the column dx = +10 tell the half-open window from
// its mirror, since the oblique pattern differs at -8 and -10.
TEST(Filters, EachPixelHoldsThePatternAtItsNearestDisplacement) {
    for (const Shape& shape :
         {Shape{Kind::line, 30.0, 6.0, 20.0}, Shape{Kind::gabor, -70.0, 10.0, 16.0, 5.0}}) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(shape.kind));
        const Filter small = make(shape, 16, 20);
        const Filter large = make(shape, 64, 64);
        for (std::int64_t c = 0; c < 20; ++c) {
            for (std::int64_t r = 0; r < 16; ++r) {
                const double expected =
                    large.at(Filter::shift(r, 16), Filter::shift(c, 20)) / large.at(0, 0);
                ASSERT_NEAR(small.at(r, c) / small.at(0, 0), expected, 1e-14)
                    << "at (" << r << ", " << c << ")";
            }
        }
        EXPECT_GT(std::fabs(large.at(8, 3) - large.at(-8, 3)), 1e-3 * large.at(0, 0));
    }
}

TEST(Filters, QuarterTurnOnTheTransposedImageIsTheTranspose) {
    struct Case {
        Shape horizontal;
        double verticalAngle;
    };
    const Case cases[] = {
        {{Kind::line, 90.0, 1.0, 30.0}, 0.0},        {{Kind::line, -90.0, 2.0, 7.0}, 0.0},
        {{Kind::line, 270.0, 3.0, 11.0}, 180.0},     {{Kind::gabor, 90.0, 18.0, 20.0, 7.0}, 0.0},
        {{Kind::gabor, 450.0, 9.0, 40.0, 4.0}, 0.0},
    };
    const std::int32_t m = 24;
    const std::int32_t n = 17;
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "angle " << k.horizontal.angle);
        Shape vertical = k.horizontal;
        vertical.angle = k.verticalAngle;
        const Filter h = make(k.horizontal, n, m);
        const Filter v = make(vertical, m, n);
        std::vector<double> transposed(h.v.size());
        for (std::int32_t c = 0; c < n; ++c) {
            for (std::int32_t r = 0; r < m; ++r) {
                transposed[std::size_t(c) + std::size_t(n) * std::size_t(r)] =
                    v.v[std::size_t(r) + std::size_t(m) * std::size_t(c)];
            }
        }
        // The values before normalisation agree bitwise, but the two sums of squares run through
        // the pixels in different orders; for n positive terms each sum is within (n - 1) u of
        // the exact one (u = eps / 2), and the square root halves that.
        const double tolerance = double(h.v.size()) * std::numeric_limits<double>::epsilon();
        for (std::size_t j = 0; j < h.v.size(); ++j) {
            ASSERT_NEAR(h.v[j], transposed[j], tolerance * std::fabs(transposed[j])) << j;
        }
    }
}

// Angles that differ by a multiple of 180 degrees describe the same pattern, bitwise: the angle
// is reduced exactly, and a half turn only negates a and b.
TEST(Filters, AnglesAHalfTurnApartGiveTheSamePattern) {
    const double pairs[][2] = {{30.0, 210.0},    {30.0, 390.0}, {30.0, -330.0},
                               {-12.25, 167.75}, {0.0, -180.0}, {45.0, 225.0}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(::testing::Message() << pair[0] << " vs " << pair[1]);
        for (Kind kind : {Kind::line, Kind::gabor}) {
            const Filter a = make({kind, pair[0], 4.0, 13.0, 5.0}, 19, 22);
            const Filter b = make({kind, pair[1], 4.0, 13.0, 5.0}, 19, 22);
            EXPECT_EQ(std::memcmp(a.v.data(), b.v.data(), sizeof(double) * a.v.size()), 0);
        }
    }
}

// At 45 degrees (and its relatives) swapping dy and dx keeps a and negates b, or the reverse.
TEST(Filters, DiagonalPatternsAreSymmetricAboutTheDiagonal) {
    for (const double angle : {45.0, 135.0, -45.0, 225.0}) {
        for (const std::int32_t size : {31, 32}) {
            SCOPED_TRACE(::testing::Message() << "angle " << angle << " on " << size);
            for (Kind kind : {Kind::line, Kind::gabor}) {
                const Filter f = make({kind, angle, 2.0, 15.0, 6.0}, size, size);
                for (std::int64_t c = 0; c < size; ++c) {
                    for (std::int64_t r = 0; r < size; ++r) {
                        ASSERT_EQ(f.at(r, c), f.at(c, r)) << "at (" << r << ", " << c << ")";
                    }
                }
            }
        }
    }
}

// A vertical line far longer than the image: constant down each column, and across it the
// Gaussian of FWHM 1, so column +-1 holds exp(-4 ln 2) = 2^-4 and column +-2 holds 2^-16 of
// column 0; the rest of the mass is negligible.
TEST(Filters, LongVerticalLineLiesInColumnZeroAndItsNeighbours) {
    const Filter f = make({Kind::line, 0.0, 1.0, 1e9}, 40, 25);
    double near = 0.0;
    for (std::int64_t r = 0; r < f.rows; ++r) {
        EXPECT_NEAR(f.at(r, 0), f.at(0, 0), 1e-12 * f.at(0, 0));
        EXPECT_EQ(f.at(r, 1), f.at(r, -1));
        EXPECT_NEAR(f.at(r, 1) / f.at(r, 0), 0x1p-4, 1e-12);
        EXPECT_NEAR(f.at(r, 2) / f.at(r, 0), 0x1p-16, 1e-12);
        near += f.at(r, 0) * f.at(r, 0) + f.at(r, 1) * f.at(r, 1) + f.at(r, -1) * f.at(r, -1);
    }
    EXPECT_GT(near, 1.0 - 1e-9);
}

// An infinite length gives a full-length line: exactly constant down the columns at angle 0 and
// along the rows at 90 (the solve in the image alone takes it as a line only then), the same
// profile across as a very long one. A gabor's length stays finite.
TEST(Filters, InfiniteLengthIsExactlyConstantAlongTheLine) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::int32_t M = 12, N = 9;
    const std::vector<double> down = line(M, N, 0.0, 1.0, inf);
    const std::vector<double> along = line(N, M, 90.0, 1.0, inf);
    const std::vector<double> longOne = line(M, N, 0.0, 1.0, 1e9);
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            EXPECT_EQ(down[std::size_t(r + M * c)], down[std::size_t(M * c)]) << r << ", " << c;
            // The transposed image: row c of `along` is column c of `down`.
            EXPECT_EQ(along[std::size_t(c + N * r)], down[std::size_t(M * c)]) << r << ", " << c;
            EXPECT_NEAR(longOne[std::size_t(r + M * c)], down[std::size_t(r + M * c)], 1e-12);
        }
    }
    EXPECT_GT(down[0], down[std::size_t(M)]);
    EXPECT_THROW(gabor(M, N, 0.0, 4.0, 1.0, inf), FilterError);
}

// The tail of a thin line holds every value exp gives, down to the subnormals: across the line
// the envelope is exp(-(d k / width)^2 / 2), k = 2 sqrt(2 ln 2), and the width puts column 16 at
// exp(-742), far below the least normal double but not yet rounded to 0.
TEST(Filters, ThinLineTailEndsWhereExpDoes) {
    const double k = 2.0 * std::sqrt(2.0 * std::log(2.0));
    const double width = 16.0 * k / std::sqrt(2.0 * 742.0);
    const Filter f = make({Kind::line, 0.0, width, 1e9}, 1, 40);
    ASSERT_LT(std::exp(-0.5 * std::pow(16.0 * k / width, 2)), std::numeric_limits<double>::min());
    for (std::int64_t d = 1; d < 20; ++d) {
        const bool expected = std::exp(-0.5 * std::pow(double(d) * k / width, 2)) > 0.0;
        EXPECT_EQ(f.at(0, d) > 0.0, expected) << "column " << d;
        EXPECT_EQ(f.at(0, -d) > 0.0, expected) << "column " << -d;
    }
    EXPECT_GT(f.at(0, 16), 0.0);
    EXPECT_EQ(f.at(0, 17), 0.0);
}

// Full widths at half maximum: the value half a length (width) away along (across) the pattern is
// half the peak.
TEST(Filters, LengthAndWidthAreFullWidthsAtHalfMaximum) {
    struct Case {
        double angle;
        double width;
        double length;
        std::int64_t dy; // displacement expected at half the peak
        std::int64_t dx;
    };
    const Case cases[] = {
        {0.0, 1.0, 10.0, 5, 0},  {0.0, 1.0, 16.0, -8, 0}, {0.0, 6.0, 30.0, 0, 3},
        {90.0, 1.0, 12.0, 0, 6}, {90.0, 8.0, 12.0, 4, 0}, {180.0, 2.0, 22.0, 11, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "angle " << k.angle << " width " << k.width << " length " << k.length);
        const Filter f = make({Kind::line, k.angle, k.width, k.length}, 40, 36);
        EXPECT_NEAR(f.at(k.dy, k.dx) / f.at(0, 0), 0.5, 1e-12);
        EXPECT_NEAR(f.at(-k.dy, -k.dx) / f.at(0, 0), 0.5, 1e-12);
    }
}

// The Gabor pattern is the line's envelope times cos(2 pi b / period), b = dx at 0 degrees and
// -dy at 90: peaks at multiples of the period across the orientation, zeros at odd quarters.
TEST(Filters, GaborOscillatesWithItsPeriodAcrossTheOrientation) {
    struct Case {
        double angle;
        double period;
    };
    for (const Case& k : {Case{0.0, 8.0}, Case{0.0, 12.0}, Case{90.0, 8.0}}) {
        SCOPED_TRACE(::testing::Message() << "angle " << k.angle << " period " << k.period);
        const Shape shape{Kind::gabor, k.angle, 40.0, 30.0, k.period};
        const Filter g = make(shape, 48, 48);
        const Filter l = make({Kind::line, k.angle, 40.0, 30.0}, 48, 48);
        const bool vertical = k.angle == 0.0;
        for (std::int64_t c = 0; c < 48; ++c) {
            for (std::int64_t r = 0; r < 48; ++r) {
                const double b = double(vertical ? Filter::shift(c, 48) : -Filter::shift(r, 48));
                const double carrier = std::cos(2.0 * std::numbers::pi * b / k.period);
                ASSERT_NEAR(g.at(r, c) / g.at(0, 0), l.at(r, c) / l.at(0, 0) * carrier, 1e-12)
                    << "at (" << r << ", " << c << ")";
            }
        }
        // Along the direction across: b = j.
        const auto across = [&](std::int64_t j) { return vertical ? g.at(0, j) : g.at(-j, 0); };
        const auto p = static_cast<std::int64_t>(k.period);
        for (std::int64_t j = -20; j <= 20; ++j) {
            if (j % p == 0) {
                EXPECT_GT(across(j), 0.0) << j;
                EXPECT_GT(across(j), across(j - 1)) << j;
                EXPECT_GT(across(j), across(j + 1)) << j;
            } else if ((4 * j) % p == 0 && (4 * j / p) % 2 != 0) {
                EXPECT_LE(std::fabs(across(j)), 1e-15 * g.at(0, 0)) << j;
            } else if ((2 * j) % p == 0) {
                EXPECT_LT(across(j), 0.0) << j;
                EXPECT_LT(across(j), across(j - 1)) << j;
                EXPECT_LT(across(j), across(j + 1)) << j;
            }
        }
    }
}

// Widths so small that across the pattern only dx = 0 survives, and lengths so large that along
// it the value is constant, stay finite: no 0/0 and no overflow inside the exponent.
TEST(Filters, ExtremeWidthsGiveFiniteFilters) {
    const Filter f = make({Kind::line, 0.0, 4.9e-324, 1e308}, 6, 5);
    for (std::int64_t c = 0; c < 5; ++c) {
        for (std::int64_t r = 0; r < 6; ++r) {
            EXPECT_EQ(f.at(r, c), c == 0 ? 1.0 / std::sqrt(6.0) : 0.0) << r << ", " << c;
        }
    }
    const Filter g = make({Kind::gabor, 0.0, 3.0, 5.0, 1e-300}, 6, 5);
    for (const double v : g.v) {
        EXPECT_TRUE(std::isfinite(v));
    }
}

// Pattern element (i, j) is the displacement (i - h/2, j - w/2); the rest of the image is zero.
// The values are small integers, so their squares sum exactly in any order and the comparison can
// be bitwise.
TEST(Filters, PatternCentrePixelMovesToTheOrigin) {
    struct Case {
        std::int32_t h, w, rows, columns;
    };
    const Case cases[] = {{3, 5, 8, 9}, {4, 2, 7, 6}, {2, 3, 2, 3},
                          {1, 1, 4, 4}, {6, 4, 6, 4}, {5, 5, 5, 5}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << k.h << " x " << k.w << " into " << k.rows << " x " << k.columns);
        std::vector<double> pattern(std::size_t(k.h) * std::size_t(k.w));
        double sum = 0.0;
        for (std::size_t j = 0; j < pattern.size(); ++j) {
            pattern[j] = (j % 2 == 0 ? 1.0 : -1.0) * double(j + 1);
            sum += pattern[j] * pattern[j];
        }
        const Filter f{k.rows, k.columns, fromPattern(pattern.data(), k.h, k.w, k.rows, k.columns)};
        std::vector<bool> covered(f.v.size(), false);
        for (std::int32_t j = 0; j < k.w; ++j) {
            for (std::int32_t i = 0; i < k.h; ++i) {
                const double expected = pattern[std::size_t(i + k.h * j)] / std::sqrt(sum);
                EXPECT_EQ(f.at(i - k.h / 2, j - k.w / 2), expected) << i << ", " << j;
                const std::int64_t r = ((i - k.h / 2) % k.rows + k.rows) % k.rows;
                const std::int64_t c = ((j - k.w / 2) % k.columns + k.columns) % k.columns;
                covered[std::size_t(r + k.rows * c)] = true;
            }
        }
        for (std::size_t j = 0; j < f.v.size(); ++j) {
            if (!covered[j]) {
                EXPECT_EQ(f.v[j], 0.0) << "index " << j;
            }
        }
        // The centre pixel itself, by hand: (h/2, w/2) lands at index 0.
        EXPECT_EQ(f.v[0], pattern[std::size_t(k.h / 2 + k.h * (k.w / 2))] / std::sqrt(sum));
    }
}

// A pattern of tiny values comes out of unit norm, or is refused where the squares have lost
// their precision: a sum of squares below the smallest normal double (values of 3e-162 once gave
// a "unit" filter of norm 0.95, values of 1e-160 one of sum of squares 1.00001).
TEST(Filters, TinyPatternsAreUnitNormOrRefused) {
    const struct {
        double value;
        bool refused;
    } cases[] = {{1e-154, false}, {1e-150, false}, {1e-155, true},
                 {1e-160, true},  {3e-162, true},  {1e-170, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "values " << c.value);
        const std::vector<double> pattern(16, c.value);
        try {
            const std::vector<double> f = fromPattern(pattern.data(), 4, 4, 9, 9);
            EXPECT_FALSE(c.refused) << "accepted";
            EXPECT_NEAR(sumOfSquares(f), 1.0, 1e-14);
        } catch (const FilterError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find(
                          "the filter cannot be normalised: its sum of squares is "),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(Filters, RefusalsNameTheParameterAndItsValue) {
    const std::vector<double> ones(16, 1.0);
    const std::vector<double> zeros(16, 0.0);
    std::vector<double> withNaN(16, 1.0);
    withNaN[5] = kNaN;
    const std::vector<double> tiny(16, 1e-170);
    const std::vector<double> huge(16, 1e170);
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* fragment;
    };
    const Case cases[] = {
        {"zero rows", [] { dirac(0, 5); }, "rows must be positive; it is 0"},
        {"negative columns", [] { line(5, -1, 0, 1, 1); }, "columns must be positive; it is -1"},
        {"2^31 pixels", [] { dirac(65536, 32768); }, "rows*columns = 2147483648 exceeds"},
        {"46341^2 pixels", [] { gabor(46341, 46341, 0, 4, 1, 1); }, "= 2147488281 exceeds"},
        {"zero width", [] { line(8, 8, 0, 0, 5); },
         "width must be a positive finite number; it is 0"},
        {"negative width", [] { gabor(8, 8, 0, 4, -2, 5); },
         "width must be a positive finite number; it is -2"},
        {"NaN length", [] { line(8, 8, 0, 1, kNaN); },
         "length must be a positive finite number; it is nan"},
        {"infinite length", [] { gabor(8, 8, 0, 4, 1, kInf); },
         "length must be a positive finite number; it is inf"},
        {"zero period", [] { gabor(8, 8, 0, 0, 1, 5); },
         "period must be a positive finite number; it is 0"},
        {"NaN period", [] { gabor(8, 8, 0, kNaN, 1, 5); },
         "period must be a positive finite number; it is nan"},
        {"NaN angle", [] { line(8, 8, kNaN, 1, 5); }, "angle must be finite; it is nan"},
        {"infinite angle", [] { gabor(8, 8, -kInf, 4, 1, 5); }, "angle must be finite; it is -inf"},
        {"pattern taller", [&] { fromPattern(ones.data(), 4, 3, 3, 3); },
         "the pattern (4 x 3) is larger than the image (3 x 3)"},
        {"pattern wider", [&] { fromPattern(ones.data(), 3, 4, 3, 3); },
         "the pattern (3 x 4) is larger than the image (3 x 3)"},
        {"empty pattern", [&] { fromPattern(ones.data(), 0, 3, 3, 3); },
         "patternRows must be positive; it is 0"},
        {"image rows", [&] { fromPattern(ones.data(), 1, 1, -3, 3); },
         "rows must be positive; it is -3"},
        {"null pattern", [] { fromPattern(nullptr, 2, 2, 3, 3); }, "pattern is null"},
        {"zero pattern", [&] { fromPattern(zeros.data(), 4, 4, 9, 9); },
         "the pattern has no non-zero value"},
        {"NaN in pattern", [&] { fromPattern(withNaN.data(), 4, 4, 9, 9); },
         "value at (1, 1) must be finite; it is nan"},
        {"underflow", [&] { fromPattern(tiny.data(), 4, 4, 9, 9); }, "sum of squares is 0"},
        {"overflow", [&] { fromPattern(huge.data(), 4, 4, 9, 9); }, "sum of squares is inf"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        try {
            k.call();
            ADD_FAILURE() << "accepted";
        } catch (const FilterError& e) {
            EXPECT_NE(std::string(e.what()).find(k.fragment), std::string::npos)
                << "message: " << e.what();
        }
    }
}

} // namespace
} // namespace glim::filters
