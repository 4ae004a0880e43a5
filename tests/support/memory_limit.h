#pragma once
// Memory limits for tests that must not take the machine's memory: run the code under a limit in
// a child process (EXPECT_EXIT), where a fault shows as a failed allocation, not as a machine
// short of memory.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace glim::test {

// A "<key>: <value> kB" figure of /proc/self/status in bytes ("VmSize", "VmData"); 0 if absent.
inline std::uint64_t heldBytes(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return 0;
    }
    const std::size_t length = std::strlen(key);
    unsigned long long kb = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, length) == 0 && line[length] == ':' &&
            std::sscanf(line + length + 1, "%llu", &kb) == 1) {
            break;
        }
    }
    std::fclose(f);
    return std::uint64_t(kb) * 1024;
}

// Lets this process take at most `extra` more bytes of data (RLIMIT_DATA, counted from VmData):
// what a machine short of memory looks like to it. For child processes only.
inline bool limitData(std::uint64_t extra) {
    const rlim_t cap = rlim_t(heldBytes("VmData") + extra);
    const rlimit r{cap, cap};
    return ::setrlimit(RLIMIT_DATA, &r) == 0;
}

} // namespace glim::test
