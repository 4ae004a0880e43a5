/*
 * Declares --mask and --nodata, then turns their values into what the reading of a slice needs:
 * one byte a pixel for each mask page, and the nodata value as the input's samples hold it. The
 * constructor does all the checking and reading, nodata first, then the mask's size and page
 * count, and only then its pixels. After that valid() just hands out pointers into the pages held,
 * so the object must outlive their use.
 */
#include "cli/missing_data.h"

#include "cli/option_checks.h"
#include "restore/missing_data.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>

namespace glim::cli {
namespace {

std::string pixels(const io::ImageInfo& info) {
    return std::to_string(info.columns) + " x " + std::to_string(info.rows) + " pixels";
}

} // namespace

// The options keep references to `mask` and `nodata` and fill them during the parse, so both must
// still exist then.
void addMissingDataOptions(CLI::App& command, std::string& mask, std::optional<double>& nodata) {
    command
        .add_option("--mask", mask,
                    "Image of the data: non-zero pixels are data, the others are left out of "
                    "the restoration and come back as they were; one page for every slice or "
                    "one per slice, of the input's size")
        ->check(CLI::ExistingFile);
    command
        .add_option("--nodata", nodata,
                    "Samples of this value hold no data: left out and given back as they "
                    "were (NaN in float images always is)")
        ->check(nonEmpty("a number"));
}

MissingDataPages::MissingDataPages(const std::string& input, const io::ImageInfo& info,
                                   const std::string& path, std::optional<double> value) {
    // --nodata as the samples read hold it: a float32 sample's nearest value; for an integer
    // type it must be one of its values.
    if (value) {
        nodata = restore::nodataSample(*value, info.type);
        if (!nodata) {
            char text[32];
            // 17 significant digits tell any two doubles apart: 0.1 prints as 0.10000000000000001.
            // The longest such text is 24 characters, so the buffer has room.
            std::snprintf(text, sizeof text, "%.17g", *value);
            throw std::runtime_error(input + ": --nodata " + text + " is not a value of its " +
                                     io::name(info.type) + " samples");
        }
    }
    if (path.empty()) {
        return;
    }
    const auto reader = io::ImageReader::open(path);
    const io::ImageInfo& mask = reader->info();
    if (mask.rows != info.rows || mask.columns != info.columns) {
        throw std::runtime_error(input + " is " + pixels(info) + "; the mask " + path + " is " +
                                 pixels(mask));
    }
    // For an input of 10 pages, a mask of 1 or 10 pages passes and one of 3 is refused.
    if (mask.pages != 1 && mask.pages != info.pages) {
        throw std::runtime_error(input + " has " + std::to_string(info.pages) +
                                 " pages; the mask " + path + " has " + std::to_string(mask.pages) +
                                 " (one page for every slice, or one per slice)");
    }
    // Widened before the product: 50000 x 50000 is 2500000000, past a 32-bit int.
    const std::size_t n = std::size_t(mask.rows) * std::size_t(mask.columns);
    std::vector<double> values(n);
    for (std::int32_t page = 0; page < mask.pages; ++page) {
        reader->readPage(page, values.data());
        // The reference holds only until the next emplace_back, which may move the vectors.
        std::vector<std::uint8_t>& valid = maskPages_.emplace_back(n);
        for (std::size_t j = 0; j < n; ++j) {
            // Negative values count as data too, while -0.0 equals 0.0 and does not.
            valid[j] = values[j] != 0.0 ? 1 : 0;
        }
    }
}

std::uint64_t MissingDataPages::heldBytes() const {
    std::uint64_t bytes = 0;
    for (const std::vector<std::uint8_t>& page : maskPages_) {
        bytes += page.size();
    }
    return bytes;
}

// With several pages `page` is used unchecked, so it must lie within the input's page count.
const std::uint8_t* MissingDataPages::valid(std::int32_t page) const {
    return maskPages_.empty()       ? nullptr
           : maskPages_.size() == 1 ? maskPages_[0].data()
                                    : maskPages_[std::size_t(page)].data();
}

} // namespace glim::cli
