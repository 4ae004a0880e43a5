#include "restore/noise_model.h"

#include "filters/defaults.h"
#include "filters/filters.h"
#include "host/error.h"
#include "kernels/storage.h"
#include "operators/fft_plan.h"
#include "operators/real_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace glim::restore {
namespace {

using AlignedReals = Storage<double, detail::FftwAllocator>;

constexpr std::int32_t smallestSide = 8;
constexpr double outerRadius = 0.5;  // cycles per pixel
constexpr double innerRadius = 0.02; // below it a ray has too few bins for its angle
constexpr double innerBins = 3.0;    // the inner radius in bins of the shorter side, at least
constexpr double nearbyFrom = 5.0;   // degrees away from the line: its neighbours
constexpr double nearbyTo = 20.0;

// i modulo n in [0, n). The spectra's readers stay within one period either side, where a
// division per bin would cost more than the reading.
std::ptrdiff_t wrapIndex(std::ptrdiff_t i, std::ptrdiff_t n) {
    if (i < 0) {
        i += n;
    } else if (i >= n) {
        i -= n;
    }
    return i >= 0 && i < n ? i : ((i % n) + n) % n;
}

// The index in a row-major half spectrum (real_transform.h) of frequency (i, j), any signs,
// through periodicity and X(-i, -j) = conj X(i, j).
std::size_t halfIndex(std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t M, std::ptrdiff_t N) {
    i = wrapIndex(i, M);
    j = wrapIndex(j, N);
    if (2 * i > M) {
        i = M - i;
        j = (N - j) % N;
    }
    return std::size_t(j + N * i);
}

// Bilinear interpolation of at(i, j) at (x, y), in bins of the rows and columns.
template <typename At> double interpolated(double x, double y, const At& at) {
    const double x0 = std::floor(x), y0 = std::floor(y);
    const double fx = x - x0, fy = y - y0;
    const auto i = std::ptrdiff_t(x0), j = std::ptrdiff_t(y0);
    return (1.0 - fx) * ((1.0 - fy) * at(i, j) + fy * at(i, j + 1)) +
           fx * ((1.0 - fy) * at(i + 1, j) + fy * at(i + 1, j + 1));
}

// A half spectrum unfolded onto the plane of frequencies up to `reach` cycles per pixel on
// either side, so that the readers of many points per bin (rays, the background's rotations)
// read without folding; beyond the reach it folds as halfIndex.
class Unfolded {
public:
    Unfolded(const std::vector<double>& half, std::size_t M, std::size_t N, double reach)
        : half_(half), M_(std::ptrdiff_t(M)), N_(std::ptrdiff_t(N)),
          reachRows_(std::ptrdiff_t(std::ceil(reach * double(M))) + 1),
          reachColumns_(std::ptrdiff_t(std::ceil(reach * double(N))) + 1),
          width_(2 * reachColumns_ + 2), plane_(std::size_t((2 * reachRows_ + 2) * width_)) {
        // Row by row: a row of the plane is one row of the half spectrum, or the reverse of one.
        for (std::ptrdiff_t i = -reachRows_; i <= reachRows_ + 1; ++i) {
            const std::ptrdiff_t row = wrapIndex(i, M_);
            const bool folded = 2 * row > M_;
            const double* from = half.data() + N_ * (folded ? M_ - row : row);
            double* to = plane_.data() + (i + reachRows_) * width_;
            for (std::ptrdiff_t j = -reachColumns_; j <= reachColumns_ + 1; ++j) {
                const std::ptrdiff_t column = wrapIndex(j, N_);
                to[j + reachColumns_] = from[folded ? (N_ - column) % N_ : column];
            }
        }
    }
    // Bilinear, at (x, y) in bins of the rows and columns.
    double bilinear(double x, double y) const {
        const double x0 = std::floor(x), y0 = std::floor(y);
        const auto i = std::ptrdiff_t(x0), j = std::ptrdiff_t(y0);
        if (i < -reachRows_ || i > reachRows_ || j < -reachColumns_ || j > reachColumns_) {
            return interpolated(x, y, [this](std::ptrdiff_t r, std::ptrdiff_t c) {
                return half_[halfIndex(r, c, M_, N_)];
            });
        }
        const double fx = x - x0, fy = y - y0;
        const double* v = plane_.data() + (i + reachRows_) * width_ + j + reachColumns_;
        return (1.0 - fx) * ((1.0 - fy) * v[0] + fy * v[1]) +
               fx * ((1.0 - fy) * v[width_] + fy * v[width_ + 1]);
    }

private:
    const std::vector<double>& half_;
    std::ptrdiff_t M_, N_, reachRows_, reachColumns_, width_;
    std::vector<double> plane_;
};

double wrapAngle(double a) {
    while (a <= -90.0) {
        a += 180.0;
    }
    while (a > 90.0) {
        a -= 180.0;
    }
    return a;
}

// The transforms of an M x N image and of its M and N border jumps (periodic-plus-smooth below).
struct PeriodicPlans {
    RealTransform2d image;
    FftPlan columnJumps, rowJumps;
};

// The plans of the sizes met so far, made once for the process and shared by the workers (each
// runs them on its own arrays and stage): the planner is serialised, and planning per slice made
// the workers queue on it. Never destroyed, so no plan outlives FFTW at exit.
const PeriodicPlans& sharedPlans(std::int32_t rows, std::int32_t columns) {
    struct Entry {
        std::int32_t rows, columns;
        std::unique_ptr<PeriodicPlans> plans;
    };
    static std::mutex mutex;
    static auto* entries = new std::vector<Entry>;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const Entry& e : *entries) {
        if (e.rows == rows && e.columns == columns) {
            return *e.plans;
        }
    }
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    AlignedReals image(M * N);
    ComplexArray spectrum((M / 2 + 1) * N);
    auto plans = std::make_unique<PeriodicPlans>(PeriodicPlans{
        RealTransform2d(rows, columns, image.data(), spectrum.data(), FFTW_ESTIMATE),
        FftPlan::realForwardMany(columns, 1, image.data(), spectrum.data(), FFTW_ESTIMATE),
        FftPlan::realForwardMany(rows, 1, image.data(), spectrum.data(), FFTW_ESTIMATE)});
    plans->image.releaseStage();
    entries->push_back({rows, columns, std::move(plans)});
    return *entries->back().plans;
}

// The half spectrum of the periodic component of an M x N image, row-major (real_transform.h),
// with the storage kept for the next image of the size.
class PeriodicTransform {
public:
    PeriodicTransform(std::int32_t rows, std::int32_t columns)
        : M(std::size_t(rows)), N(std::size_t(columns)), half((M / 2 + 1) * N), values(half),
          work_(M * N), stage_(half), plans_(sharedPlans(rows, columns)), across_(N), columnCos_(N),
          columnSin_(N), rowCos_(M / 2 + 1), rowSin_(M / 2 + 1), columnIn_(N), rowIn_(M),
          columnJumps_(N / 2 + 1), rowJumps_(M / 2 + 1) {
        const double pi = std::numbers::pi;
        for (std::size_t q = 0; q < N; ++q) {
            columnCos_[q] = std::cos(2.0 * pi * double(q) / double(N));
            columnSin_[q] = std::sin(2.0 * pi * double(q) / double(N));
            across_[q] = 2.0 * columnCos_[q] - 4.0;
        }
        for (std::size_t p = 0; p <= M / 2; ++p) {
            rowCos_[p] = std::cos(2.0 * pi * double(p) / double(M));
            rowSin_[p] = std::sin(2.0 * pi * double(p) / double(M));
        }
    }

    // Into `values`.
    void operator()(const double* image) {
        std::copy(image, image + M * N, work_.data());
        transformInput();
    }
    // The image's storage, aligned for the plans: fill it with the M x N image, then
    // transformInput() gives its spectrum in `values` without another copy.
    double* input() { return work_.data(); }
    void transformInput() {
        const double* image = work_.data();
        // The jumps v lie on the borders only, so their DFT takes two of one dimension:
        //   v^(p, q) = a^(q) (1 - e^(2 pi i p/M)) + b^(p) (1 - e^(2 pi i q/N)),
        // a(c) = u(M-1, c) - u(0, c), b(r) = u(r, N-1) - u(r, 0).
        for (std::size_t c = 0; c < N; ++c) {
            columnIn_[c] = image[M - 1 + M * c] - image[M * c];
        }
        for (std::size_t r = 0; r < M; ++r) {
            rowIn_[r] = image[r + M * (N - 1)] - image[r];
        }
        plans_.columnJumps.execute(columnIn_.data(), columnJumps_.data());
        plans_.rowJumps.execute(rowIn_.data(), rowJumps_.data());
        plans_.image.forward(work_.data(), values.data(), stage_.data());
        for (std::size_t p = 0; p <= M / 2; ++p) {
            const double a = 2.0 * rowCos_[p];
            const double downRe = 1.0 - rowCos_[p], downIm = -rowSin_[p];
            const double br = rowJumps_[p][0], bi = rowJumps_[p][1];
            for (std::size_t q = 0; q < N; ++q) {
                const double d = a + across_[q];
                const std::size_t k = q + N * p;
                if (d != 0.0) {
                    // a^ of a real sequence: the upper frequencies are the lower's conjugates.
                    const bool upper = 2 * q > N;
                    const auto& aq = columnJumps_[upper ? N - q : q];
                    const double ar = aq[0], ai = upper ? -aq[1] : aq[1];
                    const double acrossRe = 1.0 - columnCos_[q], acrossIm = -columnSin_[q];
                    const double re = ar * downRe - ai * downIm + br * acrossRe - bi * acrossIm;
                    const double im = ar * downIm + ai * downRe + br * acrossIm + bi * acrossRe;
                    values[k][0] -= re / d;
                    values[k][1] -= im / d;
                }
            }
        }
    }

    std::size_t M, N, half;
    ComplexArray values;

private:
    AlignedReals work_;
    ComplexArray stage_;
    const PeriodicPlans& plans_;
    std::vector<double> across_, columnCos_, columnSin_, rowCos_, rowSin_;
    AlignedReals columnIn_, rowIn_;
    ComplexArray columnJumps_, rowJumps_;
};

struct Spectrum {
    std::size_t M, N, half;
    ComplexArray values;
};

Spectrum periodicSpectrum(const double* image, std::int32_t rows, std::int32_t columns) {
    PeriodicTransform transform(rows, columns);
    transform(image);
    return {transform.M, transform.N, transform.half, std::move(transform.values)};
}

// ln P, the powers floored at 1e-30 of the total so that zeros have a log.
std::vector<double> logOf(std::vector<double> power) {
    double total = 0.0;
    for (double v : power) {
        total += v;
    }
    const double floor = std::max(total * 1e-30, 1e-300);
    for (double& v : power) {
        v = std::log(v + floor);
    }
    return power;
}

// ln P on the half spectrum.
std::vector<double> logPower(const Spectrum& s) {
    std::vector<double> power(s.half);
    for (std::size_t k = 0; k < s.half; ++k) {
        power[k] = s.values[k][0] * s.values[k][0] + s.values[k][1] * s.values[k][1];
    }
    return logOf(std::move(power));
}

// S(theta): the mean of the log power, interpolated bilinearly, along the ray of
// frequencies t (-sin theta, cos theta), t in [inner, outer], in cycles per pixel (rows, columns).
class RayScore {
public:
    RayScore(const std::vector<double>& map, std::size_t M, std::size_t N)
        : map_(map, M, N, outerRadius), M_(std::ptrdiff_t(M)), N_(std::ptrdiff_t(N)),
          inner_(std::max(innerRadius, innerBins / double(std::min(M, N)))),
          step_(0.5 / double(std::max(M, N))) {}

    double operator()(double angle) const {
        const double radians = angle * std::numbers::pi / 180.0;
        const double ur = -std::sin(radians) * double(M_), uc = std::cos(radians) * double(N_);
        double sum = 0.0;
        std::size_t count = 0;
        for (double t = inner_; t <= outerRadius; t += step_, ++count) {
            sum += map_.bilinear(t * ur, t * uc);
        }
        return count > 0 ? sum / double(count) : 0.0;
    }

private:
    Unfolded map_;
    std::ptrdiff_t M_, N_;
    double inner_, step_;
};

} // namespace

void periodicComponent(const double* image, std::int32_t rows, std::int32_t columns, double* out) {
    const std::size_t n = std::size_t(rows) * std::size_t(columns);
    Spectrum s = periodicSpectrum(image, rows, columns);
    AlignedReals periodic(n);
    RealTransform2d transform(rows, columns, periodic.data(), s.values.data(), FFTW_ESTIMATE);
    transform.backward(s.values.data(), periodic.data());
    const double scale = 1.0 / double(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = periodic[k] * scale;
    }
}

namespace {

constexpr int maxFamilies = 2;
constexpr std::size_t tileSide = 256; // pixels: the power spectrum's tiles at most
constexpr int maxPeaks = 3;
constexpr double familySeparation = 10.0; // degrees between two families at least
constexpr double peakInner = 0.01;        // cycles per pixel: below it the image's own peak
constexpr double peakMask = 3.0;          // bins about a peak it owns
constexpr double gaborExtent = 0.08;      // the gabor's width and length, of the shorter side
constexpr double whiteRadius = 0.3;       // cycles per pixel: the white level is read beyond it
constexpr double whiteQuantile = 0.1;     // of an exponential: -ln(1 - q) times its mean
constexpr double lineLongest = 0.1;       // of the lines: more offset lines are no sparse defect
constexpr double profileInner = 0.04;     // cycles per pixel across the stripes: see fitProfile
constexpr double profileFloor = 1e-3;
constexpr double broadLevel = 0.1;       // of its peak: a stripe profile's band across them
constexpr std::ptrdiff_t broadCells = 5; // at least, of the 8 grid cells from profileInner up //
                                         // profile values below it of its peak are 0
constexpr double lineSpreadFloor = 1e-3; // in the solve's units
constexpr std::size_t lineSegments = 32; // stretches along a line, for its offset's consistency
// Plus this many shorter sides times the fourth power of the share of the gabor's peak power at
// one frequency of the whole slice (the natural set's sinusoids: 1.02 to 1.09; where stripe lines
// wrap at Nyquist: 0.09 to 0.47). Short gabors are wide in frequency and take more of such a
// band: gaborExtent 0.08 of 0.04 to 0.25 on the natural set (0.06: 0.01 dB more in the mean,
// but 0.04 loses 3 dB on an oblique image, so not so near that edge).
constexpr double gaborCoherentExtent = 4.0;

// `digits` significant digits, so that descriptions stay short.
double roundDigits(double v, int digits) {
    if (v == 0.0 || !std::isfinite(v)) {
        return v;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
    return std::strtod(buffer, nullptr);
}

double round3(double v) {
    return roundDigits(v, 3);
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    auto middle = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

// A power spectrum on the half spectrum (rows 0..M/2, row-major) read at any frequency.
struct PowerMap {
    PowerMap(std::size_t rows, std::size_t columns)
        : M(rows), N(columns), power((rows / 2 + 1) * columns, 0.0) {}
    std::size_t index(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return halfIndex(i, j, std::ptrdiff_t(M), std::ptrdiff_t(N));
    }
    double at(std::ptrdiff_t i, std::ptrdiff_t j) const { return power[index(i, j)]; }
    // Bilinear, at (x, y) in bins of the rows and columns.
    double bilinear(double x, double y) const {
        return interpolated(x, y, [this](std::ptrdiff_t i, std::ptrdiff_t j) { return at(i, j); });
    }
    // The frequency of half-spectrum bin (p, q) in cycles per pixel.
    double rowFrequency(std::size_t p) const { return double(p) / double(M); }
    double columnFrequency(std::size_t q) const {
        return (2 * q > N ? double(q) - double(N) : double(q)) / double(N);
    }
    std::size_t M, N;
    std::vector<double> power;
};

// The offsets of single columns (or rows) from their neighbours, averaged over the slices: over
// the whole line and over each of lineSegments stretches along it.
struct LineOffsets {
    LineOffsets(std::size_t lines, std::size_t along)
        : offsets(lines, 0.0), segments(std::min(along, lineSegments)), stretch(along / segments),
          pieces(segments * lines, 0.0) {}
    void add(const double* image, std::size_t M, std::size_t N, bool columns) {
        const std::size_t lines = columns ? N : M;
        std::vector<double> means(lines, 0.0), parts(segments * lines, 0.0);
        for (std::size_t c = 0; c < N; ++c) {
            for (std::size_t r = 0; r < M; ++r) {
                const std::size_t k = columns ? c : r,
                                  j = std::min((columns ? r : c) / stretch, segments - 1);
                means[k] += image[r + M * c];
                parts[j + segments * k] += image[r + M * c];
            }
        }
        const std::size_t along = columns ? M : N;
        for (double& m : means) {
            m /= double(along);
        }
        const double last = double(along - stretch * (segments - 1));
        for (std::size_t k = 0; k < lines; ++k) {
            for (std::size_t j = 0; j < segments; ++j) {
                parts[j + segments * k] /= j + 1 < segments ? double(stretch) : last;
            }
        }
        // The second difference across the lines: a smooth image's own curvature leaves next to
        // nothing, an offset line its whole offset.
        for (std::size_t k = 1; k + 1 < lines; ++k) {
            offsets[k] += means[k] - 0.5 * (means[k - 1] + means[k + 1]);
            for (std::size_t j = 0; j < segments; ++j) {
                pieces[j + segments * k] +=
                    parts[j + segments * k] -
                    0.5 * (parts[j + segments * (k - 1)] + parts[j + segments * (k + 1)]);
            }
        }
        ++count;
    }
    struct Defects {
        double offset; // typical, of the defective lines
        double spread; // of the whole lines' offsets: the image's own
    };
    // The defective lines, or offset 0 when there are none or too many to be sparse. A defect
    // keeps one offset, far beyond the stretches' spread, along a long run of consecutive
    // stretches; texture (mortar, poles, edges) is offset as far, but its offset wanders along
    // the line or holds only over a short run.
    Defects defects() const {
        const double n = double(std::max<std::size_t>(count, 1));
        const std::size_t lines = offsets.size();
        std::vector<double> h(offsets), e(pieces);
        for (double& v : h) {
            v /= n;
        }
        for (double& v : e) {
            v /= n;
        }
        const double centre = median(h), middle = median(e);
        std::vector<double> deviation(e.size());
        for (std::size_t k = 0; k < e.size(); ++k) {
            deviation[k] = std::abs(e[k] - middle);
        }
        // Offsets below a thousandth of the range are no defect, however smooth the rest.
        const double spread = std::max(1.4826 * median(deviation), lineSpreadFloor);
        const double far = defaults::modelLineDeviations * spread;
        const double agree = defaults::modelLineAgreement * spread;
        const auto run = std::size_t(std::ceil(defaults::modelLineRun * double(segments)));
        std::vector<double> found;
        for (std::size_t k = 1; k + 1 < lines; ++k) {
            const double* line = e.data() + segments * k;
            std::size_t longest = 0;
            double offset = 0.0;
            for (std::size_t j = 0; j < segments; ++j) {
                if (std::abs(line[j] - middle) < far) {
                    continue;
                }
                for (std::size_t i = 0, current = 0; i < segments; ++i) {
                    current = std::abs(line[i] - line[j]) <= agree ? current + 1 : 0;
                    if (current > longest) {
                        longest = current;
                        offset = std::abs(line[j] - middle);
                    }
                }
            }
            if (longest >= run) {
                found.push_back(offset);
            }
        }
        if (found.empty() || double(found.size()) > lineLongest * double(lines)) {
            return {0.0, 0.0};
        }
        std::vector<double> own(h.size());
        for (std::size_t k = 0; k < h.size(); ++k) {
            own[k] = std::abs(h[k] - centre);
        }
        // Dense stripes offset every line: their extremes are no sparse defect.
        const double offset = median(found),
                     ownSpread = std::max(1.4826 * median(own), lineSpreadFloor);
        if (offset < defaults::modelLineAbove * ownSpread) {
            return {0.0, 0.0};
        }
        return {offset, ownSpread};
    }
    std::vector<double> offsets;
    std::size_t segments, stretch;
    std::vector<double> pieces; // segment j of line k at j + segments k
    std::size_t count = 0;
};

// The image's own power at each bin: the median of P at the same radius at four angles a few
// degrees either side (far enough to leave a line's own bins), over ln 2.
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
            const double step = std::clamp(r > 0.0 ? 2.0 * bin / r : 1.0, smallest, largest);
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
            out[q + map.N * p] = 0.5 * (second + third) / std::numbers::ln2;
        }
    }
    return out;
}

struct Peak {
    double fr, fc, ratio, variance;
};

// Isolated spectral peaks far above their surroundings, strongest first; their bins are set to
// the background so that the stripe search does not see them.
std::vector<Peak> findPeaks(PowerMap& map, const std::vector<double>& back) {
    const std::size_t M = map.M, N = map.N;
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
            const auto i = std::ptrdiff_t(p), j = std::ptrdiff_t(std::lround(fc * double(N)));
            bool highest = true;
            for (std::ptrdiff_t di = -1; di <= 1 && highest; ++di) {
                for (std::ptrdiff_t dj = -1; dj <= 1; ++dj) {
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
                const double e = std::max(0.0, map.power[k] - back[k]);
                sum += e;
                sx += e * double(di);
                sy += e * double(dj);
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

// The power |X(f)|^2 of the slices (each over its scale, less its mean) at a frequency between
// the bins, X(f) = sum x(r, c) exp(-2 pi i (f_r r + f_c c)), summed over the slices, maximised
// about (fr, fc) one axis at a time: the sums over the fixed axis once (M N), then each frequency
// of the free axis in M or N. Resolves a sinusoid's frequency to a small part of a bin of the
// whole image, which the tiles' spectrum cannot. Returns the mean |X|^2 per slice at the maximum.
double refineFrequency(const std::vector<const double*>& slices, const std::vector<double>& scales,
                       std::size_t M, std::size_t N, double& fr, double& fc) {
    using Complex = std::complex<double>;
    const double twoPi = 2.0 * std::numbers::pi;
    std::vector<std::vector<double>> data;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const auto [lowest, highest] = std::minmax_element(slices[i], slices[i] + M * N);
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
        for (double& v : x) {
            v -= mean;
        }
        data.push_back(std::move(x));
    }
    const auto phases = [&](std::size_t count, double f) {
        std::vector<Complex> e(count);
        for (std::size_t k = 0; k < count; ++k) {
            e[k] = std::polar(1.0, -twoPi * std::fmod(f * double(k), 1.0));
        }
        return e;
    };
    double best = 0.0;
    for (double span : {1.0, 0.1, 0.01}) { // bins either side, searched in 40 steps
        for (int axis = 0; axis < 2; ++axis) {
            const bool rowsFree = axis == 1;
            const std::size_t free = rowsFree ? M : N;
            const std::vector<Complex> fixed = rowsFree ? phases(N, fc) : phases(M, fr);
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
            if (top > 0 && top < 2 * steps) {
                const double l = values[top - 1], m = values[top], r = values[top + 1];
                const double curvature = l - 2.0 * m + r;
                offset = curvature < 0.0 ? 0.5 * (l - r) / curvature : 0.0;
            }
            f += (double(top - steps) + offset) * step;
            best = values[top];
        }
    }
    return data.empty() ? 0.0 : best;
}

// S over a grid of angles one bin apart at the outer radius of the longer side.
struct AngleScan {
    AngleScan(const RayScore& score, std::size_t M, std::size_t N)
        : count(std::size_t(std::ceil(std::numbers::pi * outerRadius * double(std::max(M, N))))),
          step(180.0 / double(count)), scores(count) {
        for (std::size_t k = 0; k < count; ++k) {
            scores[k] = score(angleOf(k));
        }
    }
    double angleOf(std::size_t k) const { return -90.0 + double(k + 1) * step; }
    // The parabola's peak through the scores about grid point k.
    double refined(std::size_t k) const {
        const double left = scores[(k + count - 1) % count], right = scores[(k + 1) % count];
        const double curvature = left - 2.0 * scores[k] + right;
        const double offset = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
        return wrapAngle(-90.0 + (double(k + 1) + offset) * step);
    }
    // S(angle) less the median of S 5 to 20 degrees away, at least 0.
    double strength(const RayScore& score, double angle) const {
        std::vector<double> nearby;
        for (std::size_t k = 0; k < count; ++k) {
            const double away = std::abs(wrapAngle(angleOf(k) - angle));
            if (away >= nearbyFrom && away <= nearbyTo) {
                nearby.push_back(scores[k]);
            }
        }
        return nearby.empty() ? 0.0 : std::max(0.0, score(angle) - median(nearby));
    }
    std::size_t count;
    double step;
    std::vector<double> scores;
};

// Up to two stripe directions standing out above the strength threshold, strongest first.
std::vector<StripeDirection> findFamilies(const PowerMap& map) {
    const std::vector<double> logMap = logOf(map.power);
    const RayScore score(logMap, map.M, map.N);
    const AngleScan scan(score, map.M, map.N);
    std::vector<std::size_t> maxima;
    for (std::size_t k = 0; k < scan.count; ++k) {
        const double s = scan.scores[k];
        if (s >= scan.scores[(k + scan.count - 1) % scan.count] &&
            s > scan.scores[(k + 1) % scan.count]) {
            maxima.push_back(k);
        }
    }
    std::sort(maxima.begin(), maxima.end(),
              [&](std::size_t a, std::size_t b) { return scan.scores[a] > scan.scores[b]; });
    std::vector<StripeDirection> families;
    for (std::size_t k : maxima) {
        if (int(families.size()) == maxFamilies) {
            break;
        }
        const double angle = scan.refined(k);
        const bool near = std::any_of(families.begin(), families.end(), [&](const auto& f) {
            return std::abs(wrapAngle(f.angle - angle)) < familySeparation;
        });
        if (near) {
            continue;
        }
        const double strength = scan.strength(score, angle);
        if (strength > (families.empty() ? defaults::modelStripeStrength
                                         : defaults::modelSecondStripeStrength)) {
            families.push_back({angle, strength});
        } else if (families.empty()) {
            break; // the strongest line is too weak: no stripes
        }
    }
    return families;
}

struct Family {
    FilterSpec spec;
    double variance;
};

// A family's profile: the excess P - background binned on the grid cells of (frequency across
// the stripes, along them), factored as A B by alternating weighted least squares, then its
// variance from the fit of that spectrum to the excess.
Family fitProfile(const PowerMap& map, const std::vector<double>& back, double angle,
                  const std::vector<double>& others) {
    constexpr int G = filters::profilePoints;
    const double radians = angle * std::numbers::pi / 180.0, s = std::sin(radians),
                 c = std::cos(radians);
    const double bin = 1.0 / double(std::min(map.M, map.N));
    std::vector<double> sum(std::size_t(G * G), 0.0), count(std::size_t(G * G), 0.0);
    const double floor = 1e-12 * *std::max_element(back.begin(), back.end()) + 1e-300;
    std::vector<std::pair<double, double>> otherLines; // cos, sin
    for (double o : others) {
        otherLines.emplace_back(std::cos(o * std::numbers::pi / 180.0),
                                std::sin(o * std::numbers::pi / 180.0));
    }
    const auto farFromOthers = [&](double fr, double fc) {
        return std::none_of(otherLines.begin(), otherLines.end(), [&](const auto& l) {
            return std::abs(fr * l.first + fc * l.second) < 1.5 * bin;
        });
    };
    for (std::size_t p = 0; p <= map.M / 2; ++p) {
        const double fr = map.rowFrequency(p);
        for (std::size_t q = 0; q < map.N; ++q) {
            const double fc = map.columnFrequency(q);
            if ((p == 0 && q == 0) || !farFromOthers(fr, fc)) {
                continue;
            }
            const double u = -fr * s + fc * c;
            if (std::abs(u) < profileInner) {
                continue;
            }
            const int a = filters::profileCell(u), b = filters::profileCell(fr * c + fc * s);
            const std::size_t cell = std::size_t(a + G * b), k = q + map.N * p;
            // Weighted by the inverse variance of an exponential of the background's mean.
            const double w = 1.0 / ((back[k] + floor) * (back[k] + floor));
            sum[cell] += w * (map.power[k] - back[k]);
            count[cell] += w;
        }
    }
    std::vector<double> A(G, 1.0), B(G, 0.0);
    for (int b = 0; b < G; ++b) {
        double num = 0.0, den = 0.0;
        for (int a = 0; a < G; ++a) {
            num += sum[std::size_t(a + G * b)];
            den += count[std::size_t(a + G * b)];
        }
        B[std::size_t(b)] = den > 0.0 ? std::max(0.0, num / den) : 0.0;
    }
    // Minimise sum count (mean - A B)^2: the cell means' variance falls as 1 / count.
    for (int iteration = 0; iteration < 20; ++iteration) {
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<double>& solve = pass == 0 ? A : B;
            const std::vector<double>& other = pass == 0 ? B : A;
            for (int x = 0; x < G; ++x) {
                double num = 0.0, den = 0.0;
                for (int y = 0; y < G; ++y) {
                    const std::size_t cell =
                        pass == 0 ? std::size_t(x + G * y) : std::size_t(y + G * x);
                    num += sum[cell] * other[std::size_t(y)];
                    den += count[cell] * other[std::size_t(y)] * other[std::size_t(y)];
                }
                solve[std::size_t(x)] = den > 0.0 ? std::max(0.0, num / den) : -1.0;
            }
            // Cells no bin falls in take the values of their neighbours, linearly.
            for (int x = 0; x < G; ++x) {
                if (solve[std::size_t(x)] >= 0.0) {
                    continue;
                }
                int lo = x - 1, hi = x + 1;
                while (lo >= 0 && solve[std::size_t(lo)] < 0.0) {
                    --lo;
                }
                while (hi < G && solve[std::size_t(hi)] < 0.0) {
                    ++hi;
                }
                const double vl = lo >= 0 ? solve[std::size_t(lo)] : -1.0;
                const double vh = hi < G ? solve[std::size_t(hi)] : -1.0;
                solve[std::size_t(x)] = vl < 0.0 ? std::max(vh, 0.0)
                                        : vh < 0.0
                                            ? vl
                                            : vl + (vh - vl) * double(x - lo) / double(hi - lo);
            }
        }
    }
    // Below profileInner the image's own structure near the line is not told from stripes:
    // the profile across the stripes is taken as flat there, at
    // the median of the trusted cells, since what leaks in from the image grows towards 0.
    const int trusted = filters::profileCell(profileInner);
    const double level = median(std::vector<double>(A.begin() + trusted, A.end()));
    for (int a = 0; a < trusted; ++a) {
        A[std::size_t(a)] = level;
    }
    Family family{defaultSpec(FilterSpec::Kind::profile), 0.0};
    family.spec.angle = wrapAngle(round3(angle));
    for (std::vector<double>* v : {&A, &B}) {
        const double top = *std::max_element(v->begin(), v->end());
        for (double& x : *v) {
            x = top > 0.0 && x > profileFloor * top ? round3(x / top) : 0.0;
        }
    }
    // Stripe noise is broadband across the stripes; a narrow band there is the image's own
    // periodic structure (bricks, mortar), or a peak the gabors take.
    const auto broad =
        std::count_if(A.begin() + trusted, A.end(), [](double v) { return v > broadLevel; });
    if (broad < broadCells || *std::max_element(B.begin(), B.end()) == 0.0) {
        return family;
    }
    family.spec.along = A;
    family.spec.across = B;
    // The least-squares level of the spectrum g = A B against the excess; the variance of the
    // pattern is the level times g's sum over the whole spectrum over (M N)^2 (Parseval).
    double ge = 0.0, gg = 0.0, gsum = 0.0;
    for (std::size_t p = 0; p <= map.M / 2; ++p) {
        const double fr = map.rowFrequency(p);
        const double twice = (p == 0 || 2 * p == map.M) ? 1.0 : 2.0;
        for (std::size_t q = 0; q < map.N; ++q) {
            const double fc = map.columnFrequency(q);
            const double g = filters::profileValue(A, -fr * s + fc * c) *
                             filters::profileValue(B, fr * c + fc * s);
            const std::size_t k = q + map.N * p;
            const double w = 1.0 / ((back[k] + floor) * (back[k] + floor));
            ge += w * g * (map.power[k] - back[k]);
            gg += w * g * g;
            gsum += twice * g;
        }
    }
    const double total = double(map.M) * double(map.N);
    family.variance = gg > 0.0 ? std::max(0.0, ge / gg) * gsum / (total * total) : 0.0;
    return family;
}

// The white noise's variance: a low quantile of P beyond the white radius, away from the stripe
// lines, as the mean of an exponential.
double whiteVariance(const PowerMap& map, const std::vector<double>& angles) {
    const double bin = 1.0 / double(std::min(map.M, map.N));
    std::vector<std::pair<double, double>> lines; // cos, sin
    for (double a : angles) {
        lines.emplace_back(std::cos(a * std::numbers::pi / 180.0),
                           std::sin(a * std::numbers::pi / 180.0));
    }
    std::vector<double> values;
    for (std::size_t p = 0; p <= map.M / 2; ++p) {
        const double fr = map.rowFrequency(p);
        for (std::size_t q = 0; q < map.N; ++q) {
            const double fc = map.columnFrequency(q);
            if (fr * fr + fc * fc < whiteRadius * whiteRadius) {
                continue;
            }
            const bool onLine = std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                return std::abs(fr * l.first + fc * l.second) < 2.0 * bin;
            });
            if (!onLine) {
                values.push_back(map.power[q + map.N * p]);
            }
        }
    }
    if (values.empty()) {
        return 0.0;
    }
    auto at = values.begin() + std::ptrdiff_t(whiteQuantile * double(values.size()));
    std::nth_element(values.begin(), at, values.end());
    return *at / -std::log1p(-whiteQuantile) / (double(map.M) * double(map.N));
}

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
    const std::vector<double> back = background(map);
    const std::vector<Peak> peaks = findPeaks(map, back);
    const std::vector<StripeDirection> families = findFamilies(map);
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
        const Family f = fitProfile(map, back, families[i].angle, others);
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
        const double coherent = refineFrequency(slices, scales, M, N, p.fr, p.fc);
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
            line.length = round3(8.0 * double(l.along)); // flat over the whole line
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
    if (!striped) {
        for (const FilterSpec& f : defaultFilterSet()) {
            if (f.kind == FilterSpec::Kind::line) {
                model.filters.push_back(described(f, f.alpha * defaults::modelPriorWeight, 2));
            }
        }
        model.axisPrior = true;
    }
    const double white = whiteVariance(map, angles);
    if (white > 0.0) {
        model.filters.push_back(
            described(defaultSpec(FilterSpec::Kind::dirac), weights.white / white, 2));
    }
    // Peaks, the families and a column and a row line or else the axis prior's lines, and the
    // white noise: what the memory estimates count for a slice under auto.
    static_assert(maxPeaks + std::max<std::size_t>(maxFamilies + 2, std::size(defaults::lines)) +
                      1 <=
                  maxModelFilters);
    return model;
}

} // namespace

StripeDirection estimateStripeDirection(const double* image, std::int32_t rows,
                                        std::int32_t columns) {
    if (rows < smallestSide || columns < smallestSide) {
        return {0.0, 0.0};
    }
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    // Rounding leaves tiny unequal powers in the transform of a constant image.
    const auto [lowest, highest] = std::minmax_element(image, image + M * N);
    if (*lowest == *highest) {
        return {0.0, 0.0};
    }
    const std::vector<double> map = logPower(periodicSpectrum(image, rows, columns));
    const RayScore score(map, M, N);
    const AngleScan scan(score, M, N);
    const auto best =
        std::size_t(std::max_element(scan.scores.begin(), scan.scores.end()) - scan.scores.begin());
    const double angle = scan.refined(best);
    const double strength = scan.strength(score, angle);
    return {strength > 0.0 ? angle : 0.0, strength};
}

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
    if (rows < smallestSide || columns < smallestSide) {
        throw InputError("glim:modelTooSmall",
                         "the noise model needs at least " + std::to_string(smallestSide) + " x " +
                             std::to_string(smallestSide) + " pixels; the slice is " +
                             std::to_string(rows) + " x " + std::to_string(columns) +
                             ": give its filters with --filter");
    }
    if (slices.empty() || slices.size() != scales.size()) {
        throw InputError("glim:modelSlices", "the noise model needs one scale per slice");
    }
    const std::size_t M = std::size_t(rows), N = std::size_t(columns), n = M * N;
    // The power spectrum averaged over tiles of at most tileSide x tileSide, spread evenly over
    // the slice (overlapping where the side is no multiple): the per-bin statistics then cost
    // the same at every size, and the average steadies them.
    const std::size_t TM = std::min(M, tileSide), TN = std::min(N, tileSide);
    const std::size_t tilesDown = (M + TM - 1) / TM, tilesAcross = (N + TN - 1) / TN;
    const auto offset = [](std::size_t i, std::size_t count, std::size_t side, std::size_t tile) {
        return count > 1 ? (i * (side - tile) + (count - 1) / 2) / (count - 1) : 0;
    };
    PowerMap map(TM, TN);
    PeriodicTransform transform{std::int32_t(TM), std::int32_t(TN)};
    LineOffsets columnOffsets(N, M), rowOffsets(M, N);
    std::vector<double> work(n);
    std::size_t spectra = 0, varied = 0;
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
        for (std::size_t a = 0; a < tilesAcross; ++a) {
            const std::size_t c0 = offset(a, tilesAcross, N, TN);
            for (std::size_t d = 0; d < tilesDown; ++d) {
                const std::size_t r0 = offset(d, tilesDown, M, TM);
                for (std::size_t c = 0; c < TN; ++c) {
                    std::copy_n(work.data() + r0 + M * (c0 + c), TM, transform.input() + TM * c);
                }
                transform.transformInput();
                for (std::size_t k = 0; k < transform.half; ++k) {
                    const auto& v = transform.values[k];
                    map.power[k] += v[0] * v[0] + v[1] * v[1];
                }
                ++spectra;
            }
        }
        // b: the mean absolute difference to the next pixel down and across.
        double differences = 0.0;
        for (std::size_t c = 0; c + 1 < N; ++c) {
            for (std::size_t r = 0; r + 1 < M; ++r) {
                const double v = work[r + M * c];
                differences +=
                    std::abs(work[r + 1 + M * c] - v) + std::abs(work[r + M * (c + 1)] - v);
            }
        }
        gradient += differences / double(2 * (M - 1) * (N - 1));
        ++varied;
        columnOffsets.add(work.data(), M, N, true);
        rowOffsets.add(work.data(), M, N, false);
    }
    NoiseModel model;
    if (spectra == 0) {
        return model; // nothing but a constant: nothing to remove
    }
    for (double& v : map.power) {
        v /= double(spectra);
    }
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
