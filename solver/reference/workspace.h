#pragma once
// Owner of a solve's working storage. All of it is obtained in the constructor, in a fixed order,
// and given back in the destructor, in a fixed order; a failed allocation releases what was
// already held and throws AllocationError. Complex image arrays and the per-filter pointer arrays
// of complex fields come from fftw_malloc, real arrays and the pointer array of the weights from
// the host allocator; each goes back through its own allocator.

#include "solver/reference/state.h"

#include <cstddef>
#include <cstdint>

namespace glim {

class Workspace {
public:
    // Storage for an M x N image and m filters, bound into `state` (whose sizes must be set).
    explicit Workspace(SolverState& state);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // The bytes a Workspace takes for an M x N image and m filters, with the transform plans of
    // the literal engine.
    static std::uint64_t storageBytes(std::int32_t rows, std::int32_t columns,
                                      std::int32_t filterCount);

private:
    void allocate();
    void release() noexcept;

    SolverState& s_;
    std::size_t n_;
};

} // namespace glim
