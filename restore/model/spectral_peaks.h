#pragma once
// Spectral peaks: isolated frequencies far above the image's own spectrum about them (periodic
// patterns, sinusoids), each taken by a gabor of the model; and the image's own spectrum, the
// background every estimator measures its excess against.

#include "restore/model/spectrum.h"

#include <cstddef>
#include <vector>

namespace glim::restore::model {

// The most peaks a model takes.
inline constexpr int maxPeaks = 3;

// The image's own power at each bin of the map: the median of P at the same radius at four
// angles a few degrees either side (far enough to leave a line's own bins), over ln 2, the mean
// of an exponential's median.
std::vector<double> background(const PowerMap& map);

struct Peak {
    // Frequency in cycles per pixel (rows, columns), its power over the level about it, and the
    // variance per pixel of the pattern it holds.
    double fr, fc, ratio, variance;
};

// Isolated spectral peaks far above their surroundings, strongest first, at most maxPeaks, each
// at the centroid of its excess; their bins are set to the background so that the stripe search
// does not see them.
std::vector<Peak> findPeaks(PowerMap& map, const std::vector<double>& back);

// The power |X(f)|^2 of the slices (each over its scale, less its mean) at a frequency between
// the bins, X(f) = sum x(r, c) exp(-2 pi i (f_r r + f_c c)), summed over the slices, maximised
// about (fr, fc) one axis at a time: the sums over the fixed axis once (M N), then each frequency
// of the free axis in M or N. Resolves a sinusoid's frequency to a small part of a bin of the
// whole image, which the tiles' spectrum cannot. Returns the mean |X|^2 per slice at the maximum
// (0 when every slice is constant), and the frequency found in fr, fc.
double refineFrequency(const std::vector<const double*>& slices, const std::vector<double>& scales,
                       std::size_t M, std::size_t N, double& fr, double& fc);

} // namespace glim::restore::model
