#pragma once
// The control groups that bound this process (Linux cgroups: what SLURM, systemd and container
// runtimes limit a job's memory and CPU time with), found from /proc/self/cgroup, and the small
// files their limits are read from. Every path is a root directory followed by the absolute path
// ("" for this machine's own files), so that a test can lay out a machine of its own in a
// temporary folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glim::host {

struct ControlGroup {
    std::string directory; // ends without '/'
    bool unified;          // cgroup v2 (memory.max, cpu.max), else v1 (memory.limit_in_bytes, ...)
};

// The directories of the groups the process belongs to for `controller` ("memory", "cpu"), from
// its own group up to the root of each hierarchy, since the limit of every group above it bounds
// it too (SLURM limits the job's group, the process runs in a step's below it). A v2 group
// "0::/path" is looked for under sys/fs/cgroup and sys/fs/cgroup/unified (the hybrid layout), a
// v1 group "4:cpu,cpuacct:/path" under sys/fs/cgroup/cpu,cpuacct and sys/fs/cgroup/cpu. Levels
// whose directory does not exist are left out: a container that is not given a namespace of its
// own names its group from the host's root but sees that group mounted as sys/fs/cgroup. Empty
// when /proc/self/cgroup cannot be read.
std::vector<ControlGroup> controlGroups(const std::string& root, const std::string& controller);

// The contents of a small file of /proc or /sys, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path);

// The unsigned decimal number `text` holds, alone but for surrounding white space; nothing when it
// holds anything else or a number beyond 2^64 - 1.
std::optional<std::uint64_t> parseCount(const std::string& text);

} // namespace glim::host
