#pragma once
// One GLIM_c call built from arbitrary bytes, run on the host double (tests/mexhost), and the
// checks every such call must pass. Shared by the libFuzzer target and the ordinary tests, which
// replay the seed corpus and every crash case kept from fuzzing.
//
// The bytes choose, in order: the input count, the output count, the image size (at most
// 16 x 16) and the filter count (0 ... 4), the iteration budget (a table of values that includes
// NaN, infinities, 0, negatives, fractions and sizes beyond 32 bits, but none between 13 and
// 2^28, so that every run stays short), then for each input position its form - as the call
// expects it, of another class, complex, sparse, empty, one element short, with extra elements,
// twice over along one more dimension (an M x N x 2 image), or (image, penaltyTypes) claiming
// more than 2^31 - 1 elements without holding them - and its
// values, from a table with 0, -0, NaN, +-Inf, huge and denormal numbers; last an optional host or
// FFTW allocation that fails. Bytes past the end read as 0.
//
// Checks: nothing outstanding after the call (host storage, arrays, FFTW storage), no exception
// leaving mexFunction, a failure carries a GLIM_c: identifier (or the host's own out-of-memory
// error when the host refused storage) and a message; an input the call must refuse is refused
// with the identifier expected for it; an accepted call returns outputs of the documented shapes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace glim::fuzz {

// "" when every check passed, else what failed.
std::string runGlimCInput(const std::uint8_t* data, std::size_t size);

} // namespace glim::fuzz
