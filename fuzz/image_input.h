#pragma once
// The image readers of the glim tool (io/image_io.h) on arbitrary bytes. Shared by the libFuzzer
// target and the ordinary tests, which replay the seed corpus and every crash case kept from
// fuzzing.
//
// The first byte chooses the channel (-1, 0, 1 or 2); the rest is the file. Every page is read
// whose size is within the harness's budget (4 Mi pixels, 64 pages), so that one run stays
// short; the reader itself must refuse anything it cannot read with an IoError, before it
// allocates for sizes the file cannot hold.

#include <cstddef>
#include <cstdint>
#include <string>

namespace glim::fuzz {

// "" when the reader read the file or refused it with an IoError, else what went wrong.
std::string runImageInput(const std::uint8_t* data, std::size_t size);

} // namespace glim::fuzz
