/*
 * Finds single columns or rows that sit at a constant offset from their neighbours. Each slice
 * adds its second differences across the lines, for whole lines and for stretches along them, to
 * running sums, which are averaged only when the defects are asked for. The stretches decide which
 * lines are defective, and the whole lines then decide whether the typical offset stands out from
 * the image's own spread.
 */
#include "restore/model/line_offsets.h"

#include "filters/defaults.h"
#include "restore/model/numerics.h"

#include <algorithm>
#include <cmath>

namespace glim::restore::model {
namespace {

constexpr double lineLongest = 0.1;      // of the lines: more offset lines are no sparse defect
constexpr double lineSpreadFloor = 1e-3; // in the solve's units
constexpr std::size_t lineSegments = 32; // stretches along a line, for its offset's consistency

} // namespace

LineOffsets::LineOffsets(std::size_t lines, std::size_t along)
    : offsets(lines, 0.0), segments(std::min(along, lineSegments)), stretch(along / segments),
      pieces(segments * lines, 0.0) {}

void LineOffsets::add(const double* image, std::size_t M, std::size_t N, bool columns) {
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
    // The last stretch takes the remainder: 100 pixels give 32 stretches of 3, the last of 100 - 3
    // * 31 = 7.
    const double last = double(along - stretch * (segments - 1));
    for (std::size_t k = 0; k < lines; ++k) {
        for (std::size_t j = 0; j < segments; ++j) {
            parts[j + segments * k] /= j + 1 < segments ? double(stretch) : last;
        }
    }
    // The second difference across the lines: a smooth image's own curvature leaves next to
    // nothing, an offset line its whole offset.
    for (std::size_t k = 1; k + 1 < lines; ++k) {
        // Line means 0, 0, 6, 0, 0 give -3, 6, -3 for the inner lines, so the neighbours of an
        // offset line show half its offset with the opposite sign. The first and last lines lack a
        // neighbour and stay 0.
        offsets[k] += means[k] - 0.5 * (means[k - 1] + means[k + 1]);
        for (std::size_t j = 0; j < segments; ++j) {
            pieces[j + segments * k] +=
                parts[j + segments * k] -
                0.5 * (parts[j + segments * (k - 1)] + parts[j + segments * (k + 1)]);
        }
    }
    ++count;
}

LineOffsets::Defects LineOffsets::defects() const {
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
            // Each far stretch serves in turn as the reference, and the longest run of consecutive
            // stretches that agree with it counts. With values 5, 5, 5, 0, 5 and a tolerance of 1
            // the 0 resets the count, so the longest run is 3. On a tie the earlier reference
            // keeps its offset.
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
    // With 200 lines, 20 found lines still pass and 21 are too many.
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
    // The spread handed back is at least the floor, so the noise model, which multiplies its line
    // weight by it, does not get a factor of 0 from a very smooth image.
    if (offset < defaults::modelLineAbove * ownSpread) {
        return {0.0, 0.0};
    }
    return {offset, ownSpread};
}

} // namespace glim::restore::model
