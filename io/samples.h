#pragma once
// Sample types as C++ types, and the conversions between file samples and doubles (internal to
// glim_io; storeSamples and loadSamples in io/image_io.h are their public face).

#include "io/image_io.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace glim::io::detail {

// Calls f(T{}) with T the C++ type of `type` and returns its result.
template <class F> decltype(auto) visitType(SampleType type, F&& f) {
    switch (type) {
    case SampleType::uint8:
        return f(std::uint8_t{});
    case SampleType::int8:
        return f(std::int8_t{});
    case SampleType::uint16:
        return f(std::uint16_t{});
    case SampleType::int16:
        return f(std::int16_t{});
    case SampleType::uint32:
        return f(std::uint32_t{});
    case SampleType::int32:
        return f(std::int32_t{});
    case SampleType::float32:
        return f(float{});
    case SampleType::float64:
        break;
    }
    return f(double{});
}

inline std::size_t bytesPerSample(SampleType type) {
    return visitType(type, [](auto x) { return sizeof x; });
}

// The float NaN of `bits` as a double: sign, quiet bit and the 22 further payload bits kept, the
// payload moved to the double's leading payload bits.
inline double nanValue(std::uint32_t bits) {
    const std::uint64_t sign = std::uint64_t(bits >> 31) << 63;
    const std::uint64_t payload = std::uint64_t(bits & 0x7fffffu) << 29;
    return std::bit_cast<double>(sign | (std::uint64_t(0x7ff) << 52) | payload);
}

// A sample's value: exact, a float NaN's bits kept (nanValue).
template <class T> double valueOf(T v) {
    if constexpr (std::is_same_v<T, float>) {
        if (std::isnan(v)) {
            return nanValue(std::bit_cast<std::uint32_t>(v));
        }
    }
    return static_cast<double>(v);
}

// The float of a NaN: the bits nanValue made it from; a NaN whose last 29 payload bits are not
// all zero (none nanValue made) as the processor converts it.
inline float nanSample(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    if ((bits & ((std::uint64_t{1} << 29) - 1)) != 0) {
        return static_cast<float>(v);
    }
    const std::uint32_t sign = std::uint32_t(bits >> 63) << 31;
    const std::uint32_t payload = std::uint32_t(bits >> 29) & 0x7fffffu;
    return std::bit_cast<float>(sign | 0x7f800000u | payload);
}

// The T nearest to v. Integers: std::round (half away from zero), then saturation; NaN gives 0.
// float: IEEE round to nearest, done by hand beyond float's range, where a C++ conversion would
// be undefined: from FLT_MAX + half an ulp on the result is infinity; a NaN as nanSample.
template <class T> T toStored(double v) {
    if constexpr (std::is_integral_v<T>) {
        if (std::isnan(v)) {
            return 0;
        }
        const double r = std::round(v);
        if (r <= static_cast<double>(std::numeric_limits<T>::min())) {
            return std::numeric_limits<T>::min();
        }
        if (r >= static_cast<double>(std::numeric_limits<T>::max())) {
            return std::numeric_limits<T>::max();
        }
        return static_cast<T>(r);
    } else if constexpr (std::is_same_v<T, float>) {
        if (std::isnan(v)) {
            return nanSample(v);
        }
        constexpr double floatMax = std::numeric_limits<float>::max();
        if (std::isfinite(v) && std::fabs(v) > floatMax) {
            constexpr double overflow = 0x1.ffffffp127; // FLT_MAX + 2^103
            const float big = std::fabs(v) >= overflow ? std::numeric_limits<float>::infinity()
                                                       : std::numeric_limits<float>::max();
            return v < 0 ? -big : big;
        }
        return static_cast<float>(v);
    } else {
        return v;
    }
}

// A block of `rows` x `columns` samples from row-major file data into a column-major page:
// dst[i + M*j] = the T stored at src + i * rowBytes + j * pixelBytes (native byte order, any
// alignment). Column by column, so the page is written contiguously.
template <class T>
void unpack(const unsigned char* src, std::size_t rowBytes, std::size_t pixelBytes,
            std::size_t rows, std::size_t columns, double* dst, std::ptrdiff_t M) {
    for (std::size_t j = 0; j < columns; ++j) {
        const unsigned char* from = src + j * pixelBytes;
        double* to = dst + static_cast<std::ptrdiff_t>(j) * M;
        for (std::size_t i = 0; i < rows; ++i) {
            T v;
            std::memcpy(&v, from + i * rowBytes, sizeof v);
            to[i] = valueOf(v);
        }
    }
}

// The reverse for one grey block of samples: the T at src[i + M*j] (column-major, native byte
// order) written at dst + (i * columns + j) * sizeof(T), rows i < `rows`, columns j < `columns`.
template <class T>
void pack(const T* src, std::ptrdiff_t M, std::size_t rows, std::size_t columns,
          unsigned char* dst) {
    for (std::size_t j = 0; j < columns; ++j) {
        const T* from = src + static_cast<std::ptrdiff_t>(j) * M;
        for (std::size_t i = 0; i < rows; ++i) {
            std::memcpy(dst + (i * columns + j) * sizeof(T), from + i, sizeof(T));
        }
    }
}

} // namespace glim::io::detail
