/*
 * Adds the plan's arrays, one worker's arrays and an allowance of 16 MiB per thread, counting any
 * thread number below 1 as one.
 */
#include "solver/memory.h"

#include "solver/plan.h"

namespace glim {

std::uint64_t solveStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                Engine engine, int threads) {
    const PlanStorage arrays = planStorageBytes(rows, columns, filterCount, engine, threads);
    constexpr std::uint64_t allowance = std::uint64_t{16} << 20;
    return arrays.plan + arrays.perWorker + allowance * std::uint64_t(threads > 1 ? threads : 1);
}

} // namespace glim
