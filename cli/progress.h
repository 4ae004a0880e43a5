#pragma once
// The progress bar of a run on a terminal: slices done, the iterations of the slices under way,
// elapsed time and an estimate of the time left, redrawn a few times a second on standard error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace glim::cli {

class Progress {
public:
    // `enabled` false makes every call a no-op (quiet, or not a terminal).
    Progress(bool enabled, std::int32_t slices, std::int32_t iterations, int workers);
    ~Progress(); // stops the redraw thread and clears the line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Worker `worker` has reached iteration k of its slice.
    void iteration(int worker, std::int32_t k) {
        if (enabled_) {
            current_[static_cast<std::size_t>(worker)].store(k, std::memory_order_relaxed);
        }
    }
    void sliceDone(int worker) {
        if (enabled_) {
            current_[static_cast<std::size_t>(worker)].store(0, std::memory_order_relaxed);
            done_.fetch_add(1, std::memory_order_relaxed);
        }
    }

private:
    void draw(bool final);

    bool enabled_;
    std::int32_t slices_, iterations_;
    std::vector<std::atomic<std::int32_t>> current_;
    std::atomic<std::int32_t> done_{0};
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace glim::cli
