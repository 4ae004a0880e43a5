#pragma once
// Dead lines: whole columns or rows of a slice that hold one value from end to end (a dead or
// saturated detector column, a dropped scan line) between lines that vary. They carry no data,
// and no stripe model brings back what the neighbours hold, so they are filled from the nearest
// live lines on either side before the noise model and the solve see the slice, and come back as
// the restoration makes them. A run of them at an edge (padding), or more than a tenth of the
// lines, is the image's own and is left alone; of a dead column and a dead row that cross,
// only the one that holds its value where they meet is found.

#include <cstdint>
#include <vector>

namespace glim::restore {

struct DeadLines {
    std::vector<std::int32_t> columns, rows; // from 0, ascending
    bool empty() const { return columns.empty() && rows.empty(); }
};

// The dead lines of an M x N slice (column-major). `data` (M N bytes, may be null) marks the
// pixels that are data: a line with a missing pixel is not dead, and missing pixels do not make
// a line vary.
DeadLines findDeadLines(const double* values, const std::uint8_t* data, std::int32_t rows,
                        std::int32_t columns);

// Each dead line of `lines` set, pixel by pixel along it, to the linear interpolation between
// the nearest lines on either side that are not dead: columns first, then rows.
void fillDeadLines(const DeadLines& lines, double* values, std::int32_t rows, std::int32_t columns);

} // namespace glim::restore
