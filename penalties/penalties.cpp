#include "penalties/penalties.h"

#include "penalties/penalty_terms.h"

#include <cstdint>

namespace glim {

std::int32_t penaltyTypeCode(double penaltyType) {
    return penalty::typeCode(penaltyType);
}

double Phi(const Complex* coefficients, const Dims dims, double penaltyType, double alpha) {
    // An image with no rows or no columns is empty; the product in 64 bits, since two valid
    // 32-bit extents may not fit a 32-bit count.
    const std::int64_t count =
        dims[0] > 0 && dims[1] > 0 ? std::int64_t{dims[0]} * std::int64_t{dims[1]} : 0;
    return penalty::phi([coefficients](std::int64_t k) { return coefficients[k][re]; }, count,
                        penalty::typeCode(penaltyType), alpha);
}

double PhiStar(const Complex* dualCoefficients, std::int32_t elementCount, double penaltyType,
               double bound, double alpha) {
    return penalty::phiStar([dualCoefficients](std::int64_t k) { return dualCoefficients[k][re]; },
                            elementCount, penalty::typeCode(penaltyType), bound, alpha);
}

void ProxPhi(const Complex* coefficients, std::int32_t elementCount, double penaltyType,
             const double* weights, double tau, double bound, double alpha, Complex* output) {
    const penalty::ProxMap map(penaltyType, tau, bound, alpha);
    if (!map.writes()) {
        return;
    }
    // Each element's real part is read before anything of the same output element is written,
    // and no imaginary part is read, so output == coefficients is safe. The weights are read for
    // the types that use them only: a restriction or a bound type never touches them.
    const bool weighted = tau != 0.0 && (penalty::typeCode(penaltyType) == penalty::absolute ||
                                         penalty::typeCode(penaltyType) == penalty::quadratic);
    map.visit([&](auto element) {
        for (std::int32_t k = 0; k < elementCount; ++k) {
            output[k][re] = element(coefficients[k][re], weighted ? weights[k] : 1.0);
            output[k][im] = 0.0;
        }
    });
}

} // namespace glim
