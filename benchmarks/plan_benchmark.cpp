// Slices per second of a stack restored with a solve() per slice (planning, filter spectra,
// operator norm and threads each time) against one plan executed per slice, on 1 and several
// workers, each worker a thread running whole slices on one thread of its own. The default
// filter set (filters/defaults.h: three vertical lines and a Dirac), a fixed budget and
// precision 0, so that both do the same iterations.
//
//   glim_plan_benchmark [--size 512x512:100] [--size 2048x2048:20] [--iterations 50]
//                       [--workers 1,4,8] [--rounds 2]
//
// Each round times every way once, alternating their order; the table gives the best round.

#include "filters/defaults.h"
#include "filters/filters.h"
#include "host/console.h"
#include "solver/plan.h"
#include "solver/solve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stack {
    int M, N, slices;
};

struct Inputs {
    int M, N, m;
    // Each image is column-major, M * N values.
    std::vector<std::vector<double>> images; // a few distinct slices, used in turn
    std::vector<double> filters, types, alphas;
};

Inputs makeInputs(int M, int N) {
    // m starts at 0 and is set below from the number of alphas, so it follows the default filter
    // set if that changes.
    Inputs in{M, N, 0, {}, {}, {}, {}};
    for (const glim::defaults::Line& l : glim::defaults::lines) {
        const std::vector<double> f = glim::filters::line(M, N, 0.0, l.width, l.length);
        in.filters.insert(in.filters.end(), f.begin(), f.end());
        in.alphas.push_back(l.alpha);
    }
    const std::vector<double> d = glim::filters::dirac(M, N);
    in.filters.insert(in.filters.end(), d.begin(), d.end());
    in.alphas.push_back(glim::defaults::diracAlpha);
    in.m = int(in.alphas.size());
    in.types.assign(in.m, 2.0);
    // The index s shifts the phase of both scene and stripes, which makes the four images differ.
    for (int s = 0; s < 4; ++s) {
        std::vector<double> image(std::size_t(M) * N);
        for (int c = 0; c < N; ++c) {
            const double stripe = 0.1 * std::sin(3.7 * c + s);
            for (int r = 0; r < M; ++r)
                image[r + std::size_t(M) * c] =
                    0.5 + 0.3 * std::sin(0.01 * r + s) * std::cos(0.013 * c) + stripe;
        }
        in.images.push_back(std::move(image));
    }
    return in;
}

enum class Way { solvePerSlice, onePlan };

// Seconds to restore `slices` slices on `workers` threads.
double run(const Inputs& in, int slices, int workers, int iterations, Way way) {
    // The set points into `in`, which must outlive the plan and the workers.
    const glim::FilterSet set{
        in.M, in.N, in.m, in.filters.data(), in.types.data(), in.alphas.data()};
    // Shared by all workers: each takes the next slice when it finishes one, so no slice is done
    // twice and a slow worker does not hold up a fixed share.
    std::atomic<int> next{0};
    // The clock starts before the plan is made, so onePlan pays for its planning once within the
    // measured time.
    const auto start = Clock::now();
    std::optional<glim::SolvePlan> plan;
    if (way == Way::onePlan)
        plan.emplace(set);
    const auto worker = [&] {
        glim::host::ScopedConsole quiet([](std::string_view) {});
        std::vector<double> restored(std::size_t(in.M) * in.N);
        // Each thread makes its own executor on the shared plan; without a plan it stays empty and
        // the loop calls solve() instead.
        std::optional<glim::PlanWorker> executor;
        if (plan)
            executor.emplace(*plan);
        // fetch_add returns the value before the increment. Every worker overshoots once before
        // stopping: 100 slices on 4 workers leave the counter at 104.
        for (int k; (k = next.fetch_add(1)) < slices;) {
            const std::vector<double>& image = in.images[std::size_t(k) % in.images.size()];
            if (executor) {
                // Budget, precision, epsilon and bound must match those of the solve() branch, or
                // the two ways would not do the same work.
                executor->execute({image.data(), glim::defaults::epsilon, iterations + 1, 0.0,
                                   glim::defaults::bound},
                                  glim::Results{restored.data()});
            } else {
                glim::Problem p{in.M,
                                in.N,
                                in.m,
                                image.data(),
                                glim::defaults::epsilon,
                                in.types.data(),
                                in.filters.data(),
                                in.alphas.data(),
                                iterations + 1,
                                0.0,
                                glim::defaults::bound};
                glim::solve(p, glim::Results{restored.data()});
            }
        }
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread is a worker too; workers = 1 creates no thread.
    for (int w = 1; w < workers; ++w)
        threads.emplace_back(worker);
    worker();
    // Joining before return is required: the threads use the plan, the counter and the lambda by
    // reference.
    for (std::thread& t : threads)
        t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// atoi stops at the comma, so "1,4,8" gives 1, 4 and 8. Empty text gives an empty list, and a
// trailing comma adds nothing.
std::vector<int> parseList(const char* text) {
    std::vector<int> values;
    for (const char* p = text; *p;) {
        values.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return values;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Stack> stacks;
    int iterations = 50, rounds = 2;
    std::vector<int> workers = {1, 4, 8};
    for (int a = 1; a + 1 < argc; a += 2) {
        if (std::strcmp(argv[a], "--size") == 0) {
            Stack s{};
            if (std::sscanf(argv[a + 1], "%dx%d:%d", &s.M, &s.N, &s.slices) != 3)
                return 2;
            // Each --size adds a stack; the default pair is used only when none was given.
            stacks.push_back(s);
        } else if (std::strcmp(argv[a], "--iterations") == 0) {
            iterations = std::atoi(argv[a + 1]);
        } else if (std::strcmp(argv[a], "--workers") == 0) {
            workers = parseList(argv[a + 1]);
        } else if (std::strcmp(argv[a], "--rounds") == 0) {
            rounds = std::atoi(argv[a + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[a]);
            return 2;
        }
    }
    if (stacks.empty())
        stacks = {{512, 512, 100}, {2048, 2048, 20}};

    std::printf("| stack | workers | solve() per slice, slices/s | one plan, slices/s | gain |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Stack& s : stacks) {
        const Inputs in = makeInputs(s.M, s.N);
        for (int w : workers) {
            // Index 0 holds the best time of solve() per slice, index 1 that of one plan.
            double best[2] = {INFINITY, INFINITY};
            for (int r = 0; r < rounds; ++r) {
                // Even rounds run solve() first and odd rounds the plan, so neither always gets
                // the position that a warm or busy machine favours.
                const Way order[2] = {r % 2 == 0 ? Way::solvePerSlice : Way::onePlan,
                                      r % 2 == 0 ? Way::onePlan : Way::solvePerSlice};
                for (Way way : order) {
                    const double t = run(in, s.slices, w, iterations, way);
                    double& b = best[way == Way::onePlan ? 1 : 0];
                    b = std::min(b, t);
                }
            }
            // Rates come from the best times: 100 slices in 10 s and 8 s print as 10 and 12.5
            // slices per second, a gain of 1.25.
            std::printf("| %d x %d x %d, m = %d, %d iterations | %d | %.4g | %.4g | %.3fx |\n", s.M,
                        s.N, s.slices, in.m, iterations, w, s.slices / best[0], s.slices / best[1],
                        best[0] / best[1]);
            std::fflush(stdout);
        }
    }
    return 0;
}
