/*
 * Sorts the pixels of a slice into data and missing ones and prepares the array that the estimates
 * and the solve read. The constructor works in a fixed order: it marks the pixels, derives the
 * gradient mask, fills the holes through a pyramid of coarser levels, then has the dead lines
 * filled on top. With no missing pixel both masks stay empty, and with no dead line either there
 * is no copy and the observed array is read directly. Missing pixels can later be given their
 * observed values back.
 */
#include "restore/missing_data.h"

#include "restore/intensity.h"

#include <algorithm>
#include <cmath>

namespace glim::restore {
namespace {

// One level of the pyramid: weighted means v of the data under each pixel, w the share of data.
struct Level {
    std::int32_t rows = 0, columns = 0;
    std::vector<double> v, w;
    bool hasHole() const {
        // A weight is a mean of weights that start as 0 or 1, so it is exactly 0 only where no
        // data pixel lies underneath.
        return std::any_of(w.begin(), w.end(), [](double x) { return x == 0.0; });
    }
};

Level pull(const Level& fine) {
    Level coarse;
    coarse.rows = (fine.rows + 1) / 2;
    coarse.columns = (fine.columns + 1) / 2;
    const std::size_t n = std::size_t(coarse.rows) * std::size_t(coarse.columns);
    coarse.v.assign(n, 0.0);
    coarse.w.assign(n, 0.0);
    for (std::int32_t k = 0; k < coarse.columns; ++k) {
        for (std::int32_t i = 0; i < coarse.rows; ++i) {
            double sw = 0.0, swv = 0.0;
            int pixels = 0;
            for (std::int32_t c = 2 * k; c < std::min(2 * k + 2, fine.columns); ++c) {
                for (std::int32_t r = 2 * i; r < std::min(2 * i + 2, fine.rows); ++r) {
                    const std::size_t j = std::size_t(r) + std::size_t(fine.rows) * std::size_t(c);
                    sw += fine.w[j];
                    swv += fine.w[j] * fine.v[j];
                    ++pixels;
                }
            }
            const std::size_t j = std::size_t(i) + std::size_t(coarse.rows) * std::size_t(k);
            // Divides by the pixels really there, as a block at an odd edge has fewer than four.
            // Weights 1, 1, 0, 0 give a share of 0.5 and the mean of the two data values alone.
            coarse.w[j] = sw / pixels;
            coarse.v[j] = sw > 0.0 ? swv / sw : 0.0;
        }
    }
    return coarse;
}

// The coarse level (filled everywhere) at the fine pixel centre (r, c), bilinear, clamped.
double interpolate(const Level& coarse, std::int32_t r, std::int32_t c) {
    const auto at = [](std::int32_t x, std::int32_t size, std::int32_t& low, double& t) {
        // The centre of fine pixel x in coarse pixels: x = 1 gives 0.25, x = 2 gives 0.75, and x =
        // 0 gives -0.25, which is clamped to 0.
        const double y = std::clamp((x + 0.5) / 2.0 - 0.5, 0.0, double(size - 1));
        low = std::min(static_cast<std::int32_t>(y), size - 1);
        t = y - low;
    };
    std::int32_t r0 = 0, c0 = 0;
    double tr = 0.0, tc = 0.0;
    at(r, coarse.rows, r0, tr);
    at(c, coarse.columns, c0, tc);
    const std::int32_t r1 = std::min(r0 + 1, coarse.rows - 1);
    const std::int32_t c1 = std::min(c0 + 1, coarse.columns - 1);
    const auto v = [&](std::int32_t i, std::int32_t k) {
        return coarse.v[std::size_t(i) + std::size_t(coarse.rows) * std::size_t(k)];
    };
    return (1 - tc) * ((1 - tr) * v(r0, c0) + tr * v(r1, c0)) +
           tc * ((1 - tr) * v(r0, c1) + tr * v(r1, c1));
}

void push(const Level& coarse, Level& fine) {
    for (std::int32_t c = 0; c < fine.columns; ++c) {
        for (std::int32_t r = 0; r < fine.rows; ++r) {
            const std::size_t j = std::size_t(r) + std::size_t(fine.rows) * std::size_t(c);
            const double w = fine.w[j];
            if (w < 1.0) {
                // A share of 0.25 keeps a quarter of the pixel's own mean and takes the rest from
                // the coarser level, which must already be filled.
                fine.v[j] = w * fine.v[j] + (1.0 - w) * interpolate(coarse, r, c);
                fine.w[j] = 1.0;
            }
        }
    }
}

} // namespace

void fillMissing(const double* values, const std::uint8_t* data, std::int32_t rows,
                 std::int32_t columns, double* filled) {
    const std::size_t n = std::size_t(rows) * std::size_t(columns);
    std::vector<Level> levels(1);
    levels[0].rows = rows;
    levels[0].columns = columns;
    levels[0].v.resize(n);
    levels[0].w.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        levels[0].w[j] = data[j] ? 1.0 : 0.0;
        // A missing value may be NaN, and 0 times NaN is NaN, so it has to be replaced here and
        // not just weighted by 0.
        levels[0].v[j] = data[j] ? values[j] : 0.0;
    }
    // The last level is interpolated as it is, so it must have no hole. One data pixel in 4 x 4
    // gives a 2 x 2 level with three holes, then a 1 x 1 level of share 1/16, whose value fills
    // everything.
    while (levels.back().hasHole() && (levels.back().rows > 1 || levels.back().columns > 1)) {
        levels.push_back(pull(levels.back()));
    }
    for (std::size_t l = levels.size() - 1; l > 0; --l) {
        push(levels[l], levels[l - 1]);
    }
    for (std::size_t j = 0; j < n; ++j) {
        filled[j] = data[j] ? values[j] : levels[0].v[j];
    }
}

std::optional<double> nodataSample(double value, io::SampleType type) {
    if (type == io::SampleType::float32 || type == io::SampleType::float64) {
        return io::toSample(value, type);
    }
    // NaN differs from everything, itself included, so an integer type gets no nodata value from
    // it.
    if (io::toSample(value, type) != value) {
        return std::nullopt;
    }
    return value;
}

std::uint64_t missingDataBytes(std::int32_t rows, std::int32_t columns) {
    const std::uint64_t n = std::uint64_t(rows) * std::uint64_t(columns);
    // Each coarser level has about a quarter of the pixels, and 1/4 + 1/16 + ... = 1/3. For 1000 x
    // 1000 pixels the sum is 8,000,000 + 2,000,000 + 16,000,000 + 5,333,333 + 1024 = 31,334,357
    // bytes.
    const std::uint64_t pyramid = 2 * sizeof(double) * n;
    return sizeof(double) * n + 2 * n + pyramid + pyramid / 3 + 1024;
}

MissingData::MissingData(const SliceInput& in)
    : observed_(in.observed), count_(std::size_t(in.rows) * std::size_t(in.columns)) {
    const auto isData = [&](std::size_t j) {
        const double v = in.observed[j];
        // An infinity counts as data, and is refused below, unless the valid mask excludes it or
        // it equals the nodata value.
        return (!in.valid || in.valid[j] != 0) && !std::isnan(v) && !(in.nodata && v == *in.nodata);
    };
    std::size_t j = 0;
    while (j < count_ && isData(j)) {
        ++j;
    }
    if (j == count_) {
        dataCount_ = count_;
        checkFinite(in.subject, in.observed, count_);
        fillDead(in);
        return;
    }
    // A non-empty data_ is what any() tests, so it is sized only once a missing pixel is known to
    // exist.
    data_.resize(count_);
    for (j = 0; j < count_; ++j) {
        data_[j] = isData(j) ? 1 : 0;
        if (data_[j] && std::isinf(in.observed[j])) {
            checkFinite(in.subject, in.observed + j, 1);
        }
        dataCount_ += data_[j];
    }
    gradient_.resize(count_);
    const std::size_t M = std::size_t(in.rows);
    for (j = 0; j < count_; ++j) {
        const bool lastRow = j % M == M - 1, lastColumn = j + M >= count_;
        // The edge tests come first so that the neighbours are read only where they exist.
        gradient_[j] = data_[j] && (lastRow || data_[j + 1]) && (lastColumn || data_[j + M]);
    }
    // The fill needs at least one data pixel; without one, filled() stays the observed array and
    // scale() falls back to 1.
    if (dataCount_ > 0) {
        filled_.resize(count_);
        fillMissing(in.observed, data_.data(), in.rows, in.columns, filled_.data());
        fillDead(in);
    }
}

void MissingData::fillDead(const SliceInput& in) {
    dead_ = findDeadLines(in.observed, data(), in.rows, in.columns);
    if (dead_.empty()) {
        return;
    }
    // The caller's array is const, so the dead lines are filled in a copy, made here unless the
    // missing pixels already needed one.
    if (filled_.empty()) {
        filled_.assign(in.observed, in.observed + count_);
    }
    fillDeadLines(dead_, filled_.data(), in.rows, in.columns);
}

double MissingData::scale(double given) const {
    if (given > 0.0) {
        return given;
    }
    if (!any()) {
        return robustRange(filled(), count_);
    }
    // Filled pixels are left out, since their interpolated values would shift the percentile
    // ranks.
    std::vector<double> v;
    v.reserve(dataCount_);
    for (std::size_t j = 0; j < count_; ++j) {
        if (data_[j]) {
            v.push_back(filled_[j]);
        }
    }
    return robustRange(v.data(), v.size());
}

void MissingData::writeBackMissing(double* restored) const {
    for (std::size_t j = 0; j < data_.size(); ++j) {
        if (!data_[j]) {
            restored[j] = observed_[j];
        }
    }
}

} // namespace glim::restore
