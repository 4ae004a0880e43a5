#pragma once
// The defaults of the front ends (the glim tool, the Octave helpers, Python), in units of the
// image's robust intensity range: the 99.9th minus the 0.1th percentile of a slice. Chosen by
// measurement (studies/defaults_study.py): the values with the best mean PSNR over a set of test
// images of several textures and kinds of stripes, nothing tuned per image.

namespace glim::defaults {

// A vertical line at angle 0 with the quadratic penalty.
struct Line {
    double width, length, alpha;
};

// The default filter set: vertical lines of three lengths - short, medium and long stripes - and
// a Dirac for white noise, every one quadratic.
inline constexpr Line lines[] = {{0.5, 4.0, 300.0}, {0.5, 23.0, 900.0}, {0.7, 128.0, 500.0}};
inline constexpr double diracAlpha = 100.0;

// What a filter of each kind starts from when a description leaves a parameter out.
inline constexpr double lineWidth = 1.0;
inline constexpr double lineLength = 32.0;
inline constexpr double lineAlpha = 300.0;
inline constexpr double gaborWidth = 32.0;
inline constexpr double gaborLength = 64.0;
inline constexpr double gaborPeriod = 8.0;
inline constexpr double gaborAlpha = 900.0;

// The noise model estimated from the image (restore/noise_model.h). Every weight follows one
// rule from the level the estimate measured, alpha = c b / sigma^2 for a quadratic filter of
// noise variance sigma^2 and alpha = c b / (s sqrt(M)) for the absolute penalty on full-length
// columns of typical offset s over M rows, b the slice's mean absolute difference between
// neighbouring pixels (the scale of a Laplace prior on its gradient: 0.02 to 0.11 on the natural
// set). The constants c were chosen once on the natural study set (studies/model_study.py), the
// best mean PSNR of the few settings tried, never per image: 33.11 dB with b, 32.91 dB with the
// same constants and b fixed at its typical 0.045. The periodic weight was chosen again for
// gabors as long as their peak is coherent (restore/noise_model.cpp): 33.87 dB, the best of 0.1
// to 88 (22 before: 33.68 dB); 33.93 dB with the shorter gabors of incoherent peaks (0.7: the
// same, 2.75: 33.91 dB).
inline constexpr double modelStripeWeight = 6.7;
inline constexpr double modelPeriodicWeight = 1.4;
inline constexpr double modelWhiteWeight = 6.7;
inline constexpr double modelLineWeight = 222.0;
// What counts as found: a stripe family whose ray stands this far (natural log) above its
// nearby angles (the clean photographs of the study set gave up to 2.8, from their own straight
// edges; their striped versions 2 to 8), a second family this far (the set's mixtures: 1.4 to
// 5.3 for the true second, up to 2.6 for image edges), a spectral peak this many times the power
// of its surroundings, a column or row offset this many robust deviations of the second
// differences of the line means (clean photographs: up to 52, most below 30; offset columns:
// 35 to 230).
inline constexpr double modelStripeStrength = 1.5;
inline constexpr double modelSecondStripeStrength = 3.0;
inline constexpr double modelPeakRatio = 100.0;
inline constexpr double modelLineDeviations = 30.0;

inline constexpr double epsilon = 1e-3;
// The budget and stop precision of the solve in the image alone, which the default filters get
// (studies/method_study.py): its minimiser, within 0.004 dB of the mean PSNR of the scheme on the
// fields stopped at 1e-2 (the former default), in about 30 iterations. The scheme on the fields,
// the fall-back, runs the whole budget at this precision.
inline constexpr int iterations = 200;
inline constexpr double precision = 1e-4;
inline constexpr double bound = 1.0;

} // namespace glim::defaults
