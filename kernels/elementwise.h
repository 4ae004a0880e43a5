#pragma once
// Element-wise kernels over image arrays. Each is one pass for i = 0 ... n-1 in ascending order;
// n <= 0 leaves every array untouched. Element i of the output depends only on element i of the
// inputs, read before it is written, so the output may be any input of the same kind (in-place
// use). Arguments: inputs, scalars, output, count; the exceptions are `assignation*` (destination
// first) and the `comparaison*` kernels, which update their first argument.
//
// Name tails spell the array kinds in argument order: r real, f complex (`sommerfr`: real +
// complex -> real). Only the real parts of a complex input are read where the result is real.

#include "kernels/arrays.h"

namespace glim {

// out = a + b
void somme(const double* a, const double* b, double* out, std::int32_t n);
// out = a + b, real then imaginary part
void sommef(const Complex* a, const Complex* b, Complex* out, std::int32_t n);
// out = a + Re(b)
void sommerfr(const double* a, const Complex* b, double* out, std::int32_t n);
// out = (a + b, 0)
void sommerrf(const double* a, const double* b, Complex* out, std::int32_t n);
// out = a - b
void soustraction(const double* a, const double* b, double* out, std::int32_t n);
// out = a - b, real then imaginary part
void soustractionf(const Complex* a, const Complex* b, Complex* out, std::int32_t n);
// out = a * b
void multiplicationMatrice(const double* a, const double* b, double* out, std::int32_t n);
// out = w * z, both parts scaled by the real weight
void multiplicationMatricerff(const double* w, const Complex* z, Complex* out, std::int32_t n);
// out = a * s
void multiplicationScalaire(const double* a, double s, double* out, std::int32_t n);
// out = z * s, both parts
void multiplicationScalairef(const Complex* z, double s, Complex* out, std::int32_t n);
// out = Re(z)^2 + Im(z)^2 (squared modulus, no square root)
void module2(const Complex* z, double* out, std::int32_t n);
// out = |a|
void matriceAbs(const double* a, double* out, std::int32_t n);
// out = sqrt(a), IEEE square root: sqrt(-1) = NaN, sqrt(-0) = -0; nothing is reported
void racine(const double* a, double* out, std::int32_t n);
// out = a / b. Where b == 0 (either sign) prints "Vous essayez de faire une division par 0.\n"
// and stores +inf, whatever a is; a NaN divisor is not zero. The pass always runs to the end.
void divisionMatrice(const double* a, const double* b, double* out, std::int32_t n);
// out = a / s. When s == 0 (either sign) prints "Vous essayez de diviser par 0.\n" once - also
// for n <= 0 - and leaves out untouched.
void division(const double* a, double s, double* out, std::int32_t n);
// out = a (destination first)
void assignation(double* out, const double* a, std::int32_t n);
// out = z (destination first)
void assignationf(Complex* out, const Complex* z, std::int32_t n);
// out = 0
void zeros(double* out, std::int32_t n);

// The comparisons are strict and ordered: where either operand is NaN, or the two are equal
// (+0 == -0), a keeps its own value.
// a = b where a > b: element-wise minimum kept in a
void comparaisonMin(double* a, const double* b, std::int32_t n);
// a = b where b > a: element-wise maximum kept in a
void comparaisonMax(double* a, const double* b, std::int32_t n);
// a = s where a > s: clip from above
void comparaisonMinScalaire(double* a, double s, std::int32_t n);

} // namespace glim
