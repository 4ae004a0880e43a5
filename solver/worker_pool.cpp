/*
 * Workers sleep until run() posts a body with a new generation number; each then runs its own
 * chunk unlocked and counts pending_ down, while the caller runs chunk 0 and waits for zero. The
 * body stays unchanged until then, so workers call it without the lock. There is room for one job
 * at a time, so calls to run() must not overlap.
 */
#include "solver/worker_pool.h"

namespace glim {

WorkerPool::WorkerPool(int threads) : size_(threads < 1 ? 1 : threads) {
    try {
        for (int i = 1; i < size_; ++i) {
            threads_.emplace_back([this, i] { work(i); });
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // thread would terminate the program.
        stopAll(); // the threads already started, before the exception leaves
        throw;
    }
}

WorkerPool::~WorkerPool() {
    stopAll();
}

void WorkerPool::stopAll() noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
}

void WorkerPool::run(std::size_t count, std::function<void(int, std::size_t, std::size_t)> body) {
    {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        count_ = count;
        pending_ = size_ - 1;
        failure_ = nullptr;
        ++generation_;
    }
    start_.notify_all();
    std::exception_ptr mine;
    try {
        body_(0, chunkBegin(0), chunkBegin(1));
    } catch (...) {
        // Held back until the workers finish, as they may still use what the body refers to; it
        // wins over a worker's exception.
        mine = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    body_ = nullptr;
    if (mine) {
        std::rethrow_exception(mine);
    }
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

void WorkerPool::work(int index) {
    unsigned long seen = 0;
    for (;;) {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) {
            return;
        }
        seen = generation_;
        // With count 10 and size 4, chunks begin at 0, 2, 5 and 7.
        const std::size_t begin = chunkBegin(index), end = chunkBegin(index + 1);
        lock.unlock();
        std::exception_ptr failure;
        try {
            body_(index, begin, end);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure && !failure_) {
            failure_ = failure;
        }
        if (--pending_ == 0) {
            done_.notify_one();
        }
    }
}

} // namespace glim
