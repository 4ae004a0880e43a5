#pragma once
// How much storage a solve takes, and the refusal when the machine cannot give it. A front end
// adds what it allocates itself (its outputs, its slice buffers) to solveStorageBytes and calls
// requireMemory before it allocates anything, so that a job too large is refused at once, with
// figures, rather than failing part-way or being ended by the kernel's out-of-memory killer.

#include "solver/solve.h"

#include <cstdint>
#include <string>

namespace glim {

// The bytes solve() takes for an M x N image and m filters with `engine` on `threads` threads,
// beyond the caller's arrays (histories left null take none). The arrays of each engine are
// counted where they are allocated (Workspace::storageBytes, fastEngineBytes; planStorageBytes of
// solver/plan.h gives the plan's share and each worker's), plus an allowance
// for the transform plans' tables and, per extra thread, two stacks (a pass worker's, FFTW's).
std::uint64_t solveStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                Engine engine, int threads);

// What a solve on `threads` threads reserves beyond its arrays: the transform plans' tables and,
// per extra thread, two stacks (a pass worker's, FFTW's), whole, as a limit of the address
// space or the data segment (RLIMIT_AS, RLIMIT_DATA) counts them.
std::uint64_t solveAllowanceBytes(int threads);
// What such a solve keeps resident beyond its arrays, as the machine's memory counts it: the
// pages its tables, stacks and the threads' buffers touch.
std::uint64_t residentAllowanceBytes(int threads);

// A byte count for people: "75.2 GB", "310.4 MB", "512 bytes" (decimal units).
std::string describeBytes(std::uint64_t bytes);

// Throws AllocationError "GLIM_c:outOfMemory" - "<what> needs 75.2 GB of memory; 23.1 GB are
// available" - when `needed` exceeds host::availableMemory().
void requireMemory(std::uint64_t needed, const std::string& what);

} // namespace glim
