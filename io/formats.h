#pragma once
// The TIFF and PNG back ends behind ImageReader::open and ImageWriter::create, and the checks
// they share (internal to glim_io).

#include "io/image_io.h"
#include "io/posix_file.h"

#include <cstdint>
#include <memory>
#include <string>

namespace glim::io::detail {

// `fd` is open on `path` for reading; its first bytes have been recognised.
std::unique_ptr<ImageReader> openTiff(const std::string& path, UniqueFd fd, int channel);
std::unique_ptr<ImageReader> openPng(const std::string& path, UniqueFd fd, int channel);

// `info` has been checked (sizes, one page for PNG, PNG types).
std::unique_ptr<ImageWriter> createTiff(const std::string& path, const ImageInfo& info,
                                        const WriteOptions& options);
std::unique_ptr<ImageWriter> createPng(const std::string& path, const ImageInfo& info);

// Whether a TIFF of `info` must be BigTIFF: classic TIFF addresses at most 4 GiB, and its data,
// strip tables and directories are estimated generously - deflate and zstd may grow
// incompressible data by a fraction of a percent, LZW by up to a half.
bool needsBigTiff(const ImageInfo& info, std::uint32_t rowsPerStrip, Compression compression);

// Refuses a zero-sized page and one of more than maxPixelsPerPage pixels, from the header's
// numbers, before anything is allocated. `where` starts the message (see below).
void checkPageSize(const std::string& where, std::uint64_t rows, std::uint64_t columns);

// Refuses a multi-channel image when no channel is chosen (`channel` -1), and a channel the
// image does not have. `kind` names the channels in the first message: "colour", "grey and
// alpha", "" for none.
void checkChannel(const std::string& path, int channels, int channel, const std::string& kind);

// How messages name a page: "<path> (page 3 of 7)" (`page` 0-based), or the path alone when
// the file has one page.
std::string where(const std::string& path, std::int64_t page, std::int64_t pages);

} // namespace glim::io::detail
