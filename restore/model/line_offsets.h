#pragma once
// Offset columns and rows: single lines that keep one offset from their neighbours along a long
// run, a defect the model takes with a full-length line filter and the absolute penalty, told
// from texture, whose lines are offset as far but wander along the line or hold only briefly.

#include <cstddef>
#include <vector>

namespace glim::restore::model {

// The offsets of single columns (or rows) from their neighbours, averaged over the slices: over
// the whole line and over each of 32 stretches along it (fewer on shorter lines).
struct LineOffsets {
    // `lines` columns (or rows) of `along` pixels each.
    LineOffsets(std::size_t lines, std::size_t along);
    // One M x N slice, in the solve's units: its columns' offsets if `columns`, else its rows'.
    void add(const double* image, std::size_t M, std::size_t N, bool columns);
    struct Defects {
        double offset; // typical, of the defective lines
        double spread; // of the whole lines' offsets: the image's own
    };
    // The defective lines, or offset 0 when there are none or too many to be sparse. A defect
    // keeps one offset, far beyond the stretches' spread, along a long run of consecutive
    // stretches; texture (mortar, poles, edges) is offset as far, but its offset wanders along
    // the line or holds only over a short run.
    Defects defects() const;

    std::vector<double> offsets;
    std::size_t segments, stretch;
    std::vector<double> pieces; // segment j of line k at j + segments k
    std::size_t count = 0;
};

} // namespace glim::restore::model
