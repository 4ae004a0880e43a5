// The restoration library: the one percentile rule, the option table and its checks, the sample
// conversions, restoreSlice against the solve it wraps, and a plan's restorer against it.

#include "filters/filters.h"
#include "restore/filter_description.h"
#include "restore/intensity.h"
#include "restore/missing_data.h"
#include "restore/model_restore.h"
#include "restore/options.h"
#include "restore/restore.h"

#include "host/error.h"
#include "solver/memory.h"
#include "solver/solve.h"

#include "support/console_capture.h"
#include "support/memory_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace glim::restore {
namespace {

// Checks the restoration layer from its smallest rules up to whole stacks, mostly by computing the
// same answer in two ways. Filter texts, percentiles, options and sample conversions come first.
// Then restoreSlice is compared with a hand-scaled solve(), the solve in the image alone with the
// scheme on the fields, and a Restorer on a shared RestorePlan with restoreSlice. The last tests
// cover models estimated from the slices. Slice supplies the seeded image most of them use, and
// outputs are filled with a known pattern beforehand wherever a refusal must leave them alone.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A number in a filter description is the double nearest to its text, a subnormal one (which
// strtod flags as an underflow) included; only what is not a finite number is refused as such.
TEST(FilterDescription, NumbersAreTheDoubleNearestToTheirText) {
    const FilterSpec tiny = parseFilterSpec("line:width=1e-320,alpha=4.9e-324");
    EXPECT_EQ(tiny.width, std::strtod("1e-320", nullptr));
    EXPECT_GT(tiny.width, 0.0);
    EXPECT_EQ(tiny.alpha, std::numeric_limits<double>::denorm_min());
    const std::vector<double> filter = buildFilter(tiny, 8, 6);
    double norm = 0.0;
    for (double v : filter) {
        ASSERT_TRUE(std::isfinite(v));
        norm += v * v;
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);

    const struct {
        const char* text;
        const char* says;
    } refused[] = {
        {"line:width=1e-400", "width must be positive"}, // rounds to 0
        {"line:width=1e400", "width=1e400 is not a finite number"},
        {"gabor:period=nan", "period=nan is not a finite number"},
        // A line's length may also be inf, which says so; a gabor's may not.
        {"line:length=-3", "length must be a positive finite number or inf; it is -3"},
        {"line:length=1e400", "length must be a positive finite number or inf; it is 1e400"},
        {"line:length=Inf", "length must be a positive finite number or inf; it is Inf"},
        {"gabor:length=inf", "length=inf is not a finite number"},
    };
    for (const auto& c : refused) {
        try {
            parseFilterSpec(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// Nearest rank: index round(p (k-1)) of the k sorted finite values, never a value in between.
TEST(Percentile, IsTheNearestRankOfTheFiniteValues) {
    // The values are given unsorted, and the expected results are exact because the answer is one
    // of the inputs.
    const struct {
        std::vector<double> values;
        double p, expected;
    } cases[] = {
        {{3, 0, 2, 1}, 0.5, 2}, // rank round(1.5) = 2; interpolation would give 1.5
        {{3, 0, 2, 1}, 0.0, 0},
        {{3, 0, 2, 1}, 1.0, 3},
        {{5, nan, 1, inf, 3}, 0.5, 3}, // NaN and infinities left out: 1, 3, 5
        {{0, 10}, 0.25, 0},            // round(0.25) = 0
        {{0, 10}, 0.5, 10},            // round(0.5) = 1: halves round away from zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentile(c.values.data(), c.values.size(), c.p), c.expected) << c.p;
    }
    // With no finite value left there is no rank to take, and the answer is NaN rather than an
    // error.
    const double none[] = {nan, -inf};
    EXPECT_TRUE(std::isnan(percentile(none, 2, 0.5)));
}

TEST(Percentile, RobustRangeIsTheDifferenceOfTwoOfThem) {
    std::vector<double> v(1000);
    for (std::size_t j = 0; j < v.size(); ++j) {
        // 7919 and 1000 share no factor, so each of 0 to 999 occurs exactly once; j = 1 gives 919.
        v[j] = double((j * 7919) % 1000); // 0 .. 999 in a scrambled order
    }
    // Ranks round(0.999) = 1 and round(998.001) = 998.
    EXPECT_EQ(robustRange(v.data(), v.size()), 997.0);

    // Both ranks come from one partial sort: orders, repeats, non-finite values and sizes where
    // the two ranks coincide or neighbour give what the two percentiles apart give.
    std::vector<double> scattered(5000);
    std::uint32_t state = 12345;
    for (double& x : scattered) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each platform.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits, shifted to run from -8388608 to 8388607; a double holds each of these
        // exactly.
        x = double(state >> 8) - double(1u << 23);
    }
    std::vector<double> repeats(3001), descending(2500), mixed = scattered;
    for (std::size_t j = 0; j < repeats.size(); ++j) {
        // Only eleven different values among 3001, so both ranks fall within long runs of equal
        // values.
        repeats[j] = double((j * 37) % 11);
    }
    for (std::size_t j = 0; j < descending.size(); ++j) {
        descending[j] = -double(j);
    }
    for (std::size_t j = 0; j < mixed.size(); j += 7) {
        // Every seventh value is replaced: -inf at the even positions, from j = 0, and NaN at the
        // odd ones, from j = 7. These must drop out of the count before the ranks are worked out.
        mixed[j] = j % 2 ? nan : -inf;
    }
    // In the small cases the ranks are the two ends: {4, 9} gives ranks round(0.999) = 1 and
    // round(0.001) = 0, so 9 - 4 = 5, and {2, 8, 5} gives 8 - 2 = 6.
    const std::vector<double> cases[] = {v,     scattered, repeats,  descending,
                                         mixed, {4, 9},    {2, 8, 5}};
    for (const std::vector<double>& c : cases) {
        const double high = percentile(c.data(), c.size(), 0.999);
        const double low = percentile(c.data(), c.size(), 0.001);
        EXPECT_EQ(robustRange(c.data(), c.size()), high - low) << c.size() << " values";
    }
}

TEST(Options, DefaultsAreTheTableRowsAndPassTheirOwnChecks) {
    const RestoreOptions o;
    ASSERT_FALSE(optionTable().empty());
    for (const OptionInfo& info : optionTable()) {
        EXPECT_EQ(optionValue(o, info.field), info.defaultValue) << info.tool;
        EXPECT_NO_THROW(checkedField(info, info.defaultValue, FrontEnd::tool)) << info.tool;
        EXPECT_EQ(&optionInfo(info.field), &info);
    }
    EXPECT_NO_THROW(validate(o, FrontEnd::python));
    EXPECT_EQ(o.filters.size(), defaultFilterSet().size());
}

TEST(Options, ValuesBeyondTheLimitsAreRefusedUnderEachFrontEndsName) {
    const struct {
        OptionField field;
        double value;
        bool accepted;
    } cases[] = {
        {OptionField::iterations, 1, true},
        {OptionField::iterations, 2147483647.0, true},
        {OptionField::iterations, 2147483648.0, false},
        {OptionField::iterations, 0, false},
        {OptionField::iterations, 2.5, false},
        {OptionField::iterations, nan, false},
        {OptionField::epsilon, 0, true},
        {OptionField::epsilon, -1e-3, false},
        {OptionField::epsilon, nan, false},
        {OptionField::precision, inf, false},
        {OptionField::bound, 1e-300, true},
        {OptionField::bound, 0, false},
        {OptionField::bound, inf, false},
        {OptionField::scale, 0, false}, // auto is the name, never the number
        {OptionField::scale, -0.0, false},
        {OptionField::scale, -1, false},
        {OptionField::scale, nan, false},
        {OptionField::threads, 0, false},
        {OptionField::threads, 4096, true},
        {OptionField::engine, 2, false},
    };
    for (const auto& c : cases) {
        const OptionInfo& info = optionInfo(c.field);
        for (const auto& [front, name] :
             {std::pair{FrontEnd::tool, std::string("--") + info.tool},
              std::pair{FrontEnd::python, std::string(info.python)},
              std::pair{FrontEnd::octave, std::string("options.") + info.octave}}) {
            if (c.accepted) {
                EXPECT_EQ(checkedValue(info, c.value, front), c.value) << name << " " << c.value;
                continue;
            }
            try {
                checkedValue(info, c.value, front);
                ADD_FAILURE() << name << " " << c.value << " accepted";
            } catch (const OptionError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(name + " must be ", 0), 0u) << e.what();
            }
        }
        // The record holds an integer option as an integer, so only checkedValue sees those;
        // it holds the scale's auto as 0.
        if ((info.integer && !c.accepted) || (c.field == OptionField::scale && c.value == 0.0)) {
            continue;
        }
        RestoreOptions o;
        setOption(o, c.field, c.value);
        if (c.accepted) {
            EXPECT_NO_THROW(validate(o, FrontEnd::tool)) << info.tool << " " << c.value;
        } else {
            EXPECT_THROW(validate(o, FrontEnd::tool), OptionError) << info.tool << " " << c.value;
        }
    }
    RestoreOptions automatic;
    automatic.scale = 0.0;
    EXPECT_NO_THROW(validate(automatic, FrontEnd::tool));
    EXPECT_EQ(checkedField(optionInfo(OptionField::scale), 0.0, FrontEnd::python), 0.0);
    EXPECT_EQ(namedValue(optionInfo(OptionField::engine), "reference", FrontEnd::python), 1);
    EXPECT_THROW(namedValue(optionInfo(OptionField::engine), "quick", FrontEnd::python),
                 OptionError);
}

// A float32 NaN - signalling or quiet, either sign, any payload - goes to a double and back to
// the same bits, through io's conversions and the samples a restoration stores and loads, as a
// float64 NaN does; a restored slice gives its NaN pixels back with them.
TEST(Samples, Float32NaNsKeepTheirBits) {
    const std::uint32_t nans[] = {0x7f800001u, 0xff800001u, 0x7fc12345u, 0xffc00000u, 0x7fbfffffu};
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    std::vector<float> samples;
    for (const std::uint32_t n : nans) {
        const float f = std::bit_cast<float>(n);
        const double v = io::floatValue(f);
        EXPECT_TRUE(std::isnan(v)) << std::hex << n;
        EXPECT_EQ(bits(io::floatSample(v)), n) << std::hex << n;
        EXPECT_EQ(bits(io::floatSample(io::toSample(v, io::SampleType::float32))), n)
            << std::hex << n;
        samples.push_back(f);
    }
    std::vector<double> values(samples.size());
    io::loadSamples(io::SampleType::float32, samples.data(), samples.size(), values.data());
    std::vector<float> back(samples.size());
    io::storeSamples(io::SampleType::float32, values.data(), values.size(), back.data());
    for (std::size_t j = 0; j < samples.size(); ++j) {
        EXPECT_EQ(bits(back[j]), bits(samples[j])) << j;
    }
    // A double NaN with payload below float's keeps the processor's conversion: quiet.
    const double low = std::bit_cast<double>(std::uint64_t{0x7ff0000000000001});
    EXPECT_EQ(bits(io::floatSample(low)), 0x7fc00000u);

    // A slice with these NaNs in a corner: restored, they come back as they were.
    const std::int32_t M = 24, N = 30;
    std::vector<float> image(std::size_t(M) * N);
    for (std::size_t j = 0; j < image.size(); ++j) {
        image[j] = float(100.0 + 40.0 * std::sin(double(j / M) * 1.9) + double(j % M));
    }
    std::copy(samples.begin(), samples.end(), image.begin());
    std::vector<double> observed(image.size());
    io::loadSamples(io::SampleType::float32, image.data(), image.size(), observed.data());
    const std::vector<FilterSpec> specs = defaultFilterSet();
    const FilterStack stack = buildFilterStack(specs, M, N);
    RestoreOptions options;
    options.estimated = false;
    options.filters = specs;
    options.iterations = 20;
    std::vector<float> restored(image.size());
    restoreSlice({M, N, observed.data(), "image", nullptr, std::nullopt}, options, stack.view(),
                 io::SampleType::float32, restored.data());
    for (std::size_t j = 0; j < samples.size(); ++j) {
        EXPECT_EQ(bits(restored[j]), bits(samples[j])) << j;
    }
    EXPECT_TRUE(std::isfinite(restored.back()));
}

// A 24 x 30 uint16 image with vertical stripes, and the default filter set.
struct Slice {
    // Declared before `observed`, because members are initialised in this order and the
    // constructor sizes `observed` from them.
    std::int32_t rows = 24, columns = 30;
    std::vector<double> observed;
    Slice() : observed(std::size_t(rows) * columns) {
        std::mt19937 random(5);
        std::normal_distribution<double> noise(0.0, 40.0);
        std::vector<double> offset(static_cast<std::size_t>(columns));
        // One offset per column, with a standard deviation of 3 * 40 = 120 against 40 for the
        // noise of a pixel. All the offsets are drawn before the first pixel.
        for (double& o : offset) {
            o = noise(random) * 3.0;
        }
        for (std::int32_t c = 0; c < columns; ++c) {
            for (std::int32_t r = 0; r < rows; ++r) {
                // Clamped to 0 to 65535 and rounded, so each value is one that a uint16 sample
                // holds exactly. The clean image runs from 2000 in row 0 to 2460 in row 23.
                observed[std::size_t(r + rows * c)] = std::round(std::clamp(
                    2000.0 + 20.0 * r + offset[std::size_t(c)] + noise(random), 0.0, 65535.0));
            }
        }
    }
};

// The problem restoreSlice solves: `scaled`, the slice divided by its scale, with the stack and
// the scalars of the options.
Problem problemOf(std::int32_t rows, std::int32_t columns, const FilterStack& stack,
                  const RestoreOptions& options, const std::vector<double>& scaled) {
    Problem p;
    p.rows = rows;
    p.columns = columns;
    p.filterCount = stack.view().count;
    p.image = scaled.data();
    p.epsilon = options.epsilon;
    p.penaltyTypes = stack.penaltyTypes.data();
    p.filters = stack.filters.data();
    p.alphas = stack.alphas.data();
    p.maxIterations = options.iterations;
    p.precision = options.precision;
    p.bound = options.bound;
    return p;
}

TEST(RestoreSlice, IsTheSolveOnTheScaledImageMultipliedBackAndConverted) {
    const Slice s;
    RestoreOptions options;
    options.iterations = 31;
    options.method = Method::primalDual; // solve() is the scheme on the fields
    const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
    const std::size_t n = s.observed.size();
    std::vector<std::uint16_t> output(n, 0);
    const SliceResult result =
        restoreSlice({s.rows, s.columns, s.observed.data(), "image", nullptr, std::nullopt},
                     options, stack.view(), io::SampleType::uint16, output.data());
    EXPECT_EQ(result.scale, robustRange(s.observed.data(), n));
    ASSERT_GT(result.scale, 1.0);

    std::vector<double> scaled(n), restored(n), gap(std::size_t(options.iterations));
    for (std::size_t j = 0; j < n; ++j) {
        scaled[j] = s.observed[j] / result.scale;
    }
    const Problem p = problemOf(s.rows, s.columns, stack, options, scaled);
    Results r;
    r.restored = restored.data();
    r.gapHistory = gap.data();
    const SolveReport report = solve(p, r);
    EXPECT_EQ(result.report.lastIteration, report.lastIteration);
    ASSERT_GE(result.evaluations.size(), 2u);
    EXPECT_EQ(result.evaluations[0].gap, gap[0]);
    EXPECT_EQ(result.evaluations[1].iteration, 10);
    EXPECT_EQ(result.evaluations[1].gap, gap[10]);
    EXPECT_NE(result.console.find("Primal0"), std::string::npos) << result.console;
    std::size_t changed = 0;
    for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(output[j], io::toSample(restored[j] * result.scale, io::SampleType::uint16)) << j;
        changed += output[j] != s.observed[j] ? 1 : 0;
    }
    EXPECT_GT(changed, n / 2);
}

// Each refusal leaves the output as it was.
TEST(RestoreSlice, RefusesWhatItCannotRepresent) {
    Slice s;
    RestoreOptions options;
    options.iterations = 11;
    const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
    const std::size_t n = s.observed.size();
    // The scheme on the fields overflows with so large an eps; the solve in the image alone does
    // not.
    const struct {
        // Each row meets a different check. 1000 / 1e-307 would be 1e310, past the largest double
        // of about 1.8e308, and 1e39 is past the float32 limit of about 3.4e38 although the solve
        // itself can handle it. A scale of 0 means automatic.
        const char* name;
        double pixel, scale, epsilon;
        Method method;
        io::SampleType type;
        const char* says;
    } cases[] = {
        {"infinite pixel", inf, 0, 1e-3, Method::automatic, io::SampleType::float64, "not finite"},
        {"infinite pixel", -inf, 0, 1e-3, Method::automatic, io::SampleType::uint8, "not finite"},
        {"tiny scale", 1000, 1e-307, 1e-3, Method::automatic, io::SampleType::float64, "overflows"},
        {"solve overflow", 1000, 0, 1e308, Method::primalDual, io::SampleType::float64,
         "the solve overflowed"},
        {"float32 range", 1e39, 0, 1e-3, Method::automatic, io::SampleType::float32,
         "beyond the range of float32"},
    };
    for (const auto& c : cases) {
        std::vector<double> observed = s.observed;
        // One bad pixel, row 7 of column 0, must be enough for the refusal.
        observed[7] = c.pixel;
        options.scale = c.scale;
        options.epsilon = c.epsilon;
        options.method = c.method;
        // Eight bytes a pixel is room for the widest type, float64. The pattern is renewed for
        // each case, so a single byte written before the refusal shows.
        std::vector<unsigned char> output(n * 8, 0xA5);
        try {
            restoreSlice({s.rows, s.columns, observed.data(), "slice 4", nullptr, std::nullopt},
                         options, stack.view(), c.type, output.data());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ScaleError& e) {
            // The message must open with the label given for the slice, since that is what tells
            // the user of a stack which slice failed.
            EXPECT_EQ(std::string(e.what()).rfind("slice 4", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(std::count(output.begin(), output.end(), 0xA5), std::ptrdiff_t(output.size()))
            << c.name;
    }
}

// The restoration of `s` with `options` and these filters into doubles, and what it reported.
struct Restored {
    std::vector<double> values;
    SliceResult result;
};

// The output is float64, so no rounding to integers can hide a difference between two methods. The
// label reappears in the fallback notice that a later test looks for.
Restored restoredBy(const Slice& s, const RestoreOptions& options) {
    const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
    Restored r;
    r.values.resize(s.observed.size());
    r.result = restoreSlice(
        {s.rows, s.columns, s.observed.data(), "in.tif: page 3", nullptr, std::nullopt}, options,
        stack.view(), io::SampleType::float64, r.values.data());
    return r;
}

// With every penalty quadratic, the solve in the image alone reaches the minimiser the scheme
// on the fields reaches: both run long and tight.
TEST(RestoreMethod, AutoSolvesQuadraticModelsInTheImageAloneToTheSameMinimiser) {
    const Slice s;
    // The method stays automatic for the first run, which is expected to choose the solve in the
    // image alone, and is set to primal-dual for the second.
    RestoreOptions options;
    options.iterations = 4001;
    options.precision = 1e-9;
    const Restored fourier = restoredBy(s, options);
    options.method = Method::primalDual;
    const Restored fields = restoredBy(s, options);
    EXPECT_EQ(fourier.result.method, Method::fourier);
    EXPECT_FALSE(fourier.result.fellBack);
    EXPECT_GT(fourier.result.largestField, 0.0);
    // Within the bound, as it must be for the result to stand without a fallback.
    EXPECT_LE(fourier.result.largestField, options.bound);
    EXPECT_EQ(fields.result.method, Method::primalDual);
    double difference = 0.0, size = 0.0, removed = 0.0;
    for (std::size_t j = 0; j < s.observed.size(); ++j) {
        // Three sums of squares: between the two results, of the result itself, and of what the
        // restoration took out of the image.
        difference += std::pow(fourier.values[j] - fields.values[j], 2);
        size += std::pow(fields.values[j], 2);
        removed += std::pow(fields.values[j] - s.observed[j], 2);
    }
    // In terms of norms the change must exceed a thousandth of the image. It is also the divisor
    // below, so it must not be 0.
    ASSERT_GT(removed, 1e-6 * size); // the restoration changed the image
    // Measured: about 6e-5 of the noise removed.
    EXPECT_LT(std::sqrt(difference / removed), 1e-3);
    // The console lines are those of the driver, at the evaluations recorded.
    char initial[128];
    std::snprintf(initial, sizeof initial, "Primal0 : %1.5f -- Dual0 :%1.5f\n",
                  fourier.result.evaluations[0].primal, fourier.result.evaluations[0].dual);
    // The text is rebuilt from the first recorded evaluation, so the console and the record must
    // agree to five decimals.
    EXPECT_EQ(fourier.result.console.rfind(initial, 0), 0u) << fourier.result.console;
}

// A model whose absolute filters are full-length lines, down the columns and along the rows,
// beside quadratic ones is solved in the image alone under auto, and by the fourier method, to
// the minimiser of the scheme on the fields; the same lines of finite length are not lines.
TEST(RestoreMethod, AutoSolvesModelsWithFullLengthAbsoluteLinesInTheImageAlone) {
    const Slice s;
    RestoreOptions options;
    options.filters = {parseFilterSpec("line:angle=0,width=0.5,length=inf,alpha=0.02,penalty=1"),
                       parseFilterSpec("line:angle=90,width=1,length=inf,alpha=0.02,penalty=1"),
                       parseFilterSpec("dirac:alpha=20")};
    options.iterations = 20001;
    options.precision = 1e-7;
    EXPECT_TRUE(solvesInImage(options.method, options.engine,
                              buildFilterStack(options.filters, s.rows, s.columns).view()));
    const Restored lines = restoredBy(s, options);
    options.method = Method::fourier;
    const Restored asked = restoredBy(s, options);
    options.method = Method::primalDual;
    options.precision = -1.0;
    const Restored fields = restoredBy(s, options);
    EXPECT_EQ(lines.result.method, Method::fourier);
    EXPECT_FALSE(lines.result.fellBack);
    EXPECT_TRUE(lines.result.report.converged);
    EXPECT_EQ(asked.values, lines.values);
    EXPECT_EQ(fields.result.method, Method::primalDual);
    // Up to a constant, which the lines' vectors may trade (||s + a||_1 is flat in a between
    // medians) while the gradient and the quadratic noise stay.
    const std::size_t n = s.observed.size();
    double shift = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        shift += (lines.values[j] - fields.values[j]) / double(n);
    }
    double difference = 0.0, removed = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        difference += std::pow(lines.values[j] - shift - fields.values[j], 2);
        removed += std::pow(fields.values[j] - s.observed[j], 2);
    }
    ASSERT_GT(removed, 0.0);
    // Measured: 7e-5 of the noise removed.
    EXPECT_LT(std::sqrt(difference / removed), 1e-3);
    char initial[128];
    std::snprintf(initial, sizeof initial, "Primal0 : %1.5f -- Dual0 :%1.5f\n",
                  lines.result.evaluations[0].primal, lines.result.evaluations[0].dual);
    EXPECT_EQ(lines.result.console.rfind(initial, 0), 0u) << lines.result.console;
    for (FilterSpec& f : options.filters) {
        if (f.kind == FilterSpec::Kind::line) {
            f.length = 1e6;
        }
    }
    options.method = Method::automatic;
    EXPECT_FALSE(solvesInImage(options.method, options.engine,
                               buildFilterStack(options.filters, s.rows, s.columns).view()));
}

// Where the solve in the image alone does not run, or its fields exceed the bound, the result is
// that of the scheme on the fields, bit for bit, with its evaluations and console lines.
TEST(RestoreMethod, EverythingElseIsTheSchemeOnTheFields) {
    const Slice s;
    const struct {
        const char* name;
        const char* filter; // added to the default set, or null
        Engine engine;
        Method method;
        double bound;
        bool fellBack;
    } cases[] = {
        {"an absolute penalty", "dirac:penalty=1", Engine::fast, Method::automatic, 1.0, false},
        {"an absolute line of finite length", "line:length=1e6,penalty=1", Engine::fast,
         Method::automatic, 1.0, false},
        {"a bound penalty", "line:penalty=3", Engine::fast, Method::automatic, 1.0, false},
        {"the reference engine", nullptr, Engine::reference, Method::automatic, 1.0, false},
        {"primal-dual", nullptr, Engine::fast, Method::primalDual, 1.0, false},
        {"fields beyond the bound", nullptr, Engine::fast, Method::automatic, 1e-4, true},
        {"fields beyond the bound", nullptr, Engine::fast, Method::fourier, 1e-4, true},
    };
    for (const auto& c : cases) {
        RestoreOptions options;
        options.iterations = 41;
        options.engine = c.engine;
        options.method = c.method;
        options.bound = c.bound;
        if (c.filter) {
            options.filters.push_back(parseFilterSpec(c.filter));
        }
        const Restored got = restoredBy(s, options);
        options.method = Method::primalDual;
        const Restored want = restoredBy(s, options);
        EXPECT_EQ(got.result.method, Method::primalDual) << c.name;
        EXPECT_EQ(got.result.fellBack, c.fellBack) << c.name;
        EXPECT_EQ(got.values, want.values) << c.name;
        EXPECT_EQ(got.result.report.lastIteration, want.result.report.lastIteration) << c.name;
        ASSERT_EQ(got.result.evaluations.size(), want.result.evaluations.size()) << c.name;
        for (std::size_t e = 0; e < want.result.evaluations.size(); ++e) {
            EXPECT_EQ(got.result.evaluations[e].gap, want.result.evaluations[e].gap) << c.name;
        }
        const std::string notice = "in.tif: page 3: the fields exceed the bound (";
        if (c.fellBack) {
            EXPECT_GT(got.result.largestField, c.bound) << c.name;
            // One line first, the largest field shown as %g: "(0.0123 > 0.0001)".
            const std::size_t end = got.result.console.find('\n');
            char line[160];
            std::snprintf(line, sizeof line, "%s%g > %g); solved on the fields instead",
                          notice.c_str(), got.result.largestField, c.bound);
            EXPECT_EQ(got.result.console.substr(0, end), line) << c.name;
            EXPECT_EQ(got.result.console.substr(end + 1), want.result.console) << c.name;
        } else {
            EXPECT_EQ(got.result.console, want.result.console) << c.name;
        }
    }
}

TEST(RestoreMethod, FourierIsRefusedWhereItDoesNotApplyUnderEachFrontEndsName) {
    const Slice s;
    const struct {
        const char* filter;
        Engine engine;
        const char* says;
    } cases[] = {
        {"dirac:penalty=1", Engine::fast, "filter 5 has penalty 1"},
        {"line:angle=30,length=inf,penalty=1", Engine::fast, "filter 5 has penalty 1"},
        {"line:penalty=3", Engine::fast, "filter 5 has penalty 3"},
        {nullptr, Engine::reference, "engine is reference"},
    };
    for (const auto& c : cases) {
        RestoreOptions options;
        options.method = Method::fourier;
        options.engine = c.engine;
        if (c.filter) {
            options.filters.push_back(parseFilterSpec(c.filter));
        }
        for (const auto& [front, name] :
             {std::pair{FrontEnd::tool, "--method"}, std::pair{FrontEnd::python, "method"},
              std::pair{FrontEnd::octave, "options.method"}}) {
            try {
                checkMethod(options, front);
                ADD_FAILURE() << c.says << ": accepted";
            } catch (const OptionError& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind(std::string(name) +
                                         " fourier needs the fast engine and every penalty "
                                         "quadratic or absolute on a full-length line; ",
                                     0),
                          0u)
                    << what;
                EXPECT_NE(what.find(c.says), std::string::npos) << what;
            }
        }
        // The plan and the one-slice path refuse it too, before any solve.
        const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
        std::vector<double> output(s.observed.size(), 7.0);
        EXPECT_THROW(RestorePlan(s.rows, s.columns, stack.view(), c.engine, 1, Method::fourier),
                     InputError)
            << c.says;
        EXPECT_THROW(
            restoreSlice({s.rows, s.columns, s.observed.data(), "image", nullptr, std::nullopt},
                         options, stack.view(), io::SampleType::float64, output.data()),
            OptionError)
            << c.says;
        EXPECT_EQ(output, std::vector<double>(s.observed.size(), 7.0));
        options.method = Method::automatic;
        EXPECT_NO_THROW(checkMethod(options, FrontEnd::tool)) << c.says;
        EXPECT_FALSE(solvesInImage(options)) << c.says;
    }
    EXPECT_TRUE(solvesInImage(RestoreOptions()));
    // On specs alone, a full-length line with the absolute penalty is taken, at 0 and 90 degrees
    // (and a half turn from them).
    for (const char* line : {"line:length=inf,penalty=1", "line:angle=90,length=inf,penalty=1",
                             "line:angle=-180,length=inf,penalty=1"}) {
        RestoreOptions options;
        options.method = Method::fourier;
        options.filters.push_back(parseFilterSpec(line));
        EXPECT_NO_THROW(checkMethod(options, FrontEnd::python)) << line;
        options.method = Method::automatic;
        EXPECT_TRUE(solvesInImage(options)) << line;
    }
}

// One restorer through a stack: each slice as restoreSlice restores it alone, whatever came
// before it on that restorer - slices of other contents, scales, budgets and output types, and a
// refused one.
TEST(Restorer, RestoresEachSliceAsRestoreSliceDoesAlone) {
    const Slice s;
    const std::size_t n = s.observed.size();
    RestoreOptions defaults;
    const FilterStack stack = buildFilterStack(defaults.filters, s.rows, s.columns);
    // The plan fixes the size, filters, engine, threads, method and arithmetic. The iterations,
    // scale, bound and output type may still change from slice to slice, as the cases below do.
    const RestorePlan plan(s.rows, s.columns, stack.view(), defaults.engine, defaults.threads,
                           defaults.method, defaults.arithmetic);
    Restorer restorer(plan);
    // Each image is gain * observed + offset with pixel 7 replaced. The refused row stands between
    // good ones, and the last repeats the first, so state left by a refusal or a fallback would
    // show in a later row.
    const struct {
        double gain, offset, pixel7, scale, bound;
        std::int32_t iterations;
        io::SampleType type;
        bool refused;
    } cases[] = {
        {1.0, 0.0, 2100.0, 0.0, 1.0, 31, io::SampleType::uint16, false},
        {0.01, 5.0, 30.0, 0.0, 1.0, 47, io::SampleType::float64, false},
        {1.0, 0.0, inf, 0.0, 1.0, 21, io::SampleType::uint16, true},
        {3.0, -900.0, 5000.0, 250.0, 1.0, 12, io::SampleType::float32, false},
        {1.0, 0.0, 2100.0, 0.0, 1e-4, 31, io::SampleType::uint16, false}, // falls back
        {1.0, 0.0, 2100.0, 0.0, 1.0, 31, io::SampleType::uint16, false},  // the first again
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        std::vector<double> observed(n);
        for (std::size_t j = 0; j < n; ++j) {
            observed[j] = c.gain * s.observed[j] + c.offset;
        }
        observed[7] = c.pixel7;
        RestoreOptions options;
        options.iterations = c.iterations;
        options.scale = c.scale;
        options.bound = c.bound;
        const SliceInput in{s.rows,  s.columns,   observed.data(), "slice " + std::to_string(k),
                            nullptr, std::nullopt};
        // Both buffers start with the same pattern, so they can be compared whole. A uint16 slice
        // fills 1440 of the 5760 bytes, and the rest must keep the pattern in both.
        std::vector<unsigned char> alone(n * 8, 0x5A), planned(n * 8, 0x5A);
        if (c.refused) {
            EXPECT_THROW(restorer.restore(in, options, c.type, planned.data()), ScaleError);
            // `alone` has not been written yet in this case, so it still is the pattern that
            // `planned` must equal.
            EXPECT_EQ(planned, alone) << k;
            continue;
        }
        const SliceResult a = restoreSlice(in, options, stack.view(), c.type, alone.data());
        const SliceResult b = restorer.restore(in, options, c.type, planned.data());
        EXPECT_EQ(planned, alone) << k;
        // Two untouched buffers would be equal too, so this shows that something was written.
        EXPECT_NE(planned, std::vector<unsigned char>(n * 8, 0x5A)) << k;
        EXPECT_EQ(b.scale, a.scale) << k;
        EXPECT_EQ(b.report.lastIteration, a.report.lastIteration) << k;
        EXPECT_EQ(b.console, a.console) << k;
        // Only the row with bound 1e-4 may fall back, and the flag must be off again for the row
        // after it.
        EXPECT_EQ(b.fellBack, c.bound < 1.0) << k;
        ASSERT_EQ(b.evaluations.size(), a.evaluations.size()) << k;
        for (std::size_t e = 0; e < a.evaluations.size(); ++e) {
            EXPECT_EQ(b.evaluations[e].iteration, a.evaluations[e].iteration) << k;
            EXPECT_EQ(b.evaluations[e].gap, a.evaluations[e].gap) << k;
            EXPECT_EQ(b.evaluations[e].primal, a.evaluations[e].primal) << k;
            EXPECT_EQ(b.evaluations[e].dual, a.evaluations[e].dual) << k;
        }
    }
}

// What onIteration throws ends the solve at that iteration, whichever method runs; the output
// is left alone and the restorer's next slice is as if nothing had happened.
TEST(Restorer, AnExceptionFromOnIterationEndsTheSolveAndLeavesTheOutputAlone) {
    // A type of its own, not derived from std::exception, so it arrives below only if the restorer
    // passes on the very exception it was thrown.
    struct Stop {
        std::int32_t iteration;
    };
    const Slice s;
    const std::size_t n = s.observed.size();
    for (const Method method : {Method::fourier, Method::primalDual}) {
        RestoreOptions options;
        options.method = method;
        options.iterations = 1000;
        options.precision = 0.0;
        const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
        const RestorePlan plan(s.rows, s.columns, stack.view(), options.engine, options.threads,
                               method, options.arithmetic);
        Restorer restorer(plan);
        const SliceInput in{s.rows, s.columns, s.observed.data(), "image", nullptr, std::nullopt};
        std::vector<double> before(n), output(n, 7.0), after(n);
        // The result of an undisturbed run on this same restorer, to hold the run after the
        // exception against.
        restorer.restore(in, options, io::SampleType::float64, before.data());
        std::int32_t last = 0;
        try {
            restorer.restore(in, options, io::SampleType::float64, output.data(),
                             [&last](std::int32_t k) {
                                 last = k;
                                 if (k == 5) {
                                     throw Stop{k};
                                 }
                             });
            ADD_FAILURE() << "the solve ran on";
        } catch (const Stop& stop) {
            EXPECT_EQ(stop.iteration, 5);
        }
        // The solve must stop at once: a further callback after the throw would have raised `last`
        // above 5.
        EXPECT_EQ(last, 5);
        EXPECT_EQ(output, std::vector<double>(n, 7.0));
        restorer.restore(in, options, io::SampleType::float64, after.data());
        // The interrupted solve has left its arrays half-way. Equality with the first run shows
        // that the next slice does not start from them.
        EXPECT_EQ(after, before);
    }
}

// A plan made from the filters' descriptions lets their values go once its solver's plan holds
// their spectra, and restores the bytes a plan of their stack restores: in the image alone, on
// the fields, and on a slice that falls back to the fields, whose plan builds them again.
TEST(RestorePlan, APlanOfDescriptionsRestoresAsThePlanOfTheirStack) {
    const Slice s;
    const std::size_t n = s.observed.size();
    const SliceInput in{s.rows, s.columns, s.observed.data(), "image", nullptr, std::nullopt};
    const struct {
        const char* name;
        Method method;
        double bound;
        bool fellBack;
    } cases[] = {{"in the image alone", Method::automatic, 1.0, false},
                 {"on the fields", Method::primalDual, 1.0, false},
                 {"falling back to the fields", Method::automatic, 1e-4, true}};
    for (const auto& c : cases) {
        RestoreOptions options;
        options.iterations = 21;
        options.method = c.method;
        options.bound = c.bound;
        const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
        const RestorePlan ofStack(s.rows, s.columns, stack.view(), options.engine, options.threads,
                                  options.method, options.arithmetic);
        const RestorePlan ofSpecs(s.rows, s.columns, options.filters, options.engine,
                                  options.threads, options.method, options.arithmetic);
        std::vector<double> a(n), b(n);
        Restorer fromStack(ofStack), fromSpecs(ofSpecs);
        const SliceResult ra = fromStack.restore(in, options, io::SampleType::float64, a.data());
        const SliceResult rb = fromSpecs.restore(in, options, io::SampleType::float64, b.data());
        EXPECT_EQ(ra.fellBack, c.fellBack) << c.name;
        EXPECT_EQ(rb.fellBack, c.fellBack) << c.name;
        EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(double)), 0) << c.name;
        EXPECT_EQ(ofSpecs.whiteNoise(), ofStack.whiteNoise()) << c.name;
    }
}

// The solve on the fields a slice in the image alone falls back to is not counted in the
// restoration's storage: it is taken only where the machine has it then, and refused with the
// figures where it has not, before anything of it is allocated.
TEST(RestorerDeathTest, AFallbackTheMemoryCannotHoldIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's redzones and quarantine take memory of their own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Slice s;
    RestoreOptions options;
    options.iterations = 21;
    options.bound = 1e-4;
    const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
    const SliceInput in{s.rows, s.columns, s.observed.data(), "image", nullptr, std::nullopt};
    EXPECT_EXIT(
        {
            const RestorePlan plan(s.rows, s.columns, stack.view(), options.engine, options.threads,
                                   options.method, options.arithmetic);
            Restorer restorer(plan);
            std::vector<double> out(s.observed.size());
            const std::uint64_t fallback = fallbackStorageBytes(
                s.rows, s.columns, stack.view().count, options.engine, options.threads);
            if (!test::limitData(fallback / 2)) {
                std::exit(2);
            }
            test::ConsoleCapture quiet;
            try {
                restorer.restore(in, options, io::SampleType::float64, out.data());
                std::fprintf(stderr, "restored\n");
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "image: the solve on the fields needs .* of memory; ");
}

// The fields' plan of a plan that solves in the image alone is made by the first slice that
// falls back, once, whichever of the restorers sharing the plan it is on.
TEST(Restorer, RestorersSharingAPlanFallBackAtOnce) {
    const Slice s;
    const std::size_t n = s.observed.size();
    RestoreOptions options;
    options.iterations = 21;
    options.bound = 1e-4;
    const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
    std::vector<double> alone(n);
    const SliceInput in{s.rows, s.columns, s.observed.data(), "image", nullptr, std::nullopt};
    // Guard: unless the slice falls back with this bound, the threads below would not need the
    // fields' plan at all.
    ASSERT_TRUE(
        restoreSlice(in, options, stack.view(), io::SampleType::float64, alone.data()).fellBack);

    const RestorePlan plan(s.rows, s.columns, stack.view(), options.engine, options.threads,
                           options.method, options.arithmetic);
    // Not null means that the plan was made for the solve in the image, so the four restorers are
    // the ones to ask for the fields' plan.
    ASSERT_NE(plan.fourierPlan(), nullptr);
    std::vector<std::vector<double>> outputs(4, std::vector<double>(n));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (std::vector<double>& out : outputs) {
        // The output pointer is copied into the lambda; the rest is taken by reference and
        // outlives the joins. Each thread writes to a vector of its own, allocated before the
        // first thread starts.
        threads.emplace_back([&, out = out.data()] {
            Restorer restorer(plan);
            ready.fetch_add(1);
            // Each thread waits until all four have their restorer, so that the first fallbacks
            // overlap as far as possible. The 4 must equal the number of outputs, or the loop
            // would never end.
            while (ready.load() < 4) {
            }
            restorer.restore(in, options, io::SampleType::float64, out);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const std::vector<double>& out : outputs) {
        EXPECT_EQ(out, alone);
    }
}

TEST(Restorer, RefusesASliceOfAnotherSizeOrBudgetBeforeTouchingTheOutput) {
    const Slice s;
    RestoreOptions options;
    const FilterStack stack = buildFilterStack(options.filters, s.rows, s.columns);
    const RestorePlan plan(s.rows, s.columns, stack.view());
    Restorer restorer(plan);
    // The swapped size has the same 720 pixels as the plan's, so a check of the pixel count alone
    // would let it through. The last case has the right size but no iterations.
    const struct {
        std::int32_t rows, columns, iterations;
        const char* says;
    } cases[] = {
        {s.columns, s.rows, 11, "page 2 is 30 x 24; the plan restores slices of 24 x 30"},
        {s.rows - 1, s.columns, 11, "page 2 is 23 x 30"},
        {s.rows, s.columns, 0, "'maxIterations' must be at least 1"},
    };
    for (const auto& c : cases) {
        options.iterations = c.iterations;
        std::vector<std::uint16_t> output(s.observed.size(), 7);
        try {
            restorer.restore(
                {c.rows, c.columns, s.observed.data(), "page 2", nullptr, std::nullopt}, options,
                io::SampleType::uint16, output.data());
            ADD_FAILURE() << c.says << ": accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // The output is filled afresh for each case, and every sample must still be 7 after the
        // refusal.
        EXPECT_EQ(std::count(output.begin(), output.end(), 7), std::ptrdiff_t(output.size()));
    }
}

// The two estimates agree: restoreSlice takes one plan, one restorer and the slice prepared,
// and what it takes is what the solve's arrays take, its resident allowance, the two slices of
// doubles and a missing-data fill. A plan that solves in the image alone counts that solve alone:
// the fields' solve a slice falls back to is taken, and checked, only then.
TEST(Restorer, OneSliceTakesThePlanAndOneRestorer) {
    const std::uint64_t slices = 2 * 300 * 200 * sizeof(double);
    for (const Engine engine : {Engine::fast, Engine::reference}) {
        for (const int threads : {1, 4}) {
            const RestoreStorage bytes = restoreStorageBytes(300, 200, 3, engine, threads, false);
            EXPECT_EQ(bytes.plan, planStorageBytes(300, 200, 3, engine, threads).plan);
            const PlanStorage solve = planStorageBytes(300, 200, 3, engine, threads);
            EXPECT_EQ(bytes.plan + bytes.perRestorer,
                      solve.plan + solve.perWorker + residentAllowanceBytes(threads) + slices);
            EXPECT_EQ(bytes.prepared, missingDataBytes(300, 200));
            EXPECT_EQ(restoreSliceBytes(300, 200, 3, engine, threads, false),
                      bytes.plan + bytes.perRestorer + bytes.prepared);
            EXPECT_GT(bytes.perRestorer, slices);
        }
    }
    for (const Arithmetic arithmetic : {Arithmetic::doublePrecision, Arithmetic::singlePrecision}) {
        for (const int threads : {1, 4}) {
            const RestoreStorage inImage =
                restoreStorageBytes(300, 200, 3, Engine::fast, threads, true, arithmetic);
            const PlanStorage fourier = fourierStorageBytes(300, 200, 3, threads, arithmetic);
            EXPECT_EQ(inImage.plan, fourier.plan);
            EXPECT_EQ(inImage.perRestorer,
                      fourier.perWorker + residentAllowanceBytes(threads) + slices);
            EXPECT_LT(inImage.plan + inImage.perRestorer,
                      restoreSliceBytes(300, 200, 3, Engine::fast, threads, false));
        }
    }
}

// A clean scene, plus stripes made by a known line filter from white coefficients, plus white
// noise: the image the keepWhiteNoise option is for.
struct StripedScene {
    std::int32_t rows = 28, columns = 32;
    std::vector<FilterSpec> filters = {parseFilterSpec("line:angle=0,width=1,length=20"),
                                       parseFilterSpec("dirac")};
    std::vector<double> observed;
    StripedScene() : observed(std::size_t(rows) * columns) {
        std::mt19937 random(17);
        std::normal_distribution<double> normal(0.0, 1.0);
        const std::vector<double> line = buildFilter(filters[0], rows, columns);
        std::vector<double> coefficients(observed.size());
        for (double& v : coefficients) {
            v = normal(random);
        }
        const std::vector<double> stripes = convolved(line, coefficients);
        for (std::int32_t c = 0; c < columns; ++c) {
            for (std::int32_t r = 0; r < rows; ++r) {
                const std::size_t j = std::size_t(r + rows * c);
                const double clean = 1000.0 + 8.0 * r + 300.0 * std::sin(0.2 * c);
                observed[j] = clean + 40.0 * stripes[j] + 10.0 * normal(random);
            }
        }
    }
    // psi (*) x, the direct circular sum.
    std::vector<double> convolved(const double* psi, const double* x) const {
        std::vector<double> out(observed.size(), 0.0);
        for (std::int32_t c = 0; c < columns; ++c) {
            for (std::int32_t r = 0; r < rows; ++r) {
                double s = 0.0;
                for (std::int32_t c2 = 0; c2 < columns; ++c2) {
                    for (std::int32_t r2 = 0; r2 < rows; ++r2) {
                        s += psi[r2 + rows * c2] *
                             x[(r - r2 + rows) % rows +
                               std::size_t(rows) * ((c - c2 + columns) % columns)];
                    }
                }
                out[std::size_t(r + rows * c)] = s;
            }
        }
        return out;
    }
    std::vector<double> convolved(const std::vector<double>& psi,
                                  const std::vector<double>& x) const {
        return convolved(psi.data(), x.data());
    }
    SliceInput input() const { return {rows, columns, observed.data(), "image", nullptr, {}}; }
};

double norm(const std::vector<double>& v) {
    double s = 0.0;
    for (const double x : v) {
        s += x * x;
    }
    return std::sqrt(s);
}

// With keepWhiteNoise the dirac's component stays: the default output minus the kept one is
// the dirac's psi (*) lambda, by the direct sum of the fields a solve of the scaled image
// returns, and the kept output minus the input is the line's component, for each method. In
// the image alone u - u0 is the sum of the components, so that holds to rounding; on the fields
// u is the synthesis of the extrapolated fields of the last iteration, within the solve's
// convergence of it.
TEST(KeepWhiteNoise, TheDiracComponentStaysAndTheOthersAreTakenOut) {
    const StripedScene s;
    const std::size_t n = s.observed.size();
    const FilterStack stack = buildFilterStack(s.filters, s.rows, s.columns);
    EXPECT_EQ(whiteNoiseFilters(s.rows, s.columns, stack.view()),
              (std::vector<std::uint8_t>{0, 1}));
    const struct {
        const char* name;
        Method method;
        Engine engine;
        Arithmetic arithmetic;
        double bound;
        Method solvedBy;
        // Tolerances of the two checks, of the sizes compared; measured: about 1e-14, and of
        // the rest 1e-14 in double, 8e-6 in single, 2e-10 on the fields at their convergence.
        double rounding, rest;
    } cases[] = {
        {"fourier, double", Method::fourier, Engine::fast, Arithmetic::doublePrecision, 1.0,
         Method::fourier, 1e-12, 1e-12},
        {"fourier, single", Method::fourier, Engine::fast, Arithmetic::singlePrecision, 1.0,
         Method::fourier, 1e-12, 1e-4},
        {"primal-dual", Method::primalDual, Engine::fast, Arithmetic::doublePrecision, 1.0,
         Method::primalDual, 1e-12, 1e-6},
        {"primal-dual, reference", Method::primalDual, Engine::reference,
         Arithmetic::doublePrecision, 1.0, Method::primalDual, 1e-12, 1e-6},
        // The fields of the solve in the image alone beyond the bound: solved again on them.
        {"fallen back", Method::automatic, Engine::fast, Arithmetic::doublePrecision, 0.02,
         Method::primalDual, 1e-12, 1e-6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreOptions options;
        options.method = c.method;
        options.engine = c.engine;
        options.arithmetic = c.arithmetic;
        options.bound = c.bound;
        options.iterations = 3001;
        options.precision = 1e-9;
        std::vector<double> removed(n), kept(n);
        const SliceResult whole =
            restoreSlice(s.input(), options, stack.view(), io::SampleType::float64, removed.data());
        options.keepWhiteNoise = true;
        const SliceResult result =
            restoreSlice(s.input(), options, stack.view(), io::SampleType::float64, kept.data());
        EXPECT_EQ(result.method, c.solvedBy);
        EXPECT_EQ(result.fellBack, c.method != c.solvedBy);
        EXPECT_EQ(result.whiteNoiseKept, 1);
        EXPECT_EQ(whole.whiteNoiseKept, 0);
        EXPECT_EQ(result.report.lastIteration, whole.report.lastIteration);

        // The fields of the same solve, on the image divided by the same scale.
        std::vector<double> scaled(n), restored(n), fields(2 * n);
        for (std::size_t j = 0; j < n; ++j) {
            scaled[j] = s.observed[j] / result.scale;
        }
        const Problem p = problemOf(s.rows, s.columns, stack, options, scaled);
        if (c.solvedBy == Method::fourier) {
            solveFourier(p, restored.data(), fields.data(), {}, c.arithmetic);
        } else {
            Results r;
            r.restored = restored.data();
            r.lambdas = fields.data();
            SolveOptions solveOptions;
            solveOptions.engine = c.engine;
            test::ConsoleCapture quiet;
            solve(p, r, solveOptions);
        }
        std::vector<double> white = s.convolved(stack.filters.data() + n, fields.data() + n);
        std::vector<double> line = s.convolved(stack.filters.data(), fields.data());
        std::vector<double> whiteLeft(n), lineOut(n);
        for (std::size_t j = 0; j < n; ++j) {
            white[j] *= result.scale;
            line[j] *= result.scale;
            whiteLeft[j] = removed[j] - kept[j] - white[j];
            lineOut[j] = kept[j] - s.observed[j] - line[j];
        }
        // The white noise is a fair part of what the default output takes out.
        ASSERT_GT(norm(white), 0.2 * norm(line));
        EXPECT_LE(norm(whiteLeft), c.rounding * norm(white));
        EXPECT_LE(norm(lineOut), c.rest * norm(line));
    }
}

// The white-noise filters are those of a single non-zero value, wherever it lies; a filter set
// without one restores the same bytes with the option as without it, by either method.
TEST(KeepWhiteNoise, FiltersWithoutADiracRestoreTheSameBytes) {
    const StripedScene s;
    const std::size_t n = s.observed.size();
    const double pixel[] = {0.0, 0.0, 0.0, 0.0, 0.0, -3.0}; // a 2 x 3 pattern, off its centre
    std::vector<double> single = filters::fromPattern(pixel, 2, 3, s.rows, s.columns);
    FilterStack stack =
        buildFilterStack({parseFilterSpec("line:angle=0,length=20"),
                          parseFilterSpec("gabor:angle=90,period=6"), parseFilterSpec("dirac")},
                         s.rows, s.columns);
    std::copy(single.begin(), single.end(), stack.filters.begin() + std::ptrdiff_t(2 * n));
    EXPECT_EQ(whiteNoiseFilters(s.rows, s.columns, stack.view()),
              (std::vector<std::uint8_t>{0, 0, 1}));

    stack.filters.resize(2 * n);
    stack.penaltyTypes.resize(2);
    stack.alphas.resize(2);
    EXPECT_EQ(whiteNoiseFilters(s.rows, s.columns, stack.view()),
              (std::vector<std::uint8_t>{0, 0}));
    for (const Method method : {Method::fourier, Method::primalDual}) {
        RestoreOptions options;
        options.method = method;
        options.iterations = 201;
        std::vector<std::uint16_t> without(n), with(n);
        restoreSlice(s.input(), options, stack.view(), io::SampleType::uint16, without.data());
        options.keepWhiteNoise = true;
        const SliceResult r =
            restoreSlice(s.input(), options, stack.view(), io::SampleType::uint16, with.data());
        EXPECT_EQ(with, without) << methodName(method);
        EXPECT_EQ(r.whiteNoiseKept, 0) << methodName(method);
    }
}

// Missing data - a mask, a nodata value and NaN - comes back as it was, bit for bit, with the
// white noise kept; the rest of the image keeps the dirac's component.
TEST(KeepWhiteNoise, MissingDataComesBackAsItWas) {
    const StripedScene s;
    const std::size_t n = s.observed.size();
    const FilterStack stack = buildFilterStack(s.filters, s.rows, s.columns);
    std::vector<float> image(n);
    std::vector<std::uint8_t> valid(n, 1);
    for (std::size_t j = 0; j < n; ++j) {
        image[j] = float(s.observed[j]);
    }
    for (std::size_t j = 100; j < 130; ++j) {
        valid[j] = 0;
        image[j] = float(j); // under the mask: any value
    }
    image[300] = -9999.0f;
    image[301] = std::bit_cast<float>(0x7fc01234u); // a NaN with a payload
    std::vector<double> observed(n);
    io::loadSamples(io::SampleType::float32, image.data(), n, observed.data());
    for (const Method method : {Method::fourier, Method::primalDual}) {
        RestoreOptions options;
        options.method = method;
        options.iterations = 201;
        const SliceInput in{s.rows, s.columns, observed.data(), "image", valid.data(), -9999.0};
        std::vector<float> removed(n), kept(n);
        restoreSlice(in, options, stack.view(), io::SampleType::float32, removed.data());
        options.keepWhiteNoise = true;
        const SliceResult r =
            restoreSlice(in, options, stack.view(), io::SampleType::float32, kept.data());
        EXPECT_EQ(r.whiteNoiseKept, 1);
        std::size_t differ = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const bool missing = valid[j] == 0 || j == 300 || j == 301;
            if (missing) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(kept[j]),
                          std::bit_cast<std::uint32_t>(image[j]))
                    << methodName(method) << " pixel " << j;
            } else {
                differ += kept[j] != removed[j] ? 1 : 0;
            }
        }
        EXPECT_GT(differ, n / 2) << methodName(method);
    }
    // A slice without data comes back as it is, its white noise with it.
    const std::vector<std::uint8_t> none(n, 0);
    RestoreOptions options;
    options.keepWhiteNoise = true;
    std::vector<float> back(n);
    const SliceResult r =
        restoreSlice({s.rows, s.columns, observed.data(), "image", none.data(), std::nullopt},
                     options, stack.view(), io::SampleType::float32, back.data());
    EXPECT_EQ(std::memcmp(back.data(), image.data(), n * sizeof(float)), 0);
    EXPECT_EQ(r.whiteNoiseKept, 1);
}

// Under --filter auto: an empty model gives the slice back, converted, without a solve; a model
// restores as Restorer does with its filters; slices of one model share its plan.
TEST(ModelRestorer, AnEmptyModelGivesTheSliceBackAndAModelRestoresAsItsFilters) {
    const Slice s;
    const std::size_t n = s.observed.size();
    RestoreOptions options;
    options.iterations = 31;
    ModelPlans plans(s.rows, s.columns, options.engine, options.threads, options.method,
                     options.arithmetic);
    ModelRestorer restorer(plans);
    const SliceInput in{s.rows, s.columns, s.observed.data(), "slice", nullptr, std::nullopt};
    std::vector<std::uint16_t> input(n), output(n, 7);
    io::storeSamples(io::SampleType::uint16, s.observed.data(), n, input.data());
    const SliceResult none =
        restorer.restore(in, NoiseModel{}, options, io::SampleType::uint16, output.data(),
                         [](std::int32_t) { throw std::logic_error("an empty model solved"); });
    EXPECT_EQ(output, input);
    EXPECT_TRUE(none.model.empty());
    EXPECT_EQ(none.scale, robustRange(s.observed.data(), n));

    NoiseModel model{{parseFilterSpec("line:length=16"), parseFilterSpec("dirac:alpha=50")}};
    for (FilterSpec& f : model.filters) {
        f.text = describeFilter(f);
    }
    const FilterStack stack = buildFilterStack(model.filters, s.rows, s.columns);
    std::vector<std::uint16_t> alone(n), modelled(n);
    restoreSlice(in, options, stack.view(), io::SampleType::uint16, alone.data());
    const SliceResult r =
        restorer.restore(in, model, options, io::SampleType::uint16, modelled.data());
    EXPECT_EQ(modelled, alone);
    EXPECT_EQ(r.model, modelDescriptions(model));
    EXPECT_EQ(plans.plan(model), plans.plan(model)); // held by the restorer, so shared
    NoiseModel other = model;
    other.filters.pop_back();
    EXPECT_NE(plans.plan(other), plans.plan(model));
}

// Plans shared by key: one per key while a caller holds it, made again once none does; what a
// make throws reaches its caller and the next caller makes it again; callers of one new key at
// once get one plan, and a slow make of one key does not hold up the make of another.
TEST(SharedPlans, OnePerKeyWhileHeldAndDifferentKeysMadeSideBySide) {
    SharedPlans<int, int> plans;
    int made = 0;
    const auto make = [&](int value) {
        return [&made, value] {
            ++made;
            return std::make_shared<const int>(value);
        };
    };
    std::shared_ptr<const int> one = plans.get(1, make(1));
    EXPECT_EQ(plans.get(1, make(1)), one);
    EXPECT_NE(plans.get(2, make(2)), one);
    EXPECT_EQ(made, 2);
    const std::weak_ptr<const int> gone = one;
    one.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(*plans.get(1, make(1)), 1);
    EXPECT_EQ(made, 3);

    EXPECT_THROW(
        plans.get(
            3, []() -> std::shared_ptr<const int> { throw std::runtime_error("cannot make it"); }),
        std::runtime_error);
    EXPECT_EQ(*plans.get(3, make(3)), 3);

    // Eight callers of one new key at once: one make, one plan for all.
    std::atomic<int> makes{0};
    std::vector<std::shared_ptr<const int>> got(8);
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < got.size(); ++k) {
        callers.emplace_back([&, k] {
            got[k] = plans.get(4, [&] {
                ++makes;
                return std::make_shared<const int>(4);
            });
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(makes.load(), 1);
    for (const auto& p : got) {
        EXPECT_EQ(p, got[0]);
    }

    // Key 6 is asked for once the make of key 5 has begun, and that make waits until key 6's has
    // begun too: under one lock for every make, it never would. The wait is bounded only so that
    // such a fault fails rather than hangs.
    std::mutex mutex;
    std::condition_variable began;
    bool fiveBegan = false, sixBegan = false, sawSix = false;
    std::thread five([&] {
        plans.get(5, [&] {
            std::unique_lock lock(mutex);
            fiveBegan = true;
            began.notify_all();
            sawSix = began.wait_for(lock, std::chrono::seconds(60), [&] { return sixBegan; });
            return std::make_shared<const int>(5);
        });
    });
    {
        std::unique_lock lock(mutex);
        began.wait(lock, [&] { return fiveBegan; });
    }
    plans.get(6, [&] {
        {
            std::lock_guard lock(mutex);
            sixBegan = true;
        }
        began.notify_all();
        return std::make_shared<const int>(6);
    });
    five.join();
    EXPECT_TRUE(sawSix);
}

// A run's plan of each size: under a fixed filter set the set's, restoring as restoreSlice does;
// under auto the ModelPlans of the size; one per size and threads, shared while held.
TEST(SizePlans, OnePlanPerSizeAndThreadsOfTheRunsFilters) {
    const Slice s;
    const std::size_t n = s.observed.size();
    RestoreOptions fixedSet;
    fixedSet.estimated = false;
    fixedSet.iterations = 31;
    fixedSet.filters = {parseFilterSpec("line:length=16"), parseFilterSpec("dirac:alpha=50")};
    SizePlans fixed(fixedSet);
    const std::shared_ptr<const SizePlan> plan = fixed.plan(s.rows, s.columns, 1);
    ASSERT_TRUE(plan->fixed && plan->fixed->plan);
    EXPECT_FALSE(plan->models);
    EXPECT_EQ(plan->rows, s.rows);
    EXPECT_EQ(plan->columns, s.columns);
    EXPECT_EQ(plan->threads, 1);
    EXPECT_EQ(fixed.plan(s.rows, s.columns, 1), plan);
    EXPECT_NE(fixed.plan(s.rows, s.columns, 2), plan);
    EXPECT_NE(fixed.plan(s.rows + 2, s.columns, 1), plan);

    const SliceInput in{s.rows, s.columns, s.observed.data(), "slice", nullptr, std::nullopt};
    const FilterStack stack = buildFilterStack(fixedSet.filters, s.rows, s.columns);
    std::vector<std::uint16_t> alone(n), shared(n);
    restoreSlice(in, fixedSet, stack.view(), io::SampleType::uint16, alone.data());
    Restorer(*plan->fixed->plan).restore(in, fixedSet, io::SampleType::uint16, shared.data());
    EXPECT_EQ(shared, alone);

    SizePlans modelled{RestoreOptions()};
    const std::shared_ptr<const SizePlan> models = modelled.plan(s.rows, s.columns, 3);
    EXPECT_TRUE(models->models);
    EXPECT_FALSE(models->fixed);
    EXPECT_EQ(models->threads, 3);
}

// Pooled blocks are fixed by the slice's index: every slice of a block gets the one model made
// from all of its pages, read once, whichever slice asks first; each slice comes back prepared
// for its solve.
TEST(BlockModels, EachBlockIsEstimatedOnceFromItsOwnSlices) {
    const Slice s;
    const std::int32_t slices = 5;
    std::vector<std::vector<double>> pages;
    // Pages of different stripes, so that a model from the wrong slices shows.
    for (std::int32_t p = 0; p < slices; ++p) {
        pages.push_back(s.observed);
        std::mt19937 random(std::uint32_t(p) + 1u);
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (std::int32_t c = 0; c < s.columns; ++c) {
            const double stripe = 30.0 * p * gauss(random);
            for (std::int32_t r = 0; r < s.rows; ++r) {
                pages.back()[std::size_t(r + s.rows * c)] += stripe;
            }
        }
    }
    std::set<std::string> alone;
    for (std::int32_t p = 0; p < slices; ++p) {
        alone.insert(modelText(
            estimateNoiseModel(pages[std::size_t(p)].data(), s.rows, s.columns,
                               robustRange(pages[std::size_t(p)].data(), s.observed.size()))));
    }
    ASSERT_EQ(alone.size(), std::size_t(slices)); // every page a model of its own
    for (const std::int32_t k : {1, 2, 5}) {
        const RestoreOptions options;
        std::vector<int> reads(slices, 0);
        BlockModels models(
            s.rows, s.columns, slices, k, options,
            [&](std::int32_t p, double* out) {
                ++reads[std::size_t(p)];
                std::copy(pages[std::size_t(p)].begin(), pages[std::size_t(p)].end(), out);
            },
            [](std::int32_t p) { return "page " + std::to_string(p + 1); });
        for (const std::int32_t p : {4, 1, 0, 3, 2}) {
            const SliceInput in{s.rows, s.columns, pages[std::size_t(p)].data(),
                                "page " + std::to_string(p + 1)};
            const BlockModels::Prepared prepared = models.prepare(p, in);
            const NoiseModel& got = prepared.model;
            // The slice is prepared for its own solve, at its own scale, whatever its block.
            EXPECT_EQ(prepared.slice.input().observed, in.observed);
            EXPECT_EQ(prepared.slice.scale(), robustRange(in.observed, s.observed.size()));
            const std::int32_t first = p / k * k, last = std::min(first + k, slices);
            std::vector<const double*> block;
            std::vector<double> scales;
            for (std::int32_t q = first; q < last; ++q) {
                block.push_back(pages[std::size_t(q)].data());
                scales.push_back(robustRange(block.back(), s.observed.size()));
            }
            const NoiseModel want = k == 1
                                        ? estimateNoiseModel(block[0], s.rows, s.columns, scales[0])
                                        : estimateNoiseModel(block, scales, s.rows, s.columns);
            EXPECT_EQ(modelText(got), modelText(want)) << "K " << k << ", slice " << p;
        }
        for (std::int32_t p = 0; p < slices; ++p) {
            EXPECT_EQ(reads[std::size_t(p)], k == 1 ? 0 : 1) << "K " << k << ", slice " << p;
        }
    }
}

// Weights a scale far from the image's range takes out of the doubles' range are refused in the
// restoration's words, for a slice's own model and for a pooled one alike.
TEST(SliceModels, RefuseWeightsBeyondTheRangeOfDoubles) {
    const Slice s;
    RestoreOptions options;
    // So small a scale, against pixel values in the thousands, is what pushes the weights out of
    // range.
    options.scale = 1e-300;
    const SliceInput in{s.rows, s.columns, s.observed.data(), "page 1"};
    // Returns the refusal's message, or a text without the expected words if nothing was thrown.
    // Only ScaleError is caught, so an error of another type fails the test by itself.
    const auto refused = [](const std::function<void()>& estimate) {
        try {
            estimate();
        } catch (const ScaleError& e) {
            return std::string(e.what());
        }
        return std::string("not refused");
    };
    // The pooled call gets the same slice twice, which is enough to take the path for several
    // slices.
    for (const std::string& said : {refused([&] { sliceModel(in, options); }), refused([&] {
                                        pooledModel({in, in}, options, "pages 1-2");
                                    })}) {
        EXPECT_NE(said.find("beyond the range of doubles at this scale"), std::string::npos)
            << said;
    }
}

} // namespace
} // namespace glim::restore
