#pragma once
// The noise model estimated from the image itself: where its stripes point, and the filters and
// weights to solve a slice with. Its estimators, one a file in this folder, read one power
// spectrum (spectrum.h): the stripe families (stripe_families.h), the spectral peaks
// (spectral_peaks.h), the offset columns and rows (line_offsets.h) and the white level
// (white_level.h); noise_model.cpp puts their findings together with the weights' rule. Those
// headers are the estimators' own, in namespace model; this one is what the front ends use.
//
// Images are M x N column-major (kernels/arrays.h). Every pixel must be finite: non-finite values
// are the caller's to refuse (Restorer::restore does), and give meaningless results here.

#include "restore/filter_description.h"

#include <cstdint>
#include <vector>

namespace glim::restore {

// The periodic part p = u - s of the periodic-plus-smooth decomposition of u: s is the smooth
// image whose discrete Laplacian is the jump v across the borders of the periodised image,
//   v(0, c) = u(M-1, c) - u(0, c), v(M-1, c) = -v(0, c), likewise across the columns, added,
// solved in one DFT, (2 cos(2 pi p/M) + 2 cos(2 pi q/N) - 4) s^(p, q) = v^(p, q), s^(0, 0) = 0.
// p has no jumps at the borders, so its DFT lacks the cross they put on the axes; a periodic
// image comes back unchanged up to rounding. `out` holds M N values and may be `image`.
void periodicComponent(const double* image, std::int32_t rows, std::int32_t columns, double* out);

struct StripeDirection {
    // Degrees, in (-90, 90], in the convention of the line filter (filters/filters.h): the
    // stripes run along the line filter of this angle; 0 vertical, 90 horizontal.
    double angle;
    // S(angle) - median of S over the angles 5 to 20 degrees away on either side, at least 0,
    // where S(theta) is the mean of ln P along the ray of spectral radii 0.02 (at least
    // 3 / min(M, N)) to 0.5 cycles per pixel perpendicular to that line, P the power spectrum of
    // the periodic component. The image's own fall-off with radius adds the same to every ray
    // and cancels. Natural-log units: 1 means the line holds e times the (geometric mean) power
    // of its nearby angles; images without stripes gave 0.2 to 0.4 where we measured.
    double strength;
};

// The direction of the strongest stripes: S above on a grid of angles about one frequency bin
// apart at the outer radius, refined by a parabola through the best three. Images of fewer than
// 8 rows or columns and constant images give {0, 0}. Within about one bin at the
// outer radius of an axis (115 / M degrees of 0, 115 / N of 90) the estimate is drawn to it: the
// line and the axis are not told apart, and what the border jumps leave on the axes adds there.
StripeDirection estimateStripeDirection(const double* image, std::int32_t rows,
                                        std::int32_t columns);

// The noise model of a slice: the filters to solve it with, in order, each with its weight and
// penalty: a profile filter per stripe family (at most two directions), a gabor per isolated
// spectral peak (at the frequency of the whole slice between the bins, spanning the slice when
// that one frequency holds the peak's power, as a sinusoid's does), a full-length line with the
// absolute penalty where a few columns or rows keep one offset from their neighbours along a long
// run (texture's lines wander or hold only briefly), and a dirac for the white noise. Estimated
// from the power
// spectrum P of the periodic component: the image's own spectrum at each frequency is taken as
// the median of P at the same radius a few degrees either side (over ln 2, the mean of an
// exponential's median), and what stands above it is noise. Every `text` is the canonical
// description of its filter (describeFilter): read back with parseFilterSpec it gives a spec whose
// filter has the same bytes, so a model printed by `glim model` and passed back with --filter
// restores the same bytes as --filter auto. An empty model means no noise was found: the slice
// comes back as it is.
struct NoiseModel {
    std::vector<FilterSpec> filters;
    // No stripe family and no offset line stood out: the stripes were taken to run down the
    // columns, with the lines of the fixed default set (defaultFilterSet) at
    // defaults::modelPriorWeight times their weights.
    bool axisPrior = false;
};

// The most filters a model holds: what the memory estimates count for a slice of --filter auto.
inline constexpr std::int32_t maxModelFilters = 8;

// The constants of the weights' rule (filters/defaults.h); a study may try others.
struct ModelWeights {
    double stripe, periodic, white, line;
    bool gradientScale = true; // each weight times b, the slice's mean absolute difference
    // Whether a model without stripe family or offset line takes the axis prior: not when the
    // slices' stripes were found otherwise (dead lines, restore/dead_lines.h).
    bool axisPrior = true;
};
ModelWeights defaultModelWeights();

// The model of one M x N slice (column-major, every value finite), estimated from the slice
// divided by `scale`, the intensity that counts as 1 in the solve (restore/intensity.h): the
// weights are in the solver's units of that scale. Safe on several threads at once: the FFTW
// plans of each tile size are made on first use and kept for the process, shared by all.
NoiseModel estimateNoiseModel(const double* image, std::int32_t rows, std::int32_t columns,
                              double scale);

// One model for several slices of one size (a stack's neighbours), each divided by its scale.
NoiseModel estimateNoiseModel(const std::vector<const double*>& slices,
                              const std::vector<double>& scales, std::int32_t rows,
                              std::int32_t columns);
NoiseModel estimateNoiseModel(const std::vector<const double*>& slices,
                              const std::vector<double>& scales, std::int32_t rows,
                              std::int32_t columns, const ModelWeights& weights);

} // namespace glim::restore
