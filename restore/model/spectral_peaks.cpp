/*
 * Isolates single frequencies that stand far above the image's own spectrum, then locates them
 * more finely than the bins. The level about each bin comes first, from a power map still holding
 * its peaks; the peak search compares map and level bin by bin, so both must have the same layout.
 * The search changes the map it is given, flattening each accepted peak to the level, so that
 * whatever reads the map later no longer meets it. The refinement uses neither: it starts from a
 * given frequency and climbs the power of the slices themselves.
 */
#include "restore/model/spectral_peaks.h"

#include "filters/defaults.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace glim::restore::model {
namespace {

constexpr double peakInner = 0.01; // cycles per pixel: below it the image's own peak
constexpr double peakMask = 3.0;   // bins about a peak it owns

} // namespace

// Each bin is compared with its own ring: its frequency is rotated by four angles in cycles per
// pixel, and only then scaled to bins by M and N, so the radius is kept when the sides differ.
std::vector<double> background(const PowerMap& map) {
    const double M = double(map.M), N = double(map.N);
    const double bin = 1.0 / std::min(M, N);
    const double factors[] = {-2.5, -1.5, 1.5, 2.5};
    std::vector<double> out(map.power.size());
    // The four points lie at the bin's radius, up to 0.5 sqrt 2 cycles per pixel.
    const Unfolded plane(map.power, map.M, map.N, 0.75);
    const double smallest = 6.0 * std::numbers::pi / 180.0, largest = 4.0 * smallest;
    double samples[4], cosines[4], sines[4], fixedCosines[4], fixedSines[4];
    for (int k = 0; k < 4; ++k) {
        fixedCosines[k] = std::cos(factors[k] * smallest);
        fixedSines[k] = std::sin(factors[k] * smallest);
    }
    for (std::size_t p = 0; p <= map.M / 2; ++p) {
        const double fr = map.rowFrequency(p);
        for (std::size_t q = 0; q < map.N; ++q) {
            const double fc = map.columnFrequency(q);
            const double r = std::sqrt(fr * fr + fc * fc);
            // An angle of 2 bin / r is an arc of two bins, which puts the samples 3 and 5 bins
            // away on either side. The clamp holds the step within 6 to 24 degrees, so the samples
            // lie at least 9 and at most 60 degrees off. At r = 0 all four read the zero frequency
            // itself.
            const double step = std::clamp(r > 0.0 ? 2.0 * bin / r : 1.0, smallest, largest);
            // The exact comparison works because clamp returns the bound itself. It holds from a
            // radius of about 19 bins of the shorter side outwards, where the sines and cosines
            // computed once serve.
            const bool fixed = step == smallest;
            for (int k = 0; k < 4 && !fixed; ++k) {
                cosines[k] = std::cos(factors[k] * step);
                sines[k] = std::sin(factors[k] * step);
            }
            const double* c = fixed ? fixedCosines : cosines;
            const double* s = fixed ? fixedSines : sines;
            for (int k = 0; k < 4; ++k) {
                samples[k] =
                    plane.bilinear((fr * c[k] - fc * s[k]) * M, (fr * s[k] + fc * c[k]) * N);
            }
            // The middle two of four by the network that sorts them: the larger of the two
            // lower and the smaller of the two upper of the pairs' minima and maxima.
            const double lo0 = std::min(samples[0], samples[1]),
                         hi0 = std::max(samples[0], samples[1]);
            const double lo1 = std::min(samples[2], samples[3]),
                         hi1 = std::max(samples[2], samples[3]);
            const double second = std::max(lo0, lo1), third = std::min(hi0, hi1);
            // Samples 1, 9, 3, 4 give second = 3 and third = 4, so 3.5 / ln 2 = 5.05: the lone 9
            // does not lift the level.
            out[q + map.N * p] = 0.5 * (second + third) / std::numbers::ln2;
        }
    }
    return out;
}

// Works in two passes: candidates are gathered from the untouched map, then accepted from the
// strongest down while the map is flattened. Flattening during the first pass would change the
// neighbours and rays that later bins are tested against.
std::vector<Peak> findPeaks(PowerMap& map, const std::vector<double>& back) {
    const std::size_t M = map.M, N = map.N;
    // Three bins of the shorter side rule below 300 pixels: a side of 256 gives 3 / 256 = 0.0117.
    const double inner = std::max(peakInner, 3.0 / double(std::min(M, N)));
    std::vector<Peak> candidates;
    for (std::size_t p = 0; p <= M / 2; ++p) {
        for (std::size_t q = 0; q < N; ++q) {
            const std::size_t k = q + N * p;
            const double fr = map.rowFrequency(p), fc = map.columnFrequency(q);
            if (std::hypot(fr, fc) < inner ||
                !(map.power[k] > defaults::modelPeakRatio * back[k])) {
                continue;
            }
            // The column index is made signed, so that the neighbours of a bin near zero frequency
            // are reached by plain addition and folded by the map.
            const auto i = std::ptrdiff_t(p), j = std::ptrdiff_t(std::lround(fc * double(N)));
            bool highest = true;
            for (std::ptrdiff_t di = -1; di <= 1 && highest; ++di) {
                for (std::ptrdiff_t dj = -1; dj <= 1; ++dj) {
                    // Only a strictly higher neighbour disqualifies, so equal adjacent bins may
                    // both become candidates; the distance test below keeps the first one
                    // accepted.
                    if ((di != 0 || dj != 0) && map.at(i + di, j + dj) > map.power[k]) {
                        highest = false;
                        break;
                    }
                }
            }
            if (highest) {
                // Isolated along its ray too: a stripe line is high on both sides of any bin.
                const double r = std::hypot(fr, fc), ur = fr / r, uc = fc / r;
                const double bin = 1.0 / double(std::min(M, N));
                double along[8];
                for (int d = 0; d < 8; ++d) {
                    // Beyond the leakage of a pattern that is not periodic in the image.
                    const double t = r + (d < 4 ? -1.0 : 1.0) * (4.0 + 2.0 * double(d % 4)) * bin;
                    along[d] = map.bilinear(t * ur * double(M), t * uc * double(N));
                }
                // The points lie 4, 6, 8 and 10 bins inwards and outwards. Element 4 is the fifth
                // smallest of eight, so four high points are enough to raise the level and reject
                // the bin.
                std::nth_element(along, along + 4, along + 8);
                const double level = std::max(back[k], along[4] / std::numbers::ln2);
                if (map.power[k] > defaults::modelPeakRatio * level) {
                    candidates.push_back({fr, fc, map.power[k] / level, 0.0});
                }
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Peak& a, const Peak& b) { return a.ratio > b.ratio; });
    std::vector<Peak> peaks;
    const auto reach = std::ptrdiff_t(peakMask);
    const double total = double(M) * double(N);
    for (const Peak& c : candidates) {
        if (int(peaks.size()) == maxPeaks) {
            break;
        }
        const double x = c.fr * double(M), y = c.fc * double(N);
        const bool taken = std::any_of(peaks.begin(), peaks.end(), [&](const Peak& o) {
            const double ox = o.fr * double(M), oy = o.fc * double(N);
            // The second distance is to the mirrored frequency: row 0 stores both (0, 10) and (0,
            // -10), which are one real pattern.
            return std::hypot(x - ox, y - oy) <= 2.0 * peakMask ||
                   std::hypot(x + ox, y + oy) <= 2.0 * peakMask;
        });
        if (taken) {
            continue;
        }
        // The centroid of the excess about the peak gives its frequency between the bins.
        const auto i = std::ptrdiff_t(std::lround(x)), j = std::ptrdiff_t(std::lround(y));
        double sum = 0.0, sx = 0.0, sy = 0.0;
        for (std::ptrdiff_t di = -reach; di <= reach; ++di) {
            for (std::ptrdiff_t dj = -reach; dj <= reach; ++dj) {
                const std::size_t k = map.index(i + di, j + dj);
                // Bins below the background count as zero, since negative weights could throw the
                // centroid outside the window. An excess of 300 at the centre and 100 one column
                // on moves the frequency by 0.25 bins.
                const double e = std::max(0.0, map.power[k] - back[k]);
                sum += e;
                sx += e * double(di);
                sy += e * double(dj);
                // Replaced as soon as it is read, so a bin that folding reaches twice adds its
                // excess once.
                map.power[k] = back[k];
            }
        }
        if (sum > 0.0) {
            // Both halves of the spectrum: the power of a real pattern is twice the half's.
            peaks.push_back({(double(i) + sx / sum) / double(M), (double(j) + sy / sum) / double(N),
                             c.ratio, 2.0 * sum / (total * total)});
        }
    }
    return peaks;
}

// Needs one scale per slice and a start close to the maximum, as the first pass looks one bin of
// the whole slice either way. The slices are copied, so the caller's pixels stay as they are.
double refineFrequency(const std::vector<const double*>& slices, const std::vector<double>& scales,
                       std::size_t M, std::size_t N, double& fr, double& fc) {
    using Complex = std::complex<double>;
    const double twoPi = 2.0 * std::numbers::pi;
    std::vector<std::vector<double>> data;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const auto [lowest, highest] = std::minmax_element(slices[i], slices[i] + M * N);
        // Constant slices are left out of the count too, so the mean returned is over the slices
        // that vary.
        if (*lowest == *highest) {
            continue;
        }
        std::vector<double> x(slices[i], slices[i] + M * N);
        double mean = 0.0;
        for (double& v : x) {
            v /= scales[i];
            mean += v;
        }
        mean /= double(M * N);
        // Between the bins a mean would leak into X(f) and pull the maximum, so it is taken off
        // first.
        for (double& v : x) {
            v -= mean;
        }
        data.push_back(std::move(x));
    }
    const auto phases = [&](std::size_t count, double f) {
        std::vector<Complex> e(count);
        for (std::size_t k = 0; k < count; ++k) {
            // Whole turns are dropped before the angle is formed, which keeps it small for large
            // k.
            e[k] = std::polar(1.0, -twoPi * std::fmod(f * double(k), 1.0));
        }
        return e;
    };
    double best = 0.0;
    // The steps are 0.05, 0.005 and 0.0005 bins. Each pass starts from the frequencies the last
    // one left, and within a pass the rows use the column frequency just found.
    for (double span : {1.0, 0.1, 0.01}) { // bins either side, searched in 40 steps
        for (int axis = 0; axis < 2; ++axis) {
            const bool rowsFree = axis == 1;
            const std::size_t free = rowsFree ? M : N;
            const std::vector<Complex> fixed = rowsFree ? phases(N, fc) : phases(M, fr);
            // The exponential splits into a row and a column factor, so the fixed axis is summed
            // once for all 41 trial frequencies of the free one.
            std::vector<std::vector<Complex>> partial;
            for (const std::vector<double>& x : data) {
                std::vector<Complex> sums(free, 0.0);
                for (std::size_t c = 0; c < N; ++c) {
                    for (std::size_t r = 0; r < M; ++r) {
                        const double v = x[r + M * c];
                        if (rowsFree) {
                            sums[r] += v * fixed[c];
                        } else {
                            sums[c] += v * fixed[r];
                        }
                    }
                }
                partial.push_back(std::move(sums));
            }
            double& f = rowsFree ? fr : fc;
            const auto power = [&](double g) {
                const std::vector<Complex> e = phases(free, g);
                double total = 0.0;
                for (const std::vector<Complex>& sums : partial) {
                    Complex x = 0.0;
                    for (std::size_t k = 0; k < free; ++k) {
                        x += sums[k] * e[k];
                    }
                    // Squared magnitudes are added, not the complex sums, so the pattern's phase
                    // may differ from slice to slice without cancelling.
                    total += std::norm(x);
                }
                return total / double(partial.size());
            };
            constexpr int steps = 20;
            const double step = span / double(steps) / double(free);
            double values[2 * steps + 1];
            int top = steps;
            for (int d = -steps; d <= steps; ++d) {
                values[d + steps] = power(f + double(d) * step);
                if (values[d + steps] > values[top]) {
                    top = d + steps;
                }
            }
            double offset = 0.0;
            // A maximum at either end has no neighbour beyond it and is taken as it is. Otherwise
            // a parabola places it: values 8, 10, 9 have curvature -3 and an offset of 0.5 (8 - 9)
            // / -3 = 0.17 steps.
            if (top > 0 && top < 2 * steps) {
                const double l = values[top - 1], m = values[top], r = values[top + 1];
                const double curvature = l - 2.0 * m + r;
                offset = curvature < 0.0 ? 0.5 * (l - r) / curvature : 0.0;
            }
            f += (double(top - steps) + offset) * step;
            // The power at the grid point, not at the parabola's top; the value that remains is
            // from the finest pass over the rows.
            best = values[top];
        }
    }
    // Without data the trial powers are 0 / 0, so zero is returned in their place.
    return data.empty() ? 0.0 : best;
}

} // namespace glim::restore::model
