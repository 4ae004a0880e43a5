/*
 * Forwards fftw_malloc and fftw_free to the next definition in the library search order, except
 * for the one call told to fail, and between beginFftwCount and endFftwCount records the blocks
 * handed out. One process-wide counter with its own mutex serves both functions. Blocks allocated
 * outside that window are not recorded, so freeing them leaves the tally alone.
 */
#include "fftw_count.h"

#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <unordered_set>

namespace glim::mexhost::detail {
namespace {

using MallocFunction = void* (*)(std::size_t);
using FreeFunction = void (*)(void*);

template <typename F> F real(const char* name) {
    // RTLD_NEXT skips the definitions here; a plain lookup could find the calling function again
    // and recurse without end.
    void* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        std::fprintf(stderr, "mexhost: %s of the FFTW library not found (%s)\n", name, ::dlerror());
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

struct Counter {
    std::mutex mutex;
    bool counting = false;
    std::size_t calls = 0, failAt = 0;
    std::unordered_set<void*> blocks; // taken while counting, not yet freed
};

Counter& counter() {
    static Counter c;
    return c;
}

} // namespace

void beginFftwCount(std::size_t failAt) {
    Counter& c = counter();
    std::lock_guard lock(c.mutex);
    c.counting = true;
    c.calls = 0;
    c.failAt = failAt;
    c.blocks.clear();
}

FftwTally endFftwCount() {
    Counter& c = counter();
    std::lock_guard lock(c.mutex);
    c.counting = false;
    FftwTally t{c.calls, c.blocks.size()};
    c.blocks.clear();
    return t;
}

} // namespace glim::mexhost::detail

using glim::mexhost::detail::counter;

extern "C" void* fftw_malloc(std::size_t n) {
    static const auto allocate =
        glim::mexhost::detail::real<glim::mexhost::detail::MallocFunction>("fftw_malloc");
    auto& c = counter();
    bool counted = false;
    {
        std::lock_guard lock(c.mutex);
        if (c.counting) {
            // The failed call counts too: with failAt 2, the second call brings calls to 2 and
            // records no block.
            if (++c.calls == c.failAt) {
                return nullptr;
            }
            counted = true;
        }
    }
    void* p = allocate(n);
    if (counted && p != nullptr) {
        std::lock_guard lock(c.mutex);
        c.blocks.insert(p);
    }
    return p;
}

extern "C" void fftw_free(void* p) {
    static const auto release =
        glim::mexhost::detail::real<glim::mexhost::detail::FreeFunction>("fftw_free");
    if (p != nullptr) {
        auto& c = counter();
        std::lock_guard lock(c.mutex);
        // Done before the release, since afterwards another thread could get the same address and
        // its new entry would be erased.
        c.blocks.erase(p);
    }
    release(p);
}
