/*
 * Checks the text that DispArray and DispArrayf send to the console, call by call. Each test
 * creates a CallRecorder first, runs one display function, then compares the recorded strings with
 * the expected list. The arrays are stored by columns but printed by rows, with one call per
 * element, one per line end and one more newline at the end. The recorder must exist before the
 * display function runs, or its calls would not be captured.
 */
#include "kernels/display.h"

#include "host/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glim {
namespace {

// Records each console call separately, so that the tests see the text and how it was split.
class CallRecorder {
public:
    // The callback holds this, so a recorder must stay at its address for as long as its scope is
    // active.
    CallRecorder() : scope_([this](std::string_view text) { calls_.emplace_back(text); }) {}
    const std::vector<std::string>& calls() const { return calls_; }

private:
    // Declared before scope_ because members are built in order and destroyed in reverse: the list
    // exists before the callback can run and outlives it.
    std::vector<std::string> calls_;
    host::ScopedConsole scope_;
};

using Calls = std::vector<std::string>;

TEST(DispArray, PrintsRowsOfColumnMajorArray) {
    // Memory order 1 ... 6 in a 2 x 3 array: row 0 holds indices 0, 2, 4 and row 1 holds 1, 3, 5.
    const double a[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const Dims dims = {2, 3};
    CallRecorder console;
    DispArray(a, dims);
    const Calls expected = {"1.00e+00     ",
                            "3.00e+00     ",
                            "5.00e+00     ",
                            "\n",
                            "2.00e+00     ",
                            "4.00e+00     ",
                            "6.00e+00     ",
                            "\n",
                            "\n"};
    EXPECT_EQ(expected, console.calls());
}

TEST(DispArray, ExponentFormWithSign) {
    // Negative zero keeps its sign in the output, and 123456 is rounded to three significant
    // digits.
    const double a[] = {-2.5e-3, 123456.0, -0.0};
    const Dims dims = {1, 3};
    CallRecorder console;
    DispArray(a, dims);
    const Calls expected = {"-2.50e-03     ", "1.23e+05     ", "-0.00e+00     ", "\n", "\n"};
    EXPECT_EQ(expected, console.calls());
}

TEST(DispArrayf, PrintsRealThenImaginaryPart) {
    // 2 x 2 in memory order: (0,0) = 1-1i, (1,0) = 2+0i, (0,1) = -2.5e-3+3i, (1,1) = 0+1e10i.
    const Complex z[] = {{1.0, -1.0}, {2.0, 0.0}, {-2.5e-3, 3.0}, {0.0, 1e10}};
    const Dims dims = {2, 2};
    CallRecorder console;
    DispArrayf(z, dims);
    const Calls expected = {"1.00e+00 -1.00e+00i     ",
                            "-2.50e-03 3.00e+00i     ",
                            "\n",
                            "2.00e+00 0.00e+00i     ",
                            "0.00e+00 1.00e+10i     ",
                            "\n",
                            "\n"};
    EXPECT_EQ(expected, console.calls());
}

struct EmptyCase {
    std::int32_t rows;
    std::int32_t columns;
    std::size_t lineEnds; // M empty lines when M > 0, then the final one
};

TEST(Display, EmptyArraysPrintOnlyLineEnds) {
    const EmptyCase cases[] = {{0, 4, 1}, {-1, 4, 1}, {0, 0, 1}, {3, 0, 4}, {2, -5, 3}};
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
        const Dims dims = {c.rows, c.columns};
        // Parentheses select the constructor that repeats a value: 3 x 0 expects four separate
        // newline calls, three for its rows and the final one.
        const Calls expected(c.lineEnds, "\n");
        {
            // The inner block ends this recorder before the next one starts, so each function is
            // compared with its own calls alone.
            CallRecorder console;
            DispArray(nullptr, dims); // nothing to read
            EXPECT_EQ(expected, console.calls());
        }
        {
            CallRecorder console;
            DispArrayf(nullptr, dims);
            EXPECT_EQ(expected, console.calls());
        }
    }
}

} // namespace
} // namespace glim
