// Both engines side by side: per-iteration time of the reference engine, of the fast engine and
// of the fast engine's transforms alone, planning time, and peak working memory per pixel.
//
//   glim_benchmark                      every size and filter count, then the table
//   glim_benchmark --benchmark_filter=1024x1024
//   glim_benchmark --per-iteration M N m THREADS RUNS   the fast engine alone, best of RUNS, ms
//
// A solve's per-iteration time is (t(1 + K iterations) - t(set-up only)) / K, so the set-up and
// the planning are not counted in it; the planning is timed on its own.

#include "host/console.h"
#include "kernels/storage.h"
#include "operators/fft_plan.h"
#include "operators/real_transform.h"
#include "solver/solve.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// M counts rows and N columns. Arrays here are column-major: pixel (r, c) sits at r + M * c.
struct Size {
    int M, N;
};

// registerAll and printTable both walk this list, so a size added here gets its benchmarks and its
// table rows together.
const Size sizes[] = {{256, 256},   {512, 512},   {1000, 1000},
                      {1024, 1024}, {1536, 1024}, {2048, 2048}};

// A striped test image and m filters: a vertical line, a Dirac, a horizontal line.
struct Inputs {
    // filters holds m arrays of M * N values one after another; types and alphas have one entry
    // per filter.
    int M, N, m;
    std::vector<double> image, filters, types, alphas;
};

Inputs makeInputs(int M, int N, int m) {
    // The initialisers are positional and must follow the order of the members.
    Inputs in{M,
              N,
              m,
              std::vector<double>(std::size_t(M) * N),
              std::vector<double>(std::size_t(M) * N * m, 0.0),
              std::vector<double>(m, 2.0),
              std::vector<double>(m, 0.05)};
    for (int c = 0; c < N; ++c)
        for (int r = 0; r < M; ++r)
            in.image[r + std::size_t(M) * c] =
                100.0 + 50.0 * std::sin(0.01 * r) * std::cos(0.013 * c) + 10.0 * std::sin(7.1 * c);
    const std::size_t n = std::size_t(M) * N;
    for (int i = 0; i < m; ++i) {
        // Filter i starts i whole images into the array; n is a std::size_t, so the product is not
        // computed in int.
        double* f = in.filters.data() + i * n;
        // With m = 1 there is only the vertical line, m = 2 adds the Dirac and m = 3 the
        // horizontal line. A larger m repeats the horizontal one.
        if (i == 1) {
            f[0] = 1.0;
        } else if (i == 0) {
            // The fifteen taps are centred on row 0 and wrap round: with M = 256, r = -7 lands in
            // row 249 and r = 7 in row 7. Each is 1 / sqrt(15), so their squares sum to 1, as the
            // Dirac's does.
            for (int r = -7; r <= 7; ++r)
                f[(r + M) % M] = 1.0 / std::sqrt(15.0);
        } else {
            // The same line along row 0: neighbouring columns are M values apart, hence the
            // stride.
            for (int c = -7; c <= 7; ++c)
                f[std::size_t(M) * ((c + N) % N)] = 1.0 / std::sqrt(15.0);
        }
    }
    return in;
}

// Times one whole solve, planning and set-up included; perIteration takes those out by subtracting
// a second run. The problem holds plain pointers into `in`, which must stay alive and unchanged
// during the call.
double solveSeconds(const Inputs& in, glim::Engine engine, int iterations, int threads) {
    glim::Problem p;
    p.rows = in.M;
    p.columns = in.N;
    p.filterCount = in.m;
    p.image = in.image.data();
    p.epsilon = 1.0;
    p.penaltyTypes = in.types.data();
    p.filters = in.filters.data();
    p.alphas = in.alphas.data();
    // The budget is one more than the iterations wanted, so iterations = 0 gives a budget of 1,
    // the set-up-only run.
    p.maxIterations = iterations + 1;
    p.precision = -INFINITY; // never stops early
    p.bound = 1e6;
    // Allocated and zeroed before the clock starts, so the result array costs no measured time.
    std::vector<double> restored(in.image.size());
    glim::SolveOptions options;
    options.engine = engine;
    options.threads = threads;
    // The callback drops the text it is handed, which keeps console output out of the timing.
    glim::host::ScopedConsole quiet([](std::string_view) {});
    const auto start = Clock::now();
    glim::solve(p, glim::Results{restored.data()}, options);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of one iteration: the difference between K iterations and none.
double perIteration(const Inputs& in, glim::Engine engine, int threads) {
    // Computed in double, so a large size cannot overflow int.
    const double pixels = double(in.M) * in.N;
    // Larger images get fewer iterations to bound the running time. 2048x2048 has about 4.2e6
    // pixels and gets 2 on the reference engine and 8 on the fast one; 1024x1024 gets 3 and 20;
    // 512x512 gets 8 and 20.
    const int k = engine == glim::Engine::reference ? (pixels > 2e6   ? 2
                                                       : pixels > 5e5 ? 3
                                                                      : 8)
                                                    : (pixels > 2e6 ? 8 : 20);
    // Both runs use the same inputs, engine and thread count, so what they share cancels in the
    // difference. Noise in either run stays in it, divided by k.
    const double setUp = solveSeconds(in, engine, 0, threads);
    return (solveSeconds(in, engine, k, threads) - setUp) / k;
}

// The fast engine's transforms alone: m + 1 real-to-complex and m + 1 complex-to-real ones per
// iteration, with plans made as the engine makes them - its staged transform - or, for the
// comparison that chose it, FFTW's own two-dimensional plans.
struct TransformTimes {
    // Both in seconds; perIteration covers m + 1 forward and backward pairs, not one transform.
    double perIteration, planning;
};

enum class Transform { staged, fftw2d };

TransformTimes transformsAlone(int M, int N, int m, unsigned flags, int threads,
                               Transform kind = Transform::staged) {
    // The spectrum of real data is conjugate symmetric, so M / 2 + 1 rows of each column suffice:
    // 129 for M = 256.
    const std::size_t n = std::size_t(M) * N, half = std::size_t(M / 2 + 1) * N;
    double* real = glim::allocateFftw<double>(n);
    double* out = glim::allocateFftw<double>(n);
    glim::Complex* spectrum = glim::allocateFftw<glim::Complex>(half);
    fftw_forget_wisdom(); // each planning from scratch, as in a call
    const auto start = Clock::now();
    // Only the plans of the requested kind are constructed, and inside the timed stretch; pair()
    // tells the kinds apart by whether staged holds a value.
    std::optional<glim::RealTransform2d> staged;
    std::optional<glim::FftPlan> forward, backward;
    if (kind == Transform::staged) {
        staged.emplace(M, N, real, spectrum, flags, threads);
    } else {
        // Planning time covers both directions. The backward plan is made for real but run into
        // out, which comes from the same allocator.
        forward.emplace(glim::FftPlan::realForward2d(M, N, real, spectrum, flags, threads));
        backward.emplace(glim::FftPlan::realBackward2d(M, N, spectrum, real, flags, threads));
    }
    const double planning = std::chrono::duration<double>(Clock::now() - start).count();
    // The input is filled only after planning, because FFTW may overwrite the arrays while it
    // measures candidate plans.
    for (std::size_t j = 0; j < n; ++j)
        real[j] = std::sin(0.001 * double(j));
    // The 2-D backward plan overwrites its spectrum, which the next forward one makes again, so
    // the values stay those of an image either way.
    const auto pair = [&] {
        // The backward transform writes to out rather than real, so every pair starts from the
        // same input and the unnormalised results cannot grow from one pair to the next.
        if (staged) {
            staged->forward(real, spectrum);
            staged->backward(spectrum, out);
        } else {
            forward->execute(real, spectrum);
            backward->execute(spectrum, out);
        }
    };
    // Only 2048x2048 among the listed sizes exceeds two million pixels and gets 4 repetitions; the
    // others get 10.
    const int reps = n > 2000000 ? 4 : 10;
    pair(); // first touch of every page, outside the timing
    const auto run = Clock::now();
    for (int k = 0; k < reps; ++k) {
        // The bound is inclusive: m = 2 runs three pairs, which together stand for one iteration.
        for (int t = 0; t <= m; ++t) {
            pair();
        }
    }
    const double each = std::chrono::duration<double>(Clock::now() - run).count() / reps;
    fftw_free(out);
    fftw_free(real);
    fftw_free(spectrum);
    return {each, planning};
}

// Reads one value in KiB from the process status, or -1 if no line starts with the field. The name
// is passed with its colon; the substring then skips one separator, and stol passes over leading
// blanks and stops before the unit, so a line ending in "1234 kB" gives 1234.
long kibibytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0)
            return std::stol(line.substr(length + 1));
    return -1;
}

// Peak working memory of one solve in bytes per pixel: a fresh process (this program, run with
// --memory-child) reports its peak resident size above what it held just before the solve, the
// inputs and the result array already in place.
double measureInChild(int M, int N, int m, glim::Engine engine) {
    Inputs in = makeInputs(M, N, m);
    // Written in full here so that its pages are already resident when `before` is read and do not
    // count as the solve's memory.
    std::vector<double> restored(in.image.size(), 1.0);
    // This must come after the inputs are built and before the solve, since it is the baseline
    // that gets subtracted.
    const long before = kibibytes("VmRSS:");
    glim::Problem p;
    p.rows = M;
    p.columns = N;
    p.filterCount = m;
    p.image = in.image.data();
    p.epsilon = 1.0;
    p.penaltyTypes = in.types.data();
    p.filters = in.filters.data();
    p.alphas = in.alphas.data();
    p.maxIterations = 3;
    p.precision = -INFINITY;
    p.bound = 1e6;
    glim::SolveOptions options;
    options.engine = engine;
    glim::host::ScopedConsole quiet([](std::string_view) {});
    glim::solve(p, glim::Results{restored.data()}, options);
    // VmHWM is the peak over the life of the process and does not fall when memory is freed, which
    // is why each measurement needs a process of its own. For 2048x2048, a rise of 409600 KiB is
    // 409600 * 1024 / 4194304 = 100 bytes per pixel.
    return (kibibytes("VmHWM:") - before) * 1024.0 / (double(M) * N);
}

double peakBytesPerPixel(int M, int N, int m, glim::Engine engine) {
    char command[256];
    // The path names this process by number: popen runs the command through a shell, in which
    // /proc/self would no longer mean this program. The last argument is 1 for the fast engine and
    // 0 for the reference, as main decodes it.
    std::snprintf(command, sizeof command, "/proc/%d/exe --memory-child %d %d %d %d",
                  int(::getpid()), M, N, m, engine == glim::Engine::fast ? 1 : 0);
    FILE* child = ::popen(command, "r");
    if (child == nullptr)
        return NAN;
    double value = NAN;
    // A child that ended without printing a number leaves nothing to parse, and the result is then
    // NAN rather than an error.
    if (std::fscanf(child, "%lf", &value) != 1)
        value = NAN;
    ::pclose(child);
    return value;
}

// Times are in seconds and memory in bytes per pixel. A field stays NAN until its benchmark has
// run, so a filtered run prints nan in the columns it skipped.
struct Row {
    double reference = NAN, fast = NAN, transforms = NAN, fast4 = NAN, fast1big = NAN,
           transforms4 = NAN;
    double planEstimate = NAN, planMeasure = NAN, transformsMeasure = NAN, transforms2d = NAN;
    double memoryReference = NAN, memoryFast = NAN;
};
// The benchmark bodies fill this and printTable reads it afterwards. References to map elements
// survive later insertions, so a body may hold on to its row.
std::map<std::string, Row> table;

// Gives for example "2048x2048 m=2"; printTable looks that very string up as a literal, so the
// format has to stay in step with it.
std::string key(const Size& s, int m) {
    return std::to_string(s.M) + "x" + std::to_string(s.N) + " m=" + std::to_string(m);
}

// The bodies only run later, from RunSpecifiedBenchmarks, when this function has returned. They
// therefore capture s, m and k by value.
void registerAll() {
    for (const Size& s : sizes)
        for (int m = 1; m <= 3; ++m) {
            const std::string name =
                std::to_string(s.M) + "x" + std::to_string(s.N) + "/m" + std::to_string(m);
            const std::string k = key(s, m);
            // The body measures its own time and reports it through SetIterationTime, hence manual
            // time. A single library iteration is enough, as perIteration already averages over
            // several solver iterations.
            benchmark::RegisterBenchmark(("reference/" + name).c_str(),
                                         [s, m, k](benchmark::State& state) {
                                             const Inputs in = makeInputs(s.M, s.N, m);
                                             for (auto _ : state) {
                                                 const double t =
                                                     perIteration(in, glim::Engine::reference, 1);
                                                 state.SetIterationTime(t);
                                                 table[k].reference = t;
                                             }
                                         })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("fast/" + name).c_str(),
                                         [s, m, k](benchmark::State& state) {
                                             const Inputs in = makeInputs(s.M, s.N, m);
                                             for (auto _ : state) {
                                                 const double t =
                                                     perIteration(in, glim::Engine::fast, 1);
                                                 state.SetIterationTime(t);
                                                 table[k].fast = t;
                                             }
                                         })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(
                ("transforms/" + name).c_str(),
                [s, m, k](benchmark::State& state) {
                    for (auto _ : state) {
                        // Three variants run here, but only the staged transform with estimated
                        // plans is reported as the benchmark's time; the other two reach the table
                        // alone.
                        const TransformTimes e = transformsAlone(s.M, s.N, m, FFTW_ESTIMATE, 1);
                        const TransformTimes x = transformsAlone(s.M, s.N, m, FFTW_MEASURE, 1);
                        const TransformTimes d =
                            transformsAlone(s.M, s.N, m, FFTW_ESTIMATE, 1, Transform::fftw2d);
                        state.SetIterationTime(e.perIteration);
                        Row& row = table[k];
                        row.transforms = e.perIteration;
                        row.planEstimate = e.planning;
                        row.planMeasure = x.planning;
                        row.transformsMeasure = x.perIteration;
                        row.transforms2d = d.perIteration;
                    }
                })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(
                ("memory/" + name).c_str(),
                [s, m, k](benchmark::State& state) {
                    for (auto _ : state) {
                        Row& row = table[k];
                        // Each engine is measured in a separate child, so the peak of one cannot
                        // hide that of the other. The time reported for this benchmark is that of
                        // running the children; the counters carry the result.
                        row.memoryReference =
                            peakBytesPerPixel(s.M, s.N, m, glim::Engine::reference);
                        row.memoryFast = peakBytesPerPixel(s.M, s.N, m, glim::Engine::fast);
                        state.counters["reference_B_per_px"] = row.memoryReference;
                        state.counters["fast_B_per_px"] = row.memoryFast;
                    }
                })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    // Threads on a large image.
    const Size big{2048, 2048};
    benchmark::RegisterBenchmark(
        "fast-4-threads/2048x2048/m2",
        [big](benchmark::State& state) {
            const Inputs in = makeInputs(big.M, big.N, 2);
            for (auto _ : state) {
                // Best of three: on a shared machine single runs of this size vary by a third.
                double one = INFINITY, four = INFINITY;
                for (int run = 0; run < 3; ++run) {
                    // One and four threads take turns within each round, so a slow spell of the
                    // machine tends to touch both.
                    one = std::fmin(one, perIteration(in, glim::Engine::fast, 1));
                    four = std::fmin(four, perIteration(in, glim::Engine::fast, 4));
                }
                state.SetIterationTime(four);
                table[key(big, 2)].fast1big = one;
                table[key(big, 2)].fast4 = four;
                table[key(big, 2)].transforms4 =
                    transformsAlone(big.M, big.N, 2, FFTW_ESTIMATE, 4).perIteration;
            }
        })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

void printTable() {
    std::printf("\nPer iteration (one thread unless said), planning, and peak working memory\n\n");
    std::printf(
        "| image, filters | reference ms | fast ms | fast transforms ms | reference / fast | "
        "fast / transforms | planning estimate / measure ms | transforms measured ms | "
        "FFTW 2-D transforms ms | memory B/px reference / fast |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    // Walks the size list rather than the map, whose string order would put 1000x1000 before
    // 256x256.
    for (const Size& s : sizes)
        for (int m = 1; m <= 3; ++m) {
            // find, unlike operator[], does not create an empty row for a size that was filtered
            // out.
            const auto it = table.find(key(s, m));
            if (it == table.end())
                continue;
            const Row& r = it->second;
            // A reference / fast above 1 means the fast engine is quicker; a fast / transforms
            // near 1 means its transforms take nearly all of its time. NAN in either operand
            // carries through to the ratio.
            std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f / %.0f | %.1f | %.1f | "
                        "%.0f / %.0f |\n",
                        it->first.c_str(), r.reference * 1e3, r.fast * 1e3, r.transforms * 1e3,
                        r.reference / r.fast, r.fast / r.transforms, r.planEstimate * 1e3,
                        r.planMeasure * 1e3, r.transformsMeasure * 1e3, r.transforms2d * 1e3,
                        r.memoryReference, r.memoryFast);
        }
    const auto big = table.find("2048x2048 m=2");
    // The ordinary m = 2 benchmarks create this same row, so its presence does not show that the
    // thread benchmark ran; fast4 does.
    if (big != table.end() && !std::isnan(big->second.fast4))
        std::printf(
            "\n2048x2048 m=2, fast engine, best of 3 runs: 1 thread %.1f ms, "
            "4 threads %.1f ms per iteration: %.2fx; its transforms alone on 4 threads %.1f ms\n",
            big->second.fast1big * 1e3, big->second.fast4 * 1e3,
            big->second.fast1big / big->second.fast4, big->second.transforms4 * 1e3);
}

} // namespace

int main(int argc, char** argv) {
    // Handled before anything is registered: the child must print one number and nothing else,
    // because the parent parses its standard output.
    if (argc == 6 && std::strcmp(argv[1], "--memory-child") == 0) {
        std::printf(
            "%.3f\n",
            measureInChild(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                           std::atoi(argv[5]) ? glim::Engine::fast : glim::Engine::reference));
        return 0;
    }
    if (argc == 7 && std::strcmp(argv[1], "--per-iteration") == 0) {
        const int M = std::atoi(argv[2]), N = std::atoi(argv[3]), m = std::atoi(argv[4]);
        const int threads = std::atoi(argv[5]), runs = std::atoi(argv[6]);
        // atoi returns 0 for text that is not a number, so such arguments are turned away here
        // too.
        if (M < 1 || N < 1 || m < 1 || threads < 1 || runs < 1) {
            std::fprintf(stderr, "--per-iteration wants M N m THREADS RUNS, each at least 1\n");
            return 2;
        }
        const Inputs in = makeInputs(M, N, m);
        double best = INFINITY;
        for (int run = 0; run < runs; ++run) {
            best = std::fmin(best, perIteration(in, glim::Engine::fast, threads));
        }
        std::printf("%.1f\n", best * 1e3);
        return 0;
    }
    registerAll();
    // Initialize removes the flags it knows from argv; whatever is left counts as unrecognised and
    // ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // The rows exist only once the benchmarks have run.
    printTable();
    benchmark::Shutdown();
    return 0;
}
