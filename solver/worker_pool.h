#pragma once
// A fixed set of threads for the element-wise passes of one solve: forRange(count, body) splits
// [0, count) into one contiguous chunk per thread, runs body(begin, end) on each (the caller's
// thread takes the first chunk) and returns when every chunk is done; forChunks does the same
// with body(chunk, begin, end), chunk = 0 ... size() - 1, for work that needs a scratch area per
// chunk. With one thread, or fewer than two items per thread, it is a plain call on one chunk
// (chunk 0). The chunks depend only on count and the thread count, never on timing.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace glim {

class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return size_; }

    template <typename Body> void forChunks(std::size_t count, Body&& body) {
        if (size_ == 1 || count < 2 * std::size_t(size_)) {
            body(0, std::size_t{0}, count);
            return;
        }
        run(count, std::function<void(int, std::size_t, std::size_t)>(std::forward<Body>(body)));
    }

    template <typename Body> void forRange(std::size_t count, Body&& body) {
        forChunks(count, [&body](int, std::size_t begin, std::size_t end) { body(begin, end); });
    }

private:
    void run(std::size_t count, std::function<void(int, std::size_t, std::size_t)> body);
    void work(int index);
    void stopAll() noexcept;
    std::size_t chunkBegin(int index) const { return count_ * std::size_t(index) / size_; }

    int size_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    std::function<void(int, std::size_t, std::size_t)> body_;
    std::size_t count_ = 0;
    unsigned long generation_ = 0;
    int pending_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;
};

} // namespace glim
