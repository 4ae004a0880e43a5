#pragma once
// A slice made ready once for everything that reads it: which of its pixels are data and the
// slice with the missing ones filled (MissingData), and the scale the restoration divides it by.
// Under --filter auto the estimate of the slice's model and its solve read the same one
// (sliceModel, ModelRestorer::restore), so neither the mask, the fill nor the scale is made
// twice; a restoration with given filters makes its own (Restorer::restore).

#include "restore/missing_data.h"
#include "restore/restore.h"

#include <cstddef>

namespace glim::restore {

class PreparedSlice {
public:
    // Reads the missing data of `input` (whose arrays must outlive this) and takes its scale:
    // `givenScale` when it is positive, else the robust range of the data pixels. Refuses an
    // infinity among the data (NonFiniteError) and a scale that some data value divided by it
    // overflows (ScaleError, as divideByScale says it).
    PreparedSlice(const SliceInput& input, double givenScale);

    const SliceInput& input() const { return input_; }
    const MissingData& missing() const { return missing_; }
    // The intensity that counts as 1 in the solve.
    double scale() const { return scale_; }
    // Whether some pixel is data: a slice without any has the empty model and comes back as it is.
    bool hasData() const { return missing_.dataCount() > 0; }
    std::size_t size() const { return std::size_t(input_.rows) * std::size_t(input_.columns); }

private:
    SliceInput input_;
    MissingData missing_;
    double scale_;
};

} // namespace glim::restore
