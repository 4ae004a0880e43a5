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

// The noise model estimated from the image (restore/model/noise_model.h). Every weight follows one
// rule from the level the estimate measured, alpha = c b / sigma^2 for a quadratic filter of
// noise variance sigma^2 and alpha = c b t / (s^2 sqrt(M)) for the absolute penalty on
// full-length columns of typical offset s over M rows, t the spread of all the columns' own
// offsets (defects barely above it leave the image's own columns at risk: a higher weight spares
// them), b the slice's mean absolute difference between neighbouring pixels (the scale of a
// Laplace prior on its gradient: 0.02 to 0.11 on the natural set). The constants c were chosen
// once on the natural study set (studies/model_study.py), never per image: the stripe, peak and
// white ones the best mean PSNR of the few settings tried (33.11 dB with b, 32.91 dB with the
// same constants and b fixed at its typical 0.045); the line one, of 5000 to 40000 tried, the
// best mean with every offset-column image above its input and the other methods.
// The periodic weight was chosen again for gabors as long as their peak is coherent
// (restore/model/noise_model.cpp): 33.87 dB, the best of 0.1 to 88 (22 before: 33.68 dB); 33.93 dB
// with the shorter gabors of incoherent peaks (0.7: the same, 2.75: 33.91 dB), each measured
// before the offset lines' run test, so only their order counts now: with that test the
// constants below give 34.41 dB (studies/README.md).
inline constexpr double modelStripeWeight = 6.7;
inline constexpr double modelPeriodicWeight = 1.4;
inline constexpr double modelWhiteWeight = 6.7;
inline constexpr double modelLineWeight = 10000.0;
// What counts as found: a stripe family whose ray stands this far (natural log) above its
// nearby angles (the clean photographs of the study set gave up to 2.8, from their own straight
// edges; their striped versions 2 to 8), a second family this far (the set's mixtures: 1.4 to
// 5.3 for the true second, up to 2.6 for image edges), a spectral peak this many times the power
// of its surroundings, and a column or row defective where, of 32 stretches along it, a run of
// modelLineRun of them agree within modelLineAgreement robust deviations of all stretches'
// second differences across the lines on an offset this many deviations out (runs on the clean
// photographs: at most 0.34 of the length, from poles and mortar; offset columns: 0.4 to 1), the
// defects' typical offset modelLineAbove times the spread of the whole lines' own (dense heavy-
// tailed stripes: 8.6 and 11.6; offset columns: 27 to 48).
inline constexpr double modelStripeStrength = 1.5;
inline constexpr double modelSecondStripeStrength = 3.0;
inline constexpr double modelPeakRatio = 100.0;
inline constexpr double modelLineDeviations = 8.0;
inline constexpr double modelLineAgreement = 3.0;
inline constexpr double modelLineRun = 0.4;
inline constexpr double modelLineAbove = 20.0;
// Where no stripe family and no offset line is found, the lines of the fixed set above at this
// many times their weights (the axis prior), chosen on the tuning part of the generalisation
// study (studies/generalisation_study.py) when the prior was added: mean PSNR 33.13, 33.47,
// 33.56 and 33.58 dB at 1, 2, 3 and 5 times, 33.36 without it; on a clean brick wall 30.60,
// 36.85 and 38.86 dB at 1, 3 and 5 times against 41.49 without (the mortar taken for stripes). A
// spectral peak whose pattern's std is above modelPeakLargest of the scale is the image's own
// (a grating: 0.127), not noise (the natural set's sinusoids: 0.053 to 0.082).
inline constexpr double modelPriorWeight = 3.0;
inline constexpr double modelPeakLargest = 0.1;

inline constexpr double epsilon = 1e-3;
// The budget and stop precision of the solve in the image alone, which the default filters get
// (studies/method_study.py): its minimiser, within 0.004 dB of the mean PSNR of the scheme on the
// fields stopped at 1e-2 (the former default), in about 30 iterations. The scheme on the fields,
// the fall-back, runs the whole budget at this precision.
inline constexpr int iterations = 200;
inline constexpr double precision = 1e-4;
inline constexpr double bound = 1.0;

} // namespace glim::defaults
