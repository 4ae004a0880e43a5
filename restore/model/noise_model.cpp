#include "restore/model/noise_model.h"

#include "filters/defaults.h"
#include "host/error.h"
#include "restore/model/line_offsets.h"
#include "restore/model/numerics.h"
#include "restore/model/spectral_peaks.h"
#include "restore/model/spectrum.h"
#include "restore/model/stripe_families.h"
#include "restore/model/white_level.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace glim::restore {
namespace {

using model::Family;
using model::LineOffsets;
using model::Peak;
using model::PowerMap;
using model::round3;
using model::roundDigits;
using model::wrapAngle;

constexpr double gaborExtent = 0.08; // the gabor's width and length, of the shorter side
// Plus this many shorter sides times the fourth power of the share of the gabor's peak power at
// one frequency of the whole slice (the natural set's sinusoids: 1.02 to 1.09; where stripe lines
// wrap at Nyquist: 0.09 to 0.47). Short gabors are wide in frequency and take more of such a
// band: gaborExtent 0.08 of 0.04 to 0.25 on the natural set (0.06: 0.01 dB more in the mean,
// but 0.04 loses 3 dB on an oblique image, so not so near that edge).
constexpr double gaborCoherentExtent = 4.0;

FilterSpec described(FilterSpec spec, double alpha, int penalty) {
    spec.alpha = round3(alpha);
    spec.penalty = penalty;
    spec.text = describeFilter(spec);
    return spec;
}

NoiseModel estimateFromPower(PowerMap& map, const LineOffsets& columns, const LineOffsets& rows,
                             const std::vector<const double*>& slices,
                             const std::vector<double>& scales, std::size_t M, std::size_t N,
                             const ModelWeights& weights) {
    NoiseModel model;
    const std::vector<double> back = model::background(map);
    const std::vector<Peak> peaks = model::findPeaks(map, back);
    const std::vector<StripeDirection> families = model::findFamilies(map);
    std::vector<double> angles;
    for (const StripeDirection& f : families) {
        angles.push_back(f.angle);
    }
    for (std::size_t i = 0; i < families.size(); ++i) {
        std::vector<double> others;
        for (std::size_t j = 0; j < families.size(); ++j) {
            if (j != i) {
                others.push_back(families[j].angle);
            }
        }
        const Family f = model::fitProfile(map, back, families[i].angle, others);
        if (f.variance > 0.0) {
            model.filters.push_back(described(f.spec, weights.stripe / f.variance, 2));
        }
    }
    for (Peak p : peaks) {
        // A periodic pattern this strong is the image's own (a grating, a weave), not noise.
        if (std::sqrt(p.variance) > defaults::modelPeakLargest) {
            continue;
        }
        FilterSpec g = defaultSpec(FilterSpec::Kind::gabor);
        // The share of the peak's power that one frequency of the whole slice holds: near 1
        // for a sinusoid, whose gabor then spans the whole slice (a spectral line as thin as
        // the sinusoid's); low for a band, such as where a stripe line wraps at Nyquist.
        const double coherent = model::refineFrequency(slices, scales, M, N, p.fr, p.fc);
        const double total = double(M) * double(N);
        const double share = std::clamp(2.0 * coherent / (total * total) / p.variance, 0.0, 1.0);
        // The pattern oscillates along (fr, fc), across the gabor: (-sin angle, cos angle); six
        // digits keep a whole-slice gabor's frequency within a small part of a bin.
        g.angle = wrapAngle(
            roundDigits(wrapAngle(std::atan2(-p.fr, p.fc) * 180.0 / std::numbers::pi), 6));
        g.period = roundDigits(1.0 / std::hypot(p.fr, p.fc), 6);
        g.width = g.length = round3((gaborExtent + gaborCoherentExtent * std::pow(share, 4.0)) *
                                    double(std::min(M, N)));
        model.filters.push_back(described(g, weights.periodic / p.variance, 2));
    }
    const struct {
        const LineOffsets& offsets;
        double angle;
        std::size_t along;
    } lines[] = {{columns, 0.0, M}, {rows, 90.0, N}};
    for (const auto& l : lines) {
        const auto [s, own] = l.offsets.defects();
        if (s > 0.0) {
            FilterSpec line = defaultSpec(FilterSpec::Kind::line);
            line.angle = l.angle;
            line.width = 0.5;
            // Constant along the whole line, exactly: the solve in the image alone takes it as
            // a line (solver/fourier_method.h).
            line.length = std::numeric_limits<double>::infinity();
            model.filters.push_back(
                described(line, weights.line * own / (s * s * std::sqrt(double(l.along))), 1));
        }
    }
    // Whoever runs a destriper has stripes: where no family and no offset line stands out, the
    // stripes are taken to run down the columns, as the fixed default set takes them, at weights
    // that spare more of the image's own structure along them.
    const bool striped =
        std::any_of(model.filters.begin(), model.filters.end(), [](const FilterSpec& f) {
            return f.kind == FilterSpec::Kind::profile || f.kind == FilterSpec::Kind::line;
        });
    if (!striped && weights.axisPrior) {
        for (const FilterSpec& f : defaultFilterSet()) {
            if (f.kind == FilterSpec::Kind::line) {
                model.filters.push_back(described(f, f.alpha * defaults::modelPriorWeight, 2));
            }
        }
        model.axisPrior = true;
    }
    const double white = model::whiteVariance(map, angles);
    if (white > 0.0) {
        model.filters.push_back(
            described(defaultSpec(FilterSpec::Kind::dirac), weights.white / white, 2));
    }
    // Peaks, the families and a column and a row line or else the axis prior's lines, and the
    // white noise: what the memory estimates count for a slice under auto.
    static_assert(model::maxPeaks +
                      std::max<std::size_t>(model::maxFamilies + 2, std::size(defaults::lines)) +
                      1 <=
                  maxModelFilters);
    return model;
}

// b: the mean absolute difference to the next pixel down and across of an M x N slice.
double meanDifference(const double* slice, std::size_t M, std::size_t N) {
    double differences = 0.0;
    for (std::size_t c = 0; c + 1 < N; ++c) {
        for (std::size_t r = 0; r + 1 < M; ++r) {
            const double v = slice[r + M * c];
            differences +=
                std::abs(slice[r + 1 + M * c] - v) + std::abs(slice[r + M * (c + 1)] - v);
        }
    }
    return differences / double(2 * (M - 1) * (N - 1));
}

} // namespace

ModelWeights defaultModelWeights() {
    return {defaults::modelStripeWeight, defaults::modelPeriodicWeight, defaults::modelWhiteWeight,
            defaults::modelLineWeight};
}

NoiseModel estimateNoiseModel(const double* image, std::int32_t rows, std::int32_t columns,
                              double scale) {
    return estimateNoiseModel({image}, {scale}, rows, columns, defaultModelWeights());
}

NoiseModel estimateNoiseModel(const std::vector<const double*>& slices,
                              const std::vector<double>& scales, std::int32_t rows,
                              std::int32_t columns) {
    return estimateNoiseModel(slices, scales, rows, columns, defaultModelWeights());
}

NoiseModel estimateNoiseModel(const std::vector<const double*>& slices,
                              const std::vector<double>& scales, std::int32_t rows,
                              std::int32_t columns, const ModelWeights& weights) {
    if (rows < model::smallestSide || columns < model::smallestSide) {
        throw InputError("glim:modelTooSmall",
                         "the noise model needs at least " + std::to_string(model::smallestSide) +
                             " x " + std::to_string(model::smallestSide) +
                             " pixels; the slice is " + std::to_string(rows) + " x " +
                             std::to_string(columns) + ": give its filters with --filter");
    }
    if (slices.empty() || slices.size() != scales.size()) {
        throw InputError("glim:modelSlices", "the noise model needs one scale per slice");
    }
    const std::size_t M = std::size_t(rows), N = std::size_t(columns), n = M * N;
    model::TiledPower tiles(M, N);
    LineOffsets columnOffsets(N, M), rowOffsets(M, N);
    std::vector<double> work(n);
    std::size_t varied = 0;
    double gradient = 0.0;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        // Scaled in the pass that tells a constant slice.
        const double* slice = slices[i];
        bool constant = true;
        for (std::size_t k = 0; k < n; ++k) {
            work[k] = slice[k] / scales[i];
            constant = constant && slice[k] == slice[0];
        }
        if (constant) {
            continue;
        }
        tiles.add(work.data());
        gradient += meanDifference(work.data(), M, N);
        ++varied;
        columnOffsets.add(work.data(), M, N, true);
        rowOffsets.add(work.data(), M, N, false);
    }
    NoiseModel model;
    if (tiles.count() == 0) {
        return model; // nothing but a constant: nothing to remove
    }
    PowerMap& map = tiles.average();
    ModelWeights scaled = weights;
    if (weights.gradientScale) {
        const double b = gradient / double(varied);
        if (!(b > 0.0)) {
            return model; // no two neighbours differ but on the edges: no noise to weigh
        }
        scaled.stripe *= b;
        scaled.periodic *= b;
        scaled.white *= b;
        scaled.line *= b;
    }
    return estimateFromPower(map, columnOffsets, rowOffsets, slices, scales, M, N, scaled);
}

} // namespace glim::restore
