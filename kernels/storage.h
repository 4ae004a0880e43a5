#pragma once
// Owners of working storage. Complex image arrays come from fftw_malloc (FFTW's preferred
// alignment) and go back through fftw_free; real arrays come from the host allocator and go back
// through host::release. The two are never mixed. A failed allocation throws AllocationError, and
// whatever was already held is released by the owners' destructors.

#include "host/error.h"
#include "host/host.h"
#include "kernels/arrays.h"

#include <cstddef>
#include <string>
#include <utility>

namespace glim {

// `count` elements of T from fftw_malloc or from the host allocator; nullptr for count 0.
// Throws AllocationError when the storage cannot be had.
template <typename T> T* allocateFftw(std::size_t count);
template <typename T> T* allocateHost(std::size_t count);

namespace detail {
[[noreturn]] inline void outOfMemory(std::size_t count, std::size_t size) {
    const std::string bytes = count > static_cast<std::size_t>(-1) / size
                                  ? std::to_string(count) + " x " + std::to_string(size)
                                  : std::to_string(count * size);
    throw AllocationError("GLIM_c:outOfMemory",
                          "could not allocate " + bytes + " bytes of working storage");
}
template <typename T> T* checkedAllocate(std::size_t count, void* (*allocator)(std::size_t)) {
    if (count == 0) {
        return nullptr;
    }
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
        outOfMemory(count, sizeof(T));
    }
    void* p = allocator(count * sizeof(T));
    if (p == nullptr) {
        outOfMemory(count, sizeof(T));
    }
    return static_cast<T*>(p);
}
struct FftwAllocator {
    template <typename T> static T* allocate(std::size_t count) {
        return checkedAllocate<T>(count, fftw_malloc);
    }
    static void release(void* p) { fftw_free(p); }
};
struct HostAllocator {
    template <typename T> static T* allocate(std::size_t count) {
        return checkedAllocate<T>(count, host::allocate);
    }
    static void release(void* p) { host::release(p); }
};
} // namespace detail

template <typename T> T* allocateFftw(std::size_t count) {
    return detail::FftwAllocator::allocate<T>(count);
}
template <typename T> T* allocateHost(std::size_t count) {
    return detail::HostAllocator::allocate<T>(count);
}

// `count` elements of T from Allocator; uninitialised.
template <typename T, typename Allocator> class Storage {
public:
    Storage() = default;
    explicit Storage(std::size_t count)
        : data_(Allocator::template allocate<T>(count)), count_(count) {}
    Storage(Storage&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    Storage& operator=(Storage&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() { reset(); }

    void reset() {
        if (data_ != nullptr) {
            Allocator::release(data_);
            data_ = nullptr;
        }
        count_ = 0;
    }

    T* data() const { return data_; }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

using ComplexArray = Storage<Complex, detail::FftwAllocator>;
using RealArray = Storage<double, detail::HostAllocator>;

} // namespace glim
