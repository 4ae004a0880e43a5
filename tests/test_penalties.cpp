/*
 * GoogleTest checks of penaltyTypeCode, Phi, PhiStar and ProxPhi: tables of closed-form values
 * with their boundary cases, then identities that link the functions. A test puts real numbers
 * into a Field, passes its raw pointer to the function under test, and compares the result bit for
 * bit, or within a tolerance where rounding is expected. ProxPhi writes into a caller's array, so
 * its outputs start as sentinel contents, and an element left unwritten can be told from one that
 * was set. The tests share no mutable state and can run in any order.
 */
#include "penalties/penalties.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace glim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// Comparing bit patterns tells -0.0 from +0.0, which operator== treats as equal. Many expected
// values below depend on that sign.
std::uint64_t bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

// Bitwise equality, except that any NaN matches any NaN.
::testing::AssertionResult sameDouble(double actual, double expected) {
    // NaN is tested first because two NaNs may differ in sign or payload bits. Otherwise the bits
    // must agree, so an expected 0.0 rejects a result of -0.0.
    if ((std::isnan(actual) && std::isnan(expected)) || bits(actual) == bits(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << actual << " (0x" << std::hex << bits(actual) << "), expected " << expected
           << " (0x" << bits(expected) << ")";
}

// A complex image array from fftw_malloc holding the given real parts. The imaginary parts are NaN
// by default: every result below that does not come out NaN shows they were not read.
class Field {
public:
    // An empty vector still allocates one element, so the pointer does not depend on what a
    // zero-byte request returns, while size_ stays 0. The buffer starts uninitialised and the loop
    // sets both parts of each element.
    explicit Field(const std::vector<double>& real, double imag = kNaN)
        : size_(real.size()), data_(static_cast<Complex*>(fftw_malloc(
                                  sizeof(Complex) * (real.empty() ? 1 : real.size())))) {
        for (std::size_t k = 0; k < size_; ++k) {
            data_.get()[k][re] = real[k];
            data_.get()[k][im] = imag;
        }
    }

    // The Field keeps ownership, so the returned pointer is valid only while the Field lives.
    Complex* data() { return data_.get(); }
    const Complex* data() const { return data_.get(); }
    std::int32_t count() const { return static_cast<std::int32_t>(size_); }
    double real(std::size_t k) const { return data_.get()[k][re]; }
    double imag(std::size_t k) const { return data_.get()[k][im]; }
    // The size test comes first so that memcmp stays inside both buffers. Comparing bytes covers
    // the imaginary parts as well, tells the two zeros apart, and lets NaNs with the same bits
    // count as equal, which operator== would not.
    bool sameBytes(const Field& other) const {
        return size_ == other.size_ &&
               std::memcmp(data_.get(), other.data_.get(), sizeof(Complex) * size_) == 0;
    }

private:
    // Memory from fftw_malloc has to go back through fftw_free, so the default deleter would be
    // wrong here.
    struct Free {
        void operator()(Complex* p) const { fftw_free(p); }
    };
    std::size_t size_;
    // Sole ownership makes Field movable but not copyable. After a move the source has a null
    // pointer but keeps its old size_, so it must not be read. This form of unique_ptr has no
    // operator[], hence get()[k] in the accessors.
    std::unique_ptr<Complex, Free> data_;
};

// The extents are count and 1, so their product is the number of elements whatever shape the data
// stand for.
double phiOf(const Field& field, double type, double alpha) {
    const Dims dims = {field.count(), 1};
    return Phi(field.data(), dims, type, alpha);
}

// Sentinel contents of an output array, to see what ProxPhi leaves alone.
Field sentinel(std::size_t n) {
    // Both numbers are exactly representable and finite. The imaginary part is non-zero, so
    // ProxPhi storing +0.0 there is visible too.
    return Field(std::vector<double>(n, 123.25), -7.5);
}

// The range test applies to the truncated value, not to the code itself: 2147483647.9 is above
// INT32_MAX yet gives 2147483647, whereas 2147483648.0 gives 0. Zero is therefore both the
// truncation of codes such as 0.5 and the result for NaN, infinities and values out of range.
TEST(PenaltyTypeCode, TruncatesTowardZeroInsideTheInt32Range) {
    struct Case {
        double code;
        std::int32_t expected;
    };
    // INT32_MIN is spelled -2147483647 - 1 because the literal 2147483648 does not fit in a 32-bit
    // int.
    const Case cases[] = {
        {1.0, 1},
        {1.9999999999999998, 1},
        {2.5, 2},
        {3.99, 3},
        {0.5, 0},
        {-0.5, 0},
        {-1.0, -1},
        {-1.5, -1},
        {4.0, 4},
        {2147483647.9, 2147483647},
        {-2147483648.9, -2147483647 - 1},
        {2147483648.0, 0},
        {-2147483649.0, 0},
        {1e10, 0},
        {-1e10, 0},
        {kInf, 0},
        {-kInf, 0},
        {kNaN, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(penaltyTypeCode(c.code), c.expected) << "code " << c.code;
    }
}

// Codes that truncate to a recognised type act exactly as that type in all three functions.
TEST(PenaltyTypes, FractionalCodesActAsTheirTruncation) {
    struct Case {
        double code;
        double type;
    };
    const Case cases[] = {{1.5, 1.0}, {1.9999999999, 1.0}, {2.7, 2.0}, {3.99, 3.0}};
    const Field field({0.25, -3.0, 40.0, -0.1, 2.0});
    const std::vector<double> weights(5, 1.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Type 3 gives infinity on both sides here, since 40 exceeds alpha = 2.5. Identical
        // infinities have identical bits and pass.
        EXPECT_TRUE(sameDouble(phiOf(field, c.code, 2.5), phiOf(field, c.type, 2.5)));
        EXPECT_TRUE(sameDouble(PhiStar(field.data(), field.count(), c.code, 10.0, 2.5),
                               PhiStar(field.data(), field.count(), c.type, 10.0, 2.5)));
        Field fromCode = sentinel(5);
        Field fromType = sentinel(5);
        // With weight 1.5 and tau*alpha = 1.25 the values reach different branches of type 1: 0.25
        // becomes 0.375, below the threshold, while 40 becomes 60 and ends at the limit 10.
        ProxPhi(field.data(), 5, c.code, weights.data(), 0.5, 10.0, 2.5, fromCode.data());
        ProxPhi(field.data(), 5, c.type, weights.data(), 0.5, 10.0, 2.5, fromType.data());
        EXPECT_TRUE(fromCode.sameBytes(fromType));
    }
}

// Unrecognised types: Phi and PhiStar give +0.0, ProxPhi writes nothing unless tau is zero, and
// then it applies the restriction to C alone.
TEST(PenaltyTypes, UnrecognisedCodes) {
    // These codes either truncate to 0 (0.5, -0.9), fall outside the int32 range or are not
    // finite, or truncate to an integer with no penalty (4, -2).
    const double codes[] = {0.0,  0.5,   -0.9, 4.0,   -2.0,        kNaN,
                            1e10, -1e10, kInf, -kInf, 2147483649.0};
    const Field field({0.5, -3.0, 40.0, -20.0});
    const std::vector<double> weights(4, 1.0);
    for (const double code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(bits(phiOf(field, code, 1.0)), bits(0.0));
        EXPECT_EQ(bits(PhiStar(field.data(), field.count(), code, 10.0, 1.0)), bits(0.0));

        // None of these compares equal to zero. The -1.0 shows that the special case is an
        // equality test and not tau <= 0, and NaN fails the equality as well.
        for (const double tau : {0.5, kNaN, -1.0}) {
            Field out = sentinel(4);
            ProxPhi(field.data(), 4, code, weights.data(), tau, 10.0, 1.0, out.data());
            EXPECT_TRUE(out.sameBytes(sentinel(4))) << "tau " << tau;
        }

        // Values within C = 10 pass through unchanged. The others are divided by |x|/C: 40 has
        // ratio 4 and gives 10, and -20 has ratio 2 and gives -10.
        Field restricted = sentinel(4);
        ProxPhi(field.data(), 4, code, weights.data(), 0.0, 10.0, 1.0, restricted.data());
        const double expected[] = {0.5, -3.0, 10.0, -10.0}; // 40/4 and -20/2 are exact
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(bits(restricted.real(k)), bits(expected[k])) << "element " << k;
            EXPECT_EQ(bits(restricted.imag(k)), bits(0.0)) << "element " << k;
        }
    }
}

TEST(Phi, ValuesAndBoundaries) {
    struct Case {
        const char* what;
        double type;
        std::vector<double> field;
        Dims dims;
        double alpha;
        double expected;
    };
    // Near 1 the doubles are 2^-52 apart, so 1e-14 is about 45 steps. The sum rounds to 1 plus 45
    // steps, and nextafter gives the 46th, the first value that must count as outside the bound.
    const double atTolerance = 1.0 + 1e-14; // the same rounding as alpha + 1e-14 for alpha = 1
    const double beyondTolerance = std::nextafter(atTolerance, kInf);
    // The extents, not the vector's length, decide how much Phi reads. Rows that use this vector
    // describe an empty array, so the result must come out without touching its elements.
    const std::vector<double> unread(4, kNaN); // any read of these would show as NaN
    // Type 1 is alpha times the sum of |x|: 0.5 * (1 + 2 + 3.5) = 3.25. Type 2 is alpha/2 times
    // the sum of squares: 0.25 * (1 + 4 + 9) = 3.5. Type 3 is 0 or infinity, and an empty array
    // behaves as if its largest magnitude were 0, so only an alpha below -1e-14 makes it infinite.
    // Extents -2 and -3 have the positive product 6 but still count as empty, so the sign of the
    // product alone cannot decide.
    const Case cases[] = {
        {"absolute", 1, {1.0, -2.0, 3.5}, {3, 1}, 0.5, 3.25},
        {"absolute, 2x2 field", 1, {1.0, -2.0, 3.5, -0.5}, {2, 2}, 2.0, 14.0},
        {"absolute has no bound", 1, {1e6, -1e6}, {1, 2}, 1.0, 2e6},
        {"quadratic", 2, {1.0, -2.0, 3.0}, {3, 1}, 0.5, 3.5},
        // (alpha*0.5)*S is finite here, whereas alpha*S would overflow first.
        {"quadratic, alpha halved first", 2, {1.0, 1.0}, {2, 1}, kMax, kMax},
        {"bound, at alpha + 1e-14", 3, {0.5, atTolerance, -1.0}, {3, 1}, 1.0, 0.0},
        {"bound, one ulp beyond", 3, {0.5, beyondTolerance}, {2, 1}, 1.0, kInf},
        {"bound, beyond", 3, {1.0 + 3e-14}, {1, 1}, 1.0, kInf},
        {"bound, negative beyond", 3, {0.0, -1.0 - 3e-14}, {1, 2}, 1.0, kInf},
        // 1e6 + 1e-14 rounds to 1e6: the tolerance is absolute, not relative to alpha.
        {"bound, absolute tolerance", 3, {std::nextafter(1e6, kInf)}, {1, 1}, 1e6, kInf},
        {"bound, NaN never exceeds", 3, {kNaN, 0.5}, {2, 1}, 1.0, 0.0},
        {"bound, NaN does not hide an excess", 3, {2.0, kNaN}, {2, 1}, 1.0, kInf},
        {"bound, far beyond", 3, {1e300}, {1, 1}, 1.0, kInf},
        {"absolute, empty 0xN", 1, unread, {0, 4}, 1.0, 0.0},
        {"quadratic, empty Mx0", 2, unread, {4, 0}, 1.0, 0.0},
        {"absolute, negative M", 1, unread, {-1, 4}, 1.0, 0.0},
        {"quadratic, negative N", 2, unread, {4, -1}, 1.0, 0.0},
        // 65537 * -65535 is negative, though its 32-bit wrap-around would be 1.
        {"absolute, product beyond 32 bits", 1, unread, {65537, -65535}, 1.0, 0.0},
        {"absolute, both extents negative", 1, unread, {-2, -3}, 1.0, 0.0},
        {"bound, empty", 3, unread, {0, 4}, 1.0, 0.0},
        {"bound, empty, alpha = -1e-14", 3, unread, {0, 4}, -1e-14, 0.0},
        {"bound, empty, alpha below -1e-14", 3, unread, {4, 0}, -2e-14, kInf},
        {"bound, alpha below -1e-14", 3, {0.0}, {1, 1}, -1.0, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Field field(c.field);
        EXPECT_TRUE(sameDouble(Phi(field.data(), c.dims, c.type, c.alpha), c.expected));
    }
}

TEST(PhiStar, ValuesAndBoundaries) {
    struct Case {
        const char* what;
        double type;
        std::vector<double> field;
        std::int32_t count;
        double bound;
        double alpha;
        double expected;
    };
    const std::vector<double> unread(3, kNaN);
    // Type 2 uses y^2/(2*alpha) up to |y| = alpha*C and C*|y| - alpha*C^2/2 beyond it, so the
    // mixed row is 1/4 + 9 + 21 = 30.25. Type 3 is the sum of |y| times a limit, and its NaN rows
    // fit the single comparison alpha > C ? C : alpha: with either operand NaN the test is false
    // and alpha is used. In the negative C row the second term, (5 - 2) * (-1) = -3, is dropped.
    const Case cases[] = {
        {"absolute, all within alpha", 1, {0.5, -1.0, 1.0, 0.0}, 4, 3.0, 1.0, 0.0},
        {"absolute", 1, {2.0, -3.0, 0.5}, 3, 2.0, 1.0, 6.0}, // (1 + 2) * 2
        // C multiplies each term before the > 0 test: (1 - 2) * (-1) = 1 is kept.
        {"absolute, C negative", 1, {1.0, 5.0}, 2, -1.0, 2.0, 1.0},
        {"quadratic, within alpha*C", 2, {1.0, -2.0}, 2, 10.0, 2.0, 1.25}, // 1/4 + 4/4
        {"quadratic, beyond alpha*C", 2, {-10.0}, 1, 3.0, 2.0, 21.0},      // 3*10 - 2*9/2
        {"quadratic, at alpha*C", 2, {6.0}, 1, 3.0, 2.0, 9.0},             // alpha*C^2/2
        {"quadratic, mixed", 2, {1.0, 6.0, -10.0}, 3, 3.0, 2.0, 30.25},
        // The terms 1/2 and 9/2 are exact, so alpha*sum rounds once to 1.5; scaling each term
        // first would round 0.15 + 1.35 down to 1.4999999999999998.
        {"quadratic, alpha after the sum", 2, {0.3, 3.0 * 0.3}, 2, 1e9, 0.3, 0.3 * 5.0},
        {"quadratic, alpha = 0", 2, {1.0}, 1, 3.0, 0.0, kNaN}, // 0 * inf
        {"bound, alpha > C uses C", 3, {1.0, -2.0}, 2, 0.5, 3.0, 1.5},
        {"bound, alpha <= C uses alpha", 3, {1.0, -2.0}, 2, 5.0, 0.25, 0.75},
        {"bound, alpha == C", 3, {1.0, -2.0}, 2, 0.25, 0.25, 0.75},
        {"bound, NaN C uses alpha", 3, {1.0, -2.0}, 2, kNaN, 0.25, 0.75},
        {"bound, NaN alpha", 3, {1.0}, 1, 1.0, kNaN, kNaN},
        {"absolute, n = 0", 1, unread, 0, 1.0, 1.0, 0.0},
        {"quadratic, n = 0", 2, unread, 0, 1.0, 1.0, 0.0},
        {"bound, n < 0", 3, unread, -3, 1.0, 1.0, 0.0},
        {"quadratic, n = INT32_MIN", 2, unread, INT32_MIN, 1.0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Field field(c.field);
        // The count comes from the table and not from the Field, because the rows with zero or
        // negative n pass an array that does hold elements.
        EXPECT_TRUE(
            sameDouble(PhiStar(field.data(), c.count, c.type, c.bound, c.alpha), c.expected));
    }
}

// The two branches of the quadratic conjugate meet at |y| = alpha*C with value alpha*C^2/2.
TEST(PhiStar, QuadraticIsContinuousAtAlphaTimesC) {
    // Here alpha*C = 1.61 and the edge value is 1.8515.
    const double alpha = 0.7;
    const double bound = 2.3;
    const double edge = alpha * bound * bound / 2.0;
    for (const double side : {-1.0, 1.0}) {
        for (const double offset : {-1e-9, 0.0, 1e-9}) {
            const Field field({side * alpha * bound * (1.0 + offset)});
            // The slope at the join is C, so a relative step of 1e-9 in y changes the value by C *
            // alpha*C * 1e-9, which is 2e-9 * edge. That fits inside the tolerance of 1e-8 * edge,
            // while a jump between the branches would not.
            EXPECT_NEAR(PhiStar(field.data(), 1, 2.0, bound, alpha), edge, 1e-8 * edge)
                << "side " << side << ", offset " << offset;
        }
    }
}

TEST(ProxPhi, ClosedFormsAndBoundaries) {
    struct Case {
        const char* what;
        double type;
        double x;
        double weight;
        double tau;
        double bound;
        double alpha;
        double expected;
        bool exact; // otherwise the value is a limited one, equal to expected up to rounding
    };
    // A NaN weight marks rows where the weights must not affect the result, since using one would
    // turn the output into NaN or a wrong zero.
    const double nan = kNaN;
    // Type 1 takes |w*x| - tau*alpha, cut off at 0, with the sign of x: x = -1 and w = 3 give -(3
    // - 0.5) = -2.5. The sign is multiplied in even when the magnitude is 0, which is why -0.3
    // ends as -0.0. Type 2 computes w*x/(w + tau*alpha). The limit follows: 20 thresholds to 19.5,
    // its ratio to C is 1.95, and 19.5/1.95 is 10 only up to rounding, so that row is not marked
    // exact.
    const Case cases[] = {
        // Soft threshold with tau*alpha = 0.5 and C = 10.
        {"absolute", 1, 2.0, 1.0, 0.5, 10.0, 1.0, 1.5, true},
        {"absolute, negative", 1, -2.0, 1.0, 0.5, 10.0, 1.0, -1.5, true},
        {"absolute, below threshold", 1, 0.3, 1.0, 0.5, 10.0, 1.0, 0.0, true},
        {"absolute, negative below threshold", 1, -0.3, 1.0, 0.5, 10.0, 1.0, -0.0, true},
        {"absolute, at threshold", 1, 0.5, 1.0, 0.5, 10.0, 1.0, 0.0, true},
        {"absolute, negative at threshold", 1, -0.5, 1.0, 0.5, 10.0, 1.0, -0.0, true},
        {"absolute, -0.0 has sign +1", 1, -0.0, 1.0, 0.5, 10.0, 1.0, 0.0, true},
        {"absolute, NaN gives +0.0", 1, nan, 1.0, 0.5, 10.0, 1.0, 0.0, true},
        {"absolute, limited", 1, 20.0, 1.0, 0.5, 10.0, 1.0, 10.0, false},
        {"absolute, negative limited", 1, -20.0, 1.0, 0.5, 10.0, 1.0, -10.0, false},
        {"absolute, ratio exactly 1", 1, 10.5, 1.0, 0.5, 10.0, 1.0, 10.0, true},
        {"absolute, weighted", 1, 1.0, 2.0, 0.5, 10.0, 1.0, 1.5, true},
        {"absolute, weighted negative", 1, -1.0, 3.0, 0.5, 10.0, 1.0, -2.5, true},
        {"absolute, sign from x, not w", 1, 1.0, -2.0, 0.5, 10.0, 1.0, 1.5, true},
        {"absolute, NaN tau", 1, -2.0, 1.0, nan, 10.0, 1.0, -0.0, true},
        // Shrinkage with tau*alpha = 1 and C = 10.
        {"quadratic", 2, 4.0, 1.0, 0.5, 10.0, 2.0, 2.0, true},
        {"quadratic, limited", 2, 40.0, 1.0, 0.5, 10.0, 2.0, 10.0, true}, // 20/2
        {"quadratic, negative limited", 2, -40.0, 1.0, 0.5, 10.0, 2.0, -10.0, true},
        {"quadratic, ratio exactly 1", 2, 20.0, 1.0, 0.5, 10.0, 2.0, 10.0, true},
        {"quadratic, weighted", 2, 3.0, 2.0, 0.5, 10.0, 2.0, 2.0, true},   // 6/3
        {"quadratic, weight 1/2", 2, 3.0, 0.5, 0.5, 10.0, 2.0, 1.0, true}, // 1.5/1.5
        // Bound: limit to min(alpha, C); tau and the weights play no part.
        {"bound, alpha < C", 3, 5.0, nan, 0.5, 10.0, 2.0, 2.0, true},
        {"bound, negative", 3, -5.0, nan, 0.5, 10.0, 2.0, -2.0, true},
        {"bound, within", 3, 1.5, nan, 0.5, 10.0, 2.0, 1.5, true},
        {"bound, ratio exactly 1", 3, -2.0, nan, 0.5, 10.0, 2.0, -2.0, true},
        {"bound, alpha > C", 3, 5.0, nan, 0.5, 2.0, 10.0, 2.0, true},
        {"bound, NaN C uses alpha", 3, 5.0, nan, 0.5, nan, 2.0, 2.0, true},
        {"bound, NaN tau", 3, 5.0, nan, nan, 10.0, 2.0, 2.0, true},
        // tau == 0: restriction to C only, for every type, weights unread.
        {"tau 0, bound type limits to C", 3, 5.0, nan, 0.0, 10.0, 2.0, 5.0, true},
        {"tau 0, bound type beyond C", 3, 15.0, nan, 0.0, 10.0, 2.0, 10.0, true}, // 15/1.5
        {"tau -0.0, bound type", 3, -15.0, nan, -0.0, 10.0, 2.0, -10.0, true},
        {"tau 0, absolute not thresholded", 1, 2.0, nan, 0.0, 10.0, 1.0, 2.0, true},
        {"tau 0, quadratic not shrunk", 2, -4.0, nan, -0.0, 10.0, 1.0, -4.0, true},
        {"tau 0, ratio exactly 1", 2, -10.0, nan, 0.0, 10.0, 1.0, -10.0, true},
        // C = 0: r = inf turns a non-zero value into a signed zero; r = 0/0 leaves a zero alone.
        {"C 0, tau 0", 1, 3.0, 1.0, 0.0, 0.0, 1.0, 0.0, true},
        {"C 0, tau 0, negative", 1, -3.0, 1.0, 0.0, 0.0, 1.0, -0.0, true},
        {"C 0, tau 0, -0.0", 1, -0.0, 1.0, 0.0, 0.0, 1.0, -0.0, true},
        {"C 0, absolute", 1, 3.0, 1.0, 0.5, 0.0, 1.0, 0.0, true},
        {"C 0, absolute negative", 1, -3.0, 1.0, 0.5, 0.0, 1.0, -0.0, true},
        {"C 0, quadratic negative", 2, -3.0, 1.0, 0.5, 0.0, 1.0, -0.0, true},
        {"C 0, quadratic -0.0", 2, -0.0, 1.0, 0.5, 0.0, 1.0, -0.0, true},
        {"C 0, bound", 3, -3.0, nan, 0.5, 0.0, 1.0, -0.0, true},
        {"C 0, bound zero", 3, 0.0, nan, 0.5, 0.0, 1.0, 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Field in({c.x});
        Field out = sentinel(1);
        // The address of one double serves as a weight array of length 1, which matches the count.
        ProxPhi(in.data(), 1, c.type, &c.weight, c.tau, c.bound, c.alpha, out.data());
        if (c.exact) {
            EXPECT_TRUE(sameDouble(out.real(0), c.expected));
        } else {
            // For an expected 10 the tolerance is 4e-15, just over two steps between neighbouring
            // doubles at that size.
            EXPECT_NEAR(out.real(0), c.expected, 4e-16 * std::fabs(c.expected));
        }
        // The input's imaginary part is NaN and the sentinel's is -7.5, so +0.0 shows that ProxPhi
        // stored a zero of its own.
        EXPECT_EQ(bits(out.imag(0)), bits(0.0));
    }
}

// A limited value is v / (|v|/C), which need not round to C itself.
TEST(ProxPhi, LimitsByDivisionByTheRatio) {
    const double bound = 0.1;
    const double x = 7.623; // 7.623 / (7.623 / 0.1) rounds to 0.09999999999999999
    const double byRatio = x / (std::fabs(x) / bound);
    // The test can only tell division from plain clamping to C if the two give different bits for
    // this x. The assertion stops the test if the chosen numbers ever lose that property.
    ASSERT_NE(bits(byRatio), bits(bound));

    const double weight = 1.0;
    const Field in({x});
    struct Case {
        double type;
        double tau;
        double alpha;
    };
    // Each case reaches the limit with v = x itself: no threshold, no shrinkage.
    const Case cases[] = {
        {1.0, 0.0, 5.0}, {2.0, 0.0, 5.0}, {3.0, 0.5, 5.0}, {1.0, 0.5, 0.0}, {2.0, 0.5, 0.0}};
    // With tau = 0 only the restriction to C runs. With alpha = 0 the threshold is 0 and the
    // shrinkage divisor is 1. For type 3 the limit is min(5, 0.1) = 0.1, again C.
    for (const Case& c : cases) {
        Field out = sentinel(1);
        ProxPhi(in.data(), 1, c.type, &weight, c.tau, bound, c.alpha, out.data());
        EXPECT_EQ(bits(out.real(0)), bits(byRatio)) << "type " << c.type << ", tau " << c.tau;
    }
}

TEST(ProxPhi, InPlaceMatchesSeparateOutput) {
    // The values include both zeros, numbers well inside the limit and numbers far beyond it, so
    // in-place use is tried on changed and unchanged elements alike.
    const std::vector<double> values = {0.25, -3.0, 40.0, -0.1, 0.0, -0.0, 7.623, -1e300};
    const std::vector<double> weights = {1.0, 2.0, 0.5, 1.0, 3.0, 1.0, 1.0, 1.0};
    const auto n = static_cast<std::int32_t>(values.size());
    for (const double type : {1.0, 2.0, 3.0, 4.0}) {
        for (const double tau : {0.0, 0.5}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << ", tau " << tau);
            const Field in(values);
            Field separate = sentinel(values.size());
            ProxPhi(in.data(), n, type, weights.data(), tau, 10.0, 2.0, separate.data());
            // A second Field is built from the same values because this call overwrites its own
            // input. The first one stays intact as the reference.
            Field inPlace(values);
            ProxPhi(inPlace.data(), n, type, weights.data(), tau, 10.0, 2.0, inPlace.data());
            // Type 4 with non-zero tau writes nothing, so the separate output still holds the
            // sentinel while the in-place array holds its input. The two cannot be compared with
            // each other, only with what each held before.
            if (type == 4.0 && tau != 0.0) {
                EXPECT_TRUE(inPlace.sameBytes(in)); // untouched, NaN imaginary parts included
            } else {
                EXPECT_TRUE(inPlace.sameBytes(separate));
            }
        }
    }
}

TEST(ProxPhi, NonPositiveCountWritesNothing) {
    const Field in({5.0, -5.0});
    const double weights[] = {1.0, 1.0};
    for (const std::int32_t n : {0, -1, INT32_MIN}) {
        for (const double type : {1.0, 2.0, 3.0}) {
            // Tau = 0 takes the path that only restricts to C, so the count has to be respected
            // there as well as in the penalty branches. Both inputs exceed the bound of 1, so a
            // stray write would differ from the sentinel.
            for (const double tau : {0.0, 0.5}) {
                Field out = sentinel(2);
                ProxPhi(in.data(), n, type, weights, tau, 1.0, 1.0, out.data());
                EXPECT_TRUE(out.sameBytes(sentinel(2)))
                    << "n " << n << ", type " << type << ", tau " << tau;
            }
        }
    }
}

// Imaginary parts of the inputs never reach a result: the same real parts with zero and with
// non-finite imaginary parts give identical bits.
TEST(PenaltyFunctions, ImaginaryPartsAreIgnored) {
    const std::vector<double> values = {0.25, -3.0, 40.0, -0.1, 6.0};
    const std::vector<double> weights(values.size(), 1.0);
    const auto n = static_cast<std::int32_t>(values.size());
    for (const double type : {1.0, 2.0, 3.0}) {
        SCOPED_TRACE(type);
        const Field clean(values, 0.0);
        for (const double imag : {kNaN, kInf, -1e300}) {
            const Field noisy(values, imag);
            // Alpha = 50 is above the largest real part, 40, so type 3 gives a finite 0 here. An
            // imaginary part of -1e300 or infinity taken into the magnitude would turn it into
            // infinity.
            EXPECT_TRUE(sameDouble(phiOf(noisy, type, 50.0), phiOf(clean, type, 50.0)));
            EXPECT_EQ(bits(PhiStar(noisy.data(), n, type, 10.0, 2.0)),
                      bits(PhiStar(clean.data(), n, type, 10.0, 2.0)));
            Field fromNoisy = sentinel(values.size());
            Field fromClean = sentinel(values.size());
            ProxPhi(noisy.data(), n, type, weights.data(), 0.5, 10.0, 2.0, fromNoisy.data());
            ProxPhi(clean.data(), n, type, weights.data(), 0.5, 10.0, 2.0, fromClean.data());
            EXPECT_TRUE(fromNoisy.sameBytes(fromClean));
        }
    }
}

// With g = phi + (indicator of |x| <= C) and unit weights, p = ProxPhi(x) is prox_{tau g}(x), so
// y = (x - p)/tau is a subgradient of g at p and the Fenchel-Young inequality is an equality:
// Phi(p) + PhiStar(y) = sum p*y. This ties the three functions together, bound active or not.
TEST(PenaltyFunctions, ProxSatisfiesFenchelYoungEquality) {
    // The fixed seed makes runs repeatable with a given standard library. The standard fixes the
    // engine's output but not the distribution's algorithm, so the values may differ between
    // libraries.
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> uniform(-12.0, 12.0);
    std::vector<double> values(64);
    for (double& v : values) {
        v = uniform(rng);
    }
    const std::vector<double> weights(values.size(), 1.0);
    const auto n = static_cast<std::int32_t>(values.size());
    struct Case {
        double type;
        double tau;
        double bound;
        double alpha;
        bool limitReached; // some |p| reach the limit (min(alpha, C) for type 3, else C)
    };
    // Inputs lie within 12 in magnitude, which decides the flag. In the second case the threshold
    // is 1.8, so |p| stays below 10.2 and never nears C = 100. In the third, 12/1.91 is about 6.3,
    // so inputs beyond about 9.55 reach C = 5.
    const Case cases[] = {
        {1.0, 0.7, 5.0, 1.3, true}, {1.0, 2.0, 100.0, 0.9, false}, {2.0, 0.7, 5.0, 1.3, true},
        {2.0, 0.3, 4.0, 0.5, true}, {3.0, 0.7, 5.0, 2.5, true},    {3.0, 1.5, 3.0, 8.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << ", C " << c.bound);
        const Field x(values, 0.0);
        Field p = sentinel(values.size());
        ProxPhi(x.data(), n, c.type, weights.data(), c.tau, c.bound, c.alpha, p.data());
        // The && binds tighter than the ?:, so alpha is chosen only for type 3 with alpha < C and
        // the bound in every other case.
        const double limit = c.type == 3.0 && c.alpha < c.bound ? c.alpha : c.bound;

        std::vector<double> dual(values.size());
        double pairing = 0.0;
        double scale = 0.0;
        int limited = 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            dual[k] = (x.real(k) - p.real(k)) / c.tau;
            pairing += p.real(k) * dual[k];
            scale += std::fabs(p.real(k) * dual[k]);
            // A limited value is a quotient that can round slightly below the limit, so comparing
            // with the limit itself could miss it. The factor leaves a margin of a few rounding
            // steps.
            limited += std::fabs(p.real(k)) >= limit * (1.0 - 1e-15) ? 1 : 0;
        }
        const Field y(dual, 0.0);
        // For type 3 this must be 0. Rounding may leave p a step above alpha, and the 1e-14
        // tolerance inside Phi absorbs that.
        const double primal = phiOf(p, c.type, c.alpha);
        const double conjugate = PhiStar(y.data(), n, c.type, c.bound, c.alpha);
        ASSERT_GT(scale, 1.0); // the data are not trivial
        EXPECT_EQ(limited > 0, c.limitReached);
        // The tolerance grows with the sum of |p*y|, not with the pairing itself, so cancellation
        // between terms of opposite sign could not make it unreasonably small.
        EXPECT_NEAR(primal + conjugate, pairing, 1e-12 * (scale + primal + conjugate));
    }
}

// Without an active bound, the prox of types 1 and 2 minimises (1/2)(z - x)^2 + tau*phi(z): no
// nearby point does better.
TEST(ProxPhi, MinimisesTheProximalObjective) {
    const double weight = 1.0;
    // A bound this large is never reached by these inputs, so the constraint |z| <= C drops out of
    // the objective.
    const double bound = 1e300;
    for (const double type : {1.0, 2.0}) {
        // With tau*alpha = 0.9, the type 1 points cover values that threshold to 0, where phi has
        // its kink, the threshold itself, and values well past it on both sides.
        for (const double x : {-7.3, -0.4, 0.0, 0.2, 0.9, 3.1, 25.0}) {
            const double tau = 0.6;
            const double alpha = 1.5;
            const Field in({x});
            Field out = sentinel(1);
            ProxPhi(in.data(), 1, type, &weight, tau, bound, alpha, out.data());
            const double p = out.real(0);
            // The temporary Field lives until the end of the return expression, long enough for
            // Phi to read it.
            auto objective = [&](double z) {
                return 0.5 * (z - x) * (z - x) + tau * phiOf(Field({z}), type, alpha);
            };
            const double best = objective(p);
            for (const double step : {1e-2, 1e-4}) {
                for (const double z : {p - step, p + step}) {
                    // The objective is convex, so a minimum among close neighbours is a global
                    // one. For type 1 and x = 3.1, p = 2.2 and the objective is 0.405 + 1.98 =
                    // 2.385. Moving by a step s adds s^2/2, which is 5e-9 for s = 1e-4, far above
                    // the rounding slack of about 3e-14.
                    EXPECT_LE(best, objective(z) + 1e-14 * (1.0 + best))
                        << "type " << type << ", x " << x << ", z " << z;
                }
            }
        }
    }
}

} // namespace
} // namespace glim
