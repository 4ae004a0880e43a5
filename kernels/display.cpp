#include "kernels/display.h"

#include "host/host.h"

#include <cstdint>

namespace glim {

// Element (r, c) sits at r + M*c; the product is formed in 64 bits so that large images index
// correctly.

void DispArray(const double* a, const Dims dims) {
    const std::int32_t rows = dims[0];
    const std::int32_t columns = dims[1];
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < columns; ++c) {
            host::print("%1.2e     ", a[r + static_cast<std::int64_t>(rows) * c]);
        }
        host::print("\n");
    }
    host::print("\n");
}

void DispArrayf(const Complex* z, const Dims dims) {
    const std::int32_t rows = dims[0];
    const std::int32_t columns = dims[1];
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < columns; ++c) {
            const Complex& element = z[r + static_cast<std::int64_t>(rows) * c];
            host::print("%1.2e %1.2ei     ", element[re], element[im]);
        }
        host::print("\n");
    }
    host::print("\n");
}

} // namespace glim
