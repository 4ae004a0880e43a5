#include "solver/memory.h"

#include "solver/plan.h"

namespace glim {

std::uint64_t solveAllowanceBytes(int threads) {
    constexpr std::uint64_t allowance = std::uint64_t{16} << 20;
    return allowance * std::uint64_t(threads > 1 ? threads : 1);
}

std::uint64_t residentAllowanceBytes(int threads) {
    // Measured with the tool: a solve's transforms and passes left about 2 MB beyond its
    // arrays, and each extra thread up to 4 MB more (the pages of its stack, and of the
    // allocator's arena where FFTW's threads take their buffers).
    constexpr std::uint64_t mb = std::uint64_t{1} << 20;
    return 2 * mb + 4 * mb * std::uint64_t(threads > 1 ? threads - 1 : 0);
}

std::uint64_t solveStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                Engine engine, int threads) {
    const PlanStorage arrays = planStorageBytes(rows, columns, filterCount, engine, threads);
    return arrays.plan + arrays.perWorker + solveAllowanceBytes(threads);
}

} // namespace glim
