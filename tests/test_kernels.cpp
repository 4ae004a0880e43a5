/*
 * Tests the kernels on real and complex arrays with GoogleTest: arithmetic, comparisons, divisions
 * and reductions. The elementwise kernels are mostly driven by tables whose rows hold a small
 * function that calls one kernel, and a shared loop runs each row on fresh data and checks the
 * result. Results are compared bit by bit with NaN as the one exception, so the sign of a zero is
 * part of what is tested. Outputs start from a sentinel, which exposes elements a kernel skipped
 * or should not have touched. Console output is captured around many of the calls, because some
 * divisions must print a warning and the other captured kernels must print nothing.
 */
#include "kernels/elementwise.h"
#include "kernels/reductions.h"

#include "support/console_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace glim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Initial content of output arrays. An element that still holds 7 after a call was not written, so
// expected results that equal 7 would hide a skipped write.
constexpr double kSentinel = 7.0;

// Exposes the representation so that zeros can be told apart: 0.0 == -0.0 is true, but their bits
// differ in the sign. bit_cast compiles only if double has 64 bits.
std::uint64_t bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

// Equal bits (so +0 and -0 differ), or both NaN: a NaN's payload depends on how the compiler
// orders an expression, its NaN-ness does not.
bool same(double x, double y) {
    // Plain == would fail both ways here: it accepts +0 for -0 and rejects NaN against NaN.
    return bits(x) == bits(y) || (std::isnan(x) && std::isnan(y));
}

// Builds the text for failure messages. A set sign bit adds "(-)", which makes a negative zero or
// a NaN with its sign set easy to spot.
std::string sequence(const std::vector<double>& values) {
    std::string text;
    for (double v : values) {
        // Each value ends in a space, so callers can append the next word of a message directly.
        text += std::to_string(v) + (std::signbit(v) ? "(-) " : " ");
    }
    return text;
}

// The size check comes first because the loop indexes both vectors by the expected size. ASSERT_EQ
// returns from this helper only: the calling test goes on after a size mismatch.
void expectSame(const std::vector<double>& expected, const std::vector<double>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // EXPECT rather than ASSERT lets the loop go on, so one run reports every differing
        // element.
        EXPECT_TRUE(same(expected[i], actual[i]))
            << "element " << i << ": expected " << sequence(expected) << "got " << sequence(actual);
    }
}

// ---------------------------------------------------------------------------------------------
// Arithmetic kernels: values from the definition, and the same bits when the output is an input.

constexpr int kN = 8;
// Mixed signs, both zeros, infinities, a NaN and an overflowing product, so that a kernel reading
// the wrong operand, part or element shows in the result. No position holds a NaN in two
// different inputs of one kernel.
constexpr std::array<double, kN> kA = {1.5, -2.25, 0.0, -0.0, 3.0, kInf, kNaN, 1e300};
// Read against kA by position: at 5 the sum is kInf + -kInf = NaN while the difference is kInf, at
// 3 the sum is -0 but the difference +0, and at 7 the product 1e300 * 1e10 exceeds the double
// range and becomes kInf.
constexpr std::array<double, kN> kB = {0.5, 4.0, -0.0, -0.0, -0.1, -kInf, 2.0, 1e10};
// Complex inputs flattened as {re, im} pairs, the fftw_complex layout.
constexpr std::array<double, 2 * kN> kY = {1.5, -0.5, -2.0, 3.0, 0.0,  -0.0, -0.0,  0.0,
                                           0.1, 0.2,  kInf, 1.0, kNaN, 4.0,  1e300, -1e300};
// The NaN at index 7 meets 0.0 in kY and, as part of pair 3, -0.0 in kA. The NaN of kA at 6 meets
// the pair {1.0, 1.0} at 12 and 13. Keep such positions apart when changing values, for kernels
// that mix real and complex inputs as well.
constexpr std::array<double, 2 * kN> kZ = {0.25, 8.0,  -0.0,  -3.0, -0.0, -0.0, 5.0,  kNaN,
                                           0.7,  -0.3, -kInf, 2.0,  1.0,  1.0,  1e10, 1e10};
// Negative, so that scaling flips the sign of zeros, and not zero, because division by a zero
// scalar prints a warning and the table test expects an empty console.
constexpr double kS = -0.75;

// Copies raw bytes, so -0 and NaN arrive with their bits intact. This relies on Complex being two
// adjacent doubles. The parameter is a reference to an array object, hence sizeof gives all 16
// doubles, 128 bytes; with a pointer parameter it would give the pointer's size.
std::unique_ptr<Complex[]> complexArray(const std::array<double, 2 * kN>& flat) {
    auto z = std::make_unique<Complex[]>(kN);
    std::memcpy(z.get(), flat.data(), sizeof flat);
    return z;
}

// The buffer is deliberately sent through complexArray, so both parts of each element hold the
// sentinel.
std::unique_ptr<Complex[]> sentinelComplexArray() {
    std::array<double, 2 * kN> flat;
    flat.fill(kSentinel);
    return complexArray(flat);
}

// {re, im} of each of the first n elements.
std::vector<double> flat(const Complex* z, std::size_t n) {
    // n counts complex elements, so the vector needs 2 * n doubles: n = 3 gives six, in the order
    // re, im, re, im, re, im.
    std::vector<double> parts(2 * n);
    std::memcpy(parts.data(), z, sizeof(Complex) * n);
    return parts;
}

// Reads exactly kN elements whatever the array's real length, so it suits only the arrays of
// Operands. The result is a copy that outlives them.
std::vector<double> flatten(const double* a) {
    return {a, a + kN};
}
// Yields 2 * kN = 16 doubles, against 8 from the real overload. The table test takes the number of
// expected values from this length.
std::vector<double> flatten(const Complex* z) {
    return flat(z, kN);
}

// Fresh copies of the inputs and a separate output of each kind, filled with a sentinel.
struct Operands {
    // Two iterators in braces select the range constructor, since they do not convert to double.
    std::vector<double> a{kA.begin(), kA.end()};
    std::vector<double> b{kB.begin(), kB.end()};
    // Braces around kN and kSentinel would make a vector of the two elements 8 and 7; the
    // parenthesised constructor gives eight sentinels.
    std::vector<double> out = std::vector<double>(kN, kSentinel);
    std::unique_ptr<Complex[]> y = complexArray(kY);
    std::unique_ptr<Complex[]> z = complexArray(kZ);
    std::unique_ptr<Complex[]> outf = sentinelComplexArray();
};

// One kernel with one choice of aliased input. The lambdas in the table capture nothing, which is
// what lets them convert to these plain function pointers.
struct ArithmeticCase {
    const char* name;
    // Runs the kernel once on fresh operands, writing into the separate output or, when
    // `inPlace`, into the input named in `name`, and returns the output flattened to doubles.
    std::vector<double> (*run)(bool inPlace);
    // Element k of the flattened output by the definition.
    double (*expected)(int k);
};

// The solver's in-place calls, and the other kernels whose output has the kind of an input.
const ArithmeticCase kArithmeticCases[] = {
    {"somme, out = a",
     [](bool inPlace) {
         // New operands for each run, because an in-place call destroys its input. The returned
         // vector is a copy, so it stays valid when o goes out of scope.
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         somme(o.a.data(), o.b.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] + kB[k]; }},
    {"somme, out = b",
     [](bool inPlace) {
         Operands o;
         double* out = inPlace ? o.b.data() : o.out.data();
         somme(o.a.data(), o.b.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] + kB[k]; }},
    {"soustraction, out = a",
     [](bool inPlace) {
         // Order matters here: position 0 gives 1.5 - 0.5 = 1, and swapped operands would give -1.
         // At position 2 the right order gives 0.0 - -0.0 = +0 and the swapped one -0.
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         soustraction(o.a.data(), o.b.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] - kB[k]; }},
    {"soustraction, out = b",
     [](bool inPlace) {
         Operands o;
         double* out = inPlace ? o.b.data() : o.out.data();
         soustraction(o.a.data(), o.b.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] - kB[k]; }},
    {"multiplicationMatrice, out = a",
     [](bool inPlace) {
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         multiplicationMatrice(o.a.data(), o.b.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] * kB[k]; }},
    {"multiplicationMatrice, out = b",
     [](bool inPlace) {
         Operands o;
         double* out = inPlace ? o.b.data() : o.out.data();
         multiplicationMatrice(o.a.data(), o.b.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] * kB[k]; }},
    {"multiplicationMatrice, a = b = out (square)",
     [](bool inPlace) {
         // Both inputs are the same array even in the separate run; in place, all three arguments
         // coincide. An element must therefore be read for both factors before it is overwritten:
         // -2.25 has to give 5.0625.
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         multiplicationMatrice(o.a.data(), o.a.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] * kA[k]; }},
    {"multiplicationScalaire, out = a",
     [](bool inPlace) {
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         multiplicationScalaire(o.a.data(), kS, out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] * kS; }},
    {"racine, out = a",
     [](bool inPlace) {
         // Negative input belongs to the check: -2.25 must give NaN, and -0.0 must stay -0.0.
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         racine(o.a.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return std::sqrt(kA[k]); }},
    {"matriceAbs, out = a",
     [](bool inPlace) {
         // The bitwise comparison also requires -0.0 to become +0.0, which a kernel that negates
         // only values below zero would miss.
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         matriceAbs(o.a.data(), out, kN);
         return flatten(out);
     },
     [](int k) { return std::fabs(kA[k]); }},
    {"division, out = a",
     [](bool inPlace) {
         // Expected values come from a true division, such as -2.25 / -0.75 = 3. divisionMatrice
         // has no row in this table: kB has zeros at positions 2 and 3, and their warnings would
         // break the empty-console check.
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         division(o.a.data(), kS, out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] / kS; }},
    // The imaginary parts of z are not zero: sommerfr must read the real parts only.
    {"sommerfr, out = a",
     [](bool inPlace) {
         // Position 0 tells the parts apart: 1.5 + 0.25 = 1.75 with the real part, 9.5 with the
         // imaginary one.
         Operands o;
         double* out = inPlace ? o.a.data() : o.out.data();
         sommerfr(o.a.data(), o.z.get(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k] + kZ[2 * k + re]; }},
    {"sommef, out = y",
     [](bool inPlace) {
         // Addition works on re and im separately, so one flat index k serves both parts in the
         // expected formula.
         Operands o;
         Complex* out = inPlace ? o.y.get() : o.outf.get();
         sommef(o.y.get(), o.z.get(), out, kN);
         return flatten(out);
     },
     [](int k) { return kY[k] + kZ[k]; }},
    {"sommef, out = z",
     [](bool inPlace) {
         Operands o;
         Complex* out = inPlace ? o.z.get() : o.outf.get();
         sommef(o.y.get(), o.z.get(), out, kN);
         return flatten(out);
     },
     [](int k) { return kY[k] + kZ[k]; }},
    {"soustractionf, out = z",
     [](bool inPlace) {
         Operands o;
         Complex* out = inPlace ? o.z.get() : o.outf.get();
         soustractionf(o.y.get(), o.z.get(), out, kN);
         return flatten(out);
     },
     [](int k) { return kY[k] - kZ[k]; }},
    {"multiplicationScalairef, out = z",
     [](bool inPlace) {
         Operands o;
         Complex* out = inPlace ? o.z.get() : o.outf.get();
         multiplicationScalairef(o.z.get(), kS, out, kN);
         return flatten(out);
     },
     [](int k) { return kZ[k] * kS; }},
    {"multiplicationMatricerff, out = z",
     [](bool inPlace) {
         // One real factor scales both parts of a complex element, hence k / 2: for k = 2 and 3
         // the factor is kA[1] = -2.25, and k = 3 gives -2.25 * -3.0 = 6.75.
         Operands o;
         Complex* out = inPlace ? o.z.get() : o.outf.get();
         multiplicationMatricerff(o.a.data(), o.z.get(), out, kN);
         return flatten(out);
     },
     [](int k) { return kA[k / 2] * kZ[k]; }},
};

// Two comparisons per row: the separate run against the definition, then the in-place run against
// the separate one. The capture is created before both runs, so a message from either makes the
// row fail.
TEST(ArithmeticKernels, MatchDefinitionAndGiveSameBitsInPlace) {
    for (const ArithmeticCase& c : kArithmeticCases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture console;
        const std::vector<double> separate = c.run(false);
        const std::vector<double> inPlace = c.run(true);

        // Sized from the kernel's result, 8 values for real output and 16 for complex, which is
        // also the range of k that the row's expected function must accept.
        std::vector<double> expected(separate.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            expected[k] = c.expected(static_cast<int>(k));
        }
        expectSame(expected, separate);
        // Fatal, because the memcmp below would read past the shorter vector if the sizes
        // differed.
        ASSERT_EQ(separate.size(), inPlace.size());
        // Stricter than expectSame: even the NaN bits must agree, since both sides come from the
        // same kernel on equal inputs.
        EXPECT_EQ(0, std::memcmp(separate.data(), inPlace.data(), sizeof(double) * separate.size()))
            << "in place: " << sequence(inPlace) << "\nseparate: " << sequence(separate);
        EXPECT_EQ("", console.text());
    }
}

TEST(ArithmeticKernels, Module2IsSquaredModulus) {
    // (3, 4) -> 25; (-1, -2) -> 5; (-0, -0) -> +0; (kInf, 1) -> kInf; (kNaN, 0) -> kNaN.
    Complex z[] = {{3.0, 4.0}, {-1.0, -2.0}, {-0.0, -0.0}, {kInf, 1.0}, {kNaN, 0.0}};
    std::vector<double> out(5, kSentinel);
    module2(z, out.data(), 5);
    expectSame({25.0, 5.0, 0.0, kInf, kNaN}, out);
}

TEST(ArithmeticKernels, SommerrfOverwritesImaginaryPartsWithZero) {
    const double a[] = {1.0, -0.0, 2.5};
    const double b[] = {2.0, -0.0, kNaN};
    // The old imaginary parts are chosen so that multiplying them by zero would show: -9 would
    // give -0 and NaN would stay NaN, where the test wants +0.
    Complex out[] = {{9.0, 9.0}, {9.0, -9.0}, {9.0, kNaN}};
    sommerrf(a, b, out, 3);
    expectSame({3.0, 0.0, -0.0, 0.0, kNaN, 0.0}, flat(out, 3));
}

TEST(ArithmeticKernels, ZerosWritesPositiveZero) {
    // Values that scaling by zero would not turn into +0: -0.0 stays -0 and the other two become
    // NaN.
    std::vector<double> out = {-0.0, kNaN, -kInf};
    zeros(out.data(), 3);
    expectSame({0.0, 0.0, 0.0}, out);
}

// The destination is the first argument here, while the arithmetic kernels take it after their
// inputs. Checking that the source is unchanged as well catches a copy in the wrong direction.
TEST(ArithmeticKernels, AssignationCopiesSecondArgumentIntoFirst) {
    const std::vector<double> source = {1.0, -0.0, kNaN};
    std::vector<double> a = source;
    std::vector<double> out(3, kSentinel);
    assignation(out.data(), a.data(), 3);
    expectSame(source, out);
    expectSame(source, a);

    Complex zSource[] = {{1.0, -1.0}, {-0.0, 2.0}};
    Complex outf[] = {{kSentinel, kSentinel}, {kSentinel, kSentinel}};
    assignationf(outf, zSource, 2);
    expectSame({1.0, -1.0, -0.0, 2.0}, flat(outf, 2));
    expectSame({1.0, -1.0, -0.0, 2.0}, flat(zSource, 2));
}

// ---------------------------------------------------------------------------------------------
// Counts: a kernel touches exactly elements 0 ... n-1, and nothing for n <= 0.

constexpr int kLength = 4;

// Each member needs its default initialiser: the count test creates a const object of this type
// without arguments, which would not compile otherwise.
struct CountArrays {
    // Inputs and outputs hold different values, so that every kernel changes what it writes.
    double a[kLength] = {3.0, 3.0, 3.0, 3.0};
    // Smaller than a on purpose. comparaisonMin(a, b) then lowers a from 3 to 2, and
    // comparaisonMax is called with the arrays swapped, so that it raises b from 2 to 3.
    double b[kLength] = {2.0, 2.0, 2.0, 2.0};
    double out[kLength] = {kSentinel, kSentinel, kSentinel, kSentinel};
    Complex y[kLength] = {{3.0, 2.0}, {3.0, 2.0}, {3.0, 2.0}, {3.0, 2.0}};
    Complex z[kLength] = {{2.0, 3.0}, {2.0, 3.0}, {2.0, 3.0}, {2.0, 3.0}};
    Complex outf[kLength] = {{kSentinel, kSentinel},
                             {kSentinel, kSentinel},
                             {kSentinel, kSentinel},
                             {kSentinel, kSentinel}};
};

struct CountCase {
    const char* name;
    // Must pass n on unchanged and use only arrays inside w, because the test looks for changes
    // nowhere else.
    void (*run)(CountArrays& w, std::int32_t n);
};

// The scalar arguments follow the same rule that something must change: the bound 1.0 lies below
// the 3.0 in a, and the divisor 2.0 is not zero, so division writes and stays silent.
const CountCase kCountCases[] = {
    {"somme", [](CountArrays& w, std::int32_t n) { somme(w.a, w.b, w.out, n); }},
    {"sommef", [](CountArrays& w, std::int32_t n) { sommef(w.y, w.z, w.outf, n); }},
    {"sommerfr", [](CountArrays& w, std::int32_t n) { sommerfr(w.a, w.z, w.out, n); }},
    {"sommerrf", [](CountArrays& w, std::int32_t n) { sommerrf(w.a, w.b, w.outf, n); }},
    {"soustraction", [](CountArrays& w, std::int32_t n) { soustraction(w.a, w.b, w.out, n); }},
    {"soustractionf", [](CountArrays& w, std::int32_t n) { soustractionf(w.y, w.z, w.outf, n); }},
    {"multiplicationMatrice",
     [](CountArrays& w, std::int32_t n) { multiplicationMatrice(w.a, w.b, w.out, n); }},
    {"multiplicationMatricerff",
     [](CountArrays& w, std::int32_t n) { multiplicationMatricerff(w.a, w.z, w.outf, n); }},
    {"multiplicationScalaire",
     [](CountArrays& w, std::int32_t n) { multiplicationScalaire(w.a, 2.0, w.out, n); }},
    {"multiplicationScalairef",
     [](CountArrays& w, std::int32_t n) { multiplicationScalairef(w.y, 2.0, w.outf, n); }},
    {"module2", [](CountArrays& w, std::int32_t n) { module2(w.y, w.out, n); }},
    {"matriceAbs", [](CountArrays& w, std::int32_t n) { matriceAbs(w.a, w.out, n); }},
    {"racine", [](CountArrays& w, std::int32_t n) { racine(w.a, w.out, n); }},
    {"divisionMatrice",
     [](CountArrays& w, std::int32_t n) { divisionMatrice(w.a, w.b, w.out, n); }},
    {"division", [](CountArrays& w, std::int32_t n) { division(w.a, 2.0, w.out, n); }},
    {"assignation", [](CountArrays& w, std::int32_t n) { assignation(w.out, w.a, n); }},
    {"assignationf", [](CountArrays& w, std::int32_t n) { assignationf(w.outf, w.y, n); }},
    {"zeros", [](CountArrays& w, std::int32_t n) { zeros(w.out, n); }},
    {"comparaisonMin", [](CountArrays& w, std::int32_t n) { comparaisonMin(w.a, w.b, n); }},
    {"comparaisonMax", [](CountArrays& w, std::int32_t n) { comparaisonMax(w.b, w.a, n); }},
    {"comparaisonMinScalaire",
     [](CountArrays& w, std::int32_t n) { comparaisonMinScalaire(w.a, 1.0, n); }},
};

TEST(ElementwiseCounts, WriteExactlyTheFirstNElements) {
    for (const CountCase& c : kCountCases) {
        for (std::int32_t n : {-1, 0, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", n = " + std::to_string(n));
            // Untouched reference copy. Comparing all six arrays with it also reveals writes into
            // an input.
            const CountArrays before;
            CountArrays w;
            test::ConsoleCapture console;
            c.run(w, n);

            // Byte ranges of each array that lie at or past index n must be unchanged, and for
            // n = 2 the kernel must have written something below it.
            const std::size_t from = static_cast<std::size_t>(std::max(n, 0));
            // Collected over all arrays, since the kernels differ in which one they write. A
            // negative n is clamped to 0 above, as converting -1 to size_t would give a huge
            // offset.
            bool wroteBelow = false;
            auto check = [&](const void* after, const void* initial, std::size_t elementBytes,
                             const char* array) {
                const auto* p = static_cast<const unsigned char*>(after);
                const auto* q = static_cast<const unsigned char*>(initial);
                // For n = 2 this covers elements 2 and 3, bytes 16 to 31 of a double array. For n
                // = 0 or -1 it covers the whole array.
                EXPECT_EQ(0, std::memcmp(p + from * elementBytes, q + from * elementBytes,
                                         (kLength - from) * elementBytes))
                    << array << " changed at or past index n";
                // With from = 0 the length is zero and memcmp returns 0, so the flag stays false
                // for n <= 0.
                wroteBelow = wroteBelow || std::memcmp(p, q, from * elementBytes) != 0;
            };
            check(w.a, before.a, sizeof(double), "a");
            check(w.b, before.b, sizeof(double), "b");
            check(w.out, before.out, sizeof(double), "out");
            check(w.y, before.y, sizeof(Complex), "y");
            check(w.z, before.z, sizeof(Complex), "z");
            check(w.outf, before.outf, sizeof(Complex), "outf");
            EXPECT_EQ(n > 0, wroteBelow);
            EXPECT_EQ("", console.text());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Comparisons: strict and ordered; NaN on either side or equal values leave a as it was.

struct ComparisonCase {
    const char* name;
    void (*run)(double* a, std::int32_t n);
    std::vector<double> a;
    std::vector<double> expected;
};

// The first two rows below read this array up to the length of their own a, so those must not
// exceed six elements. Position 3 puts the NaN in b, position 2 meets a NaN in a, and the last two
// pair zeros of opposite sign.
const double kCompareB[] = {2.0, 4.0, 1.0, kNaN, -0.0, 0.0};

const ComparisonCase kComparisonCases[] = {
    {"comparaisonMin",
     [](double* a, std::int32_t n) { comparaisonMin(a, kCompareB, n); },
     {1.0, 5.0, kNaN, 2.0, 0.0, -0.0},
     {1.0, 4.0, kNaN, 2.0, 0.0, -0.0}},
    {"comparaisonMax",
     [](double* a, std::int32_t n) { comparaisonMax(a, kCompareB, n); },
     {1.0, 5.0, kNaN, 2.0, 0.0, -0.0},
     {2.0, 5.0, kNaN, 2.0, 0.0, -0.0}},
    {"comparaisonMinScalaire 2.5",
     [](double* a, std::int32_t n) { comparaisonMinScalaire(a, 2.5, n); },
     {1.0, 5.0, kNaN, 2.5, -7.0, kInf},
     {1.0, 2.5, kNaN, 2.5, -7.0, 2.5}},
    {"comparaisonMinScalaire NaN",
     [](double* a, std::int32_t n) { comparaisonMinScalaire(a, kNaN, n); },
     {1.0, 5.0, kNaN, 2.5, -7.0, kInf},
     {1.0, 5.0, kNaN, 2.5, -7.0, kInf}},
    // Against -0 a +0 stays +0 and a -0 stays -0; only a larger value takes the bound.
    {"comparaisonMinScalaire -0",
     [](double* a, std::int32_t n) { comparaisonMinScalaire(a, -0.0, n); },
     {0.0, -0.0, 1.0, -1.0, kNaN, 0.0},
     {0.0, -0.0, -0.0, -1.0, kNaN, 0.0}},
};

TEST(Comparisons, StrictOrderedRule) {
    for (const ComparisonCase& c : kComparisonCases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, as the kernel overwrites its argument and the original is still needed
        // for the NaN check.
        std::vector<double> a = c.a;
        c.run(a.data(), static_cast<std::int32_t>(a.size()));
        expectSame(c.expected, a);
        // A NaN kept in a is the very NaN it held.
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Needed on top of expectSame, which accepts one NaN for another.
            if (std::isnan(c.a[i])) {
                EXPECT_EQ(bits(c.a[i]), bits(a[i])) << "element " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Divisions and their warnings.

TEST(Division, ElementwiseZeroDivisorsWarnAndGivePlusInfinity) {
    const double a[] = {1.0, -2.0, 0.0, 6.0, 5.0, 3.0};
    // Zero divisors follow the kernel's own rule, not IEEE: -2 / 0 gives +kInf instead of -kInf,
    // and 0 / 0 gives +kInf instead of NaN.
    const double b[] = {2.0, 0.0, 0.0, -0.0, kNaN, -kInf};
    std::vector<double> out(6, kSentinel);
    test::ConsoleCapture console;
    divisionMatrice(a, b, out.data(), 6);
    // 1/2; zero divisors whatever the sign of a or b; NaN divisor is not zero; 3/-kInf = -0.
    expectSame({0.5, kInf, kInf, kInf, kNaN, -0.0}, out);
    // One message per zero divisor, here for elements 1, 2 and 3. The NaN divisor adds none.
    EXPECT_EQ("Vous essayez de faire une division par 0.\n"
              "Vous essayez de faire une division par 0.\n"
              "Vous essayez de faire une division par 0.\n",
              console.text());
}

struct ScalarDivisionCase {
    double s;
    std::int32_t n;
    bool warns;
};

// The warning depends on s alone: it appears once for three elements and also for n = 0 or -1,
// where there is nothing to divide. A NaN scalar is not zero, so it divides silently and gives
// NaN.
TEST(Division, ScalarZeroWarnsOnceAndLeavesOutput) {
    const ScalarDivisionCase cases[] = {
        {0.0, 3, true},   {-0.0, 3, true}, {0.0, 0, true},  {-0.0, -1, true},
        {kNaN, 3, false}, {4.0, 3, false}, {4.0, 0, false},
    };
    const double a[] = {2.0, -1.0, 0.0};
    for (const ScalarDivisionCase& c : cases) {
        SCOPED_TRACE("s = " + std::to_string(c.s) + (std::signbit(c.s) ? "(-)" : "") +
                     ", n = " + std::to_string(c.n));
        std::vector<double> out(3, kSentinel);
        test::ConsoleCapture console;
        division(a, c.s, out.data(), c.n);
        EXPECT_EQ(c.warns ? "Vous essayez de diviser par 0.\n" : "", console.text());
        std::vector<double> expected(3, kSentinel);
        // Without a warning only the first n elements change: s = 4 and n = 3 give 0.5, -0.25 and
        // 0, while n = 0 leaves the three sentinels.
        if (!c.warns) {
            for (std::int32_t i = 0; i < c.n; ++i) {
                expected[i] = a[i] / c.s;
            }
        }
        expectSame(expected, out);
    }
}

// Unlike a zero divisor, a negative argument is no occasion for a message: -1 simply yields NaN.
TEST(Racine, IeeeSquareRootWithoutMessage) {
    const double a[] = {4.0, -1.0, -0.0, kInf, kNaN, 0.0};
    std::vector<double> out(6, kSentinel);
    test::ConsoleCapture console;
    racine(a, out.data(), 6);
    expectSame({2.0, kNaN, -0.0, kInf, kNaN, 0.0}, out);
    EXPECT_EQ("", console.text());
}

// ---------------------------------------------------------------------------------------------
// Reductions.

TEST(Reductions, SumsStartAtZeroAndRunInAscendingOrder) {
    // Ascending: (0 + -1e16) + 1e16 = 0, then + 1 = 1. An order that adds 1 to +-1e16 first
    // cannot give 1, since the spacing of doubles near 1e16 is 2.
    const double cancel[] = {-1e16, 1e16, 1.0};
    EXPECT_EQ(1.0, sommeComposantes(cancel, 3));
    // Starting from 0.0 rather than from a[0]: 0.0 + -0.0 = +0.
    const double negativeZeros[] = {-0.0, -0.0};
    // Compared as bits, because EXPECT_EQ on the doubles would accept -0 as equal to +0.
    EXPECT_EQ(bits(0.0), bits(sommeComposantes(negativeZeros, 2)));
    EXPECT_EQ(bits(0.0), bits(norm2(negativeZeros, 2)));

    const double values[] = {3.0, -4.0, 0.5, 100.0};
    // 3 - 4 + 0.5, exact in binary. Counting the fourth element would give 99.5.
    EXPECT_EQ(-0.5, sommeComposantes(values, 3));
    EXPECT_EQ(25.25, norm2(values, 3)); // 9 + 16 + 0.25, exact; the 100 lies past n

    for (std::int32_t n : {0, -3}) {
        // A null pointer is passed so that an element read despite n <= 0 would most likely crash
        // the test.
        EXPECT_EQ(bits(0.0), bits(sommeComposantes(nullptr, n))) << n;
        EXPECT_EQ(bits(0.0), bits(norm2(nullptr, n))) << n;
    }
}

struct ExtremumCase {
    std::vector<double> a;
    double maximum;
    double minimum;
};

// The expected values are those of a scan that starts with the first element and replaces it only
// on a strict comparison. {NaN, 1, 2} stays NaN, as no comparison with NaN is true; {1, NaN, 7}
// passes over the NaN and reaches 7; of two equal zeros the first one's sign survives.
TEST(Reductions, MaxiMiniKeepFirstOfEqualAndSkipLaterNaN) {
    const ExtremumCase cases[] = {
        {{-3.5}, -3.5, -3.5},
        {{kNaN, 1.0, 2.0}, kNaN, kNaN},
        {{1.0, kNaN, 7.0}, 7.0, 1.0},
        {{4.0, kNaN, 0.5}, 4.0, 0.5},
        {{0.0, -0.0}, 0.0, 0.0},
        {{-0.0, 0.0}, -0.0, -0.0},
        {{2.0, -kInf, 5.0, 1.0, kInf, -1.0}, kInf, -kInf},
    };
    for (const ExtremumCase& c : cases) {
        SCOPED_TRACE(sequence(c.a));
        const std::int32_t n = static_cast<std::int32_t>(c.a.size());
        // The same data is passed as one row and as one column, so the result must depend on the
        // product of the dimensions and not on which of them is 1.
        const Dims row = {1, n};
        const Dims column = {n, 1};
        EXPECT_TRUE(same(c.maximum, maxi(c.a.data(), row))) << maxi(c.a.data(), row);
        EXPECT_TRUE(same(c.maximum, maxi(c.a.data(), column))) << maxi(c.a.data(), column);
        EXPECT_TRUE(same(c.minimum, mini(c.a.data(), n))) << mini(c.a.data(), n);
    }
}

TEST(Reductions, MaxiCoversAllMTimesNElements) {
    // The largest value sits last: a loop bounded by M or N alone misses it.
    const double a[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 99.0};
    // Six elements, so the 99 at index 6 lies just outside: a loop that runs one step too far
    // returns 99 instead of 6.
    const Dims dims = {2, 3};
    EXPECT_EQ(6.0, maxi(a, dims));
    EXPECT_EQ(1.0, mini(a, 6));
}

TEST(Reductions, EmptyExtremaReadNothing) {
    // A null array shows that nothing is read.
    // {-2, -3} has a positive product but is no array.
    const std::int32_t empties[][2] = {{0, 5}, {4, 0}, {0, 0}, {-1, 3}, {-2, -3}};
    // Each dimension has to be tested on its own: -2 * -3 = 6 would pass a check of the product
    // alone and lead to six reads through the null pointer.
    for (const auto& dims : empties) {
        // -kInf is the neutral start for a maximum, as no value lies below it; the minimum further
        // down uses +kInf for the same reason.
        EXPECT_EQ(-kInf, maxi(nullptr, dims)) << dims[0] << " x " << dims[1];
    }
    for (std::int32_t n : {0, -1}) {
        EXPECT_EQ(kInf, mini(nullptr, n)) << n;
    }
}

} // namespace
} // namespace glim
