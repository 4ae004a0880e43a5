// Filter descriptions: the profile kind's grid, filter and refusals, angles as read, and
// canonical descriptions that read back to the same filter bytes in the fewest digits.

#include "restore/filter_description.h"

#include "filter_description_input.h"
#include "filters/filters.h"
#include "kernels/storage.h"
#include "operators/real_transform.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace glim::restore {
namespace {

// Both profiles start at 1 and stay positive; at the last frequency, 0.5, along is 1 / 21 and
// across is exp(-150).
FilterSpec profileSpec(double angle) {
    FilterSpec s = defaultSpec(FilterSpec::Kind::profile);
    s.angle = angle;
    for (int j = 0; j < filters::profilePoints; ++j) {
        s.along[std::size_t(j)] = 1.0 / (1.0 + 40.0 * filters::profileFrequency(j));
        s.across[std::size_t(j)] = std::exp(-300.0 * filters::profileFrequency(j));
    }
    // This sum is not the double nearest 0.3 and needs 17 significant digits, so a description
    // that rounded it would not read back to the same alpha.
    s.alpha = 0.1 + 0.2;
    return s;
}

// The filter's DFT is real and is sqrt(A(k_a) B(k_b)) up to the unit-norm factor.
TEST(ProfileFilter, IsTheInverseTransformOfTheRootOfItsProfiles) {
    const std::int32_t M = 48, N = 37;
    for (double angle : {0.0, 21.0, -64.0, 90.0}) {
        const FilterSpec spec = profileSpec(angle);
        std::vector<double> f = buildFilter(spec, M, N);
        double norm = 0.0;
        for (double v : f) {
            norm += v * v;
        }
        EXPECT_NEAR(norm, 1.0, 1e-12);
        Storage<double, detail::FftwAllocator> work(f.size());
        // A real input needs only the non-negative row frequencies: 48 / 2 + 1 = 25 of them, each
        // with all 37 column frequencies.
        ComplexArray spectrum((std::size_t(M) / 2 + 1) * std::size_t(N));
        RealTransform2d transform(M, N, work.data(), spectrum.data(), FFTW_ESTIMATE);
        transform.forward(f.data(), spectrum.data());
        const double r = angle * std::numbers::pi / 180.0;
        // Turns image frequencies into the pattern's own axes: at angle 0 along is read at fc and
        // across at fr; at 90 along is read at -fr and across at fc. profileValue is therefore
        // also asked for negative frequencies.
        const auto root = [&](double fr, double fc) {
            return std::sqrt(
                filters::profileValue(spec.along, -fr * std::sin(r) + fc * std::cos(r)) *
                filters::profileValue(spec.across, fr * std::cos(r) + fc * std::sin(r)));
        };
        // The common factor left by the unit-norm scaling is measured at frequency zero, where
        // both profiles are 1, so the other coefficients are tested for shape alone.
        const double dc = spectrum[0][0] / root(0.0, 0.0); // A(0) B(0) > 0
        for (std::size_t p = 0; p <= std::size_t(M) / 2; ++p) {
            for (std::size_t q = 0; q < std::size_t(N); ++q) {
                const double fr = double(p) / M;
                // Indices past the middle stand for negative frequencies: with N = 37, q = 18 is
                // 18 / 37 and q = 19 is -18 / 37.
                const double fc = (2 * q > std::size_t(N) ? double(q) - N : double(q)) / N;
                // M is even: its Nyquist row holds the mean over both signs of fr.
                const double expected =
                    2 * p == std::size_t(M) ? 0.5 * (root(fr, fc) + root(-fr, fc)) : root(fr, fc);
                const auto& v = spectrum[q + std::size_t(N) * p];
                EXPECT_NEAR(v[0], dc * expected, 1e-12) << "at " << p << ", " << q;
                EXPECT_NEAR(v[1], 0.0, 1e-12) << "at " << p << ", " << q;
            }
        }
    }
}

TEST(ProfileFilter, GridIsFixedInCyclesPerPixel) {
    EXPECT_EQ(filters::profileFrequency(0), 0.0);
    EXPECT_EQ(filters::profileFrequency(filters::profilePoints - 1), 0.5);
    EXPECT_DOUBLE_EQ(filters::profileFrequency(1), 1.0 / 1024.0);
    std::vector<double> v(filters::profilePoints);
    for (int j = 0; j < filters::profilePoints; ++j) {
        v[std::size_t(j)] = j;
        EXPECT_EQ(filters::profileCell(filters::profileFrequency(j)), j);
    }
    for (int j = 0; j < filters::profilePoints; ++j) {
        EXPECT_NEAR(filters::profileValue(v, filters::profileFrequency(j)), j, 1e-12);
    }
    EXPECT_NEAR(filters::profileValue(v, 0.5 / 1024.0), 0.5, 1e-12);
    EXPECT_EQ(filters::profileValue(v, 0.7), filters::profilePoints - 1);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(filters::profileValue(v, -inf), filters::profilePoints - 1);
    EXPECT_EQ(filters::profileCell(inf), filters::profilePoints - 1);
    // A NaN frequency has no cell: it once became a negative index.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(filters::profileValue(v, nan), filters::FilterError);
    EXPECT_THROW(filters::profileCell(-nan), filters::FilterError);
}

std::vector<FilterSpec> scaledProfiles(double alongFactor, double acrossFactor) {
    FilterSpec s = profileSpec(21.0);
    for (double& v : s.along) {
        v *= alongFactor;
    }
    for (double& v : s.across) {
        v *= acrossFactor;
    }
    return {s, parseFilterSpec(describeFilter(s))};
}

// A profile's values count by their ratios alone, whatever their size: multiplied by a power of
// two they give the same bytes, by another factor the same filter to rounding. Their product
// A B once overflowed to infinity (a refusal for "no power") or underflowed to zero, and its
// sum of squares overflowed into a filter of zeros.
TEST(ProfileFilter, ValuesOfAnySizeGiveTheSameFilter) {
    const std::int32_t M = 20, N = 27;
    const std::vector<double> reference = buildFilter(profileSpec(21.0), M, N);
    const struct {
        double along, across;
        bool exact;
    } cases[] = {
        {std::ldexp(1.0, 700), std::ldexp(1.0, 700), true},
        {std::ldexp(1.0, -700), std::ldexp(1.0, -700), true},
        {std::ldexp(1.0, 900), std::ldexp(1.0, -600), true},
        {1e200, 1e200, false},
        {1e154, 1e154, false},
        {1e-200, 1e-200, false},
        {1e300, 3e-250, false},
    };
    for (const auto& c : cases) {
        for (const FilterSpec& spec : scaledProfiles(c.along, c.across)) {
            SCOPED_TRACE(::testing::Message() << "along x " << c.along << ", across x " << c.across
                                              << ": " << describeFilter(spec).substr(0, 60));
            const std::vector<double> f = buildFilter(spec, M, N);
            ASSERT_EQ(f.size(), reference.size());
            if (c.exact) {
                EXPECT_EQ(std::memcmp(f.data(), reference.data(), f.size() * sizeof(double)), 0);
            }
            for (std::size_t k = 0; k < f.size(); ++k) {
                ASSERT_NEAR(f[k], reference[k], 1e-12) << "at " << k;
            }
        }
    }
}

// What the builder refuses of a profile handed to it without the parser, as Python's and the
// noise model's specs are: each a message, never a read outside the grid.
TEST(ProfileFilter, BuilderRefusesProfilesTheParserWouldHaveRefused) {
    struct Case {
        const char* label;
        void (*change)(FilterSpec&);
        std::string message;
    } cases[] = {
        {"short", [](FilterSpec& s) { s.along.resize(3); },
         "the profile's along must hold 20 values; it holds 3"},
        {"empty", [](FilterSpec& s) { s.across.clear(); },
         "the profile's across must hold 20 values; it holds 0"},
        {"NaN", [](FilterSpec& s) { s.along[4] = std::numeric_limits<double>::quiet_NaN(); },
         "the profile's along must be finite and non-negative; it holds nan"},
        {"infinite", [](FilterSpec& s) { s.across[0] = std::numeric_limits<double>::infinity(); },
         "the profile's across must be finite and non-negative; it holds inf"},
        {"negative", [](FilterSpec& s) { s.along[19] = -2.0; },
         "the profile's along must be finite and non-negative; it holds -2"},
        {"zero", [](FilterSpec& s) { s.across.assign(20, 0.0); },
         "the profile's across is all zero"},
    };
    for (const Case& c : cases) {
        FilterSpec spec = profileSpec(10.0);
        spec.text = "profile (test)";
        c.change(spec);
        try {
            buildFilter(spec, 8, 8);
            ADD_FAILURE() << c.label << " was built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "--filter 'profile (test)': " + c.message) << c.label;
        }
    }
}

// On a 2 x 2 image a profile is seen at 0 and 1/2 cycles per pixel alone: where it has nothing
// there it is refused as powerless, and where its squares underflow there (a sum of squares
// below the smallest normal double) as a filter that cannot be normalised, rather than built
// with its norm lost to rounding.
TEST(ProfileFilter, PowerTheImageCannotHoldIsRefused) {
    const std::string ones = "/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/";
    const struct {
        std::string text, message;
    } cases[] = {
        {"profile:along=0" + ones + "0", "the profile has no power at this image's frequencies"},
        {"profile:along=1e-320" + ones + "1e-320",
         "the filter cannot be normalised: its sum of squares is 7.99"},
    };
    for (const auto& c : cases) {
        try {
            buildFilter(parseFilterSpec(c.text), 2, 2);
            ADD_FAILURE() << c.text << " was built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("--filter '" + c.text + "': " + c.message, 0), 0u)
                << e.what();
        }
    }
    // The same profile where the image sees its ones.
    EXPECT_NO_THROW(buildFilter(parseFilterSpec("profile:along=1e-320" + ones + "1e-320"), 64, 64));
}

TEST(ProfileDescription, RefusesBadProfiles) {
    // Exactly the accepted count, so appending one more value makes 21 and must be refused.
    const std::string twenty = "1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1";
    struct Case {
        std::string text, message;
    } cases[] = {
        {"profile:along=1/2/3", "along must hold 20 values separated by '/'; it holds 3"},
        {"profile:across=" + twenty + "/1", "across must hold 20 values"},
        {"profile:along=1/-1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1/1", "along value 2 is negative"},
        {"profile:across=0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0", "across is all zero"},
        {"profile:along=1//1", "along= is not a finite number"},
        {"profile:period=3", "'period' is not a parameter of profile"},
    };
    // Each expected message is a fragment searched for in what(). Values are numbered from 1, and
    // the empty field in 1//1 is reported rather than the wrong count.
    for (const Case& c : cases) {
        try {
            parseFilterSpec(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Every kind's description reads back to the same filter bytes, in the fewest digits.
TEST(Description, ReadsBackToTheSameFilterInTheFewestDigits) {
    FilterSpec line = defaultSpec(FilterSpec::Kind::line);
    line.angle = 90.0;
    line.width = 0.1;
    line.length = 1.0 / 3.0;
    FilterSpec gabor = defaultSpec(FilterSpec::Kind::gabor);
    gabor.angle = -12.4;
    gabor.period = 160.0;
    gabor.alpha = 1e-300;
    gabor.penalty = 1;
    FilterSpec dirac = defaultSpec(FilterSpec::Kind::dirac);
    dirac.alpha = 143.0;
    FilterSpec fullLine = defaultSpec(FilterSpec::Kind::line);
    fullLine.width = 0.5;
    fullLine.length = std::numeric_limits<double>::infinity();
    fullLine.penalty = 1;
    struct Case {
        FilterSpec spec;
        std::string starts;
    } cases[] = {
        {line, "line:angle=90,width=0.1,length=0.3333333333333333,alpha=300,penalty=2"},
        {gabor, "gabor:angle=-12.4,period=160,width=32,length=64,alpha=1e-300,penalty=1"},
        {dirac, "dirac:alpha=143,penalty=2"},
        {fullLine, "line:angle=0,width=0.5,length=inf,alpha=300,penalty=1"},
        {profileSpec(12.5), "profile:angle=12.5,along=1/0.9"},
    };
    const std::int32_t M = 30, N = 41;
    for (const Case& c : cases) {
        const std::string text = describeFilter(c.spec);
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        const std::vector<double> a = buildFilter(c.spec, M, N);
        const std::vector<double> b = buildFilter(parseFilterSpec(text), M, N);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << text;
        EXPECT_EQ(describeFilter(parseFilterSpec(text)), text);
    }
}

// The description of each kind that takes an angle, up to its angle: a gabor whose carrier
// shows, and a profile whose across-profile is not symmetric under a quarter turn.
std::vector<std::string> angledKinds() {
    std::string profile = describeFilter(profileSpec(0.0));
    profile.replace(0, std::string("profile:angle=0,").size(), "profile:");
    return {"line:width=2,length=9,", "gabor:period=5,width=6,length=11,", profile + ","};
}

std::vector<double> filterOf(const FilterSpec& spec) {
    return buildFilter(spec, 18, 23);
}

bool sameBytes(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every finite angle reads, as fmod(angle, 180): huge ones (6e307 degrees is infinite in radians,
// and a profile's frequencies were NaN there, an index out of its grid), a half turn or a full
// turn apart, -0. The angle read lies in (-180, 180), never -0; it builds the same bytes as the
// angle given it stands for, and as the builder does from the angle as written.
TEST(AngleDescription, EveryFiniteAngleReadsModuloAHalfTurn) {
    const struct {
        const char* angle;
        double read;
        const char* same; // another angle of the same filter
    } cases[] = {
        {"6e307", 92.0, "92"}, // exact: 6e307 = 92 (mod 180)
        {"-6e307", -92.0, "88"},
        {"1.7976931348623157e308", 128.0, "-52"},
        {"-1.7976931348623157e308", -128.0, "52"},
        {"1e300", 0.0, "0"},
        {"180", 0.0, "0"},
        {"-180", 0.0, "0"},
        {"-0", 0.0, "0"},
        {"360", 0.0, "0"},
        {"370.25", 10.25, "10.25"},
        {"-349.75", -169.75, "10.25"},
        {"190", 10.0, "10"},
        {"-170", -170.0, "10"},
        {"225", 45.0, "45"},
        {"-135", -135.0, "45"},
        {"-90", -90.0, "90"},
        {"1e-300", 1e-300, "1e-300"},
    };
    for (const std::string& kind : angledKinds()) {
        // The angle matters: a guard that the comparisons below can fail.
        ASSERT_FALSE(sameBytes(filterOf(parseFilterSpec(kind + "angle=92")),
                               filterOf(parseFilterSpec(kind + "angle=0"))))
            << kind;
        for (const auto& c : cases) {
            const std::string text = kind + "angle=" + c.angle;
            SCOPED_TRACE(text.substr(0, text.find(':')) + " at " + c.angle);
            const FilterSpec spec = parseFilterSpec(text);
            EXPECT_EQ(spec.angle, c.read);
            EXPECT_EQ(std::signbit(spec.angle), c.read < 0.0);
            const std::vector<double> f = filterOf(spec);
            EXPECT_TRUE(sameBytes(f, filterOf(parseFilterSpec(kind + "angle=" + c.same))));
            FilterSpec given = spec;
            given.angle = std::strtod(c.angle, nullptr);
            EXPECT_TRUE(sameBytes(f, filterOf(given)));
            EXPECT_EQ(describeFilter(parseFilterSpec(describeFilter(spec))), describeFilter(spec));
        }
    }
}

// A NaN or infinite angle is refused by the parser as every other number is, and by the builder
// from a spec made without it, for every kind.
TEST(AngleDescription, NonFiniteAnglesAreRefused) {
    for (const std::string& kind : angledKinds()) {
        for (const char* angle : {"nan", "-nan", "inf", "-inf", "infinity", "1e309", "-1e309"}) {
            const std::string text = kind + "angle=" + angle;
            try {
                parseFilterSpec(text);
                ADD_FAILURE() << text << " was accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          "--filter '" + text + "': angle=" + angle + " is not a finite number");
            }
        }
        for (const double angle :
             {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
            FilterSpec spec = parseFilterSpec(kind + "angle=0");
            spec.text = "made";
            spec.angle = angle;
            try {
                filterOf(spec);
                ADD_FAILURE() << kind << " was built at angle " << angle;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(
                    std::string(e.what()).rfind("--filter 'made': angle must be finite; it is ", 0),
                    0u)
                    << e.what();
            }
        }
    }
}

// The seed corpus of the filter description fuzzer and every regression case kept.
TEST(FilterDescriptionFuzzCases, SeedsAndRegressionsPass) {
    for (const std::filesystem::path& file :
         test::fuzzCases(GLIM_FUZZ_DIR, "filter_descriptions")) {
        const std::string bytes = test::bytesOf(file);
        EXPECT_EQ(fuzz::runFilterDescriptionInput(
                      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  "")
            << file;
    }
}

} // namespace
} // namespace glim::restore
