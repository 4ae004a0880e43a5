#include "host/available_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/resource.h>

namespace glim::host {
namespace {

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// The "<key>: <value> kB" lines of a /proc file, in bytes; false for a key not found.
bool readKilobytes(const char* path, const char* const keys[], std::uint64_t values[], int count) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    int found = 0;
    char line[256];
    while (found < count && std::fgets(line, sizeof line, f) != nullptr) {
        for (int k = 0; k < count; ++k) {
            const std::size_t length = std::strlen(keys[k]);
            unsigned long long kb = 0;
            if (std::strncmp(line, keys[k], length) == 0 && line[length] == ':' &&
                std::sscanf(line + length + 1, "%llu", &kb) == 1) {
                values[k] = std::uint64_t(kb) * 1024;
                ++found;
            }
        }
    }
    std::fclose(f);
    return found == count;
}

// What a resource limit still allows once `used` bytes count against it.
std::uint64_t leftUnder(int resource, std::uint64_t used) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return unbounded;
    }
    const std::uint64_t cap = limit.rlim_cur;
    return cap > used ? cap - used : 0;
}

} // namespace

std::uint64_t availableMemory() {
    std::uint64_t available = unbounded;
    const char* const system[] = {"MemAvailable", "SwapFree"};
    std::uint64_t free[2] = {0, 0};
    if (readKilobytes("/proc/meminfo", system, free, 2)) {
        available = free[0] + free[1];
    }
    const char* const process[] = {"VmSize", "VmData"};
    std::uint64_t held[2] = {0, 0}; // counted as nothing held when they cannot be read
    readKilobytes("/proc/self/status", process, held, 2);
    return std::min({available, leftUnder(RLIMIT_AS, held[0]), leftUnder(RLIMIT_DATA, held[1])});
}

} // namespace glim::host
