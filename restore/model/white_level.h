#pragma once
// The level of the white noise: what the dirac of the model weighs.

#include "restore/model/spectrum.h"

#include <vector>

namespace glim::restore::model {

// The white noise's variance per pixel: a low quantile (the tenth part) of P beyond 0.3 cycles
// per pixel, away from the stripe lines of `angles` (degrees, the line filter's convention), as
// that quantile of the mean of map.averaged exponentials, over the M N of the map's transform.
// 0 where no bin is left.
double whiteVariance(const PowerMap& map, const std::vector<double>& angles);

} // namespace glim::restore::model
