#include "restore/dead_lines.h"

#include <cstddef>

namespace glim::restore {
namespace {

constexpr double deadLargest = 0.1; // of the lines: more constant ones are the image's own

// The lines (columns when `alongColumns`, else rows) of one value from end to end, every pixel
// data, kept only where a live line lies on both sides and they are a small part of all.
std::vector<std::int32_t> constantLines(const double* values, const std::uint8_t* data,
                                        std::size_t M, std::size_t N, bool alongColumns) {
    const std::size_t lines = alongColumns ? N : M, along = alongColumns ? M : N;
    const auto at = [&](std::size_t line, std::size_t i) {
        return alongColumns ? i + M * line : line + M * i;
    };
    std::vector<bool> dead(lines, false);
    std::size_t count = 0;
    for (std::size_t k = 0; k < lines; ++k) {
        const double first = values[at(k, 0)];
        bool constant = true;
        for (std::size_t i = 0; i < along && constant; ++i) {
            const std::size_t j = at(k, i);
            constant = (!data || data[j] != 0) && values[j] == first;
        }
        dead[k] = constant;
        count += constant ? 1 : 0;
    }
    std::vector<std::int32_t> found;
    if (count == 0 || double(count) > deadLargest * double(lines)) {
        return found;
    }
    std::size_t firstLive = 0, lastLive = lines - 1;
    while (dead[firstLive]) {
        ++firstLive;
    }
    while (dead[lastLive]) {
        --lastLive;
    }
    for (std::size_t k = firstLive + 1; k < lastLive; ++k) {
        if (dead[k]) {
            found.push_back(std::int32_t(k));
        }
    }
    return found;
}

void fillLines(const std::vector<std::int32_t>& dead, double* values, std::size_t M, std::size_t N,
               bool alongColumns) {
    const std::size_t along = alongColumns ? M : N;
    const auto at = [&](std::size_t line, std::size_t i) {
        return alongColumns ? i + M * line : line + M * i;
    };
    // Each run of consecutive dead lines lies between two live ones (constantLines keeps no run
    // at an edge).
    for (std::size_t a = 0; a < dead.size();) {
        std::size_t b = a;
        while (b + 1 < dead.size() && dead[b + 1] == dead[b] + 1) {
            ++b;
        }
        const std::size_t left = std::size_t(dead[a]) - 1, right = std::size_t(dead[b]) + 1;
        const double span = double(right - left);
        for (std::size_t k = left + 1; k < right; ++k) {
            const double t = double(k - left) / span;
            for (std::size_t i = 0; i < along; ++i) {
                values[at(k, i)] = (1.0 - t) * values[at(left, i)] + t * values[at(right, i)];
            }
        }
        a = b + 1;
    }
}

} // namespace

DeadLines findDeadLines(const double* values, const std::uint8_t* data, std::int32_t rows,
                        std::int32_t columns) {
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    DeadLines lines;
    if (M < 2 || N < 2) {
        return lines;
    }
    lines.columns = constantLines(values, data, M, N, true);
    lines.rows = constantLines(values, data, M, N, false);
    return lines;
}

void fillDeadLines(const DeadLines& lines, double* values, std::int32_t rows,
                   std::int32_t columns) {
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    fillLines(lines.columns, values, M, N, true);
    fillLines(lines.rows, values, M, N, false);
}

} // namespace glim::restore
