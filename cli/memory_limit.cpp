/*
 * Converts between the text of a memory limit and bytes, and words the need of a run. The parser
 * scans the characters before it converts any, so the library conversions see only digits and a
 * point. Plain bytes stay integers throughout; only numbers with a unit go through a double.
 */
#include "cli/memory_limit.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace glim::cli {

std::uint64_t parseMemoryLimit(const std::string& text) {
    // Always throws; the return type only lets it stand in a return statement or a conditional
    // expression.
    const auto refuse = [&]() -> std::uint64_t {
        throw std::invalid_argument("--memory '" + text +
                                    "': expected bytes, or a number with K, M, G or T (powers of "
                                    "1024), e.g. 8G, 512M or 1.5G");
    };
    // Digits with at most one point, then at most one unit letter: strtod alone would take signs,
    // exponents, hexadecimal, "inf" and "nan".
    std::size_t digits = 0, points = 0, k = 0;
    for (; k < text.size() && (std::isdigit(static_cast<unsigned char>(text[k])) || text[k] == '.');
         ++k) {
        text[k] == '.' ? ++points : ++digits;
    }
    if (digits == 0 || points > 1) {
        return refuse();
    }
    double scale = 1.0;
    if (k < text.size()) {
        const char* units = "KMGT";
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text[k])));
        for (int p = 0; units[p] != 0; ++p) {
            if (unit == units[p]) {
                scale = std::ldexp(1.0, 10 * (p + 1));
            }
        }
        // A scale still at 1 means an unknown letter. Nothing may follow the unit, so "8GB" is
        // refused.
        if (scale == 1.0 || k + 1 != text.size()) {
            return refuse();
        }
    }
    if (scale == 1.0 && points > 0) {
        return refuse();
    }
    if (scale == 1.0) {
        try {
            // Exact up to 2^64 - 1, where a double would round above 2^53.
            const std::uint64_t bytes = std::stoull(text);
            return bytes > 0 ? bytes : refuse();
        } catch (const std::out_of_range&) {
            return refuse();
        }
    }
    const double bytes = std::floor(std::strtod(text.substr(0, k).c_str(), nullptr) * scale);
    // "1.5K" gives 1536; "0.0001K" floors to 0 and is refused. The upper limit is 2^64, the first
    // value the cast could not hold.
    if (!(bytes >= 1.0) || bytes >= 18446744073709551616.0) {
        return refuse();
    }
    return static_cast<std::uint64_t>(bytes);
}

std::string describeMemory(std::uint64_t bytes) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // 1610612736 bytes are 1572864 KiB, then 1536 MiB, then "1.5 GiB". The bound on `unit` keeps
    // the index inside the table.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string outOfMemoryAdvice(std::int32_t rows, std::int32_t columns, std::uint64_t sliceBytes,
                              int workers, std::uint64_t runBytes) {
    std::string text = "one slice of " + std::to_string(rows) + " x " + std::to_string(columns) +
                       " needs " + describeMemory(sliceBytes) + " of working memory";
    if (workers > 1) {
        text += ", " + std::to_string(workers) + " at once (-j " + std::to_string(workers) + ") " +
                describeMemory(runBytes) + "; a lower -j or --memory would fit";
    }
    return text;
}

} // namespace glim::cli
