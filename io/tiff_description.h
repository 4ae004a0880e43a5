#pragma once
// A TIFF ImageDescription made to describe one channel taken out of a multi-sample image, which
// is what the tool writes under --channel (internal to glim_io).

#include <cstdint>
#include <string>

namespace glim::io::detail {

// The layout of the image the description came with: its pages, their size, their samples per
// pixel (more than one) and whether those are stored as separate planes.
struct SampledLayout {
    std::uint64_t pages = 1;
    std::uint32_t rows = 0, columns = 0;
    std::uint16_t samples = 1;
    bool separate = false;
};

// `description` made true of the same pages holding one sample per pixel, or "" where it cannot
// be made so:
// - ImageJ (or SCIFIO) that counts the samples as its channels (as ImageJ and tifffile read it:
//   channels equal to the samples, held as separate planes or with images = slices x frames)
//   loses channels and mode and gets images = the pages; slices, frames and hyperstack stay
//   where they still multiply to the pages. One that counts its channels in pages is kept.
// - tifffile's JSON description loses the samples' axis from its shape (and axes), which must
//   end in rows, columns, samples (contiguous) or samples, rows, columns (separate) and hold
//   the pages in the rest; otherwise, and for its older "shape=(...)" form, it is dropped.
// - OME-XML is dropped: its channels, samples and planes describe the colour image, and its
//   planes are tied to them.
// Any other text says nothing of the samples and is kept.
std::string oneChannelDescription(const std::string& description, const SampledLayout& layout);

} // namespace glim::io::detail
