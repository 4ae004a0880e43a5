// How a slice's restoration under --filter auto scales with the threads of its solve, and what
// its plan costs, per size: a light-sheet-like scene (bright blobs, a multiplicative gain per
// column, noise), its model estimated once, then
//   - plan s: the model's filter stack and RestorePlan made, as a run makes one per size and model;
//   - restorer s: a Restorer made on that plan;
//   - t threads: one restoration on t threads alone (the best of a few), and its speed-up;
//   - at once: cores / t restorations side by side, each on t threads, in slices per second -
//     what a folder or a stack gets from that split of the cores.
//
//   glim_solve_scaling_benchmark [--cores K] [SIZE ...]   (default: 512 2048; K the available
//                                                          cores)
//
// Its figures are those of the rule that splits the cores, in cli/threads.h.

#include "host/available_cores.h"
#include "restore/intensity.h"
#include "restore/model/noise_model.h"
#include "restore/restore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace r = glim::restore;

std::vector<double> lightSheet(std::int32_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.1, 0.9);
    std::vector<double> gain(std::size_t(n), 1.0);
    for (double& g : gain) {
        g = 1.0 - 0.25 * std::max(0.0, gauss(random));
    }
    struct Blob {
        double y, x, radius, height;
    };
    std::vector<Blob> blobs;
    for (int k = 0; k < 12; ++k) {
        blobs.push_back({uniform(random), uniform(random), 0.02 + 0.06 * uniform(random),
                         800.0 + 2200.0 * uniform(random)});
    }
    std::vector<double> image(std::size_t(n) * std::size_t(n));
    for (std::int32_t c = 0; c < n; ++c) {
        for (std::int32_t row = 0; row < n; ++row) {
            const double y = double(row) / n, x = double(c) / n;
            double scene = 120.0 + 40.0 * std::sin(3.0 * x) * y;
            for (const Blob& b : blobs) {
                scene += b.height * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) /
                                             (b.radius * b.radius));
            }
            image[std::size_t(row) + std::size_t(n) * std::size_t(c)] =
                scene * gain[std::size_t(c)] + 100.0 + 4.0 * gauss(random) +
                std::sqrt(scene) * gauss(random);
        }
    }
    return image;
}

double since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// `workers` restorations of `image` side by side, each on its own Restorer of a plan of
// `threads` threads; the seconds from the first start to the last end.
double sideBySide(std::int32_t n, const std::vector<double>& image, const r::FilterStack& stack,
                  int threads, int workers) {
    const r::RestorePlan plan(n, n, stack.view(), glim::Engine::fast, threads);
    std::vector<std::unique_ptr<r::Restorer>> restorers;
    for (int w = 0; w < workers; ++w) {
        restorers.push_back(std::make_unique<r::Restorer>(plan));
    }
    r::RestoreOptions options;
    options.threads = threads;
    const auto start = Clock::now();
    std::vector<std::thread> running;
    for (int w = 0; w < workers; ++w) {
        running.emplace_back([&, w] {
            std::vector<double> out(image.size());
            restorers[std::size_t(w)]->restore({n, n, image.data(), "image", nullptr, {}}, options,
                                               glim::io::SampleType::float64, out.data());
        });
    }
    for (std::thread& t : running) {
        t.join();
    }
    return since(start);
}

} // namespace

int main(int argc, char** argv) {
    int cores = glim::host::availableCores();
    std::vector<std::int32_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc) {
            cores = std::max(1, std::atoi(argv[++i]));
        } else {
            sizes.push_back(std::atoi(argv[i]));
        }
    }
    if (sizes.empty()) {
        sizes = {512, 2048};
    }
    std::printf("%d cores\n%6s %8s %10s %7s %10s %8s %8s %12s\n", cores, "size", "plan s",
                "restorer s", "threads", "alone s", "speedup", "at once", "slices/s");
    for (std::int32_t n : sizes) {
        const std::vector<double> image = lightSheet(n, 5);
        const double scale = r::robustRange(image.data(), image.size());
        const r::NoiseModel model = r::estimateNoiseModel(image.data(), n, n, scale);
        auto start = Clock::now();
        const r::FilterStack stack = r::buildFilterStack(model.filters, n, n);
        const r::RestorePlan plan(n, n, stack.view(), glim::Engine::fast, 1);
        const double planSeconds = since(start);
        start = Clock::now();
        { const r::Restorer restorer(plan); }
        const double restorerSeconds = since(start);
        const int rounds = n >= 2048 ? 2 : 5;
        double one = 0.0;
        for (int threads : {1, 2, 4, 8}) {
            double alone = 1e300;
            for (int k = 0; k < rounds; ++k) {
                alone = std::min(alone, sideBySide(n, image, stack, threads, 1));
            }
            one = threads == 1 ? alone : one;
            const int workers = std::max(1, cores / threads);
            const double together = sideBySide(n, image, stack, threads, workers);
            std::printf("%6d %8.3f %10.3f %7d %10.3f %8.2f %8d %12.2f\n", n, planSeconds,
                        restorerSeconds, threads, alone, one / alone, workers, workers / together);
            std::fflush(stdout);
        }
    }
    return 0;
}
