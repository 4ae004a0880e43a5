// The tool's progress display: the bar at every width, the plain lines, the time left.

#include "cli/progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace glim::cli {
namespace {

// Fills a ProgressState by hand, so the tests of barLine and plainLine can use combinations that
// progressState need not produce. A left of -1.0 stands for no estimate, the value
// TimeLeftFromWhatWasMeasured expects when there is no speed to go by.
ProgressState state(std::int32_t done, std::int32_t slices, std::int32_t iteration,
                    std::int32_t budget, double elapsed, double left, bool bound) {
    ProgressState s;
    s.done = done;
    s.slices = slices;
    s.iteration = iteration;
    s.budget = budget;
    s.elapsed = elapsed;
    s.left = left;
    s.leftIsBound = bound;
    // With nothing done the rate is set to 0 directly, because the first state below also has
    // elapsed 0.0 and 0 / 0.0 would be NaN.
    s.rate = done > 0 ? done / elapsed : 0.0;
    return s;
}

TEST(Progress, BarFitsEveryWidthAndDropsItsPartsInOrder) {
    const std::vector<ProgressState> states = {
        state(0, 1, 0, 200, 0.0, -1.0, false),
        state(12, 50, 45, 200, 62.0, 190.0, false),
        state(0, 3, 200, 200, 7.0, 80.0, true),
        state(99999, 100000, 99999, 100000, 400000.0, 4.0, false),
    };
    for (const ProgressState& s : states) {
        // Width 0 is part of the range: there the length check accepts only an empty line.
        for (int width = 0; width <= 130; ++width) {
            const std::string line = barLine(s, width);
            ASSERT_LE(int(line.size()), width) << line;
            // A newline could pass the length check and still put the bar on two rows.
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
    }
    // Which parts a width keeps, for the state of 12 of 50 slices.
    struct Case {
        // Each kept text must occur somewhere in the line and each dropped text nowhere; their
        // order within the line is not checked. At width 6 the kept text is itself six characters
        // long, so the line must be exactly "12/50 ", cut in the middle of a part.
        int width;
        std::vector<const char*> kept, dropped;
    } cases[] = {
        {102, {"glim [", "###", "12/50 slices", "iteration 46/200", "elapsed", "left"}, {}},
        {81, {"glim [", "12/50 slices", "iteration", "elapsed", "left"}, {}},
        {79, {"glim [", "12/50 slices", "iteration", "left"}, {"elapsed"}},
        {60, {"[", "12/50 slices", "iteration", "left"}, {"glim", "elapsed"}},
        {50, {"12/50 slices", "iteration", "left"}, {"[", "glim"}},
        {40, {"12/50 slices", "left 00:03:10"}, {"iteration"}},
        {20, {"12/50 slices"}, {"left"}},
        {6, {"12/50 "}, {}},
    };
    // The iteration is 46 here because barLine prints the state's number as it stands; the step
    // from the solver's count to the shown one belongs to progressState. The 190 s left appear as
    // 00:03:10.
    const ProgressState s = state(12, 50, 46, 200, 62.0, 190.0, false);
    for (const Case& c : cases) {
        const std::string line = barLine(s, c.width);
        for (const char* part : c.kept) {
            EXPECT_NE(line.find(part), std::string::npos) << c.width << ": " << line;
        }
        for (const char* part : c.dropped) {
            EXPECT_EQ(line.find(part), std::string::npos) << c.width << ": " << line;
        }
    }
}

TEST(Progress, IterationsCountFromOneToTheBudget) {
    struct Case {
        std::int32_t solverIteration, budget;
        const char* shown;
    } cases[] = {
        {199, 200, "iteration 200/200"}, {1, 200, "iteration 2/200"}, {9, 10, "iteration 10/10"}};
    for (const Case& c : cases) {
        // The solver counts from 0, so its iteration 199 is the 200th and last of a budget of 200.
        const ProgressState s = progressState(0, 1, c.budget, 1.0, 0, {{c.solverIteration, 1.0}});
        EXPECT_NE(barLine(s, 200).find(c.shown), std::string::npos) << barLine(s, 200);
    }
    // At solver iteration 0 the part is left out altogether; "iteration 1/200" is not shown.
    EXPECT_EQ(barLine(progressState(0, 1, 200, 1.0, 0, {{0, 1.0}}), 200).find("iteration"),
              std::string::npos);
}

// Finished slices give an estimate, and a slice under way counts as a fraction of their mean
// iterations: 100 / 2 = 50, so 25 is half a slice and 7.5 slices at 0.5 per second take 15 s. With
// none finished, 10 iterations in 1 s mean 0.1 s each, and the 189 up to index 199 take 18.9 s.
// That is a bound, since a slice may stop before its budget ends.
TEST(Progress, TimeLeftFromWhatWasMeasured) {
    struct Case {
        std::int32_t done, slices, budget;
        double elapsed;
        std::int64_t finishedIterations;
        std::vector<SliceUnderWay> underWay;
        double left;
        bool bound;
    } cases[] = {
        // 2 slices in 4 s: 8 more at 0.5 slices/s, whatever the budget.
        {2, 10, 200, 4.0, 100, {{0, 0.0}}, 16.0, false},
        {2, 10, 5000, 4.0, 100, {{0, 0.0}}, 16.0, false},
        // Half of the finished slices' 50 iterations done on the slice under way.
        {2, 10, 200, 4.0, 100, {{25, 1.0}}, 15.0, false},
        // Nothing finished: the slice under way at its rate to the end of its budget.
        {0, 1, 200, 1.0, 0, {{10, 1.0}}, (199 - 10) * 0.1, true},
        {0, 3, 200, 1.0, 0, {{10, 1.0}}, (199 - 10) * 0.1 + 2 * 199 * 0.1, true},
        {0, 1, 200, 0.5, 0, {{0, 0.5}}, -1.0, false},
        {3, 3, 200, 6.0, 150, {{0, 0.0}}, 0.0, false},
    };
    for (const Case& c : cases) {
        const ProgressState s =
            progressState(c.done, c.slices, c.budget, c.elapsed, c.finishedIterations, c.underWay);
        EXPECT_NEAR(s.left, c.left, 1e-9) << c.done << "/" << c.slices;
        EXPECT_EQ(s.leftIsBound, c.bound) << c.done << "/" << c.slices;
    }
}

TEST(Progress, PlainWords) {
    struct Case {
        ProgressState s;
        const char* line;
    } cases[] = {
        {state(12, 50, 3, 200, 3.87, 12.0, false),
         "glim: 12/50 slices, 3.1 slices/s, about 12 s left"},
        {state(0, 1, 46, 200, 3.0, 80.0, true),
         "glim: 0/1 slices, iteration 46/200, at most 1 min 20 s left"},
        {state(1, 9, 0, 200, 50.0, 4000.0, false),
         "glim: 1/9 slices, 50 s per slice, about 1 h 6 min left"},
        {state(50, 50, 0, 200, 16.0, 0.0, false), "glim: 50/50 slices, 3.1 slices/s, done in 16 s"},
        {state(0, 4, 0, 200, 1.0, -1.0, false), "glim: 0/4 slices"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plainLine(c.s), c.line);
    }
    EXPECT_EQ(summaryLine("out.tif", 50, 64.0, 47, 0, 200),
              "glim: wrote out.tif: 50 slices in 1 min 4 s; 47 stopped on the gap test, 3 ran the "
              "whole budget of 200 iterations");
    EXPECT_EQ(summaryLine("a.png", 1, 0.2, 0, 1, 200),
              "glim: wrote a.png: 1 slice in 0 s; 1 was left as read (no noise found)");
    EXPECT_EQ(axisPriorLine(200, 200),
              "glim: no stripe family found in 200 of 200 slices: the axis prior was used\n");
    EXPECT_EQ(axisPriorLine(1, 1),
              "glim: no stripe family found in 1 of 1 slice: the axis prior was used\n");
    EXPECT_EQ(axisPriorLine(0, 7), "");
    // Times beyond any run's are held at 10^15 s rather than wrapped past long.
    for (const double seconds : {1e15, 1e19, 1e300, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(plainDuration(seconds), "277777777777 h 46 min") << seconds;
        const std::string bar = barLine(state(0, 1, 46, 200, seconds, seconds, true), 200);
        EXPECT_NE(bar.find("elapsed 277777777777:46:40"), std::string::npos) << bar;
        EXPECT_NE(bar.find("< 277777777777:46:40"), std::string::npos) << bar;
    }
    EXPECT_EQ(plainDuration(std::numeric_limits<double>::quiet_NaN()), "0 s");
}

// An interval beyond what the clock can count (past 2^63 ns) is held at the longest one: the
// display's thread waits on it instead of spinning, holding its lock, on a wait that ends at
// once - which kept a finished slice from being counted. Each of a thousand is, and the display
// ends with its last line. Run in a child process, ended by SIGALRM should it hang.
TEST(Progress, AnIntervalBeyondTheClocksRangeIsHeldAtTheLongest) {
    for (const double interval : {1e10, 1e300, std::numeric_limits<double>::infinity()}) {
        EXPECT_EXIT(
            {
                ::alarm(30);
                {
                    Progress progress(Progress::Mode::lines, 1000, 10, 1, interval);
                    for (int k = 0; k < 1000; ++k) {
                        progress.sliceDone(0, 5);
                    }
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "glim: 1000/1000 slices")
            << interval;
    }
}

} // namespace
} // namespace glim::cli
