#pragma once
// A 5 x 7 bitmap font for printable ASCII (with two rows below the baseline for descenders), and
// the 8-bit grey canvas it draws on.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace glim::cli {

// Grey pixels row-major (x to the right, y downwards): pixel (x, y) at x + width*y.
struct Canvas {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;

    Canvas(int w, int h, std::uint8_t background)
        : width(w), height(h),
          pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), background) {}

    // Pixels outside the canvas are dropped, so drawing near an edge needs no clipping.
    void set(int x, int y, std::uint8_t v) {
        if (x >= 0 && y >= 0 && x < width && y < height) {
            pixels[static_cast<std::size_t>(x) + static_cast<std::size_t>(width) * y] = v;
        }
    }
    std::uint8_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(x) + static_cast<std::size_t>(width) * y];
    }
};

namespace font {

inline constexpr int glyphWidth = 5;
inline constexpr int glyphHeight = 9; // 7 above the baseline, 2 below
inline constexpr int advance = 6;     // glyph and one blank column

using Glyph = std::array<std::uint8_t, glyphHeight>;

// The rows of `c` top to bottom, bit 4 the leftmost pixel. Bytes outside ' ' .. '~' get the
// glyph of '?'.
const Glyph& glyph(char c);

// The characters `text` shows: one per byte, except that UTF-8 continuation bytes show nothing,
// so a non-ASCII character becomes a single '?'.
std::size_t glyphCount(std::string_view text);

// Width in pixels of `text` at `scale` (each font pixel a scale x scale block), without the
// blank column after the last glyph; 0 for empty text.
int textWidth(std::string_view text, int scale);
inline int textHeight(int scale) {
    return glyphHeight * scale;
}

// Sets the pixels of `text` to `ink`, top-left corner at (x, y); the rest is left as it was.
void drawText(Canvas& canvas, int x, int y, std::string_view text, int scale, std::uint8_t ink);

} // namespace font
} // namespace glim::cli
