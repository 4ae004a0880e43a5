#include "solver/memory.h"

#include "host/available_memory.h"
#include "host/error.h"
#include "solver/plan.h"

#include <cstdio>

namespace glim {

std::uint64_t solveStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                Engine engine, int threads) {
    const PlanStorage arrays = planStorageBytes(rows, columns, filterCount, engine, threads);
    constexpr std::uint64_t allowance = std::uint64_t{16} << 20;
    return arrays.plan + arrays.perWorker + allowance * std::uint64_t(threads > 1 ? threads : 1);
}

std::string describeBytes(std::uint64_t bytes) {
    char text[64];
    if (bytes >= 1000000000) {
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    } else if (bytes >= 1000000) {
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

void requireMemory(std::uint64_t needed, const std::string& what) {
    const std::uint64_t available = host::availableMemory();
    if (needed > available) {
        throw AllocationError("GLIM_c:outOfMemory", what + " needs " + describeBytes(needed) +
                                                        " of memory; " + describeBytes(available) +
                                                        " are available");
    }
}

} // namespace glim
