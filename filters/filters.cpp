#include "filters/filters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <numbers>

namespace glim::filters {
namespace {

constexpr std::int64_t maxPixels = std::numeric_limits<std::int32_t>::max();
// exp(x) < 2^-1075, half the least subnormal, for every x < -746: it rounds to +0.
constexpr double underflowCutoff = -746.0;

std::string show(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

[[noreturn]] void refuse(const std::string& message) {
    throw FilterError(message);
}

// The element count of a rows x columns image, refused before anything is allocated.
std::size_t pixelCount(std::int32_t rows, std::int32_t columns, const char* rowsName,
                       const char* columnsName) {
    if (rows <= 0) {
        refuse(std::string(rowsName) + " must be positive; it is " + std::to_string(rows));
    }
    if (columns <= 0) {
        refuse(std::string(columnsName) + " must be positive; it is " + std::to_string(columns));
    }
    const std::int64_t count = std::int64_t{rows} * std::int64_t{columns};
    if (count > maxPixels) {
        refuse(std::string(rowsName) + "*" + columnsName + " = " + std::to_string(count) +
               " exceeds the supported " + std::to_string(maxPixels));
    }
    return static_cast<std::size_t>(count);
}

void checkPositive(double v, const char* name) {
    if (!std::isfinite(v) || !(v > 0.0)) {
        refuse(std::string(name) + " must be a positive finite number; it is " + show(v));
    }
}

void checkFinite(double v, const char* name) {
    if (!std::isfinite(v)) {
        refuse(std::string(name) + " must be finite; it is " + show(v));
    }
}

// The displacement in (-m/2, m/2] whose periodic image is index r of [0, m).
double displacement(std::int64_t r, std::int64_t m) {
    return static_cast<double>(2 * r <= m ? r : r - m);
}

// |f|; a NaN would reach the grid's index as an integer conversion of NaN.
double checkedFrequency(double f) {
    if (std::isnan(f)) {
        refuse("the profile's frequency must be a number; it is " + show(f));
    }
    return std::abs(f);
}

// The Gaussian envelope exp(-(ta^2 + tb^2)/2), ta = a / length * k, tb = b / width * k,
// k = 2 sqrt(2 ln 2) = fwhm / sigma, times cos(2 pi b / period) when period > 0. Dividing the
// displacement by the full width first keeps ta finite for every positive finite width (a
// subnormal width gives inf, hence 0, and never 0/0), and the carrier reduces b modulo the period
// exactly (fmod) before scaling, so its phase is finite and exact multiples of the period give
// cos(0) = 1.
std::vector<double> gaussianField(std::int32_t rows, std::int32_t columns, double angle,
                                  double period, double width, double length) {
    const std::size_t count = pixelCount(rows, columns, "rows", "columns");
    double s;
    double c;
    sinCosDegrees(angle, s, c);
    const double k = 2.0 * std::sqrt(2.0 * std::log(2.0));
    const double twoPi = 2.0 * std::numbers::pi;
    const std::int64_t m = rows;
    const std::int64_t n = columns;

    std::vector<double> f(count);
    for (std::int64_t col = 0; col < n; ++col) {
        const double dx = displacement(col, n);
        for (std::int64_t row = 0; row < m; ++row) {
            const double dy = displacement(row, m);
            const double a = dy * c + dx * s;
            const double b = -dy * s + dx * c;
            const double ta = a / length * k;
            const double tb = b / width * k;
            // Below the cutoff exp rounds to +0 anyway; most of a thin line's grid is there, and
            // libm's underflow path (errno included) costs several times a plain exp.
            const double exponent = -0.5 * (ta * ta + tb * tb);
            double v = exponent < underflowCutoff ? 0.0 : std::exp(exponent);
            if (period > 0.0) {
                v *= std::cos(twoPi * (std::fmod(b, period) / period));
            }
            f[static_cast<std::size_t>(row + m * col)] = v;
        }
    }
    normalise(f);
    return f;
}

} // namespace

// The angle is reduced exactly to x in [-45, 45] plus a multiple of 90 (fmod and the subtraction
// are exact), and x = +-45 uses sqrt(1/2) for both, so the symmetries of the grid hold bitwise:
// 90 degrees swaps the axes exactly, 45 degrees has sin == cos, and angles that differ by 180
// degrees give the same squares.
void sinCosDegrees(double degrees, double& s, double& c) {
    checkFinite(degrees, "angle");
    const double r = std::fmod(degrees, 360.0);
    const double q = std::round(r / 90.0);
    const double x = r - 90.0 * q;
    double sx;
    double cx;
    if (std::fabs(x) == 45.0) {
        cx = std::sqrt(0.5);
        sx = std::copysign(cx, x);
    } else {
        const double t = x * (std::numbers::pi / 180.0);
        sx = std::sin(t);
        cx = std::cos(t);
    }
    switch ((static_cast<int>(q) % 4 + 4) % 4) {
    case 0:
        s = sx;
        c = cx;
        break;
    case 1:
        s = cx;
        c = -sx;
        break;
    case 2:
        s = -sx;
        c = -cx;
        break;
    default:
        s = -cx;
        c = sx;
        break;
    }
}

std::vector<double> dirac(std::int32_t rows, std::int32_t columns) {
    std::vector<double> f(pixelCount(rows, columns, "rows", "columns"), 0.0);
    f[0] = 1.0;
    return f;
}

std::vector<double> line(std::int32_t rows, std::int32_t columns, double angle, double width,
                         double length) {
    pixelCount(rows, columns, "rows", "columns");
    checkFinite(angle, "angle");
    checkPositive(width, "width");
    if (length != std::numeric_limits<double>::infinity()) {
        checkPositive(length, "length");
    }
    return gaussianField(rows, columns, angle, 0.0, width, length);
}

std::vector<double> gabor(std::int32_t rows, std::int32_t columns, double angle, double period,
                          double width, double length) {
    pixelCount(rows, columns, "rows", "columns");
    checkFinite(angle, "angle");
    checkPositive(period, "period");
    checkPositive(width, "width");
    checkPositive(length, "length");
    return gaussianField(rows, columns, angle, period, width, length);
}

// A sum below the smallest normal double is refused as well as 0: its terms have lost their
// precision to underflow (a pattern of values near 3e-162 gave a "unit" filter of norm 0.95).
void normalise(std::vector<double>& f) {
    double sum = 0.0;
    for (const double v : f) {
        sum += v * v;
    }
    if (!(sum >= std::numeric_limits<double>::min()) || !std::isfinite(sum)) {
        refuse("the filter cannot be normalised: its sum of squares is " + show(sum));
    }
    const double norm = std::sqrt(sum);
    for (double& v : f) {
        v /= norm;
    }
}

void checkPatternSize(std::int32_t patternRows, std::int32_t patternColumns, std::int32_t rows,
                      std::int32_t columns) {
    pixelCount(rows, columns, "rows", "columns");
    pixelCount(patternRows, patternColumns, "patternRows", "patternColumns");
    if (patternRows > rows || patternColumns > columns) {
        refuse("the pattern (" + std::to_string(patternRows) + " x " +
               std::to_string(patternColumns) + ") is larger than the image (" +
               std::to_string(rows) + " x " + std::to_string(columns) + ")");
    }
}

std::vector<double> fromPattern(const double* pattern, std::int32_t patternRows,
                                std::int32_t patternColumns, std::int32_t rows,
                                std::int32_t columns) {
    checkPatternSize(patternRows, patternColumns, rows, columns);
    const std::size_t count = std::size_t(rows) * std::size_t(columns);
    if (pattern == nullptr) {
        refuse("pattern is null");
    }
    const std::int64_t h = patternRows;
    const std::int64_t w = patternColumns;
    bool nonZero = false;
    for (std::int64_t j = 0; j < h * w; ++j) {
        const double v = pattern[j];
        if (!std::isfinite(v)) {
            refuse("the pattern value at (" + std::to_string(j % h) + ", " + std::to_string(j / h) +
                   ") must be finite; it is " + show(v));
        }
        nonZero = nonZero || v != 0.0;
    }
    if (!nonZero) {
        refuse("the pattern has no non-zero value");
    }

    // Pattern element (i, j) is the displacement (i - h/2, j - w/2); it fits the image without
    // overlapping itself since h <= M and w <= N.
    const std::int64_t m = rows;
    const std::int64_t n = columns;
    std::vector<double> f(count, 0.0);
    for (std::int64_t j = 0; j < w; ++j) {
        const std::int64_t col = (j - w / 2 + n) % n;
        for (std::int64_t i = 0; i < h; ++i) {
            const std::int64_t row = (i - h / 2 + m) % m;
            f[static_cast<std::size_t>(row + m * col)] = pattern[i + h * j];
        }
    }
    normalise(f);
    return f;
}

double profileFrequency(int j) {
    return j <= 0 ? 0.0 : 0.5 * std::exp2(-0.5 * double(profilePoints - 1 - j));
}

double profileValue(const std::vector<double>& values, double f) {
    f = checkedFrequency(f);
    const double first = profileFrequency(1);
    if (f >= 0.5) {
        return values[profilePoints - 1];
    }
    if (f <= first) {
        const double t = f / first;
        return (1.0 - t) * values[0] + t * values[1];
    }
    const double x = 2.0 * std::log2(f / first); // in grid steps above f_1
    const int j = std::min(int(x), profilePoints - 3);
    const double t = x - double(j);
    return (1.0 - t) * values[std::size_t(j) + 1] + t * values[std::size_t(j) + 2];
}

int profileCell(double f) {
    f = checkedFrequency(f);
    const double first = profileFrequency(1);
    if (f < 0.5 * first) {
        return 0;
    }
    if (f < first) {
        return 1;
    }
    if (f >= 0.5) { // infinity included, whose logarithm has no integer
        return profilePoints - 1;
    }
    const int j = 1 + int(std::lround(2.0 * std::log2(f / first)));
    return std::min(j, profilePoints - 1);
}

} // namespace glim::filters
