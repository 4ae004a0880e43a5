#pragma once
// How much more memory this process can take before an allocation fails or the kernel's
// out-of-memory killer steps in: the least of
//   MemAvailable + SwapFree                  (/proc/meminfo),
//   RLIMIT_AS   minus the address space held (VmSize of /proc/self/status),
//   RLIMIT_DATA minus the data segment held  (VmData),
// leaving out any figure that cannot be read or any limit that is not set. The same for every
// host: it asks the operating system, not the host layer.

#include <cstdint>

namespace glim::host {

// Bytes; UINT64_MAX when nothing bounds it (no figure could be read).
std::uint64_t availableMemory();

} // namespace glim::host
