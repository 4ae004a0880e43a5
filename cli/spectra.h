#pragma once
// The spectra the picture shows under --filter auto: what the slice's stationary noise looks
// like to the estimate, beside what the model it made of it holds.

#include "restore/filter_description.h"

#include <cstdint>
#include <vector>

namespace glim::cli {

// M x N column-major, frequency (0, 0) at the centre (row M / 2, column N / 2).
struct Spectra {
    // log10 |P^|^2 of the periodic component P of the slice divided by `scale`
    // (restore::periodicComponent): no cross from the borders' jumps.
    std::vector<double> image;
    // log10 sum_i |psi_i^|^2 / alpha_i over the model's filters: the noise power the model
    // expects, in the same units; -infinity everywhere for an empty model.
    std::vector<double> model;
};

Spectra pictureSpectra(const double* observed, std::int32_t rows, std::int32_t columns,
                       double scale, const std::vector<restore::FilterSpec>& model);

} // namespace glim::cli
