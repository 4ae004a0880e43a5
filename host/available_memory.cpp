#include "host/available_memory.h"

#include "host/control_groups.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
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

// The value of the "<key> <value>" line of a memory.stat; 0 when there is none.
std::uint64_t statValue(const std::string& stat, const std::string& key) {
    std::istringstream lines(stat);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == ' ') {
            return parseCount(line.substr(key.size() + 1)).value_or(0);
        }
    }
    return 0;
}

// What one group's limit leaves; unbounded when it sets none or its figures cannot be read.
std::uint64_t leftInGroup(const ControlGroup& group) {
    const std::string at = group.directory + "/";
    const std::optional<std::string> limitText =
        readSmallFile(at + (group.unified ? "memory.max" : "memory.limit_in_bytes"));
    const std::optional<std::string> usedText =
        readSmallFile(at + (group.unified ? "memory.current" : "memory.usage_in_bytes"));
    if (!limitText || !usedText) {
        return unbounded;
    }
    const std::optional<std::uint64_t> limit = parseCount(*limitText);
    const std::optional<std::uint64_t> used = parseCount(*usedText);
    if (!limit || !used) {
        return unbounded; // "max", or a figure that is not one
    }
    const std::uint64_t reclaimable =
        statValue(readSmallFile(at + "memory.stat").value_or(""),
                  group.unified ? "inactive_file" : "total_inactive_file");
    const std::uint64_t held = *used - std::min(*used, reclaimable);
    return *limit > held ? *limit - held : 0;
}

} // namespace

std::uint64_t availableMemoryUnder(const std::string& root) {
    std::uint64_t available = unbounded;
    const char* const system[] = {"MemAvailable"};
    std::uint64_t free[1] = {0};
    if (readKilobytes((root + "/proc/meminfo").c_str(), system, free, 1)) {
        available = free[0];
    }
    for (const ControlGroup& group : controlGroups(root, "memory")) {
        available = std::min(available, leftInGroup(group));
    }
    return available;
}

std::uint64_t availableMemory() {
    const char* const process[] = {"VmSize", "VmData"};
    std::uint64_t held[2] = {0, 0}; // counted as nothing held when they cannot be read
    readKilobytes("/proc/self/status", process, held, 2);
    return std::min(
        {availableMemoryUnder(""), leftUnder(RLIMIT_AS, held[0]), leftUnder(RLIMIT_DATA, held[1])});
}

} // namespace glim::host
