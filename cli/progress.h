#pragma once
// The progress of a run on standard error: on a terminal a bar redrawn a few times a second that
// fits the terminal's width; otherwise (a pipe, a log file) a plain line every few seconds and at
// the end. Iterations are counted as the budget is given: the first is 1, the last of a full
// budget of 200 is 200.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace glim::cli {

// What the display shows, measured at one moment; the formatting below is pure so it can be
// checked at every width.
struct ProgressState {
    std::int32_t done = 0, slices = 0;
    std::int32_t iteration = 0; // the furthest slice under way, 1-based; 0: none under way
    std::int32_t budget = 0;
    double elapsed = 0.0;     // seconds
    double rate = 0.0;        // finished slices per second; 0 before the first
    double left = -1.0;       // seconds; negative: not known yet
    bool leftIsBound = false; // no slice finished yet: the budget's time, an upper bound
};

// One slice under way: its iteration (0 before the first) and the seconds it has run.
struct SliceUnderWay {
    std::int32_t iteration = 0;
    double seconds = 0.0;
};

// The state at `elapsed` seconds from the solver's counts: `underWay` holds each worker's slice,
// its iteration as the solver counts it (1 .. budget - 1 after the start's evaluation, which is
// the budget's first; 0 before it) and the seconds it has run.
ProgressState progressState(std::int32_t done, std::int32_t slices, std::int32_t budget,
                            double elapsed, std::int64_t finishedIterations,
                            const std::vector<SliceUnderWay>& underWay);

// The time left from what was measured: after the first finished slice, the slices still to do at
// the rate slices have been finishing, less the share the slices under way have done of the mean
// iteration count of the finished ones (a solve usually stops on the gap test well before its
// budget); before it, each slice under way at its own iteration rate, to the end of its budget.
void estimateLeft(ProgressState& state, std::int64_t finishedIterations,
                  const std::vector<SliceUnderWay>& underWay);

// The bar, at most `width` characters, parts dropped in a fixed order as the width shrinks:
// the elapsed time, the name, the bar itself (from 30 characters down to 10, then gone), the
// iteration, the time left; the slice count is cut last.
std::string barLine(const ProgressState& state, int width);
// "glim: 12/50 slices, 3.1 slices/s, about 12 s left"
std::string plainLine(const ProgressState& state);
// "1 h 2 min", "3 min 5 s", "12 s"
std::string plainDuration(double seconds);
// The run's last line, e.g. "glim: wrote out.tif: 50 slices in 1 min 4 s; 47 stopped on the gap
// test, 3 ran the whole budget of 200 iterations"; counts of none are left out. Under
// --keep-white-noise, `whiteNoiseKept` counts the slices whose output kept white-noise
// components: "; white noise kept in 47 of 50 slices solved (--keep-white-noise), the others
// without a dirac filter".
std::string summaryLine(const std::string& output, std::int32_t slices, double seconds,
                        std::int32_t converged, std::int32_t unsolved, std::int32_t budget,
                        std::optional<std::int32_t> whiteNoiseKept = std::nullopt);
// Under --filter auto, when some slices took the axis prior: "glim: no stripe family found in 3
// of 50 slices: the axis prior was used"; empty when none did.
std::string axisPriorLine(std::int32_t priors, std::int32_t slices);
// The columns of standard error's terminal, else $COLUMNS, else 80.
int terminalWidth();

// The longest --progress-interval, in seconds: a day. Far below the 2^63 nanoseconds (about 292
// years) a wait of the clock can count; a wait beyond that has no conversion.
inline constexpr double longestProgressInterval = 86400.0;

class Progress {
public:
    enum class Mode { off, bar, lines };
    // `interval`: seconds between plain lines (mode lines); 0 writes one per finished slice. Held
    // within 0 ... longestProgressInterval.
    Progress(Mode mode, std::int32_t slices, std::int32_t budget, int workers,
             double interval = 5.0);
    ~Progress(); // stops the redraw thread; clears the bar, or writes the last line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Worker `worker` has finished iteration k (the solver's count, from 1) of its slice.
    void iteration(int worker, std::int32_t k) {
        if (mode_ != Mode::off) {
            current_[static_cast<std::size_t>(worker)].store(k, std::memory_order_relaxed);
        }
    }
    // Its slice is done after `lastIteration` iterations.
    void sliceDone(int worker, std::int32_t lastIteration);
    // Whole lines of text on standard error, between two of the display's: a bar is cleared first
    // and drawn again at its next tick.
    void print(const std::string& text);

private:
    ProgressState measure();
    void draw();
    void line(bool final);
    double now() const;

    Mode mode_;
    std::int32_t slices_, budget_;
    double interval_;
    std::vector<std::atomic<std::int32_t>> current_;
    std::vector<std::atomic<double>> sliceStart_; // seconds since the start
    std::atomic<std::int32_t> done_{0};
    std::atomic<std::int64_t> finishedIterations_{0};
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_; // the thread's wake-up, and one writer of a line at a time
    std::condition_variable wake_;
    bool stop_ = false;
    double lastLine_ = 0.0;
    std::int32_t lastLineDone_ = -1;
    std::thread thread_;
};

} // namespace glim::cli
