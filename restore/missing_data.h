#pragma once
// Missing data of a slice (SliceInput::valid, NaN, SliceInput::nodata): which pixels are data,
// the gradient mask the solve weights its image term by, and the slice with its missing pixels
// filled smoothly from the surrounding data, so that neither the scale, the noise model nor the
// solve sees them. Every path of the restoration reads a slice through it.

#include "restore/dead_lines.h"
#include "restore/restore.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace glim::restore {

class MissingData {
public:
    // Refuses an infinity among the data pixels (NonFiniteError), as a slice without missing
    // data is refused.
    explicit MissingData(const SliceInput& input);

    // Whether some pixel is missing; when none is, the slice is restored as it is, with no
    // gradient mask.
    bool any() const { return !data_.empty(); }
    std::size_t dataCount() const { return dataCount_; }
    // 1 where pixel j is data; null when none is missing.
    const std::uint8_t* data() const { return any() ? data_.data() : nullptr; }
    // 1 where pixel j and its forward neighbours (the row below, the column right, where they
    // exist) are data; null when none is missing.
    const std::uint8_t* gradientMask() const { return any() ? gradient_.data() : nullptr; }
    // The slice to estimate and solve on: the observed values, missing pixels and dead lines
    // (restore/dead_lines.h) filled.
    const double* filled() const { return filled_.empty() ? observed_ : filled_.data(); }
    // The dead lines among the data, filled in filled(); they come back as restored.
    const DeadLines& deadLines() const { return dead_; }
    // `given` when it is positive, else the robust range of the data pixels (robustRange), the
    // dead lines as filled.
    double scale(double given) const;
    // restored[j] = observed[j] where pixel j is missing, bit for bit.
    void writeBackMissing(double* restored) const;

private:
    const double* observed_;
    std::size_t count_;
    std::size_t dataCount_ = 0;
    std::vector<std::uint8_t> data_, gradient_;
    std::vector<double> filled_;
    DeadLines dead_;

    void fillDead(const SliceInput& in);
};

// A nodata value as the samples of `type` hold it: a float sample's nearest value, an integer
// type's value itself; nothing when an integer type cannot hold it (the caller refuses it).
std::optional<double> nodataSample(double value, io::SampleType type);

// The most a MissingData of an M x N slice holds at once: the filled slice, the two masks, and
// while it fills, the pyramid (two doubles a pixel at the finest level, a third of that above).
std::uint64_t missingDataBytes(std::int32_t rows, std::int32_t columns);

// values[j] where data[j] is 0 replaced by a smooth fill from the data around it: a pull-push
// pyramid (weighted 2 x 2 means up to the first level without a hole, then each finer level's
// missing share taken from the bilinear interpolation of the coarser), O(M N). The data values
// are kept; at least one pixel must be data. M x N, column-major.
void fillMissing(const double* values, const std::uint8_t* data, std::int32_t rows,
                 std::int32_t columns, double* filled);

} // namespace glim::restore
