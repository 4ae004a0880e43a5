#pragma once
// Checks of a TIFF strip's or tile's stored bytes that libtiff's decoders leave out (internal to
// glim_io). libtiff decodes until the strip is full and drops what is left of the data, and its
// PackBits decoder cuts a run that overruns the strip with only a warning, so damaged data can
// decode to a full strip of wrong samples without an error. Each check returns "" for sound data,
// else what is wrong, to follow "strip 3 is corrupt: ".

#include <cstdint>
#include <string>

namespace glim::io::detail {

// "" when `decoded` bytes of `codec` ("deflate", ...) data lie within `least` to `most`, else
// which way they miss.
std::string decodedCountFault(const char* codec, std::uint64_t decoded, std::uint64_t least,
                              std::uint64_t most);

// PackBits: the runs of `data` (`size` bytes) must take it whole, the last ending at its last
// byte, and decode to `least` to `most` bytes (the strip's rows, up to a full strip).
std::string packBitsFault(const unsigned char* data, std::uint64_t size, std::uint64_t least,
                          std::uint64_t most);

// LZW: the codes of `data` up to its end-of-information code must decode to `least` to `most`
// bytes. Other faults (a bad code, no end) are libtiff's to find and name, and so are
// streams of the old, bit-reversed kind.
std::string lzwFault(const unsigned char* data, std::uint64_t size, std::uint64_t least,
                     std::uint64_t most);

// zstd: `data` must be one frame that ends at its last byte, and decode to `least` to `most`
// bytes where the frame says how many it holds.
std::string zstdFault(const unsigned char* data, std::uint64_t size, std::uint64_t least,
                      std::uint64_t most);

} // namespace glim::io::detail
