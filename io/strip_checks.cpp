#include "io/strip_checks.h"

#include <vector>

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

std::string lzwFault(const unsigned char* data, std::uint64_t size, std::uint64_t least,
                     std::uint64_t most) {
    // TIFF's LZW, as libtiff decodes it: codes of 9 to 12 bits, most significant bit first;
    // 256 clears the table, 257 ends the data, 258 on are the table's strings, each one longer
    // than the code before it, and the width grows one code early. Only string lengths are
    // kept. libtiff's table holds 1024 codes more than 12 bits name, for writers that fill it.
    constexpr std::uint32_t clear = 256, end = 257, first = 258, tableSize = 4096 + 1024;
    if (size >= 2 && data[0] == 0 && (data[1] & 1) != 0) {
        return ""; // the old kind, least significant bit first
    }
    std::vector<std::uint32_t> length(tableSize, 0);
    for (std::uint32_t code = 0; code < clear; ++code) {
        length[code] = 1;
    }
    std::uint64_t at = 0, decoded = 0;
    std::uint32_t bits = 0, held = 0; // `held` bits read ahead, the first of them highest
    std::uint32_t width = 9, next = first, previous = 0;
    bool cleared = false; // the code before was a clear: it starts a string of its own
    for (;;) {
        while (held < width && at < size) {
            bits = bits << 8 | data[at++];
            held += 8;
        }
        if (held < width) {
            break;
        }
        held -= width;
        const std::uint32_t code = (bits >> held) & ((1u << width) - 1);
        if (code == end) {
            return decodedCountFault("LZW", decoded, least, most);
        }
        if (code == clear) {
            next = first;
            width = 9;
            cleared = true;
            continue;
        }
        if (cleared) {
            if (code > clear) {
                return ""; // libtiff finds the table corrupt
            }
            cleared = false;
        } else {
            if (next >= tableSize || code > next) {
                return "";
            }
            length[next] = length[previous] + 1;
            if (++next > (1u << width) - 2 && width < 12) {
                ++width;
            }
        }
        if (length[code] == 0) {
            return ""; // libtiff finds the string's length wrong
        }
        decoded += length[code];
        previous = code;
        if (decoded > most) {
            return decodedCountFault("LZW", decoded, least, most);
        }
    }
    return ""; // no end code: libtiff says so where the strip falls short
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
