// The solve: set-up values, objective terms, step sizes, histories and a full restoration.

#include "host/available_memory.h"
#include "host/error.h"
#include "solver/memory.h"
#include "solver/reference/iteration.h"
#include "solver/reference/objectives.h"
#include "solver/reference/setup.h"
#include "solver/reference/workspace.h"
#include "solver/solve.h"

#include "support/console_capture.h"
#include "support/memory_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace glim {
namespace {

// Builds small restoration problems and checks what the solver makes of them, from the start
// values through single iterations to whole solves, storage and refused input. A Case owns the
// problem's arrays. run sends it through solve and collects the outputs in an Outcome, while Bench
// lays out a SolverState by hand so that setUp and iterate can be called one at a time, in that
// order, and the state read in between. Most checks on solve repeat for the reference and the fast
// engine with the same expectations, so a change to one engine must keep the other's results in
// mind. Arrays are column-major throughout.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A problem with its own arrays.
struct Case {
    int M, N;
    // The declaration order matters: the constructor sizes filters from image and penaltyTypes,
    // and alphas from penaltyTypes, so those two must be initialised first.
    std::vector<double> image, penaltyTypes, filters, alphas;
    double epsilon = 1.0, precision = 1e-3, bound = 1e6;
    int maxIterations = 1;

    // Starts with a black image, all-zero filters and a weight of 1 per filter. A test has to fill
    // in at least one filter before solving, since an all-zero bank is refused as degenerate.
    Case(int rows, int columns, std::vector<double> types)
        : M(rows), N(columns), image(std::size_t(rows) * columns, 0.0),
          penaltyTypes(std::move(types)), filters(image.size() * penaltyTypes.size(), 0.0),
          alphas(penaltyTypes.size(), 1.0) {}

    std::size_t n() const { return image.size(); }
    // Filters lie one after the other, each a column-major block of n values. In a 4 x 4 case
    // filter(1, 2, 3) is entry 16 + 2 + 4 * 3 = 30.
    double& filter(int i, int r, int c) { return filters[i * n() + r + std::size_t(M) * c]; }
    double& pixel(int r, int c) { return image[r + std::size_t(M) * c]; }

    // The Problem only borrows the Case's arrays, so the Case must outlive it and its vectors must
    // not be resized while it is in use.
    Problem problem() const {
        Problem p;
        p.rows = M;
        p.columns = N;
        p.filterCount = int(penaltyTypes.size());
        p.image = image.data();
        p.epsilon = epsilon;
        p.penaltyTypes = penaltyTypes.data();
        p.filters = filters.data();
        p.alphas = alphas.data();
        p.maxIterations = maxIterations;
        p.precision = precision;
        p.bound = bound;
        return p;
    }
};

// All outputs of a solve.
struct Outcome {
    std::vector<double> restored, gap, primal, dual, lambdas, dualField;
    SolveReport report;
    std::string console;
};

// Fills each output with NaN before the solve. NaN compares unequal to everything, itself
// included, so an entry the solver fails to write shows up in the equality checks. The histories
// have one entry per unit of the iteration budget, entry 0 being the start values.
Outcome run(const Case& c, Engine engine) {
    Outcome o;
    o.restored.assign(c.n(), nan);
    o.gap.assign(c.maxIterations, nan);
    o.primal.assign(c.maxIterations, nan);
    o.dual.assign(c.maxIterations, nan);
    o.lambdas.assign(c.n() * c.penaltyTypes.size(), nan);
    o.dualField.assign(2 * c.n(), nan);
    Results r{o.restored.data(), o.gap.data(),     o.primal.data(),
              o.dual.data(),     o.lambdas.data(), o.dualField.data()};
    // Capturing has to begin before solve, which prints the initial values as well as the stopping
    // message.
    test::ConsoleCapture console;
    SolveOptions options;
    options.engine = engine;
    o.report = solve(c.problem(), r, options);
    o.console = console.text();
    return o;
}

// A solver state with working storage, for looking at the set-up and single iterations.
struct Bench {
    // The state s points into this copy of the case and into the history vectors below, so none of
    // them may be resized once the constructor has run. Members are destroyed in reverse order,
    // which releases the workspace while s still exists.
    Case c;
    std::vector<double> restored, gap, primal, dual;
    SolverState s;
    std::unique_ptr<Workspace> workspace;
    test::ConsoleCapture console;

    // Takes its own copy of the case: later changes to the caller's Case do not reach the solver
    // state, and the caller's image stays available for comparison.
    explicit Bench(Case from) : c(std::move(from)) {
        restored.assign(c.n(), nan);
        gap.assign(c.maxIterations, nan);
        primal.assign(c.maxIterations, nan);
        dual.assign(c.maxIterations, nan);
        s.M = c.M;
        s.N = c.N;
        s.m = int(c.penaltyTypes.size());
        s.dims[0] = c.M;
        s.dims[1] = c.N;
        s.n = c.M * c.N;
        s.image = c.image.data();
        s.epsilon = c.epsilon;
        s.penaltyTypes = c.penaltyTypes.data();
        s.filters = c.filters.data();
        s.alphas = c.alphas.data();
        s.maxIterations = c.maxIterations;
        s.precision = c.precision;
        s.bound = c.bound;
        s.restored = restored.data();
        Results r;
        r.gapHistory = gap.data();
        r.primalHistory = primal.data();
        r.dualHistory = dual.data();
        s.history = EvaluationLog(r, c.maxIterations, {});
        // The workspace comes last because it is built from the state's sizes, which have to be
        // filled in by then.
        workspace = std::make_unique<Workspace>(s);
    }
};

// Values are uniform in [0, scale). A fixed seed gives the same image on each run, so a failure
// can be repeated.
std::vector<double> randomImage(int M, int N, unsigned seed, double scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, scale);
    std::vector<double> x(std::size_t(M) * N);
    for (double& v : x)
        v = u(rng);
    return x;
}

// ------------------------------------------------------------------------------------------
// Set-up

TEST(SetUp, LeavesTheZeroStateAndUEqualToTheImage) {
    Case c(6, 5, {2, 1});
    c.image = randomImage(6, 5, 1, 10.0);
    // Ten columns of six rows make 60 values, which are the two 6 x 5 filters filled in one go.
    c.filters = randomImage(6, 5 * 2, 2, 1.0);
    // Three entries are the fewest that show the start gap, the placeholder at 1 and a zeroed
    // entry after it.
    c.maxIterations = 3;
    Bench b(c);
    setUp(b.s);
    // Exact equality is meant: the start image is the observed one, without a rounding step in
    // between.
    EXPECT_EQ(b.restored, c.image);
    for (std::size_t j = 0; j < c.n(); ++j) {
        EXPECT_EQ(b.s.q1[j], 0.0);
        EXPECT_EQ(b.s.q2[j], 0.0);
        EXPECT_EQ(b.s.omega[j], 1.0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(b.s.lambda[i][j][re], 0.0);
            EXPECT_EQ(b.s.lambdaBar[i][j][re], 0.0);
            EXPECT_EQ(b.s.filterWeights[i][j], 1.0);
        }
    }
    // Entry 1 holds a large placeholder and not an evaluated gap. Entries that are not evaluated
    // read as zero, which the history tests below rely on.
    EXPECT_EQ(b.gap[1], 100000.0);
    EXPECT_EQ(b.gap[2], 0.0);
    EXPECT_EQ(b.s.iteration, 1);
    EXPECT_EQ(b.s.theta, 1.0);
}

// A type counts as quadratic only if it equals 2 exactly: 2.5 does not, and NaN fails the
// comparison by itself. The count decides later whether the accelerated steps may be used.
TEST(SetUp, CountsOnlyExactQuadraticTypes) {
    for (auto [types, expected] :
         {std::pair{std::vector<double>{2, 2, 2}, 3}, std::pair{std::vector<double>{2, 2.5, 1}, 1},
          std::pair{std::vector<double>{nan, 2, 3}, 1}}) {
        Case c(4, 4, types);
        // An impulse in each filter keeps the operator norm above zero; the step sizes are its
        // reciprocal.
        for (std::size_t i = 0; i < types.size(); ++i)
            c.filter(int(i), 0, 0) = 1.0;
        Bench b(c);
        setUp(b.s);
        EXPECT_EQ(b.s.quadraticCount, expected);
    }
}

// L = sqrt(max (sum |psi^|^2)(|k1^|^2 + |k2^|^2)). A unit impulse has |psi^| = 1; the periodic
// difference kernels give |k1^|^2 + |k2^|^2 = 4 sin^2(pi p/M) + 4 sin^2(pi q/N), which is 8 at
// (M/2, N/2) for even sizes, and 4 sin^2(pi q/N) + 1 on one row (k1 collapses to +1).
TEST(SetUp, OperatorNormOfAUnitImpulse) {
    // Even sizes reach the peak of both sines, so 4 + 4 = 8. One row of four gives 1 + 4 = 5. Five
    // rows have no frequency at exactly one half; the largest term is at p = 2, where 4 sin^2(2 pi
    // / 5) is about 3.618, and the single column adds 1, so L is about 2.149.
    struct {
        int M, N;
        double L;
    } cases[] = {{4, 6, std::sqrt(8.0)},
                 {8, 2, std::sqrt(8.0)},
                 {1, 4, std::sqrt(5.0)},
                 {5, 1, std::sqrt(1.0 + 4 * std::pow(std::sin(M_PI * 2 / 5), 2))}};
    for (auto& k : cases) {
        Case c(k.M, k.N, {2});
        c.filter(0, 0, 0) = 1.0;
        c.maxIterations = 2;
        Bench b(c);
        setUp(b.s);
        EXPECT_NEAR(b.s.opNorm, k.L, 1e-14) << k.M << " x " << k.N;
        EXPECT_NEAR(b.s.tau, 1.0 / k.L, 1e-15);
        EXPECT_NEAR(b.s.sigma, b.s.tau, 1e-15);
        // Both steps start at 1 / L, so tau * sigma * L^2 is 1 up to rounding. The iteration tests
        // check that later step changes keep this product.
        EXPECT_EQ(b.s.tau * b.s.sigma * k.L * k.L == 1.0 ||
                      std::fabs(b.s.tau * b.s.sigma * k.L * k.L - 1.0) < 1e-15,
                  true);
    }
}

TEST(SetUp, PrintsTheInitialValuesWithANegativeZeroDual) {
    // The impulse sits off the origin on purpose or not, its transform still has modulus 1, so the
    // filter bank is valid. The budget stays at its default of 1, hence the single console line
    // expected below.
    Case c(3, 3, {2});
    c.filter(0, 1, 0) = 1.0;
    c.epsilon = 0.0;
    // One bright pixel: |grad u| is 3 at (0, 1) and (1, 0), and |(-3, -3)| at (1, 1).
    c.pixel(1, 1) = 3.0;
    for (Engine engine : {Engine::reference, Engine::fast}) {
        SCOPED_TRACE(engine == Engine::fast ? "fast engine" : "reference engine");
        const Outcome o = run(c, engine);
        // With epsilon 0 the term is the plain sum of gradient lengths: 6 + 4.24264 = 10.24264,
        // the figure printed.
        const double t = 3.0 + 3.0 + std::sqrt(18.0);
        EXPECT_EQ(o.console, "Primal0 : 10.24264 -- Dual0 :-0.00000\n");
        EXPECT_DOUBLE_EQ(o.primal[0], t);
        // 0.0 == -0.0 holds, so the comparison alone cannot tell the sign; signbit does. The sign
        // is visible to users as "-0.00000" in the console line.
        EXPECT_TRUE(o.dual[0] == 0.0 && std::signbit(o.dual[0]));
        EXPECT_EQ(o.gap[0], o.primal[0]);
    }
}

// The budget counts the evaluation of the start values, so 1 leaves no iteration to run. Image,
// zero fields and entry 0 of the histories must still be delivered.
TEST(SetUp, OneIterationBudgetRunsNothing) {
    Case c(5, 4, {1, 2});
    c.image = randomImage(5, 4, 3, 5.0);
    c.filters = randomImage(5, 8, 4, 1.0);
    c.maxIterations = 1;
    for (Engine engine : {Engine::reference, Engine::fast}) {
        SCOPED_TRACE(engine == Engine::fast ? "fast engine" : "reference engine");
        const Outcome o = run(c, engine);
        EXPECT_EQ(o.restored, c.image);
        EXPECT_EQ(o.gap.size(), 1u);
        EXPECT_EQ(o.gap[0], o.primal[0] - o.dual[0]);
        for (double v : o.lambdas)
            EXPECT_EQ(v, 0.0);
        for (double v : o.dualField)
            EXPECT_EQ(v, 0.0);
        EXPECT_EQ(o.report.lastIteration, 0);
    }
}

// ------------------------------------------------------------------------------------------
// Objective terms

TEST(Objectives, HuberTermPerPixel) {
    // Below epsilon a pixel costs |g|^2 / (2 eps), above it |g| - eps / 2. Here the four pixels
    // give 0, 0.25, 1.5 - 0.25 = 1.25 and 0.01, in all 1.51. The second one lies on the boundary,
    // since |(0.3, 0.4)| = 0.5, where both branches agree.
    const double eps = 0.5;
    // gradients (d1, d2) with |g| = 0, eps, 3 eps, and a plain one below eps
    std::vector<double> d1 = {0.0, 0.3, 1.5, 0.1}, d2 = {0.0, 0.4, 0.0, 0.0};
    EXPECT_DOUBLE_EQ(imageTerm(d1.data(), d2.data(), eps, 4),
                     0.0 + eps / 2 + 2.5 * eps + 0.01 / (2 * eps));
    // A negative or NaN epsilon switches the image term off: the result is 0 whatever the
    // gradients are.
    for (double e : {-1.0, nan}) {
        std::vector<double> a = {1, 2, 3}, b = {4, 5, 6};
        EXPECT_EQ(imageTerm(a.data(), b.data(), e, 3), 0.0);
    }
    // At epsilon 0 the quadratic branch would divide by zero, so plain lengths are summed: |(3,
    // 4)| + |(0, -2)| = 5 + 2.
    std::vector<double> a = {3.0, 0.0}, b = {4.0, -2.0};
    EXPECT_EQ(imageTerm(a.data(), b.data(), 0.0, 2), 7.0); // plain total variation
}

// Differences of equal values are exactly zero, also across the periodic border, so no tolerance
// is needed.
TEST(Objectives, ConstantImageHasNoVariation) {
    Case c(4, 5, {2});
    for (double& v : c.image)
        v = 7.25;
    c.filter(0, 0, 0) = 1.0;
    c.epsilon = 0.0;
    for (Engine engine : {Engine::reference, Engine::fast})
        EXPECT_EQ(run(c, engine).primal[0], 0.0);
}

// A dual field exactly at the tolerance is feasible; the next double up is not.
TEST(Objectives, FeasibilityGuardIsStrictAt1Plus1eMinus14) {
    Case c(3, 4, {2});
    c.image = randomImage(3, 4, 5, 2.0);
    c.filter(0, 0, 0) = 1.0;
    c.epsilon = 0.25;
    Bench b(c);
    // setUp zeroes q1 and q2, so the single entry must be set after it. Entry 5 of the 3-row image
    // is row 2, column 1.
    setUp(b.s);
    const double limit = 1.00000000000001;
    b.s.q1[5] = limit;
    const double feasible = dualFieldTerm(b.s);
    EXPECT_TRUE(std::isfinite(feasible));
    // G = (eps/2) |q|^2 - d1u0 . q1 with one non-zero entry
    EXPECT_DOUBLE_EQ(feasible, 0.25 * 0.5 * limit * limit - b.s.d1u0[5] * limit);
    // One step of a double above the limit makes the point infeasible, and the term becomes
    // infinite. An infinite value here means a constraint broken, not an overflow.
    b.s.q1[5] = std::nextafter(limit, 2.0);
    EXPECT_EQ(dualFieldTerm(b.s), inf);
}

// ------------------------------------------------------------------------------------------
// Iteration

// A smooth image with a bright block, plus vertical stripes: the circular convolution of a
// 15-row vertical line filter of unit sum with white noise, and a little white noise. Filter 0 is
// that line, the others a Dirac.
double cleanPixel(int r, int c) {
    // The bounds are strict, so the block covers rows 11 to 29 and columns 13 to 27. Images of up
    // to 13 columns, such as the 16 x 12 one, contain only the smooth ramp.
    return 40.0 + r + 0.5 * c + ((r > 10 && r < 30 && c > 12 && c < 28) ? 80.0 : 0.0);
}

int wrap(int i, int size) {
    // In C++ the remainder takes the sign of the dividend, so one % is not enough: -7 % 6 is -1,
    // adding 6 gives 5. The outer % brings non-negative inputs back into range.
    return ((i % size) + size) % size;
}

Case stripedCase(int M, int N, double epsilon, std::vector<double> types) {
    Case c(M, N, types);
    c.epsilon = epsilon;
    // Adding instead of assigning matters when the image has fewer than 15 rows, since the line
    // then wraps onto itself. With 8 rows, row 0 is hit once and rows 1 to 7 twice, 15 hits in
    // all, so the sum stays 1.
    for (int r = -7; r <= 7; ++r)
        c.filter(0, wrap(r, M), 0) += 1.0 / 15;
    for (int i = 1; i < int(types.size()); ++i)
        c.filter(i, 0, 0) = 1.0;
    // One generator supplies first the stripe noise and then the pixel noise. Changing the order
    // or number of draws changes the images, and with them the stopping iterations and the
    // measured error ratio below.
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> white(c.n());
    for (double& v : white)
        v = 40.0 * gauss(rng);
    for (int col = 0; col < N; ++col)
        for (int r = 0; r < M; ++r) {
            double stripe = 0.0;
            // The stripe is the mean of 15 noise values along the column, taken periodically to
            // match the wrapped filter. Averaging brings the deviation from 40 down to about 40 /
            // sqrt(15) = 10.3 when the column has at least 15 rows.
            for (int k = -7; k <= 7; ++k)
                stripe += white[wrap(r - k, M) + std::size_t(M) * col] / 15;
            c.pixel(r, col) = cleanPixel(r, col) + stripe + gauss(rng);
        }
    // The assignment sizes alphas to the number of types, so the case needs at least one filter
    // before entry 0 is changed.
    c.alphas.assign(types.size(), 0.1);
    c.alphas[0] = 0.01;
    return c;
}

TEST(Iteration, AcceleratedStepsKeepTauSigmaLSquaredAtOne) {
    Case c = stripedCase(8, 6, 1.0, {2, 2});
    c.alphas = {0.05, 0.2};
    c.maxIterations = 4;
    Bench b(c);
    setUp(b.s);
    iterate(b.s);
    const double L = b.s.opNorm;
    // 1.0 is epsilon and 0.05 the weight of filter 0, here also the smallest. Then tau * sigma *
    // L^2 = mu^2 L^2 / (4 * 0.05) = (4 * 0.05) / (4 * 0.05) = 1, which the last check confirms.
    const double mu = 2.0 * std::sqrt(1.0 * 0.05) / L;
    EXPECT_DOUBLE_EQ(b.s.tau, mu / (2 * 0.05));
    EXPECT_DOUBLE_EQ(b.s.sigma, mu / 2.0);
    EXPECT_DOUBLE_EQ(b.s.theta, 1.0 / (1.0 + mu));
    EXPECT_NEAR(b.s.tau * b.s.sigma * L * L, 1.0, 1e-14);
}

TEST(Iteration, NonSmoothStepsShrinkTauWithTauSigmaFixed) {
    for (double eps : {0.0, -1.0}) {
        Case c = stripedCase(8, 6, eps, {2, 2});
        // The history arrays have two entries although iterations up to 3 are run. Evaluations
        // fall on multiples of ten, which this test does not reach; raising the limit on k to 10
        // would need a larger budget here.
        c.maxIterations = 2;
        Bench b(c);
        setUp(b.s);
        const double tau0 = b.s.tau, product0 = b.s.tau * b.s.sigma;
        double previous = tau0;
        for (int k = 1; k <= 3; ++k) {
            // iterate runs until the budget is used up. With iteration k and budget k + 1 it does
            // exactly one step, so tau can be read after each.
            b.s.maxIterations = k + 1; // one more iteration from where the loop stands
            for (b.s.iteration = k; b.s.iteration < b.s.maxIterations;) {
                iterate(b.s);
                break;
            }
            EXPECT_LT(b.s.tau, previous);
            // The tolerance is relative to the product. As tau shrinks, sigma has to grow by the
            // same factor.
            EXPECT_NEAR(b.s.tau * b.s.sigma, product0, 1e-15 * product0);
            previous = b.s.tau;
        }
    }
}

TEST(Iteration, StepsStayPutUnlessEveryFilterIsExactlyQuadratic) {
    // Each list has one quadratic and one other type, in either position, so a check of just the
    // first or last filter would not pass.
    for (auto types : {std::vector<double>{2, 2.5}, std::vector<double>{1, 2}}) {
        Case c = stripedCase(6, 6, 1.0, types);
        c.maxIterations = 5;
        Bench b(c);
        setUp(b.s);
        const double tau = b.s.tau, sigma = b.s.sigma;
        iterate(b.s);
        EXPECT_EQ(b.s.tau, tau);
        EXPECT_EQ(b.s.sigma, sigma);
        EXPECT_EQ(b.s.theta, 1.0);
    }
}

// The image returned is the synthesis of the previous iteration's extrapolated fields: after one
// iteration that is u0, while the fields have moved.
TEST(Iteration, TwoIterationBudgetReturnsTheObservedImage) {
    Case c = stripedCase(8, 7, 1.0, {2, 2});
    c.maxIterations = 2;
    for (Engine engine : {Engine::reference, Engine::fast}) {
        SCOPED_TRACE(engine == Engine::fast ? "fast engine" : "reference engine");
        const Outcome o = run(c, engine);
        EXPECT_EQ(o.restored, c.image);
        // fmax ignores NaN, so fields the solver never wrote leave this at 0 and fail the check
        // below.
        double moved = 0.0;
        for (double v : o.lambdas)
            moved = std::fmax(moved, std::fabs(v));
        EXPECT_GT(moved, 0.0);
        EXPECT_EQ(o.report.lastIteration, 1);
    }
}

TEST(Iteration, HistoriesHoldEntriesZeroOnePlaceholderAndEveryTenth) {
    // A budget of 45 ends between two evaluations: the last iteration is 44, while the last
    // evaluated entry is 40.
    Case c = stripedCase(16, 12, 1.0, {2, 2});
    c.maxIterations = 45;
    c.precision = 0.0; // never stops early (the gap would have to be negative)
    for (Engine engine : {Engine::reference, Engine::fast}) {
        SCOPED_TRACE(engine == Engine::fast ? "fast engine" : "reference engine");
        const Outcome o = run(c, engine);
        EXPECT_FALSE(o.report.converged);
        EXPECT_EQ(o.report.lastIteration, 44);
        for (int k = 0; k < 45; ++k) {
            const bool written = k == 0 || k % 10 == 0;
            // Entry 1 needs its own case: it is not evaluated, yet holds the placeholder and not
            // zero.
            if (k == 1) {
                EXPECT_EQ(o.gap[k], 100000.0);
            } else if (written) {
                EXPECT_NE(o.primal[k], 0.0) << k;
                EXPECT_EQ(o.gap[k], o.primal[k] - o.dual[k]) << k;
            } else {
                EXPECT_EQ(o.gap[k], 0.0) << k;
                EXPECT_EQ(o.primal[k], 0.0) << k;
                EXPECT_EQ(o.dual[k], 0.0) << k;
            }
        }
        EXPECT_EQ(o.console.find("Stopping"), std::string::npos);
    }
}

TEST(Iteration, StopsAtTheFirstEvaluationBelowThePrecisionAndLeavesTheRestZero) {
    Case c = stripedCase(32, 24, 1.0, {2, 2});
    c.alphas = {0.01, 0.1};
    c.maxIterations = 500;
    c.precision = 1e-2;
    for (Engine engine : {Engine::reference, Engine::fast}) {
        SCOPED_TRACE(engine == Engine::fast ? "fast engine" : "reference engine");
        const Outcome o = run(c, engine);
        // The remaining checks take lastIteration as the stopping point, so they make sense only
        // after convergence.
        ASSERT_TRUE(o.report.converged);
        const int k = o.report.lastIteration;
        EXPECT_EQ(k % 10, 0);
        // The precision is relative to the gap of the start values: with 1e-2 the solve stops once
        // the gap is below a hundredth of entry 0.
        EXPECT_LT(o.gap[k], c.precision * o.gap[0]);
        // Earlier evaluations must all have been at or above the threshold, which proves the stop
        // came at the first chance. Entries between the tens are not evaluated and are left out.
        for (int j = 10; j < k; j += 10)
            EXPECT_GE(o.gap[j], c.precision * o.gap[0]) << j;
        for (int j = k + 1; j < 500; ++j)
            EXPECT_EQ(o.gap[j], 0.0) << j;
        char line[128];
        std::snprintf(line, sizeof line,
                      "Stopping criterion satisfied after %i iterations -- Successful\n", k);
        EXPECT_NE(o.console.find(line), std::string::npos) << o.console;
        // The gap shrinks towards the stop.
        EXPECT_LT(o.gap[k], o.gap[10]);
    }
}

// Removing stripes with the accelerated quadratic scheme brings the image closer to the clean one.
TEST(Iteration, RestorationRemovesStripes) {
    Case c = stripedCase(48, 40, 1.0, {2, 2});
    c.maxIterations = 500;
    c.precision = 1e-3;
    for (Engine engine : {Engine::reference, Engine::fast}) {
        SCOPED_TRACE(engine == Engine::fast ? "fast engine" : "reference engine");
        const Outcome o = run(c, engine);
        auto mse = [&](const std::vector<double>& u) {
            double s = 0.0;
            for (std::size_t j = 0; j < u.size(); ++j) {
                // Undoes the column-major index: with 48 rows, entry 100 is row 4 of column 2.
                const double e = u[j] - cleanPixel(int(j % c.M), int(j / c.M));
                s += e * e;
            }
            return s / u.size();
        };
        EXPECT_TRUE(o.report.converged);
        // The bound leaves some room above the measured ratio, so small numerical changes do not
        // fail the test.
        EXPECT_LT(mse(o.restored), 0.5 * mse(c.image)) // measured: 0.42
            << "input " << mse(c.image) << " restored " << mse(o.restored);
    }
}

// ------------------------------------------------------------------------------------------
// Histories and memory

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    // Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and accepts a NaN that matches
    // bit for bit. The sizes are compared first so that memcmp stays inside both arrays.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Without histories the callback hands out exactly their evaluated entries, and every other
// output is the same, bit for bit: on a run to the end of its budget and on an early stop.
TEST(Solve, WithoutHistoriesTheEvaluationsAreTheHistoriesEntries) {
    // The first case has a non-quadratic filter and so keeps its steps fixed; the second is all
    // quadratic and uses the accelerated ones. Both kinds of step are thus compared.
    Case runs[] = {stripedCase(16, 12, 1.0, {2, 1}), stripedCase(32, 24, 1.0, {2, 2})};
    runs[0].maxIterations = 45;
    runs[0].precision = 0.0;
    runs[1].alphas = {0.01, 0.1};
    runs[1].maxIterations = 500;
    runs[1].precision = 1e-2;
    for (const Case& c : runs) {
        for (Engine engine : {Engine::reference, Engine::fast}) {
            SCOPED_TRACE(std::string(engine == Engine::fast ? "fast" : "reference") +
                         " engine, budget " + std::to_string(c.maxIterations));
            const Outcome full = run(c, engine);
            std::vector<double> restored(c.n(), nan), lambdas(c.n() * c.penaltyTypes.size(), nan),
                dualField(2 * c.n(), nan);
            std::vector<Evaluation> seen;
            SolveOptions options;
            options.engine = engine;
            options.onEvaluation = [&](const Evaluation& e) { seen.push_back(e); };
            test::ConsoleCapture console;
            const SolveReport report = solve(c.problem(),
                                             Results{restored.data(), nullptr, nullptr, nullptr,
                                                     lambdas.data(), dualField.data()},
                                             options);
            EXPECT_EQ(console.text(), full.console);
            EXPECT_EQ(report.lastIteration, full.report.lastIteration);
            EXPECT_EQ(report.converged, full.report.converged);
            EXPECT_TRUE(sameBits(restored, full.restored));
            EXPECT_TRUE(sameBits(lambdas, full.lambdas));
            EXPECT_TRUE(sameBits(dualField, full.dualField));
            // Iterations 0, 10, 20 and so on are evaluated: a run ending at 44 gives 44 / 10 + 1 =
            // 5. The placeholder at 1 is not handed out. The assertion also keeps the loop below
            // within the histories.
            ASSERT_EQ(seen.size(), std::size_t(full.report.lastIteration / 10 + 1));
            for (std::size_t i = 0; i < seen.size(); ++i) {
                const std::size_t k = 10 * i;
                EXPECT_EQ(seen[i].iteration, std::int32_t(k));
                const std::vector<double> got = {seen[i].gap, seen[i].primal, seen[i].dual};
                EXPECT_TRUE(sameBits(got, {full.gap[k], full.primal[k], full.dual[k]})) << k;
            }
        }
    }
}

// A budget of 2^31 - 1 that stops at iteration 10 needs the storage of 10 iterations: in 256 MB
// more, where three histories of the budget (17 GB each) cannot be had.
TEST(SolveDeathTest, ABudgetFarBeyondTheIterationsRunTakesNoStorage) {
    // In this style the child process starts the test anew up to the death statement, so the case
    // is built again there, before the limit applies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Case c = stripedCase(16, 12, 1.0, {2, 2});
    c.maxIterations = std::numeric_limits<std::int32_t>::max();
    c.precision = 0.5;
    for (Engine engine : {Engine::reference, Engine::fast}) {
        SCOPED_TRACE(engine == Engine::fast ? "fast engine" : "reference engine");
        EXPECT_EXIT(
            {
                if (!test::limitData(std::uint64_t{256} << 20)) {
                    // A separate exit code keeps a limit that could not be set from passing as
                    // success.
                    std::exit(2);
                }
                std::vector<double> restored(c.n());
                SolveOptions options;
                options.engine = engine;
                int evaluations = 0;
                options.onEvaluation = [&](const Evaluation&) { ++evaluations; };
                test::ConsoleCapture quiet;
                try {
                    const SolveReport r = solve(c.problem(), Results{restored.data()}, options);
                    // EXPECT_EXIT matches its pattern against stderr, so the result is reported
                    // there. The two evaluations are the start values and iteration 10.
                    std::fprintf(stderr, "stopped at %d after %d evaluations\n", r.lastIteration,
                                 evaluations);
                } catch (const std::exception& e) {
                    // The message takes the place of the expected text, so the test fails and
                    // shows the reason.
                    std::fprintf(stderr, "%s\n", e.what());
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "stopped at 10 after 2 evaluations");
    }
}

// What the process may still take, under each of the limits it honours: the limit less what the
// process holds, within what the process takes between the two readings.
TEST(MemoryDeathTest, AvailableMemoryHonoursTheProcessLimits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::uint64_t unlimited = host::availableMemory();
    EXPECT_GT(unlimited, 0u);
    EXPECT_LT(unlimited, std::numeric_limits<std::uint64_t>::max()) << "/proc/meminfo not read";
    const struct {
        int resource;
        const char* held;
    } limits[] = {{RLIMIT_AS, "VmSize"}, {RLIMIT_DATA, "VmData"}};
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.held);
        // Runs only in the child, because the lowered limit stays in force for the rest of the
        // process.
        const auto child = [&] {
            const std::uint64_t extra = std::uint64_t{300} << 20;
            // The limit is set relative to what the process already holds, so about 300 MB should
            // remain, however large the test binary is.
            const rlim_t cap = rlim_t(test::heldBytes(limit.held) + extra);
            const rlimit r{cap, cap};
            ::setrlimit(limit.resource, &r);
            const std::uint64_t available = host::availableMemory();
            std::fprintf(stderr, "%llu of %llu\n", static_cast<unsigned long long>(available),
                         static_cast<unsigned long long>(extra));
            // Accepts 268 to 300 MB, the 32 MB being what the process may take between the
            // readings. Adding the margin on the left avoids an unsigned subtraction that could
            // wrap.
            const bool within = available <= extra && available + (32 << 20) >= extra;
            std::fprintf(stderr, within ? "within\n" : "outside\n");
            std::exit(0);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "within");
    }
}

// The estimate holds each engine's solve: given only what it says, the solve runs.
TEST(MemoryDeathTest, TheEstimateHoldsTheSolve) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's redzones and quarantine take memory of their own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Case c = stripedCase(400, 300, 1.0, {2, 1, 3});
    c.maxIterations = 3;
    for (Engine engine : {Engine::reference, Engine::fast}) {
        for (int threads : {1, 3}) {
            if (engine == Engine::reference && threads > 1) {
                continue;
            }
            SCOPED_TRACE(std::string(engine == Engine::fast ? "fast" : "reference") + " engine, " +
                         std::to_string(threads) + " thread(s)");
            // Allocated before the limit is set, so the caller's own output does not draw on the
            // estimate.
            std::vector<double> restored(c.n());
            EXPECT_EXIT(
                {
                    const std::uint64_t estimate = solveStorageBytes(c.M, c.N, 3, engine, threads);
                    if (!test::limitData(estimate)) {
                        std::exit(2);
                    }
                    SolveOptions options;
                    options.engine = engine;
                    options.threads = threads;
                    test::ConsoleCapture quiet;
                    try {
                        solve(c.problem(), Results{restored.data()}, options);
                        std::fprintf(stderr, "solved in %llu bytes\n",
                                     static_cast<unsigned long long>(estimate));
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "%s\n", e.what());
                    }
                    std::exit(0);
                },
                ::testing::ExitedWithCode(0), "solved in");
        }
    }
}

// ------------------------------------------------------------------------------------------
// Refusals

TEST(Solve, RefusesProblemsItCannotWorkOn) {
    // A constant filter is as useless as a zero one on a 4 x 4 image: its transform is non-zero
    // only at frequency zero, where both difference kernels vanish, so the operator norm is 0.
    struct {
        const char* id;
        void (*spoil)(Case&);
    } cases[] = {
        {"GLIM_c:noFilters", [](Case& c) { c = Case(4, 4, {}); }},
        {"GLIM_c:badMaxIterations", [](Case& c) { c.maxIterations = 0; }},
        {"GLIM_c:degenerateFilters", [](Case& c) { c.filters.assign(c.filters.size(), 0.0); }},
        {"GLIM_c:degenerateFilters", [](Case& c) { c.filters.assign(c.filters.size(), 3.0); }},
    };
    for (auto& k : cases) {
        Case c(4, 4, {2});
        c.filter(0, 0, 0) = 1.0;
        k.spoil(c);
        std::vector<double> restored(c.n() + 1);
        try {
            solve(c.problem(), Results{restored.data()});
            // Records the failure without leaving the loop, so the remaining cases are still
            // tried.
            ADD_FAILURE() << "accepted; expected " << k.id;
        } catch (const InputError& e) {
            EXPECT_EQ(e.id(), k.id) << e.what();
        }
    }
    // On one row, a constant non-zero filter is seen by the gradient.
    Case row(1, 6, {2});
    // With one row k1 has modulus 1 at frequency zero too, and the filter's transform there is 6,
    // so L = 6 and the problem is valid.
    row.filters.assign(6, 1.0);
    std::vector<double> restored(6);
    EXPECT_NO_THROW(solve(row.problem(), Results{restored.data()}));
}

// Storage that cannot be had is reported, and what was already taken is given back. 46000 x 46000
// complex doubles are 34 GB, more than this kind of machine has.
TEST(Solve, ReportsStorageThatCannotBeHad) {
    SolverState s;
    // 46000^2 is 2,116,000,000, still below 2^31 - 1, so the pixel count fits an int and it is the
    // allocation that fails.
    s.M = s.N = 46000;
    s.m = 2;
    s.maxIterations = 10;
    try {
        Workspace w(s);
        GTEST_SKIP() << "34 GB were granted: the failure path cannot be shown on this machine";
    } catch (const AllocationError& e) {
        EXPECT_EQ(e.id(), "GLIM_c:outOfMemory");
        EXPECT_NE(std::string(e.what()).find("bytes"), std::string::npos);
    }
    // The state must not keep a pointer to storage that was given back when the constructor threw.
    EXPECT_EQ(s.u0Complex, nullptr);
}

TEST(Solve, IterationBudgetConversion) {
    // Fractions are cut towards zero, so -0.5 becomes 0. The conversion accepts that value; it is
    // solve that refuses a budget of 0.
    EXPECT_EQ(iterationBudget(2.9), 2);
    EXPECT_EQ(iterationBudget(-0.5), 0);
    EXPECT_EQ(iterationBudget(2147483647.0), 2147483647);
    // NaN, the infinities and values just outside the 32-bit range must be caught before the cast,
    // since converting them to int is undefined in C++.
    for (double bad : {nan, inf, -inf, 2147483648.0, -2147483649.0, 1e300})
        EXPECT_THROW(iterationBudget(bad), InputError) << bad;
}

} // namespace
} // namespace glim
