#pragma once
// Noise patterns for the solver's filter stack. Every filter is an M x N column-major image
// (kernels/arrays.h) centred at (0, 0) with circular wrap-around: the value for a displacement of
// dy rows down and dx columns right sits at ((dy mod M), (dx mod N)); displacements are taken as
// the nearest periodic image, in (-M/2, M/2] x (-N/2, N/2]. Every filter is normalised to unit
// Euclidean norm (each value divided by the square root of the sum of squares, summed in
// ascending index order), so the weights alpha mean the same whatever the filter.
//
// The Gaussian patterns are point-symmetric, f(dy, dx) = f(-dy, -dx) with wrap-around, except on
// the row dy = M/2 of an even M and the column dx = N/2 of an even N when the pattern is oblique:
// there the mirrored displacement lies outside the window and is not evaluated.
//
// Orientation: `angle` in degrees, 0 = along the columns (a vertical line: vertical stripes),
// 90 = along the rows (horizontal). With a = dy cos(angle) + dx sin(angle) along the pattern and
// b = -dy sin(angle) + dx cos(angle) across it, a line at 90 degrees on an N x M image is the
// transpose of the line at 0 degrees on an M x N image. sin and cos are exact at multiples of 45
// degrees, so that rule, the diagonal symmetry at 45 degrees and the equality of angles 180
// degrees apart hold bitwise.
//
// Failures: FilterError, with a message naming the parameter and its value, for a size <= 0,
// rows*columns > 2^31 - 1, a width, length or period that is not a positive finite number, a
// non-finite angle, and the pattern refusals below, all found before anything is allocated but
// the pattern's sum of squares; std::bad_alloc when the filter's storage cannot be had.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace glim::filters {

class FilterError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// 1 at (0, 0): white noise.
std::vector<double> dirac(std::int32_t rows, std::int32_t columns);

// An elongated Gaussian exp(-a^2/(2 sl^2) - b^2/(2 sw^2)) whose full widths at half maximum are
// `length` along and `width` across (s = fwhm / (2 sqrt(2 ln 2))): straight stripes. Evaluated as
// exp(-0.5 (ta^2 + tb^2)) with ta = a / length * k, tb = b / width * k, k = 2 sqrt(2 ln 2).
// An infinite length makes ta = 0 exactly: a full-length line, at angles 0 and 90 exactly
// constant down the columns or along the rows (what solver/fourier_method.h takes as a line).
std::vector<double> line(std::int32_t rows, std::int32_t columns, double angle, double width,
                         double length);

// A Gabor pattern: the Gaussian envelope of `line` times cos(2 pi b / period), oscillating across
// the orientation: periodic stripes of that period (two at right angles make a mesh). The phase is
// taken as 2 pi (fmod(b, period) / period), finite for every positive period.
std::vector<double> gabor(std::int32_t rows, std::int32_t columns, double angle, double period,
                          double width, double length);

// A pattern given as an image (h x w, column-major), its centre pixel (h/2, w/2 in integer
// division) moved to (0, 0) with wrap-around into an M x N image, then normalised. Refused when
// larger than the image (h > M or w > N), with a non-finite value, without a non-zero value, or
// when its sum of squares overflows or underflows (below the smallest normal double, where its
// terms have lost their precision).
std::vector<double> fromPattern(const double* pattern, std::int32_t patternRows,
                                std::int32_t patternColumns, std::int32_t rows,
                                std::int32_t columns);
// fromPattern's refusals of the sizes alone, for a caller to make before it reads the pattern.
void checkPatternSize(std::int32_t patternRows, std::int32_t patternColumns, std::int32_t rows,
                      std::int32_t columns);

// Divides every value of f by the square root of its sum of squares, summed in ascending index
// order: the unit norm of every filter. FilterError when that sum is not finite or below the
// smallest normal double.
void normalise(std::vector<double>& f);

// sin and cos of an angle in degrees, the orientation every pattern with an angle takes. Any
// finite angle is reduced exactly (fmod), so that huge angles are as good as small ones and the
// symmetries above hold bitwise; a non-finite angle is refused (FilterError naming `angle`).
void sinCosDegrees(double degrees, double& s, double& c);

// The profile of a data-driven stripe spectrum: values on a fixed grid of frequencies in cycles
// per pixel, the same at every image size: f_0 = 0 and f_j = 0.5 * 2^(-(19 - j) / 2) for
// j = 1..19, half an octave apart from 1/1024 up to 0.5. Between grid points the value is
// linear in log2 f (linear in f below f_1); above 0.5 (infinity included), as at 0.5. A NaN
// frequency lies in no cell and has no value: FilterError.
inline constexpr int profilePoints = 20;
double profileFrequency(int j);
// The profile's value at frequency |f|; `values` holds profilePoints values.
double profileValue(const std::vector<double>& values, double f);
// The grid point whose cell holds |f|: cells bounded at the midpoints (geometric above f_1) of
// neighbouring grid points.
int profileCell(double f);

} // namespace glim::filters
