#include "cli/threads.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace glim::cli {

void runThreads(int count, const std::function<void(int)>& body,
                const std::function<void(std::exception_ptr)>& failed) {
    std::mutex mutex;
    std::exception_ptr first;
    const auto fail = [&](std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            if (!first) {
                first = e;
            }
        }
        failed(e);
    };
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(count > 0 ? count : 0));
    try {
        for (int k = 0; k < count; ++k) {
            threads.emplace_back([&, k] {
                try {
                    body(k);
                } catch (...) {
                    fail(std::current_exception());
                }
            });
        }
    } catch (const std::system_error& e) {
        // The system's reason alone ("Resource temporarily unavailable") does not say what could
        // not be had; its code is kept.
        fail(std::make_exception_ptr(std::system_error(e.code(), "cannot start a worker thread")));
    } catch (...) {
        fail(std::current_exception());
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// Measured with glim_solve_scaling_benchmark (a light-sheet plane restored under auto, 6 cores;
// seconds of one restoration alone, and slices per second of cores / t of them side by side):
//   2048 x 2048: 1 thread 7.59 s, 2 threads 4.17 s (1.82 x), 4: 2.41 s (3.14 x), 8: 2.38 s;
//                6 x 1 thread 0.63 slices/s, 3 x 2 threads 0.52, 1 x 4 threads 0.39;
//   1024 x 1024: 1 thread 1.38 s, 2: 0.79 s (1.76 x), 4: 0.44 s (3.15 x);
//                6 x 1 thread 2.22 slices/s, 3 x 2 threads 2.37, 1 x 4 threads 1.52;
//   512 x 512:   1 thread 0.205 s, 2: 0.216 s (0.95 x), 4: 0.146 s (1.40 x), 8: 0.177 s;
//                6 x 1 thread 12.1 slices/s, 3 x 2 threads 9.9.
// Whole slices side by side beat threads within one wherever there are units enough; below
// 1024 x 1024 threads within one gain next to nothing, and from 8 threads on little (one
// 2048 x 2048 plane on 15 cores, the whole tool run: 8 threads 1.19 s, 12 1.04 s, 15 1.06 s).
namespace {
constexpr std::int64_t threadedPixels = 1024 * 1024;
constexpr int mostThreads = 8;
} // namespace

int threadsEach(int cores, int atOnce, std::int64_t pixels, int threads) {
    if (threads > 0) {
        return threads;
    }
    return pixels < threadedPixels ? 1 : std::clamp(cores / std::max(atOnce, 1), 1, mostThreads);
}

CoreSplit splitCores(int cores, std::int64_t units, std::int64_t pixels, int jobs, int threads) {
    cores = std::max(cores, 1);
    const int wanted = jobs > 0 ? jobs : threads > 0 ? std::max(1, cores / threads) : cores;
    const int atOnce = int(std::clamp<std::int64_t>(units, 1, wanted));
    return {atOnce, threadsEach(cores, atOnce, pixels, threads)};
}

std::string coreSplitText(const CoreSplit& split, int cores, const char* unit, const char* units) {
    return std::to_string(split.atOnce) + " " + (split.atOnce == 1 ? unit : units) + " at once, " +
           std::to_string(split.threadsEach) +
           (split.threadsEach == 1 ? " thread each, on " : " threads each, on ") +
           std::to_string(cores) + (cores == 1 ? " core" : " cores");
}

} // namespace glim::cli
