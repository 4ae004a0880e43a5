#pragma once
// The defaults of the front ends (the glim tool, the Octave helpers, Python), in units of the
// image's robust intensity range: the 99.9th minus the 0.1th percentile of a slice. Chosen by
// measurement on a set of test images (bench/defaults_study.py).

namespace glim::defaults {

inline constexpr double lineWidth = 1.0;
inline constexpr double lineLength = 31.0;
inline constexpr double lineAlpha = 30.0;
inline constexpr double diracAlpha = 100.0;
inline constexpr double gaborWidth = 32.0;
inline constexpr double gaborLength = 64.0;
inline constexpr double gaborPeriod = 8.0;
inline constexpr double gaborAlpha = 30.0;

inline constexpr double epsilon = 4e-3;
inline constexpr int iterations = 300;
inline constexpr double precision = 1e-3;
inline constexpr double bound = 1.0;

} // namespace glim::defaults
