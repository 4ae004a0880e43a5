#pragma once
// fftw_malloc and fftw_free as the test binaries see them: the real FFTW functions behind a
// counter that the host double reads for each call, and that can make one allocation fail.
// (The definitions in fftw_count.cpp take the place of FFTW's own for every caller in the
// binary; FFTW's internal allocations do not go through them.)

#include <cstddef>

namespace glim::mexhost::detail {

struct FftwTally {
    std::size_t calls = 0;       // fftw_malloc calls since beginFftwCount
    std::size_t outstanding = 0; // blocks they returned that have not been freed
};

// Starts counting; the fftw_malloc call with 1-based index `failAt` returns null (0: none).
void beginFftwCount(std::size_t failAt);
FftwTally endFftwCount();

} // namespace glim::mexhost::detail
