#pragma once
// The tool's worker threads: started and joined in one place, so that no exception leaves a
// thread's body and no joinable thread is destroyed - either would end the process through
// std::terminate, leaving temporary files behind, instead of failing the run with a message.

#include <exception>
#include <functional>

namespace glim::cli {

// Runs body(k), k = 0 .. count - 1, each on a thread of its own, and joins them all. A failure -
// what a body throws, or a thread that cannot be started (a std::system_error of the system's
// code, saying "cannot start a worker thread: " and its reason) - is handed to `failed` at once
// (on the thread it happened on), for the bodies under way to end early, and the first is
// rethrown once every thread started has been joined.
void runThreads(int count, const std::function<void(int)>& body,
                const std::function<void(std::exception_ptr)>& failed);

} // namespace glim::cli
