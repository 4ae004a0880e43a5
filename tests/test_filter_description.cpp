// Filter descriptions: the profile kind's grid, filter and refusals, and canonical descriptions
// that read back to the same filter bytes in the fewest digits.

#include "restore/filter_description.h"

#include "filters/filters.h"
#include "kernels/storage.h"
#include "operators/real_transform.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        // With value j at grid point j, interpolation returns a position on the grid: halfway to 1
        // / 1024 gives 0.5, and 0.7, beyond the last point, gives that point's value.
        v[std::size_t(j)] = j;
        EXPECT_EQ(filters::profileCell(filters::profileFrequency(j)), j);
    }
    for (int j = 0; j < filters::profilePoints; ++j) {
        EXPECT_NEAR(filters::profileValue(v, filters::profileFrequency(j)), j, 1e-12);
    }
    EXPECT_NEAR(filters::profileValue(v, 0.5 / 1024.0), 0.5, 1e-12);
    EXPECT_EQ(filters::profileValue(v, 0.7), filters::profilePoints - 1);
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
    // 1 / 3 needs 16 digits where 0.1 needs one, so no fixed number of digits would suit both. The
    // alpha=300 and penalty=2 in the expected text come from defaultSpec.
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
    struct Case {
        FilterSpec spec;
        std::string starts;
    } cases[] = {
        {line, "line:angle=90,width=0.1,length=0.3333333333333333,alpha=300,penalty=2"},
        {gabor, "gabor:angle=-12.4,period=160,width=32,length=64,alpha=1e-300,penalty=1"},
        {dirac, "dirac:alpha=143,penalty=2"},
        {profileSpec(12.5), "profile:angle=12.5,along=1/0.9"},
    };
    const std::int32_t M = 30, N = 41;
    for (const Case& c : cases) {
        const std::string text = describeFilter(c.spec);
        // rfind with position 0 tests for a prefix, so the profile case can give just the start of
        // its long value list.
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        const std::vector<double> a = buildFilter(c.spec, M, N);
        const std::vector<double> b = buildFilter(parseFilterSpec(text), M, N);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << text;
        // Parsing the text and describing it again must change nothing, so the description is a
        // canonical form.
        EXPECT_EQ(describeFilter(parseFilterSpec(text)), text);
    }
}

} // namespace
} // namespace glim::restore
