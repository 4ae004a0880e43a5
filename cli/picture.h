#pragma once
// A picture of a restoration a person can open: input | restored | removed noise side by side,
// under --filter auto above the spectra of the image and of its model, above a plot of the
// relative duality gap against the iteration, as an 8-bit grey PNG.

#include "io/image_io.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace glim::cli {

struct PictureData {
    std::int32_t rows = 0, columns = 0;   // M, N of the slice
    const double* input = nullptr;        // M x N column-major, the observed slice
    const double* restored = nullptr;     // M x N column-major
    std::vector<std::int32_t> iterations; // evaluation iterations 0, 10, 20, ...
    std::vector<double> gap;              // the gap at those iterations
    std::string title;                    // e.g. the file name and slice
    // Under --filter auto (cli/spectra.h), M x N each, shown below the slice's panels as
    // "image spectrum" and "model spectrum" on one grey scale; empty otherwise.
    std::vector<double> imageSpectrum, modelSpectrum;
};

// Writes the picture for `path` into its writer's temporary file, finished: the caller commits
// it with the run's other outputs. Throws std::runtime_error / io::IoError.
std::unique_ptr<io::ImageWriter> stagePicture(const std::string& path, const PictureData& data);

// Writes the picture to `path` (atomically).
void writePicture(const std::string& path, const PictureData& data);

} // namespace glim::cli
