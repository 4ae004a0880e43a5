#pragma once
// How many cores this process may keep busy at once: the CPUs its affinity mask allows (taskset,
// a batch system's binding, a container's cpuset), within the CPU time the quotas of its control
// groups grant, from its own up to the root - cgroup v2 cpu.max "<quota> <period>", v1
// cpu.cfs_quota_us over cpu.cfs_period_us - each quota over its period rounded up; at least 1.
// A quota that is not set ("max", -1) or cannot be read leaves the affinity's count. The same
// for every host: it asks the operating system, not the host layer.

#include <string>

namespace glim::host {

int availableCores();

// The same for a process whose affinity mask allows `affinity` CPUs, with the control groups
// read under `root` ("" for this machine's own, as in control_groups.h).
int availableCoresUnder(const std::string& root, int affinity);

// The CPUs of this process's affinity mask; std::thread::hardware_concurrency() when it cannot
// be read; at least 1.
int affinityCores();

} // namespace glim::host
