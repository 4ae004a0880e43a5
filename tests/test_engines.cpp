// The fast engine against the literal one: the same results to rounding on every kind of case.

#include "solver/solve.h"

#include "support/console_capture.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace glim {
namespace {

// The trailing members have defaults, so a case names only what it changes; an empty alphas lets
// run choose the weights.
struct Case {
    const char* name;
    int M, N;
    std::vector<double> types;
    double epsilon;
    int maxIterations;
    double precision = 1e-3;
    double bound = 1e6;
    std::vector<double> alphas = {};
};

struct Outputs {
    std::vector<double> restored, gap, primal, dual, lambdas, dualField;
    SolveReport report;
    std::string console;
};

// In C++ -3 % 8 is -3, so the size is added and the remainder taken again, giving 5. This puts the
// negative offsets of a centred filter at the far end of the array.
int wrap(int i, int size) {
    return ((i % size) + size) % size;
}

// A smooth image with a block, vertical stripes and white noise, values about 0..255; filter 0
// a vertical line (unit sum), filter 1 a Dirac, filter 2 a horizontal line.
struct Data {
    std::vector<double> image, filters;
};

// Storage is column-major: pixel (r, col) is at r + M * col, and filter i starts at i * n.
Data makeData(const Case& c) {
    const int M = c.M, N = c.N, m = int(c.types.size());
    const std::size_t n = std::size_t(M) * N;
    Data d{std::vector<double>(n), std::vector<double>(n * m, 0.0)};
    // The seed depends only on the size, so a case gets the same image each time it is built.
    std::mt19937 rng(unsigned(M * 131 + N));
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> column(N);
    for (double& v : column)
        v = 20.0 * g(rng);
    for (int col = 0; col < N; ++col)
        for (int r = 0; r < M; ++r) {
            // For 32 x 32 this covers rows 9 to 15 and columns 11 to 20. An image with a single
            // row or column gets no block, as the strict bounds leave nothing.
            const bool block = r > M / 4 && r < M / 2 && col > N / 3 && col < 2 * N / 3;
            d.image[r + std::size_t(M) * col] = 40.0 + 100.0 * r / M + 50.0 * col / N +
                                                (block ? 80.0 : 0.0) + column[col] + 2.0 * g(rng);
        }
    for (int i = 0; i < m; ++i) {
        double* f = d.filters.data() + i * n;
        if (i % 3 == 0) {
            // Limiting half to (M - 1) / 2 keeps the 2 * half + 1 taps on distinct rows after
            // wrapping. With M = 32 there are 15 taps of 1/15; with M = 1 a single tap of 1 is
            // left, the same as the Dirac.
            const int half = std::min(7, (M - 1) / 2);
            for (int r = -half; r <= half; ++r)
                f[wrap(r, M)] += 1.0 / (2 * half + 1);
        } else if (i % 3 == 1) {
            f[0] = 1.0;
        } else {
            const int half = std::min(5, (N - 1) / 2);
            for (int col = -half; col <= half; ++col)
                f[std::size_t(M) * wrap(col, N)] += 1.0 / (2 * half + 1);
        }
    }
    return d;
}

Outputs run(const Case& c, const Data& d, bool fast, int threads = 1) {
    const int m = int(c.types.size());
    const std::size_t n = std::size_t(c.M) * c.N;
    std::vector<double> alphas = c.alphas;
    if (alphas.empty())
        for (int i = 0; i < m; ++i)
            alphas.push_back(i % 3 == 1 ? 0.1 : 0.01);
    // Problem holds pointers into alphas, d and c, so these must stay alive until solve returns.
    Problem p;
    p.rows = c.M;
    p.columns = c.N;
    p.filterCount = m;
    p.image = d.image.data();
    p.epsilon = c.epsilon;
    p.penaltyTypes = c.types.data();
    p.filters = d.filters.data();
    p.alphas = alphas.data();
    p.maxIterations = c.maxIterations;
    p.precision = c.precision;
    p.bound = c.bound;
    Outputs o;
    o.restored.assign(n, 0.0);
    o.gap.assign(c.maxIterations, 0.0);
    o.primal.assign(c.maxIterations, 0.0);
    o.dual.assign(c.maxIterations, 0.0);
    o.lambdas.assign(n * m, 0.0);
    o.dualField.assign(2 * n, 0.0);
    // The initialisers go by position, so their order must match the members of Results; they are
    // all double*, and a swap would compile unnoticed.
    Results r{o.restored.data(), o.gap.data(),     o.primal.data(),
              o.dual.data(),     o.lambdas.data(), o.dualField.data()};
    test::ConsoleCapture console;
    SolveOptions options;
    options.engine = fast ? Engine::fast : Engine::reference;
    options.threads = threads;
    o.report = solve(p, r, options);
    o.console = console.text();
    return o;
}

// max |a - b| / max(max |b|, tiny): the deviation relative to the output's own scale.
double deviation(const std::vector<double>& a, const std::vector<double>& b) {
    // For a = {1, 3} and b = {1, 4}, worst is 1 and scale 4, giving 0.25. When b is all zero there
    // is no scale and the absolute difference is returned.
    double worst = 0.0, scale = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        // Equal infinities would subtract to NaN, so they are skipped as agreeing; an infinity
        // facing anything else makes the whole comparison fail.
        if (std::isinf(a[j]) || std::isinf(b[j])) {
            if (a[j] != b[j])
                return INFINITY;
            continue;
        }
        worst = std::fmax(worst, std::fabs(a[j] - b[j]));
        scale = std::fmax(scale, std::fabs(b[j]));
    }
    return scale > 0.0 ? worst / scale : worst;
}

class Engines : public ::testing::TestWithParam<Case> {};

TEST_P(Engines, AgreeToRounding) {
    const Case& c = GetParam();
    const Data d = makeData(c);
    const Outputs ref = run(c, d, false), fast = run(c, d, true);
    // Checked exactly: if the engines stopped at different evaluations, the histories and final
    // iterates would belong to different iterations.
    EXPECT_EQ(fast.report.lastIteration, ref.report.lastIteration);
    EXPECT_EQ(fast.report.converged, ref.report.converged);
    const double bound = 1e-9;
    // worst feeds only the printed summary; the separate expectations below decide, and they also
    // cover primal and dual.
    double worst = deviation(fast.restored, ref.restored);
    worst = std::fmax(worst, deviation(fast.lambdas, ref.lambdas));
    worst = std::fmax(worst, deviation(fast.dualField, ref.dualField));
    worst = std::fmax(worst, deviation(fast.gap, ref.gap));
    std::printf("%s: %d iterations%s, largest relative deviation %.2e\n", c.name,
                ref.report.lastIteration, ref.report.converged ? " (stopped)" : "", worst);
    EXPECT_LE(deviation(fast.restored, ref.restored), bound) << "restored";
    EXPECT_LE(deviation(fast.lambdas, ref.lambdas), bound) << "lambdas";
    EXPECT_LE(deviation(fast.dualField, ref.dualField), bound) << "dualField";
    EXPECT_LE(deviation(fast.gap, ref.gap), bound) << "gap";
    EXPECT_LE(deviation(fast.primal, ref.primal), bound) << "primal";
    EXPECT_LE(deviation(fast.dual, ref.dual), bound) << "dual";
    EXPECT_EQ(fast.console, ref.console);

    // On three threads: the same to rounding again.
    const Outputs threaded = run(c, d, true, 3);
    EXPECT_EQ(threaded.report.lastIteration, ref.report.lastIteration);
    EXPECT_LE(deviation(threaded.restored, ref.restored), bound) << "restored, 3 threads";
    EXPECT_LE(deviation(threaded.lambdas, ref.lambdas), bound) << "lambdas, 3 threads";
    EXPECT_LE(deviation(threaded.dualField, ref.dualField), bound) << "dualField, 3 threads";
    EXPECT_LE(deviation(threaded.gap, ref.gap), bound) << "gap, 3 threads";
    EXPECT_EQ(threaded.console, ref.console);
}

// The case names become test names, so they must be unique and keep to letters, digits and
// underscores. The cases vary the parity of the sizes, the sign of epsilon and the penalty types,
// and include a single row, a single column and a looser precision of 1e-2 for an early stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, Engines,
    ::testing::Values(Case{"square_quadratic_smooth", 32, 32, {2, 2}, 1.0, 300},
                      Case{"nonsquare_quadratic_tv", 24, 40, {2, 2}, 0.0, 200},
                      Case{"odd_sizes", 23, 17, {2, 2, 2}, 1.0, 250},
                      Case{"one_row", 1, 33, {2, 2}, 1.0, 120},
                      Case{"one_column", 29, 1, {2, 2}, 0.5, 120},
                      Case{"absolute_penalty", 20, 28, {1, 2}, 1.0, 150, 1e-3, 50.0},
                      Case{"bound_penalty", 26, 22, {3, 2}, 1.0, 150, 1e-3, 50.0, {5.0, 0.1}},
                      Case{"unrecognised_type", 16, 18, {0.5, 2}, 1.0, 80},
                      Case{"negative_epsilon", 18, 20, {2, 2}, -1.0, 60},
                      Case{"early_stop", 40, 36, {2, 2}, 1.0, 500, 1e-2},
                      Case{"wide_for_threads", 37, 120, {2, 1, 2}, 1.0, 60}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// FFTW hands each parallel loop of a threaded plan to this callback; it runs the jobs in turn
// on the calling thread and counts the loops split into more than one job.
int splitLoops = 0;
// jobs is an array of count records of size bytes each, and work gets the address of one. FFTW
// expects all of them finished when this returns, which the plain loop ensures.
void countingLoop(void* (*work)(char*), char* jobs, std::size_t size, int count, void*) {
    if (count > 1) {
        ++splitLoops;
    }
    for (int j = 0; j < count; ++j) {
        work(jobs + std::size_t(j) * size);
    }
}

// Asked for several threads, the fast engine runs its transforms on them too, not only its
// element-wise passes; asked for one, FFTW splits nothing.
TEST(FastEngineThreads, TransformsRunOnTheThreadsAsked) {
    const Case c{"threads", 256, 256, {2, 2}, 1.0, 4};
    const Data d = makeData(c);
    // FFTW's thread support must be initialised before its other thread functions are used. The
    // callback set next is global to the process, hence the reset once both runs are done.
    fftw_init_threads();
    fftw_threads_set_callback(countingLoop, nullptr);
    splitLoops = 0;
    const Outputs one = run(c, d, true, 1);
    const int splitOnOne = splitLoops;
    splitLoops = 0;
    const Outputs four = run(c, d, true, 4);
    const int splitOnFour = splitLoops;
    fftw_threads_set_callback(nullptr, nullptr); // FFTW's own threads again
    EXPECT_EQ(splitOnOne, 0);
    EXPECT_GT(splitOnFour, 0);
    // Tighter than the 1e-9 allowed between the engines: here the same engine runs twice and only
    // its thread count differs.
    EXPECT_LE(deviation(four.restored, one.restored), 1e-12);
}

} // namespace
} // namespace glim
