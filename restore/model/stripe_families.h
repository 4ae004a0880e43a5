#pragma once
// Stripe families: the directions where the log power stands out along a ray of the spectrum
// (the angle scan), and each family's profile across and along its stripes, fitted to the
// excess over the background, which the model takes as a profile filter.

#include "restore/filter_description.h"
#include "restore/model/noise_model.h"
#include "restore/model/spectrum.h"

#include <cstddef>
#include <vector>

namespace glim::restore::model {

// The most stripe families a model takes.
inline constexpr int maxFamilies = 2;

// S (RayScore) over a grid of angles one bin apart at the outer radius of the longer side of an
// M x N spectrum: grid point k at -90 + (k + 1) step degrees.
struct AngleScan {
    AngleScan(const RayScore& score, std::size_t M, std::size_t N);
    double angleOf(std::size_t k) const;
    // The parabola's peak through the scores about grid point k.
    double refined(std::size_t k) const;
    // S(angle) less the median of S 5 to 20 degrees away, at least 0.
    double strength(const RayScore& score, double angle) const;

    std::size_t count;
    double step;
    std::vector<double> scores;
};

// Up to two stripe directions standing out above the strength threshold (filters/defaults.h),
// strongest first, at least 10 degrees apart.
std::vector<StripeDirection> findFamilies(const PowerMap& map);

struct Family {
    FilterSpec spec; // the profile filter, without weight
    double variance; // per pixel; 0 where the excess is no stripe family
};

// A family's profile: the excess P - background binned on the grid cells of (frequency across
// the stripes, along them), factored as A B by alternating weighted least squares, then its
// variance from the fit of that spectrum to the excess. The bins on the lines of `others`
// (degrees) are left out.
Family fitProfile(const PowerMap& map, const std::vector<double>& back, double angle,
                  const std::vector<double>& others);

} // namespace glim::restore::model
