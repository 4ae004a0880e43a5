#include "host/available_cores.h"

#include "host/control_groups.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <sched.h>
#include <sstream>
#include <thread>

namespace glim::host {
namespace {

// The cores `quota` microseconds of CPU time per `period` keep busy, rounded up.
std::optional<int> quotaCores(std::optional<std::uint64_t> quota,
                              std::optional<std::uint64_t> period) {
    if (!quota || !period || *period == 0) {
        return std::nullopt;
    }
    const std::uint64_t cores = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return int(std::clamp<std::uint64_t>(cores, 1, std::numeric_limits<int>::max()));
}

// One group's quota in cores; nothing when it sets none or its files cannot be read.
std::optional<int> groupCores(const ControlGroup& group) {
    const std::string at = group.directory + "/";
    if (group.unified) {
        const std::optional<std::string> text = readSmallFile(at + "cpu.max");
        if (!text) {
            return std::nullopt;
        }
        std::istringstream fields(*text);
        std::string quota, period;
        fields >> quota >> period; // "max 100000" sets none, and parses as no count
        return quotaCores(parseCount(quota), parseCount(period));
    }
    const std::optional<std::string> quota = readSmallFile(at + "cpu.cfs_quota_us");
    const std::optional<std::string> period = readSmallFile(at + "cpu.cfs_period_us");
    if (!quota || !period) {
        return std::nullopt;
    }
    return quotaCores(parseCount(*quota), parseCount(*period)); // -1 sets none
}

} // namespace

int affinityCores() {
    // The mask grows until it holds every CPU the kernel knows of (EINVAL: too small).
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int status = ::sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (status == 0 && count > 0) {
            return count;
        }
        if (status == 0 || error != EINVAL) {
            break;
        }
    }
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

int availableCoresUnder(const std::string& root, int affinity) {
    int cores = std::max(affinity, 1);
    for (const ControlGroup& group : controlGroups(root, "cpu")) {
        cores = std::min(cores, groupCores(group).value_or(cores));
    }
    return cores;
}

int availableCores() {
    return availableCoresUnder("", affinityCores());
}

} // namespace glim::host
