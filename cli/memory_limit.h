#pragma once
// `glim denoise --memory LIMIT`: the cap on the working memory the tool plans for, and the words
// for the memory a run needs.

#include <cstdint>
#include <string>

namespace glim::cli {

// "8G", "512M", "1.5G", "100k" or plain bytes "1073741824": K, M, G, T are powers of 1024 (either
// case); a fraction of a byte is dropped. Throws std::invalid_argument naming the text when it is
// anything else, zero, or beyond 2^64 - 1 bytes.
std::uint64_t parseMemoryLimit(const std::string& text);

// A byte count in the units --memory takes: "1.2 GiB", "310.4 MiB", "4.0 KiB", "512 bytes".
std::string describeMemory(std::uint64_t bytes);

// What follows the message of an allocation that failed during a run of `workers` slices at once
// needing `runBytes`, one slice of rows x columns needing `sliceBytes`: the need and, when more
// than one slice runs, that fewer would fit.
std::string outOfMemoryAdvice(std::int32_t rows, std::int32_t columns, std::uint64_t sliceBytes,
                              int workers, std::uint64_t runBytes);

} // namespace glim::cli
