// A plan made once and executed for many slices: the same bits as a solve() per slice, whatever
// the order of the slices, the threads of each worker or the workers running at once.

#include "solver/plan.h"
#include "solver/solve.h"

#include "host/error.h"
#include "support/console_capture.h"
#include "support/memory_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace glim {
namespace {

// Runs the same synthetic slices through separate solve() calls and through a PlanWorker on a
// shared SolvePlan, and demands identical bits. makeFilters and sliceImage build seeded inputs,
// bySolve and byWorker run them into an Outputs that starts as NaN, and expectSame compares
// arrays, callback values, console text and report. The parameterised tests repeat this over
// engines, penalty types and thread counts. The others check refusals by identifier and run two
// workers of one plan under a memory limit. Images are stored by columns, so pixel (r, c) lies at
// r + M * c.
constexpr int M = 24, N = 19;
constexpr std::size_t n = std::size_t(M) * N;

// Four filters: a vertical line, a Dirac, a horizontal line, a random pattern.
struct Filters {
    std::vector<double> filters, types, alphas;
    // The set holds raw pointers into this object's vectors, so the Filters must outlive it and
    // its vectors must not grow meanwhile.
    FilterSet set() const {
        return {M, N, int(types.size()), filters.data(), types.data(), alphas.data()};
    }
};

Filters makeFilters(std::vector<double> types) {
    // Counted before the next line moves `types` away.
    const int m = int(types.size());
    Filters f{std::vector<double>(n * m, 0.0), std::move(types), {}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.5, 1.0);
    for (int i = 0; i < m; ++i) {
        double* p = f.filters.data() + i * n;
        if (i % 4 == 0) {
            // Centred on pixel (0, 0) with wrap-around: r = -3 lands on row (-3 + 24) % 24 = 21,
            // so rows 21 to 23 and 0 to 3 of column 0 hold 1/7 each and sum to 1.
            for (int r = -3; r <= 3; ++r)
                p[(r + M) % M] = 1.0 / 7.0;
        } else if (i % 4 == 1) {
            p[0] = 1.0;
        } else if (i % 4 == 2) {
            // The same along row 0: columns 17, 18, 0, 1 and 2 hold 0.2 each, M values apart in
            // memory.
            for (int c = -2; c <= 2; ++c)
                p[std::size_t(M) * ((c + N) % N)] = 0.2;
        } else {
            std::uniform_int_distribution<std::size_t> at(0, n - 1);
            // A position drawn twice is overwritten, so nine is the upper limit of the nonzero
            // values, not their exact number.
            for (int k = 0; k < 9; ++k)
                p[at(rng)] = u(rng);
        }
        f.alphas.push_back(0.02 + 0.03 * i);
    }
    return f;
}

// Slices that differ in every parameter a slice carries; one stops early, one has nit = 1.
struct SliceCase {
    unsigned seed;
    double epsilon;
    int maxIterations;
    double precision, bound;
};
// The order matters to the tests that index this table: entry 2 is the one with a nonzero
// precision, which the quadratic cases require to converge. Entry 4, with a single iteration,
// makes the histories one value long.
const SliceCase sliceCases[] = {{1, 0.05, 43, 0.0, 0.8},
                                {2, 0.0, 31, 0.0, 0.5},
                                {3, 0.3, 120, 0.01, 2.0},
                                {4, -1.0, 22, 0.0, 0.3},
                                {5, 0.05, 1, 0.0, 0.8}};

// The seed alone decides the image, so bySolve and byWorker can each build their own copy and
// still solve identical input. Each column draws its stripe first and then its pixels.
std::vector<double> sliceImage(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> image(n);
    for (int c = 0; c < N; ++c) {
        const double stripe = 0.3 * g(rng);
        for (int r = 0; r < M; ++r)
            image[r + std::size_t(M) * c] = std::sin(0.2 * r) + 0.05 * c + stripe + 0.02 * g(rng);
    }
    return image;
}

struct Outputs {
    std::vector<double> restored, gap, primal, dual, lambdas, dualField;
    SolveReport report;
    std::string console;
    std::vector<double> evaluations; // iteration, gap, primal, dual of each evaluation
    std::vector<std::int32_t> iterations;

    // The NaN fill marks what a solve leaves unwritten. If one path writes an entry that the other
    // skips, the bits differ and the comparison fails.
    Outputs(int m, int nit)
        : restored(n, NAN), gap(nit, NAN), primal(nit, NAN), dual(nit, NAN), lambdas(n * m, NAN),
          dualField(2 * n, NAN) {}
    Results results() {
        return {restored.data(), gap.data(),     primal.data(),
                dual.data(),     lambdas.data(), dualField.data()};
    }
    // Both functions capture `this`, so they may run only while this Outputs stays where it is.
    // The callers let them go before the object is handed on.
    SliceCallbacks callbacks() {
        return {[this](std::int32_t k) { iterations.push_back(k); },
                [this](const Evaluation& e) {
                    evaluations.insert(evaluations.end(),
                                       {double(e.iteration), e.gap, e.primal, e.dual});
                }};
    }
};

// Equal bit for bit (NaN patterns and signed zeros included).
template <typename T> bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    // The sizes are compared first, so memcmp stays inside both vectors. Comparing with == would
    // fail on entries still NaN in both and would take -0.0 for 0.0.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// These are EXPECT checks, so one run lists all the outputs that differ, not just the first. The
// caller's trace says which slice it was.
void expectSame(const Outputs& a, const Outputs& b) {
    EXPECT_TRUE(sameBits(a.restored, b.restored));
    EXPECT_TRUE(sameBits(a.gap, b.gap));
    EXPECT_TRUE(sameBits(a.primal, b.primal));
    EXPECT_TRUE(sameBits(a.dual, b.dual));
    EXPECT_TRUE(sameBits(a.lambdas, b.lambdas));
    EXPECT_TRUE(sameBits(a.dualField, b.dualField));
    EXPECT_TRUE(sameBits(a.evaluations, b.evaluations));
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.report.lastIteration, b.report.lastIteration);
    EXPECT_EQ(a.report.converged, b.report.converged);
}

// The slice borrows the image's storage, so the image must live until execute() returns.
Slice sliceOf(const SliceCase& c, const std::vector<double>& image) {
    return {image.data(), c.epsilon, c.maxIterations, c.precision, c.bound};
}

// The expected side: a solve of its own for one slice, with the engine and thread count the plan
// will get. The console is captured around solve() alone, so its text can be compared with a
// worker's.
Outputs bySolve(const Filters& f, const SliceCase& c, Engine engine, int threads) {
    const std::vector<double> image = sliceImage(c.seed);
    Outputs o(int(f.types.size()), c.maxIterations);
    Problem p{M,
              N,
              int(f.types.size()),
              image.data(),
              c.epsilon,
              f.types.data(),
              f.filters.data(),
              f.alphas.data(),
              c.maxIterations,
              c.precision,
              c.bound};
    SolveOptions options;
    options.engine = engine;
    options.threads = threads;
    const SliceCallbacks callbacks = o.callbacks();
    options.onIteration = callbacks.onIteration;
    options.onEvaluation = callbacks.onEvaluation;
    test::ConsoleCapture console;
    o.report = solve(p, o.results(), options);
    o.console = console.text();
    return o;
}

// The mirror of bySolve: same image, same sized outputs, same callbacks, but the filters are
// already in the worker's plan. `f` serves here only for the filter count that sizes the outputs.
Outputs byWorker(PlanWorker& worker, const Filters& f, const SliceCase& c) {
    const std::vector<double> image = sliceImage(c.seed);
    Outputs o(int(f.types.size()), c.maxIterations);
    test::ConsoleCapture console;
    o.report = worker.execute(sliceOf(c, image), o.results(), o.callbacks());
    o.console = console.text();
    return o;
}

struct PlanCase {
    const char* name;
    std::vector<double> types; // all quadratic takes the accelerated steps
    Engine engine;
    int threads;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const PlanCase& c, std::ostream* out) {
    *out << c.name;
}

class Plans : public ::testing::TestWithParam<PlanCase> {};

// Every slice through one worker, forwards and then backwards, so that each slice follows
// others of different parameters: nothing of one slice may reach the next.
TEST_P(Plans, SlicesThroughOneWorkerMatchSeparateSolves) {
    const PlanCase& pc = GetParam();
    const Filters f = makeFilters(pc.types);
    std::vector<Outputs> expected;
    for (const SliceCase& c : sliceCases)
        expected.push_back(bySolve(f, c, pc.engine, pc.threads));
    // Guard: the slices differ, so a worker handing back a previous slice cannot pass.
    ASSERT_FALSE(sameBits(expected[0].restored, expected[1].restored));
    // Guard for the early stop: unless entry 2 converges, no slice is known to leave a solve
    // part-way before the worker's next one.
    if (pc.types == std::vector<double>{2, 2, 2, 2}) {
        ASSERT_TRUE(expected[2].report.converged);
    }

    const SolvePlan plan(f.set(), pc.engine, pc.threads);
    PlanWorker worker(plan);
    const int count = int(std::size(sliceCases));
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 0; k < count; ++k) {
            // Pass 0 runs slices 0 to 4 and pass 1 runs 4 to 0. Slice 1 thus follows slice 0 and
            // later slice 2, and slice 4 runs twice in a row at the turn.
            const int at = pass == 0 ? k : count - 1 - k;
            SCOPED_TRACE("slice " + std::to_string(at) + ", pass " + std::to_string(pass));
            expectSame(byWorker(worker, f, sliceCases[at]), expected[at]);
        }
}

// Two workers of one plan executing at once, each on its own thread and its own slices.
TEST_P(Plans, WorkersOfOnePlanRunAtOnce) {
    const PlanCase& pc = GetParam();
    const Filters f = makeFilters(pc.types);
    const SliceCase mine[2] = {{11, 0.05, 120, 0.0, 0.8}, {12, 0.0, 120, 0.0, 0.5}};
    const Outputs expected[2] = {bySolve(f, mine[0], pc.engine, pc.threads),
                                 bySolve(f, mine[1], pc.engine, pc.threads)};
    const SolvePlan plan(f.set(), pc.engine, pc.threads);
    // Each thread appends to its own vector, so the two share no results and need no lock.
    std::vector<Outputs> got[2];
    // The worker is made on the thread that uses it; the plan is the one solver object both
    // threads share. The second repeat also runs on arrays the first has already used.
    const auto work = [&](int w) {
        PlanWorker worker(plan);
        for (int repeat = 0; repeat < 2; ++repeat)
            got[w].push_back(byWorker(worker, f, mine[w]));
    };
    // The expected outputs are complete before this thread starts, and the join comes before `got`
    // is read. The comparisons then run on the main thread. Since both workers capture console
    // text at once, the texts match only if each capture keeps to its own worker's output.
    std::thread other(work, 1);
    work(0);
    other.join();
    for (int w = 0; w < 2; ++w)
        for (const Outputs& o : got[w]) {
            SCOPED_TRACE("worker " + std::to_string(w));
            expectSame(o, expected[w]);
        }
}

// Six cases, each run by both Plans tests. The last argument turns the case's name into the test's
// suffix, so the names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EnginesAndThreads, Plans,
    ::testing::Values(PlanCase{"fast_mixed_1", {2, 1, 3, 2}, Engine::fast, 1},
                      PlanCase{"fast_mixed_3", {2, 1, 3, 2}, Engine::fast, 3},
                      PlanCase{"fast_quadratic_1", {2, 2, 2, 2}, Engine::fast, 1},
                      PlanCase{"fast_quadratic_3", {2, 2, 2, 2}, Engine::fast, 3},
                      PlanCase{"reference_mixed", {2, 1, 3, 2}, Engine::reference, 1},
                      PlanCase{"reference_quadratic", {2, 2, 2, 2}, Engine::reference, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The plan refuses what checkProblem refuses of its part, with the same identifiers; a slice
// what it refuses of the rest.
TEST(Plan, RefusesWhatASolveRefuses) {
    const Filters f = makeFilters({2, 1});
    // Two filters of nothing but zeros, for the degenerate case.
    const std::vector<double> zeros(n * 2, 0.0);
    // Each set breaks one rule and is otherwise valid. The 65536 x 65536 case still points at
    // arrays made for 24 x 19, so it must be refused before the filters are read at that size.
    struct Bad {
        const char* id;
        FilterSet set;
    } cases[] = {
        {"GLIM_c:emptyImage", {0, N, 2, f.filters.data(), f.types.data(), f.alphas.data()}},
        {"GLIM_c:noFilters", {M, N, 0, f.filters.data(), f.types.data(), f.alphas.data()}},
        {"GLIM_c:tooLarge", {65536, 65536, 2, f.filters.data(), f.types.data(), f.alphas.data()}},
        {"GLIM_c:missingInput", {M, N, 2, nullptr, f.types.data(), f.alphas.data()}},
        {"GLIM_c:missingInput", {M, N, 2, f.filters.data(), nullptr, f.alphas.data()}},
        {"GLIM_c:missingInput", {M, N, 2, f.filters.data(), f.types.data(), nullptr}},
        {"GLIM_c:degenerateFilters", {M, N, 2, zeros.data(), f.types.data(), f.alphas.data()}},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.id);
        for (Engine engine : {Engine::fast, Engine::reference}) {
            try {
                SolvePlan plan(b.set, engine);
                // Reached only if the constructor did not throw. An exception of another type
                // passes the catch below and fails the test as well.
                ADD_FAILURE() << "no refusal";
            } catch (const InputError& e) {
                EXPECT_EQ(std::string(e.id()), b.id);
            }
        }
    }

    const SolvePlan plan(f.set());
    // One worker takes all the bad slices and then the good one, so a refusal that left it
    // unusable would show at the end.
    PlanWorker worker(plan);
    const std::vector<double> image = sliceImage(1);
    std::vector<double> restored(n);
    struct BadSlice {
        const char* id;
        Slice slice;
        double* restored;
    } slices[] = {{"GLIM_c:badMaxIterations", {image.data(), 0.1, 0, 0.0, 1.0}, restored.data()},
                  {"GLIM_c:missingInput", {nullptr, 0.1, 5, 0.0, 1.0}, restored.data()},
                  {"GLIM_c:missingOutput", {image.data(), 0.1, 5, 0.0, 1.0}, nullptr}};
    for (const BadSlice& b : slices) {
        SCOPED_TRACE(b.id);
        try {
            // Only the restored image is given; the other outputs keep their defaults, so they are
            // not needed for a solve.
            worker.execute(b.slice, Results{b.restored});
            ADD_FAILURE() << "no refusal";
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.id()), b.id);
        }
    }
    // The worker still serves a good slice after its refusals.
    EXPECT_NO_THROW(worker.execute({image.data(), 0.1, 3, 0.0, 1.0}, Results{restored.data()}));
    // `restored` began as zeros, so a difference shows that the solve wrote to it.
    EXPECT_NE(restored, std::vector<double>(n));
}

// The plan's share once and a worker's share per worker hold a fast plan with two workers
// running at once: given only that (and the allowance of two threads), both slices are solved.
// The image is large enough for a worker's arrays to outweigh the allowance, which the plan's
// spectra do not. (The literal engine's plan holds nothing; its worker's share is its whole
// solve, which test_solver checks.)
TEST(PlanMemoryDeathTest, ThePlanAndEachWorkerFitTheirShares) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's redzones and quarantine take memory of their own";
#endif
    // In this style the child process runs the test binary afresh instead of going on from a fork,
    // which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1,800,000 pixels: one image of doubles takes 14.4 MB, and the four filters 57.6 MB.
    constexpr int rows = 1500, columns = 1200, m = 4;
    const std::size_t pixels = std::size_t(rows) * columns;
    std::vector<double> filters(pixels * m, 0.0), types(m, 2.0), alphas(m, 0.1);
    // Filter i is a single 1 at row i of column 0, so the four filters differ.
    for (int i = 0; i < m; ++i)
        filters[i * pixels + std::size_t(i)] = 1.0;
    std::vector<double> image(pixels),
        restored[2] = {std::vector<double>(pixels), std::vector<double>(pixels)};
    for (std::size_t j = 0; j < pixels; ++j)
        image[j] = double(j % 97) / 97.0;
    const Engine engine = Engine::fast;
    {
        // The statement runs in a child process, so the limit never binds the test program itself.
        // A solve that fails still exits with 0; it is the missing "solved" on stderr that fails
        // the test, and the message printed instead tells why.
        EXPECT_EXIT(
            {
                const PlanStorage shares = planStorageBytes(rows, columns, m, engine, 1);
                const std::uint64_t allowance = std::uint64_t{32} << 20; // two threads
                if (!test::limitData(shares.plan + 2 * shares.perWorker + allowance)) {
                    // Another exit code, so a limit that could not be set is not mistaken for a
                    // solve that fitted.
                    std::exit(2);
                }
                test::ConsoleCapture quiet;
                try {
                    const SolvePlan plan(
                        {rows, columns, m, filters.data(), types.data(), alphas.data()}, engine);
                    const auto one = [&](int w) {
                        PlanWorker worker(plan);
                        worker.execute({image.data(), 0.1, 3, 0.0, 1.0},
                                       Results{restored[w].data()});
                    };
                    // An exception that leaves a thread's function ends the program, so the second
                    // worker's is stored here and thrown again on the main thread after the join.
                    std::exception_ptr failure;
                    std::thread other([&] {
                        try {
                            one(1);
                        } catch (...) {
                            failure = std::current_exception();
                        }
                    });
                    one(0);
                    other.join();
                    if (failure)
                        std::rethrow_exception(failure);
                    std::fprintf(stderr, "solved\n");
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "solved");
    }
}

} // namespace
} // namespace glim
