#pragma once
// How much more memory this process can take before an allocation fails or the kernel's
// out-of-memory killer steps in: the least of
//   MemAvailable                             (/proc/meminfo),
//   for each control group that holds the process, from its own up to the root (SLURM's job,
//   a container), its limit less its use:
//     cgroup v2: memory.max     - memory.current,
//     cgroup v1: memory.limit_in_bytes - memory.usage_in_bytes,
//   each use less the group's inactive page cache (inactive_file, v1 total_inactive_file of
//   memory.stat), which the kernel reclaims before it fails an allocation,
//   RLIMIT_AS   minus the address space held (VmSize of /proc/self/status),
//   RLIMIT_DATA minus the data segment held  (VmData),
// leaving out any figure that cannot be read or any limit that is not set ("max"). Swap is not
// counted: the solve streams every array of a slice on each iteration, so pages on swap would be
// read back on every one of them. The same for every host: it asks the operating system, not the
// host layer.

#include <cstdint>
#include <string>

namespace glim::host {

// Bytes; UINT64_MAX when nothing bounds it (no figure could be read).
std::uint64_t availableMemory();

// The figures of /proc/meminfo and of the control groups alone, read under `root` ("" for this
// machine's own, as in control_groups.h): the least of MemAvailable and each group's limit less its
// use; UINT64_MAX when none could be read. A group's use above its limit leaves 0.
std::uint64_t availableMemoryUnder(const std::string& root);

} // namespace glim::host
