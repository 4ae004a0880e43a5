#pragma once
// The spectrum every estimator of the noise model reads: the periodic component's DFT (the
// periodic-plus-smooth decomposition, restore/model/noise_model.h), its power averaged over
// tiles of the slice, read at any frequency, and S(theta), the mean log power along a ray.
//
// Half spectra are row-major (operators/real_transform.h): frequency (p, q), 0 <= p <= M/2, at
// q + N p; the others are their conjugates.

#include "kernels/arrays.h"
#include "kernels/storage.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace glim::restore::model {

using AlignedReals = Storage<double, detail::FftwAllocator>;

// Slices of fewer rows or columns have too few bins for a direction or a model.
inline constexpr std::int32_t smallestSide = 8;
// Cycles per pixel: the rays of S end here.
inline constexpr double outerRadius = 0.5;

// i modulo n in [0, n). The spectra's readers stay within one period either side, where a
// division per bin would cost more than the reading.
inline std::ptrdiff_t wrapIndex(std::ptrdiff_t i, std::ptrdiff_t n) {
    if (i < 0) {
        i += n;
    } else if (i >= n) {
        i -= n;
    }
    return i >= 0 && i < n ? i : ((i % n) + n) % n;
}

// The index in a row-major half spectrum of frequency (i, j), any signs, through periodicity
// and X(-i, -j) = conj X(i, j).
inline std::size_t halfIndex(std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t M,
                             std::ptrdiff_t N) {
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
// read without folding; beyond the reach it folds as halfIndex. Keeps a reference to `half`.
class Unfolded {
public:
    Unfolded(const std::vector<double>& half, std::size_t M, std::size_t N, double reach);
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

struct PeriodicPlans;

// The half spectrum of the periodic component of an M x N image, with the storage kept for the
// next image of the size. The plans are made once per size for the process and shared by every
// thread: safe on several threads at once, each with its own PeriodicTransform.
class PeriodicTransform {
public:
    PeriodicTransform(std::int32_t rows, std::int32_t columns);

    // Into `values`.
    void operator()(const double* image);
    // The image's storage, aligned for the plans: fill it with the M x N image, then
    // transformInput() gives its spectrum in `values` without another copy.
    double* input() { return work_.data(); }
    void transformInput();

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

// The half spectrum of the periodic component of one M x N image.
Spectrum periodicSpectrum(const double* image, std::int32_t rows, std::int32_t columns);

// ln P, the powers floored at 1e-30 of the total so that zeros have a log.
std::vector<double> logOf(std::vector<double> power);

// ln P on the half spectrum.
std::vector<double> logPower(const Spectrum& s);

// S(theta): the mean of the log power, interpolated bilinearly, along the ray of frequencies
// t (-sin theta, cos theta), t from 0.02 (at least 3 bins of the shorter side) to outerRadius,
// in cycles per pixel (rows, columns).
class RayScore {
public:
    RayScore(const std::vector<double>& map, std::size_t M, std::size_t N);
    double operator()(double angle) const;

private:
    Unfolded map_;
    std::ptrdiff_t M_, N_;
    double inner_, step_;
};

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

// The power spectrum of the periodic component averaged over tiles of at most 256 x 256, spread
// evenly over M x N slices (overlapping where the side is no multiple): the per-bin statistics
// then cost the same at every size, and the average steadies them.
class TiledPower {
public:
    TiledPower(std::size_t rows, std::size_t columns);
    // Adds the spectra of the tiles of one M x N slice.
    void add(const double* slice);
    // How many tile spectra were added.
    std::size_t count() const { return spectra_; }
    // The mean power of the tiles added so far (at least one), on the tile's half spectrum.
    PowerMap& average();

private:
    std::size_t M_, N_, TM_, TN_, tilesDown_, tilesAcross_;
    PowerMap map_;
    PeriodicTransform transform_;
    std::size_t spectra_ = 0;
};

} // namespace glim::restore::model
