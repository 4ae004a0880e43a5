/*
 * Members are built in order, since the scale is computed from the missing data; a slice without
 * data skips the division check.
 */
#include "restore/prepared_slice.h"

#include "restore/intensity.h"

namespace glim::restore {

PreparedSlice::PreparedSlice(const SliceInput& input, double givenScale)
    : input_(input), missing_(input), scale_(missing_.scale(givenScale)) {
    if (hasData()) {
        checkDivisible(input_.subject, missing_.filled(), size(), scale_);
    }
}

} // namespace glim::restore
