#include "cli/threads.h"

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

} // namespace glim::cli
