#pragma once
// Filter descriptions (restore/filter_description.h) read from arbitrary bytes and built, as the
// tool reads --filter and the lines `glim model` prints. Shared by the libFuzzer target and the
// ordinary tests, which replay the seed corpus and every crash case kept from fuzzing.
//
// Bytes 0 and 1 choose the grid, 1 + b % 32 rows and columns, so that one run stays short. The
// text runs from byte 2 to the first zero byte (or the end), one description a line, at most 8
// lines; the bytes after that zero byte are the image file every `file:` description reads, its
// path replaced by that file's.
//
// Each line must parse or be refused with std::invalid_argument. A description that parses must
// hold finite values within their ranges (an angle in (-180, 180), not -0), and its canonical text
// (describeFilter) must read back to itself and to a description that builds the same filter bytes.
// The filter must be rows x columns finite values of unit norm, or be refused with
// std::invalid_argument (io::IoError for a pattern file that cannot be read).

#include <cstddef>
#include <cstdint>
#include <string>

namespace glim::fuzz {

// "" when every line was read and built or refused as above, else what went wrong.
std::string runFilterDescriptionInput(const std::uint8_t* data, std::size_t size);

} // namespace glim::fuzz
