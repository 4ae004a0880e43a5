#pragma once
// --mask and --nodata, as `glim denoise` and `glim model` take them: the options, and the pages
// of an input's missing data they describe (restore/missing_data.h reads a slice through them).

#include "io/image_io.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace glim::cli {

// --mask PATH and --nodata VALUE on `command`.
void addMissingDataOptions(CLI::App& command, std::string& mask, std::optional<double>& nodata);

// The missing data of `input` (`info` as read): the pages of --mask `mask` (none, one for every
// page, or one per page; non-zero is data) and --nodata as the samples hold it. Refused
// (std::runtime_error) before any solve: a mask of another size or page count, a nodata value
// the input's integer samples cannot hold.
struct MissingDataPages {
    MissingDataPages() = default;
    MissingDataPages(const std::string& input, const io::ImageInfo& info, const std::string& mask,
                     std::optional<double> nodata);

    // SliceInput::valid of page `page` (0-based): null without a mask.
    const std::uint8_t* valid(std::int32_t page) const;
    // The bytes of the mask's pages held.
    std::uint64_t heldBytes() const;
    std::optional<double> nodata; // SliceInput::nodata

private:
    std::vector<std::vector<std::uint8_t>> maskPages_;
};

} // namespace glim::cli
