#pragma once
// Filter descriptions as users write them on the command line:
//
//   KIND[:key=value[,key=value...]]
//   dirac                        white noise
//   line   angle width length    straight stripes (angle in degrees, 0 = vertical; width and
//                                length are full widths at half maximum in pixels; a line's
//                                length inf: constant along the whole line)
//   gabor  angle period width length    periodic stripes of `period` pixels
//   file   path                  a pattern read from an image file (first page), centred
//   profile angle along across   stripes of a measured spectrum: |psi^(k)|^2 = A(k_a) B(k_b),
//                                k_a the frequency across the stripes (along the spectral line),
//                                k_b the frequency along them; `along` holds A and `across` B,
//                                each 20 values v1/v2/... on the grid of filters/filters.h
//                                (cycles per pixel, the same at every size); the filter is the
//                                real, even inverse DFT of sqrt(A B) (on the Nyquist row or
//                                column of an even size, the mean over +-1/2), unit norm, so
//                                only the values' ratios count, whatever their size
// and for every kind `alpha` (weight) and `penalty` (1 or abs, 2 or quadratic, 3 or bound).
// Every number must be finite; an angle, of any size, is kept as its remainder modulo 180
// degrees (exact, in (-180, 180), 0 for -0), which builds the same filter as the angle given.

#include <cstdint>
#include <string>
#include <vector>

namespace glim::restore {

struct FilterSpec {
    enum class Kind { dirac, line, gabor, file, profile };
    Kind kind = Kind::line;
    double angle = 0.0;
    double width = 1.0;
    double length = 64.0;
    double period = 8.0;
    std::string path;
    std::vector<double> along, across; // profile: A and B on the grid, non-negative
    double alpha = 1.0;
    int penalty = 2;
    std::string text; // as the user wrote it, for messages
};

// The defaults a filter of each kind starts from before its key=value pairs apply.
FilterSpec defaultSpec(FilterSpec::Kind kind);

// Throws std::invalid_argument with a message that names the faulty part.
FilterSpec parseFilterSpec(const std::string& text);

// Whether the described filter is, at every size, exactly constant down its columns or along
// its rows: a line of infinite length at angle 0 or 90 (filters::line).
bool isFullLengthLine(const FilterSpec& spec);

// The canonical description of `spec`: every parameter of its kind, shortest round-trip
// numbers (the fewest digits that read back to the same double), so that
// parseFilterSpec(describeFilter(s)) builds the same filter as s.
std::string describeFilter(const FilterSpec& spec);

// The filter set used when none is given: vertical stripes and white noise.
std::vector<FilterSpec> defaultFilterSet();

// The M x N filter of a description (unit norm, centred at (0, 0) with wrap-around).
std::vector<double> buildFilter(const FilterSpec& spec, std::int32_t rows, std::int32_t columns);

} // namespace glim::restore
