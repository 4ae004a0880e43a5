/*
 * Turns the counts that worker threads leave behind into text on standard error. Workers store
 * into atomics through iteration() and sliceDone(); measure() reads these into a ProgressState,
 * progressState() and estimateLeft() derive the furthest iteration, the rate and the time left,
 * and barLine() or plainLine() formats the result for draw() or line(). A timed thread drives the
 * redraws, while sliceDone() may also write a plain line itself, so mutex_ keeps the writers apart
 * and guards stop_ and the marks of the last line. The formatting functions keep no state and can
 * be called without a Progress.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace glim::cli {
namespace {

// Seconds rounded to a whole count: NaN and negatives are 0, and a count past 10^15 s (some 30
// million years, no run's) is held there, since a double beyond long has no conversion.
long wholeSeconds(double seconds) {
    return static_cast<long>(std::min(seconds > 0.0 ? seconds : 0.0, 1e15) + 0.5);
}

// Hours are not wrapped into days and may take more than two digits: 3725.4 s gives 01:02:05 and
// 360000 s gives 100:00:00. The cap in wholeSeconds keeps the hours to 12 digits, which fits the
// buffer.
std::string clock(double seconds) {
    const long s = wholeSeconds(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// The pattern must take exactly one double; text beyond 63 characters is cut.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string count(std::int32_t a, std::int32_t b) {
    return std::to_string(a) + "/" + std::to_string(b);
}

} // namespace

void estimateLeft(ProgressState& state, std::int64_t finishedIterations,
                  const std::vector<SliceUnderWay>& underWay) {
    // An average over the whole run so far, so it follows a change of speed only slowly.
    state.rate = state.done > 0 && state.elapsed > 0.0 ? state.done / state.elapsed : 0.0;
    state.left = -1.0;
    state.leftIsBound = false;
    if (state.done >= state.slices) {
        state.left = 0.0;
        return;
    }
    if (state.rate > 0.0) {
        // At least 1, so that slices finished after 0 iterations do not lead to a division by zero
        // below.
        const double mean = std::max(1.0, double(finishedIterations) / state.done);
        double share = 0.0;
        for (const SliceUnderWay& w : underWay) {
            // With 10 of 50 slices done in 20 s (0.5 slices/s) and a mean of 100 iterations,
            // slices at iterations 50 and 100 count 0.5 and 0.9, leaving (50 - 10 - 1.4) / 0.5 =
            // 77.2 s. Without the cap, a slice running past the mean would count as more than
            // finished.
            share += std::min(0.9, w.iteration / mean); // it has not stopped yet
        }
        state.left = std::max(0.0, state.slices - state.done - share) / state.rate;
        return;
    }
    // The solver counts iterations 1 .. budget - 1 after the start's evaluation.
    const double last = std::max(1, state.budget - 1);
    double remaining = 0.0, perSlice = 0.0;
    int running = 0;
    for (const SliceUnderWay& w : underWay) {
        // A slice still at iteration 0 has no rate to measure; it is left out of `running` and so
        // counted among those to start. The test on seconds also drops a slice whose start was
        // stored just after measure() read the clock.
        if (w.iteration > 0 && w.seconds > 0.0) {
            const double perIteration = w.seconds / w.iteration;
            remaining = std::max(remaining, (last - w.iteration) * perIteration);
            perSlice = std::max(perSlice, last * perIteration);
            ++running;
        }
    }
    if (running == 0) {
        return;
    }
    const int workers = std::max<int>(1, int(underWay.size()));
    const int toStart = std::max(0, state.slices - running);
    // The slowest slice under way runs out its budget, then the rest follow in rounds of one per
    // worker. With a budget of 200, 4 workers each at iteration 50 after 5 s, and 10 slices: 149 *
    // 0.1 = 14.9 s, plus ceil(6 / 4) = 2 rounds of 19.9 s, gives 54.7 s.
    state.left = std::max(0.0, remaining) + std::ceil(double(toStart) / workers) * perSlice;
    state.leftIsBound = true;
}

std::string barLine(const ProgressState& s, int width) {
    if (width <= 0) {
        return {};
    }
    bool name = true, elapsed = true, bar = true, iteration = s.iteration > 0, left = true;
    // Reads the flags by reference, so each call reflects the parts dropped so far.
    const auto text = [&](int barWidth) {
        std::string out = name ? "glim " : "";
        if (bar) {
            // Rounded down, so the bar is full only once every slice is done. The limit of 1 keeps
            // `filled` within barWidth; beyond it the count of dots would wrap to a huge size.
            const int filled =
                s.slices > 0 ? int(barWidth * std::min(1.0, double(s.done) / s.slices)) : 0;
            out += '[';
            out.append(std::size_t(filled), '#');
            out.append(std::size_t(barWidth - filled), '.');
            out += "] ";
        }
        out += count(s.done, s.slices) + " slices";
        if (iteration) {
            out += "  iteration " + count(s.iteration, s.budget);
        }
        if (elapsed) {
            out += "  elapsed " + clock(s.elapsed);
        }
        if (left) {
            // The dashes are as wide as a time below 100 hours, so the line keeps its length when
            // the first estimate replaces them.
            out += "  left " + (s.left < 0.0 ? std::string("--:--:--")
                                             : (s.leftIsBound ? "< " : "") + clock(s.left));
        }
        return out;
    };
    for (int stage = 0;; ++stage) {
        // The length of everything but the bar: an empty bar still writes "[] ", three characters.
        const int fixed = int(text(0).size()) - (bar ? 3 : 0);
        // With 50 fixed characters, a width of 79 leaves a bar of 26. A width of 62 would leave 9,
        // so the elapsed time (18 characters) goes first and the bar gets 27.
        if (bar && width - fixed - 3 >= 10) {
            return text(std::min(30, width - fixed - 3));
        }
        if (!bar && fixed <= width) {
            return text(0);
        }
        switch (stage) {
        case 0:
            elapsed = false;
            break;
        case 1:
            name = false;
            break;
        case 2:
            bar = false;
            break;
        case 3:
            iteration = false;
            break;
        case 4:
            left = false;
            break;
        default:
            return text(0).substr(0, std::size_t(width));
        }
    }
}

std::string plainDuration(double seconds) {
    // Rounded before it is split into units, so 59.6 s reads "1 min 0 s" and never "60 s".
    const long s = wholeSeconds(seconds);
    if (s < 60) {
        return std::to_string(s) + " s";
    }
    if (s < 3600) {
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    }
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

std::string plainLine(const ProgressState& s) {
    std::string out = "glim: " + count(s.done, s.slices) + " slices";
    // Slow runs are given as the inverse, since one decimal would lose them: 0.04 slices/s would
    // read 0.0 but is shown as 25 s per slice.
    if (s.rate >= 0.1) {
        out += format(", %.1f slices/s", s.rate);
    } else if (s.rate > 0.0) {
        out += format(", %.0f s per slice", 1.0 / s.rate);
    } else if (s.iteration > 0) {
        out += ", iteration " + count(s.iteration, s.budget);
    }
    if (s.done >= s.slices) {
        out += ", done in " + plainDuration(s.elapsed);
    } else if (s.left >= 0.0) {
        out += (s.leftIsBound ? ", at most " : ", about ") + plainDuration(s.left) + " left";
    }
    return out;
}

std::string summaryLine(const std::string& output, std::int32_t slices, double seconds,
                        std::int32_t converged, std::int32_t unsolved, std::int32_t budget,
                        std::optional<std::int32_t> whiteNoiseKept) {
    const auto slicesText = [](std::int32_t n) {
        return std::to_string(n) + (n == 1 ? " slice" : " slices");
    };
    std::string out =
        "glim: wrote " + output + ": " + slicesText(slices) + " in " + plainDuration(seconds);
    // What is left once the other two outcomes are taken out: 50 slices with 47 converged and none
    // unsolved leave 3.
    const std::int32_t full = slices - converged - unsolved;
    std::string parts;
    const auto add = [&](std::int32_t n, const std::string& what) {
        if (n > 0) {
            parts += (parts.empty() ? "; " : ", ") + std::to_string(n) + " " + what;
        }
    };
    add(converged, "stopped on the gap test");
    add(full, "ran the whole budget of " + std::to_string(budget) + " iterations");
    add(unsolved, std::string(unsolved == 1 ? "was" : "were") + " left as read (no noise found)");
    // A count of 0 is still reported here, unlike the parts above: an engaged value means the
    // option was given.
    if (whiteNoiseKept) {
        const std::int32_t solved = slices - unsolved;
        parts += "; white noise kept in " + std::to_string(*whiteNoiseKept) + " of " +
                 slicesText(solved) + " solved (--keep-white-noise)" +
                 (*whiteNoiseKept < solved ? ", the others without a dirac filter" : "");
    }
    return out + parts;
}

// Ends in a newline because print() adds none, and print() ignores the empty text.
std::string axisPriorLine(std::int32_t priors, std::int32_t slices) {
    if (priors == 0) {
        return "";
    }
    return "glim: no stripe family found in " + std::to_string(priors) + " of " +
           std::to_string(slices) + (slices == 1 ? " slice" : " slices") +
           ": the axis prior was used\n";
}

int terminalWidth() {
    // Asked of standard error, where the display goes. draw() calls this at each redraw, so a
    // resized terminal is followed at the next tick; a width reported as 0 falls through to the
    // variable.
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS")) {
        const long n = std::strtol(columns, nullptr, 10);
        // strtol gives 0 for text without a number and the largest long on overflow; both are
        // refused here.
        if (n > 0 && n < 10000) {
            return int(n);
        }
    }
    return 80;
}

namespace {

// The interval as the display keeps it: NaN and negatives are 0, and none is longer than
// longestProgressInterval, so that its wait converts to the clock's count exactly.
double heldInterval(double seconds) {
    return seconds > 0.0 ? std::min(seconds, longestProgressInterval) : 0.0;
}

} // namespace

Progress::Progress(Mode mode, std::int32_t slices, std::int32_t budget, int workers,
                   double interval)
    : mode_(mode), slices_(slices), budget_(budget), interval_(heldInterval(interval)),
      current_(static_cast<std::size_t>(std::max(workers, 1))),
      sliceStart_(static_cast<std::size_t>(std::max(workers, 1))),
      start_(std::chrono::steady_clock::now()) {
    if (mode_ == Mode::off) {
        return;
    }
    // The floor of 0.2 s keeps an interval of 0 from spinning the thread; in that case the lines
    // come from sliceDone() alone.
    const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(mode_ == Mode::bar ? 0.2 : std::max(interval_, 0.2)));
    // A display that fails (out of memory for its text) ends: the run goes on without it, and
    // nothing leaves the thread. One whose thread cannot start goes without its timed redraws.
    try {
        thread_ = std::thread([this, tick] {
            try {
                std::unique_lock lock(mutex_);
                // The wait releases mutex_ and takes it back before returning, so drawing happens
                // under the lock. In mode lines, if sliceDone() wrote at 3 s with an interval of 5
                // s, the tick at 5 s writes nothing and the one at 10 s does.
                while (!wake_.wait_for(lock, tick, [this] { return stop_; })) {
                    if (mode_ == Mode::bar) {
                        draw();
                    } else if (interval_ > 0.0 && now() - lastLine_ >= interval_) {
                        line(false);
                    }
                }
            } catch (...) {
            }
        });
    } catch (const std::system_error&) {
    }
}

Progress::~Progress() {
    if (mode_ == Mode::off) {
        return;
    }
    {
        // Set under the lock, so the thread cannot test stop_ and then miss the notification
        // before it starts to wait.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined before the last output, or a late tick could draw the bar again after it was cleared.
    // The thread is not joinable when it could not be started.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (mode_ == Mode::bar) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    } else {
        line(true);
    }
}

void Progress::sliceDone(int worker, std::int32_t lastIteration) {
    if (mode_ == Mode::off) {
        return;
    }
    // Used unchecked as an index: workers are numbered from 0, below the count given to the
    // constructor.
    const auto w = static_cast<std::size_t>(worker);
    // Takes the worker out of the slices under way until its next iteration(); its next slice is
    // timed from this moment. Relaxed order is enough, as these counts feed only the display and a
    // reading may briefly mix old and new ones.
    current_[w].store(0, std::memory_order_relaxed);
    sliceStart_[w].store(now(), std::memory_order_relaxed);
    finishedIterations_.fetch_add(lastIteration, std::memory_order_relaxed);
    done_.fetch_add(1, std::memory_order_relaxed);
    if (mode_ == Mode::lines) {
        std::lock_guard lock(mutex_);
        if (now() - lastLine_ >= interval_) {
            line(false);
        }
    }
}

void Progress::print(const std::string& text) {
    if (text.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s%s", mode_ == Mode::bar ? "\r\033[K" : "", text.c_str());
    std::fflush(stderr);
}

double Progress::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

ProgressState progressState(std::int32_t done, std::int32_t slices, std::int32_t budget,
                            double elapsed, std::int64_t finishedIterations,
                            const std::vector<SliceUnderWay>& underWay) {
    ProgressState s;
    s.done = done;
    s.slices = slices;
    s.budget = budget;
    s.elapsed = elapsed;
    for (const SliceUnderWay& w : underWay) {
        // The solver's count is one behind the displayed one: 199 shows as 200, while 0 stays 0
        // for a slice with no iteration yet.
        s.iteration = std::max(s.iteration, w.iteration > 0 ? w.iteration + 1 : 0);
    }
    // Comes last because the estimate reads the counts, budget and elapsed time set above.
    estimateLeft(s, finishedIterations, underWay);
    return s;
}

ProgressState Progress::measure() {
    // Read once, so the rate and every slice's running time refer to the same moment.
    const double elapsed = now();
    std::vector<SliceUnderWay> underWay;
    for (std::size_t w = 0; w < current_.size(); ++w) {
        underWay.push_back({current_[w].load(std::memory_order_relaxed),
                            elapsed - sliceStart_[w].load(std::memory_order_relaxed)});
    }
    return progressState(done_.load(std::memory_order_relaxed), slices_, budget_, elapsed,
                         finishedIterations_.load(std::memory_order_relaxed), underWay);
}

void Progress::draw() {
    const std::string text = barLine(measure(), terminalWidth() - 1); // the last column wraps
    // Written over the old text, then erased to the end of the line, so a shorter bar leaves no
    // remains of a longer one.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
}

// Called with mutex_ held, or after the thread has ended.
void Progress::line(bool final) {
    const ProgressState s = measure();
    // Avoids repeating the last line when nothing finished since. The mark starts at -1, so a run
    // that has written no line still gets one, even with 0 slices done.
    if (final && s.done == lastLineDone_) {
        return;
    }
    lastLine_ = s.elapsed;
    lastLineDone_ = s.done;
    std::fprintf(stderr, "%s\n", plainLine(s).c_str());
    std::fflush(stderr);
}

} // namespace glim::cli
