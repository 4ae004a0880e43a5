#pragma once
// The penalties of the noise coefficients, chosen per filter by a type code: phi is the penalty
// (Phi), phi*_C its conjugate restricted to |x| <= C (PhiStar), prox its proximal map with step tau
// followed by the limit to C (ProxPhi).
//   1 absolute   phi = alpha sum |x|        phi*_C = C sum max(0, |y| - alpha)
//                prox: soft threshold at tau*alpha, then limit to C
//   2 quadratic  phi = (alpha/2) sum x^2    phi*_C = sum y^2/(2 alpha) where |y| <= alpha*C,
//                                                    else C|y| - alpha C^2/2
//                prox: x / (1 + tau*alpha), then limit to C
//   3 bound      phi = 0 if every |x| <= alpha + 1e-14 (absolute tolerance), else +inf
//                phi*_C = min(alpha, C) sum |y|;  prox: limit to min(alpha, C)
//
// The type code is a double truncated toward zero inside every call (2.7 is type 2); anything
// that truncates to another value, a NaN, or a value outside the 32-bit range is unrecognised:
// Phi and PhiStar give 0.0 and ProxPhi writes nothing (unless tau == 0).
// Coefficient fields are real data in complex arrays: only real parts are read, and ProxPhi writes
// 0.0 into the imaginary part of every element it writes. Every limit to a bound divides by the
// ratio r = |v|/C (taken only when r > 1), so a limited value is +-C up to rounding.
// Sums start at 0.0 and add in index order; n <= 0 reads and writes nothing.

#include "kernels/arrays.h"

namespace glim {

// The type code as an integer: trunc(code) when it fits in 32 bits, 0 (unrecognised) otherwise.
std::int32_t penaltyTypeCode(double penaltyType);

// Penalty value of a field of dims[0]*dims[1] elements, the product taken in 64 bits (a product
// <= 0 is an empty field). The bound C does not take part.
double Phi(const Complex* coefficients, const Dims dims, double penaltyType, double alpha);

// Conjugate of the penalty restricted to |x| <= bound, at the field `dualCoefficients`.
double PhiStar(const Complex* dualCoefficients, std::int32_t elementCount, double penaltyType,
               double bound, double alpha);

// Proximal map with step tau followed by the restriction to |x| <= bound; `weights` w is read for
// types 1 and 2 only: type 1 gives sign(x) * max(0, |w x| - tau*alpha) (sign -1 only for x < 0),
// type 2 gives w x / (w + tau*alpha). tau == 0 (either sign, not NaN) applies only the restriction
// to `bound`, whatever the type.
// `output` may be `coefficients`.
void ProxPhi(const Complex* coefficients, std::int32_t elementCount, double penaltyType,
             const double* weights, double tau, double bound, double alpha, Complex* output);

} // namespace glim
