#pragma once
// The tool's worker threads: started and joined in one place, so that no exception leaves a
// thread's body and no joinable thread is destroyed - either would end the process through
// std::terminate, leaving temporary files behind, instead of failing the run with a message.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace glim::cli {

// Runs body(k), k = 0 .. count - 1, each on a thread of its own, and joins them all. A failure -
// what a body throws, or a thread that cannot be started (a std::system_error of the system's
// code, saying "cannot start a worker thread: " and its reason) - is handed to `failed` at once
// (on the thread it happened on), for the bodies under way to end early, and the first is
// rethrown once every thread started has been joined.
void runThreads(int count, const std::function<void(int)>& body,
                const std::function<void(std::exception_ptr)>& failed);

// How a run's cores go: units at once - the files of a folder, or the pages of a stack - and the
// threads of each unit's solve.
struct CoreSplit {
    int atOnce = 1;
    int threadsEach = 1;
};

// The one rule for both: a solve on t threads is far from t times faster, so every core runs a
// unit of its own on one thread, as many at once as there are units up to the cores, and only
// the cores left over when there are fewer units go to threads within each - for images of
// 1024 x 1024 or more, up to 8. `cores` is host::availableCores(); `jobs` and `threads` are -j
// and --threads (0: not given), which the split keeps: -j units at once, --threads threads each,
// and with --threads alone as many units at once as the cores hold. Memory may hold fewer at
// once: threadsEach() gives the cores those leave over to each.
CoreSplit splitCores(int cores, std::int64_t units, std::int64_t pixels, int jobs, int threads);
int threadsEach(int cores, int atOnce, std::int64_t pixels, int threads);

// What -v says of a split: "6 files at once, 1 thread each, on 6 cores" (`unit`, `units`:
// "file", "files").
std::string coreSplitText(const CoreSplit& split, int cores, const char* unit, const char* units);

} // namespace glim::cli
