#include "cli/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace glim::cli {
namespace {

std::string clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

} // namespace

Progress::Progress(bool enabled, std::int32_t slices, std::int32_t iterations, int workers)
    : enabled_(enabled), slices_(slices), iterations_(std::max(iterations - 1, 1)),
      current_(static_cast<std::size_t>(std::max(workers, 1))),
      start_(std::chrono::steady_clock::now()) {
    if (!enabled_) {
        return;
    }
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
            draw(false);
        }
    });
}

Progress::~Progress() {
    if (!enabled_) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    draw(true);
}

void Progress::draw(bool final) {
    const std::int32_t done = done_.load(std::memory_order_relaxed);
    // Work done in slices: finished ones, plus the fraction of the budget the others have run.
    // Slices that stop early make the estimate pessimistic, never optimistic.
    double work = done;
    std::int32_t shownIteration = 0;
    for (const auto& k : current_) {
        const std::int32_t v = k.load(std::memory_order_relaxed);
        work += std::min(1.0, double(v) / iterations_);
        shownIteration = std::max(shownIteration, v);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const int width = 30;
    const int filled = slices_ > 0 ? static_cast<int>(width * std::min(1.0, work / slices_)) : 0;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    std::string left = "--:--:--";
    if (work > 0.0 && work < slices_) {
        left = clock(elapsed * (slices_ - work) / work);
    } else if (work >= slices_) {
        left = clock(0.0);
    }
    if (final) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        return;
    }
    std::fprintf(stderr, "\r\033[Kglim [%s] %d/%d slices  iteration %d/%d  elapsed %s  left %s",
                 bar.c_str(), done, slices_, shownIteration, iterations_, clock(elapsed).c_str(),
                 left.c_str());
    std::fflush(stderr);
}

} // namespace glim::cli
