#pragma once
// Intensity scaling: the solve works on the image divided by a scale, so that the weights,
// epsilon and the bound mean the same whatever the bit depth or the exposure. A restoration of
// finite values never hands back NaN or infinity: each step that cannot represent its result
// throws ScaleError, whose message starts with the caller's `subject` ("in.tif: page 3").

#include "io/image_io.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace glim::restore {

class ScaleError : public std::range_error {
public:
    using std::range_error::range_error;
};

// The observed values hold NaN or infinity.
class NonFiniteError : public ScaleError {
public:
    using ScaleError::ScaleError;
};

// The p-quantile (0 <= p <= 1) of the finite values of a[0..n-1], the one rule of every
// percentile glim takes: the nearest rank on the k sorted values, 0-based index round(p (k-1)),
// so the result is always one of the values. NaN when no value is finite.
double percentile(const double* a, std::size_t n, double p);

// The robust range of the finite values of a[0..n-1]: percentile 0.999 minus percentile 0.001.
// 1 when that is not positive (a flat image) or there are no finite values; the largest finite
// double when the difference exceeds it (values near +-1e308).
double robustRange(const double* a, std::size_t n);

// Refuses a non-finite value among observed[0..n-1] (NonFiniteError).
void checkFinite(const std::string& subject, const double* observed, std::size_t n);

// image[j] = observed[j] / scale; refused when a quotient overflows (a scale too small).
void divideByScale(const std::string& subject, const double* observed, std::size_t n, double scale,
                   double* image);

// Refuses, as divideByScale does, a scale that some observed[j] / scale overflows, without
// storing the quotients.
void checkDivisible(const std::string& subject, const double* observed, std::size_t n,
                    double scale);

// Refuses a solve whose restored image (solver units, n values) or recorded histories (`entries`
// values each; the entries not recorded are 0) hold NaN or infinity: the scaled image or the
// parameters were beyond what the solve's arithmetic holds.
void checkSolved(const std::string& subject, const double* restored, std::size_t n,
                 const double* gap, const double* primal, const double* dual, std::size_t entries);

// restored[j] *= scale; refused when a product does not fit the float type `type` (integer types
// are clipped to their range on writing, as documented, so any product is kept for them).
void multiplyByScale(const std::string& subject, double* restored, std::size_t n, double scale,
                     io::SampleType type);

} // namespace glim::restore
