// The memory refusal on its own, so that a front end that runs no solve (glim_filter) links it
// without the engines.

#include "host/available_memory.h"
#include "host/error.h"
#include "solver/memory.h"

#include <cstdio>

namespace glim {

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
