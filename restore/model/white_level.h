#pragma once
// The level of the white noise: what the dirac of the model weighs.

#include "restore/model/spectrum.h"

#include <vector>

namespace glim::restore::model {

// The white noise's variance per pixel: a low quantile (the tenth part) of P beyond 0.3 cycles
// per pixel, away from the stripe lines of `angles` (degrees, the line filter's convention), as
// the mean of an exponential, over the M N of the map's transform. 0 where no bin is left.
// On a map averaged over K tiles each bin is the mean of K exponentials, whose low quantile lies
// nearer their mean: the level then reads above the variance (3.8 times on four tiles of white
// noise), and the more so the larger the slice. The white weight's rule (filters/defaults.h)
// was chosen with this reading; read as the quantile of the mean of K exponentials instead, the
// model removed less white noise from large slices: mean PSNR 0.40 dB lower on the natural
// study photographs and 0.16 and 0.77 dB lower on the generalisation study's two held-out parts,
// for 0.70 dB gained on its tuning part. The reading stays until the rule is chosen again on it.
double whiteVariance(const PowerMap& map, const std::vector<double>& angles);

} // namespace glim::restore::model
