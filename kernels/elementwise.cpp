/*
 * Combines, scales, copies, clears and clips image arrays, one element at a time. The kernels call
 * none of each other and keep no state, so data passes between them only through the caller's
 * arrays, and the order of calls is the caller's choice. No allocation or pointer check is done
 * here: each array must already hold at least n elements. The two division kernels also print to
 * the host console when a divisor is zero.
 */
#include "kernels/elementwise.h"

#include "host/host.h"

#include <cmath>
#include <limits>

// Every loop reads element i of its inputs into the expression that writes element i of the
// output and nothing else, so an output that is also an input gives the same bits.

namespace glim {

void somme(const double* a, const double* b, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = a[i] + b[i];
    }
}

void sommef(const Complex* a, const Complex* b, Complex* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i][re] = a[i][re] + b[i][re];
        out[i][im] = a[i][im] + b[i][im];
    }
}

void sommerfr(const double* a, const Complex* b, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        // The imaginary part of b is dropped, so a nonzero one is lost without notice.
        out[i] = a[i] + b[i][re];
    }
}

// Here out must not share storage with a or b: writing out[0] fills two doubles, which would
// overwrite a[1] before it is read.
void sommerrf(const double* a, const double* b, Complex* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i][re] = a[i] + b[i];
        // Stored explicitly because the buffer may hold old values, and real data in a complex
        // array needs zero imaginary parts.
        out[i][im] = 0.0;
    }
}

void soustraction(const double* a, const double* b, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = a[i] - b[i];
    }
}

void soustractionf(const Complex* a, const Complex* b, Complex* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i][re] = a[i][re] - b[i][re];
        out[i][im] = a[i][im] - b[i][im];
    }
}

void multiplicationMatrice(const double* a, const double* b, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = a[i] * b[i];
    }
}

void multiplicationMatricerff(const double* w, const Complex* z, Complex* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i][re] = w[i] * z[i][re];
        out[i][im] = w[i] * z[i][im];
    }
}

void multiplicationScalaire(const double* a, double s, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = a[i] * s;
    }
}

void multiplicationScalairef(const Complex* z, double s, Complex* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i][re] = z[i][re] * s;
        out[i][im] = z[i][im] * s;
    }
}

void module2(const Complex* z, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        // For 3 + 4i this gives 9 + 16 = 25. Parts near 1e200 overflow to +inf when squared.
        out[i] = z[i][re] * z[i][re] + z[i][im] * z[i][im];
    }
}

void matriceAbs(const double* a, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = std::fabs(a[i]);
    }
}

void racine(const double* a, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = std::sqrt(a[i]);
    }
}

void divisionMatrice(const double* a, const double* b, double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        // == 0.0 holds for both zeros and never for NaN.
        if (b[i] == 0.0) {
            // Printed once per zero divisor, so a mask with 1000 zeros prints 1000 lines.
            host::print("Vous essayez de faire une division par 0.\n");
            // The sign and value of a[i] are ignored: -1/0 and 0/0 both store +inf, where plain
            // IEEE division could give -inf or NaN.
            out[i] = std::numeric_limits<double>::infinity();
        } else {
            out[i] = a[i] / b[i];
        }
    }
}

void division(const double* a, double s, double* out, std::int32_t n) {
    if (s == 0.0) {
        host::print("Vous essayez de diviser par 0.\n");
        // out keeps its earlier contents, and the message is the only signal, since nothing is
        // returned.
        return;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = a[i] / s;
    }
}

void assignation(double* out, const double* a, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = a[i];
    }
}

void assignationf(Complex* out, const Complex* z, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i][re] = z[i][re];
        out[i][im] = z[i][im];
    }
}

void zeros(double* out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        out[i] = 0.0;
    }
}

// The tests below are ordered comparisons: false when either side is NaN, and false for +0
// against -0, so a keeps its value in both cases.

void comparaisonMin(double* a, const double* b, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        if (a[i] > b[i]) {
            a[i] = b[i];
        }
    }
}

void comparaisonMax(double* a, const double* b, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        if (b[i] > a[i]) {
            a[i] = b[i];
        }
    }
}

void comparaisonMinScalaire(double* a, double s, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        // With s = 1, the values 0.5, 1, 3 become 0.5, 1, 1. A NaN s clips nothing.
        if (a[i] > s) {
            a[i] = s;
        }
    }
}

} // namespace glim
