#include "io/strip_checks.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace glim::io::detail {

std::string decodedCountFault(const char* codec, std::uint64_t decoded, std::uint64_t least,
                              std::uint64_t most) {
    if (decoded > most) {
        return std::string("its ") + codec + " data decode to more than the " +
               std::to_string(most) + " bytes it can hold";
    }
    if (decoded < least) {
        return std::string("its ") + codec + " data decode to " + std::to_string(decoded) +
               " bytes, not " + std::to_string(least);
    }
    return "";
}

std::string packBitsFault(const unsigned char* data, std::uint64_t size, std::uint64_t least,
                          std::uint64_t most) {
    // A header byte n: 0 to 127 copies the next n + 1 bytes, -127 to -1 repeats the next byte
    // 1 - n times, -128 is nothing.
    std::uint64_t at = 0, decoded = 0;
    while (at < size) {
        const int n = static_cast<signed char>(data[at]);
        const std::uint64_t header = at++;
        std::uint64_t stored = 0;
        if (n >= 0) {
            stored = std::uint64_t(n) + 1;
            decoded += stored;
        } else if (n != -128) {
            stored = 1;
            decoded += std::uint64_t(1 - n);
        }
        if (stored > size - at) {
            return "its PackBits data are cut short: the run at byte " + std::to_string(header) +
                   " needs " + std::to_string(stored) + (stored == 1 ? " byte" : " bytes") +
                   " after it, and " + std::to_string(size - at) + " are left";
        }
        at += stored;
        if (decoded > most) {
            break; // a file cannot make the walk count without bound
        }
    }
    return decodedCountFault("PackBits", decoded, least, most);
}

std::string zstdFault(const unsigned char* data, std::uint64_t size, std::uint64_t least,
                      std::uint64_t most) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(data, size);
    if (ZSTD_isError(frame)) {
        // The frame's blocks go on past the strip's last byte.
        if (ZSTD_getErrorCode(frame) == ZSTD_error_srcSize_wrong) {
            return "its zstd data are cut short";
        }
        return std::string("invalid zstd data (") + ZSTD_getErrorName(frame) + ")";
    }
    if (frame != size) {
        return "its zstd data end at byte " + std::to_string(frame) + " of its " +
               std::to_string(size);
    }
    const unsigned long long content = ZSTD_getFrameContentSize(data, size);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) {
        return "";
    }
    return decodedCountFault("zstd", content, least, most);
}

} // namespace glim::io::detail
