#include "operators/differences.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace glim {
namespace {

using RealOp = void (*)(const double*, const Dims, double*);
using ComplexOp = void (*)(const Complex*, const Dims, Complex*);
using MixedOp = void (*)(const Complex*, const Dims, double*);

struct Member {
    const char* name;
    bool alongFirst; // along the first index: a line is a column
    bool adjoint;
    RealOp real;
    ComplexOp complex;
    MixedOp f2r;
};

const Member kMembers[] = {
    {"D1", true, false, drond1, drond1f, drond1f2r},
    {"D2", false, false, drond2, drond2f, drond2f2r},
    {"D1T", true, true, drond1T, drond1Tf, drond1Tf2r},
    {"D2T", false, true, drond2T, drond2Tf, drond2Tf2r},
};

struct Shape {
    int M;
    int N;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// What output arrays hold before a call; no result in these tests takes this value.
constexpr double kStale = -777.25;
// Imaginary parts of complex inputs, which must not influence anything.
constexpr double kNoise[] = {0.75, kNaN, -kInf, 1e300};

std::uint64_t bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

void put(double& x, double a, double) {
    x = a;
}
void put(Complex& x, double a, double b) {
    x[re] = a;
    x[im] = b;
}

struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};

// An image array of n elements with kGuard elements on each side, all initialised to one value:
// NaN guards around an input make a stray read visible in the result, guards around an output
// must survive the call bit for bit.
template <class T> class Padded {
public:
    static constexpr std::ptrdiff_t kGuard = 8;

    Padded(std::ptrdiff_t n, double a, double b)
        : n_(n), memory_(static_cast<T*>(fftw_malloc(sizeof(T) * (n + 2 * kGuard)))) {
        put(fill_, a, b);
        for (std::ptrdiff_t i = 0; i < n + 2 * kGuard; ++i)
            put(memory_[i], a, b);
    }
    T* data() { return memory_.get() + kGuard; }
    T& operator[](std::ptrdiff_t i) { return data()[i]; }

    bool guardsIntact() const {
        for (std::ptrdiff_t i = 0; i < kGuard; ++i) {
            if (std::memcmp(&memory_[i], &fill_, sizeof(T)) != 0 ||
                std::memcmp(&memory_[kGuard + n_ + i], &fill_, sizeof(T)) != 0)
                return false;
        }
        return true;
    }

private:
    std::ptrdiff_t n_;
    T fill_;
    std::unique_ptr<T[], FftwFree> memory_;
};

std::vector<double> randomImage(std::ptrdiff_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = uniform(rng);
    return v;
}

void expectSameBits(const std::vector<double>& actual, const std::vector<double>& expected,
                    const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (bits(actual[i]) != bits(expected[i])) {
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected "
                          << expected[i];
            return;
        }
    }
}

// The operator from its definition, element by element: k is the position along the line, L
// the line length. A one-element line has k = 0 = L - 1 and takes the first-element rule.
std::vector<double> definition(const Member& m, Shape shape, const std::vector<double>& s) {
    const std::ptrdiff_t M = shape.M;
    const std::ptrdiff_t N = shape.N;
    std::vector<double> d(s.size());
    for (std::ptrdiff_t c = 0; c < N; ++c) {
        for (std::ptrdiff_t r = 0; r < M; ++r) {
            const std::ptrdiff_t L = m.alongFirst ? M : N;
            const std::ptrdiff_t k = m.alongFirst ? r : c;
            auto at = [&](std::ptrdiff_t j) { return m.alongFirst ? s[j + M * c] : s[r + M * j]; };
            double v;
            if (!m.adjoint)
                v = k < L - 1 ? at(k + 1) - at(k) : 0.0;
            else if (k == 0)
                v = -at(0);
            else if (k == L - 1)
                v = at(L - 2);
            else
                v = at(k - 1) - at(k);
            d[r + M * c] = v;
        }
    }
    return d;
}

struct VariantOutputs {
    std::vector<double> real;
    std::vector<double> complex; // real parts
    std::vector<double> f2r;
};

// Runs the three variants of m on separate arrays. The complex input carries s as its real parts
// and kNoise as imaginary parts; every output starts as kStale. Checks on the way that no guard
// is touched and that the complex output ends with every imaginary part +0.
VariantOutputs runVariants(const Member& m, Shape shape, const std::vector<double>& s) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(s.size());
    const Dims dims{shape.M, shape.N};
    Padded<double> realIn(n, kNaN, 0.0), realOut(n, kStale, 0.0), mixedOut(n, kStale, 0.0);
    Padded<Complex> complexIn(n, kNaN, kNaN), complexOut(n, kStale, kStale);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        realIn[i] = s[i];
        put(complexIn[i], s[i], kNoise[i % 4]);
    }

    m.real(realIn.data(), dims, realOut.data());
    m.complex(complexIn.data(), dims, complexOut.data());
    m.f2r(complexIn.data(), dims, mixedOut.data());

    EXPECT_TRUE(realOut.guardsIntact());
    EXPECT_TRUE(complexOut.guardsIntact());
    EXPECT_TRUE(mixedOut.guardsIntact());
    VariantOutputs out;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out.real.push_back(realOut[i]);
        out.complex.push_back(complexOut[i][re]);
        out.f2r.push_back(mixedOut[i]);
        EXPECT_EQ(bits(complexOut[i][im]), bits(0.0)) << "imaginary part of element " << i;
    }
    return out;
}

// Small images worked out by hand from the stencils, M = 2 / N = 2 and one-element lines.
TEST(Differences, HandDerivedCases) {
    struct Case {
        Shape shape;
        std::vector<double> s;
        std::vector<double> expected[4]; // in kMembers order: D1, D2, D1T, D2T
    };
    // 2 x 2 column-major {1, 2, 3, 5} is [1 3; 2 5]. D1T of a two-element column (a, b) is
    // (-a, a), the descending loop being empty.
    const Case cases[] = {
        {{2, 2}, {1, 2, 3, 5}, {{1, 0, 2, 0}, {2, 3, 0, 0}, {-1, 1, -3, 3}, {-1, -2, 1, 2}}},
        {{1, 1}, {4}, {{0}, {0}, {-4}, {-4}}},
        // One row (1, 2, 4): along its columns D1 = 0, D1T = -s; along the row D2T gives
        // (-1, 1 - 2, 2).
        {{1, 3}, {1, 2, 4}, {{0, 0, 0}, {1, 2, 0}, {-1, -2, -4}, {-1, -1, 2}}},
        {{3, 1}, {1, 2, 4}, {{1, 2, 0}, {0, 0, 0}, {-1, -1, 2}, {-1, -2, -4}}},
        // The first element of an adjoint is a negation, so a zero there becomes -0.
        {{1, 2}, {0, 3}, {{0, 0}, {3, 0}, {-0.0, -3}, {-0.0, 0}}},
    };
    for (const Case& c : cases) {
        for (int k = 0; k < 4; ++k) {
            const Member& m = kMembers[k];
            SCOPED_TRACE(testing::Message() << m.name << " on " << c.shape.M << "x" << c.shape.N);
            const VariantOutputs out = runVariants(m, c.shape, c.s);
            expectSameBits(out.real, c.expected[k], "real");
            expectSameBits(out.complex, c.expected[k], "complex");
            expectSameBits(out.f2r, c.expected[k], "f2r");
        }
    }
}

// All twelve members against the definition, on non-square images and degenerate lines. The f
// and f2r variants must reproduce the real variant bit for bit whatever the imaginary parts.
TEST(Differences, AllVariantsFollowTheDefinition) {
    const Shape shapes[] = {{5, 7}, {7, 5}, {2, 3}, {3, 2}, {1, 6}, {6, 1}, {1, 1}};
    std::mt19937_64 rng(20240611);
    for (const Shape shape : shapes) {
        const std::vector<double> s = randomImage(std::ptrdiff_t{shape.M} * shape.N, rng);
        for (const Member& m : kMembers) {
            SCOPED_TRACE(testing::Message() << m.name << " on " << shape.M << "x" << shape.N);
            const std::vector<double> expected = definition(m, shape, s);
            const VariantOutputs out = runVariants(m, shape, s);
            expectSameBits(out.real, expected, "real");
            expectSameBits(out.complex, out.real, "complex vs real");
            expectSameBits(out.f2r, out.real, "f2r vs real");
        }
    }
}

// The solver applies the adjoints to the dual field in place, so for the eight same-kind members
// an aliased call must equal the call on separate arrays exactly (imaginary parts included).
TEST(Differences, InPlaceEqualsSeparateArrays) {
    const Shape shapes[] = {{5, 7}, {7, 5}, {2, 2}, {1, 6}, {6, 1}, {1, 1}, {33, 17}};
    std::mt19937_64 rng(7);
    for (const Shape shape : shapes) {
        const std::ptrdiff_t n = std::ptrdiff_t{shape.M} * shape.N;
        const Dims dims{shape.M, shape.N};
        const std::vector<double> s = randomImage(n, rng);
        for (const Member& m : kMembers) {
            SCOPED_TRACE(testing::Message() << m.name << " on " << shape.M << "x" << shape.N);

            Padded<double> realIn(n, kNaN, 0.0), realOut(n, kStale, 0.0), realInPlace(n, kNaN, 0.0);
            Padded<Complex> complexIn(n, kNaN, kNaN), complexOut(n, kStale, kStale),
                complexInPlace(n, kNaN, kNaN);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                realIn[i] = realInPlace[i] = s[i];
                put(complexIn[i], s[i], kNoise[i % 4]);
                put(complexInPlace[i], s[i], kNoise[i % 4]);
            }

            m.real(realIn.data(), dims, realOut.data());
            m.real(realInPlace.data(), dims, realInPlace.data());
            EXPECT_EQ(std::memcmp(realInPlace.data(), realOut.data(), n * sizeof(double)), 0)
                << "real";
            EXPECT_TRUE(realInPlace.guardsIntact());

            m.complex(complexIn.data(), dims, complexOut.data());
            m.complex(complexInPlace.data(), dims, complexInPlace.data());
            EXPECT_EQ(std::memcmp(complexInPlace.data(), complexOut.data(), n * sizeof(Complex)), 0)
                << "complex";
            EXPECT_TRUE(complexInPlace.guardsIntact());
        }
    }
}

// <D u, p> = <u, DT p> for lines of at least two elements. p has a non-zero last row and column,
// which DT must ignore because D u is zero there.
TEST(Differences, AdjointsAreExact) {
    const Shape shapes[] = {{5, 7}, {7, 5}, {2, 9}, {9, 2}};
    std::mt19937_64 rng(99);
    for (const Shape shape : shapes) {
        const std::ptrdiff_t M = shape.M;
        const std::ptrdiff_t n = M * shape.N;
        const Dims dims{shape.M, shape.N};
        for (int pair = 0; pair < 2; ++pair) {
            const Member& D = kMembers[pair];
            const Member& DT = kMembers[pair + 2];
            SCOPED_TRACE(testing::Message() << D.name << " on " << shape.M << "x" << shape.N);
            const std::vector<double> u = randomImage(n, rng);
            const std::vector<double> p = randomImage(n, rng);
            std::vector<double> Du(n), DTp(n);
            D.real(u.data(), dims, Du.data());
            DT.real(p.data(), dims, DTp.data());

            double lhs = 0.0, rhs = 0.0, scale = 0.0, lastLine = 0.0;
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                lhs += Du[i] * p[i];
                rhs += u[i] * DTp[i];
                scale += std::abs(Du[i] * p[i]) + std::abs(u[i] * DTp[i]);
                const bool last = D.alongFirst ? i % M == M - 1 : i >= n - M;
                if (last)
                    lastLine += std::abs(p[i]);
            }
            // Guards: the data are not trivial, and p's last line would spoil the identity if
            // DT read it.
            ASSERT_GT(lastLine, 0.1);
            ASSERT_GT(std::abs(lhs), 1e-3 * scale);
            EXPECT_NEAR(lhs, rhs, 1e-13 * scale);
        }
    }
}

// Empty or negative dims: the input (null here) is not read and no output element is written,
// including elements just before or after the output pointer.
TEST(Differences, EmptyImagesTouchNothing) {
    const Shape shapes[] = {{0, 0}, {0, 5}, {5, 0}, {-1, 3}, {3, -1}, {-2, -4}};
    for (const Shape shape : shapes) {
        const Dims dims{shape.M, shape.N};
        for (const Member& m : kMembers) {
            SCOPED_TRACE(testing::Message() << m.name << " on " << shape.M << "x" << shape.N);
            Padded<double> realOut(0, kStale, 0.0), mixedOut(0, kStale, 0.0);
            Padded<Complex> complexOut(0, kStale, kStale);
            m.real(nullptr, dims, realOut.data());
            m.complex(nullptr, dims, complexOut.data());
            m.f2r(nullptr, dims, mixedOut.data());
            EXPECT_TRUE(realOut.guardsIntact());
            EXPECT_TRUE(complexOut.guardsIntact());
            EXPECT_TRUE(mixedOut.guardsIntact());
        }
    }
}

} // namespace
} // namespace glim
