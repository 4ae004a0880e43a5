#pragma once
// Console display of image arrays, one text line per image row, through the host console.

#include "kernels/arrays.h"

namespace glim {

// Row by row (r = 0 ... M-1), each element (r, c) for c = 0 ... N-1 printed as "%1.2e     ",
// then "\n" after each row and one more "\n" after the last. M <= 0 prints only the final "\n".
void DispArray(const double* a, const Dims dims);
// The same for a complex array, each element printed as "%1.2e %1.2ei     " (real, imaginary).
void DispArrayf(const Complex* z, const Dims dims);

} // namespace glim
