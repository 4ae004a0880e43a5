#include "cli/picture.h"

#include "cli/font.h"
#include "io/image_io.h"
#include "restore/intensity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace glim::cli {
namespace {

// Layout, in pixels. All text is drawn at one scale: 10 x 14 glyphs read well on any screen.
constexpr int margin = 12;
constexpr int textScale = 2;
constexpr int panelGap = 12;      // white between the panel columns
constexpr int maxPanelSide = 700; // larger slices are shrunk
constexpr int minPanelSide = 128; // smaller ones are enlarged
constexpr int minPlotWidth = 480;
constexpr int frameHeight = 200;
constexpr int frameInset = 6; // between the frame and the extreme data points
constexpr int tickLength = 5;
constexpr int minYTickSpacing = 22;

constexpr std::uint8_t white = 255;
constexpr std::uint8_t black = 0;
constexpr std::uint8_t panelBorder = 96; // apart from the noise panel's mid-grey
constexpr std::uint8_t gridGrey = 200;

int textWidth(std::string_view text) {
    return font::textWidth(text, textScale);
}
int textHeight() {
    return font::textHeight(textScale);
}
void drawText(Canvas& canvas, int x, int y, std::string_view text) {
    font::drawText(canvas, x, y, text, textScale, black);
}

// How a slice becomes a panel: shrunk by `shrink` (box average over shrink x shrink blocks, the
// blocks at the bottom and right edges averaging the pixels they hold) so that the longer side is
// at most maxPanelSide, or enlarged by `enlarge` (each pixel an enlarge x enlarge block) so that a
// longer side below minPanelSide reaches it.
struct Scaling {
    int shrink = 1, enlarge = 1;
    int rows = 0, columns = 0; // of the panel
};

Scaling scalingFor(int m, int n) {
    Scaling s;
    const int longer = std::max(m, n);
    if (longer > maxPanelSide) {
        s.shrink = (longer + maxPanelSide - 1) / maxPanelSide;
    } else if (longer < minPanelSide) {
        s.enlarge = (minPanelSide + longer - 1) / longer;
    }
    s.rows = (m + s.shrink - 1) / s.shrink * s.enlarge;
    s.columns = (n + s.shrink - 1) / s.shrink * s.enlarge;
    return s;
}

// The value shown at panel pixel (pr, pc) of the M x N column-major slice `a`.
double sampleAt(const double* a, int m, int n, const Scaling& s, int pr, int pc) {
    if (s.enlarge > 1) {
        return a[pr / s.enlarge + static_cast<std::size_t>(m) * (pc / s.enlarge)];
    }
    const int r0 = pr * s.shrink, r1 = std::min(m, r0 + s.shrink);
    const int c0 = pc * s.shrink, c1 = std::min(n, c0 + s.shrink);
    const double count = static_cast<double>((r1 - r0) * (c1 - c0));
    double sum = 0.0;
    for (int c = c0; c < c1; ++c) {
        for (int r = r0; r < r1; ++r) {
            sum += a[r + static_cast<std::size_t>(m) * c];
        }
    }
    if (std::isinf(sum)) {
        // A sum of finite values near +-1e308 that overflowed: again on the values scaled by
        // 2^-64 (exact), which a box of fewer than 2^64 pixels cannot overflow.
        sum = 0.0;
        for (int c = c0; c < c1; ++c) {
            for (int r = r0; r < r1; ++r) {
                sum += std::ldexp(a[r + static_cast<std::size_t>(m) * c], -64);
            }
        }
        return std::ldexp(sum / count, 64);
    }
    return sum / count;
}

// A grey level 0 .. 255 from g: clipped, rounded half away from zero; NaN is black.
std::uint8_t toGrey(double g) {
    if (!(g > 0.0)) {
        return 0;
    }
    return static_cast<std::uint8_t>(std::round(std::min(g, 255.0)));
}

// Paints the panel of `a` with its top-left corner at (x, y), grey = map(value); non-finite
// values (a box holding one included) are black. A grey border goes round it, outside.
template <class Map>
void drawPanel(Canvas& canvas, int x, int y, const double* a, int m, int n, const Scaling& s,
               Map map) {
    for (int pc = 0; pc < s.columns; ++pc) {
        for (int pr = 0; pr < s.rows; ++pr) {
            const double v = sampleAt(a, m, n, s, pr, pc);
            canvas.set(x + pc, y + pr, std::isfinite(v) ? toGrey(map(v)) : black);
        }
    }
    for (int i = -1; i <= s.columns; ++i) {
        canvas.set(x + i, y - 1, panelBorder);
        canvas.set(x + i, y + s.rows, panelBorder);
    }
    for (int i = 0; i < s.rows; ++i) {
        canvas.set(x - 1, y + i, panelBorder);
        canvas.set(x + s.columns, y + i, panelBorder);
    }
}

// `text` cut to at most `width` pixels, ending in "..." when cut.
std::string fitted(const std::string& text, int width) {
    if (textWidth(text) <= width) {
        return text;
    }
    std::string cut = text;
    while (!cut.empty() && textWidth(cut + "...") > width) {
        cut.pop_back();
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0u) == 0x80u) {
            cut.pop_back(); // the rest of a UTF-8 character
        }
        if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0u) == 0xC0u) {
            cut.pop_back();
        }
    }
    return cut + "...";
}

// Bresenham's line from (x0, y0) to (x1, y1), both ends included.
void drawLine(Canvas& canvas, int x0, int y0, int x1, int y1, std::uint8_t v) {
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    for (;;) {
        canvas.set(x0, y0, v);
        if (x0 == x1 && y0 == y1) {
            return;
        }
        const int e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

std::string decadeLabel(int exponent) {
    return exponent == 0 ? "1" : "1e" + std::to_string(exponent);
}

struct Point {
    double x, y; // iteration, log10(gap / gap0)
};

// The points of the gap history worth plotting: gap0 = gap[0] positive and finite, then every
// entry whose gap is positive and finite.
std::vector<Point> gapPoints(const PictureData& d) {
    std::vector<Point> points;
    const std::size_t n = std::min(d.iterations.size(), d.gap.size());
    if (n == 0 || !(d.gap[0] > 0.0) || !std::isfinite(d.gap[0])) {
        return points;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double g = d.gap[k];
        const double y = std::log10(g / d.gap[0]); // -inf or inf when the ratio under/overflows
        if (g > 0.0 && std::isfinite(g) && std::isfinite(y)) {
            points.push_back({static_cast<double>(d.iterations[k]), y});
        }
    }
    return points;
}

// The gap plot, `width` px across from (left, top), plotHeight() px down: log10(gap / gap0)
// against the iteration in a frame of frameHeight px, with ticks, labels and axis titles; with
// fewer than two points, the frame and "no gap history".
void drawPlot(Canvas& canvas, int left, int top, int width, const std::vector<Point>& points) {
    const int th = textHeight();
    drawText(canvas, left, top, "gap / gap0");
    const int frameTop = top + th + 6;
    const int frameBottom = frameTop + frameHeight - 1;

    // Decades shown: whole powers of ten around the data, every `step`-th one labelled, the step
    // (1, 2, 5, 10, 20, ...) the smallest that keeps the labels apart.
    int high = 0, low = -1, step = 1;
    double xLow = 0.0, xHigh = 1.0;
    if (points.size() >= 2) {
        double yMin = points[0].y, yMax = points[0].y;
        xLow = xHigh = points[0].x;
        for (const Point& p : points) {
            yMin = std::min(yMin, p.y);
            yMax = std::max(yMax, p.y);
            xLow = std::min(xLow, p.x);
            xHigh = std::max(xHigh, p.x);
        }
        if (xHigh == xLow) {
            xHigh = xLow + 1.0;
        }
        // A little slack, so that a ratio of exactly 1e-3 computed as 0.0009999... still sits
        // on its decade instead of opening the next one.
        const int dataHigh = static_cast<int>(std::ceil(yMax - 1e-9));
        int dataLow = static_cast<int>(std::floor(yMin + 1e-9));
        if (dataLow >= dataHigh) {
            dataLow = dataHigh - 1;
        }
        const int usable = frameHeight - 2 * frameInset;
        for (int base = 1;; base *= 10) {
            bool found = false;
            for (const int f : {1, 2, 5}) {
                step = f * base;
                high = static_cast<int>(std::ceil(static_cast<double>(dataHigh) / step)) * step;
                low = static_cast<int>(std::floor(static_cast<double>(dataLow) / step)) * step;
                if (usable * step >= minYTickSpacing * (high - low)) {
                    found = true;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
    }

    std::vector<int> decades;
    int labelWidth = textWidth("1e-1");
    for (int e = high; e >= low; e -= step) {
        decades.push_back(e);
        labelWidth = std::max(labelWidth, textWidth(decadeLabel(e)));
    }
    const int frameLeft = left + labelWidth + tickLength + 4;
    const int lastLabel = textWidth(std::to_string(static_cast<long long>(xHigh)));
    const int frameRight = left + width - 1 - lastLabel / 2;

    for (int x = frameLeft; x <= frameRight; ++x) {
        canvas.set(x, frameTop, black);
        canvas.set(x, frameBottom, black);
    }
    for (int y = frameTop; y <= frameBottom; ++y) {
        canvas.set(frameLeft, y, black);
        canvas.set(frameRight, y, black);
    }

    if (points.size() < 2) {
        const char* message = "no gap history";
        drawText(canvas, (frameLeft + frameRight - textWidth(message)) / 2,
                 (frameTop + frameBottom - th) / 2, message);
        return;
    }

    const int x0 = frameLeft + frameInset, x1 = frameRight - frameInset;
    const int y0 = frameTop + frameInset, y1 = frameBottom - frameInset;
    const auto px = [&](double x) {
        return x0 + static_cast<int>(std::lround((x - xLow) / (xHigh - xLow) * (x1 - x0)));
    };
    const auto py = [&](double y) {
        return y0 + static_cast<int>(std::lround((high - y) / (high - low) * (y1 - y0)));
    };

    for (const int e : decades) {
        const int y = py(e);
        for (int x = frameLeft + 2; x < frameRight; x += 2) {
            if (e != high && e != low) {
                canvas.set(x, y, gridGrey);
            }
        }
        for (int i = 1; i <= tickLength; ++i) {
            canvas.set(frameLeft - i, y, black);
        }
        const std::string label = decadeLabel(e);
        drawText(canvas, frameLeft - tickLength - 3 - textWidth(label), y - th / 2, label);
    }

    // Iteration ticks every 1, 2, 5, 10, 20, ... iterations: the smallest step whose labels,
    // as wide as the last one, stay apart.
    const double span = xHigh - xLow;
    double xStep = 1.0;
    for (double base = 1.0;; base *= 10.0) {
        bool found = false;
        for (const double f : {1.0, 2.0, 5.0}) {
            xStep = f * base;
            if (xStep / span * (x1 - x0) >= lastLabel + 3 * textScale * font::advance) {
                found = true;
                break;
            }
        }
        if (found) {
            break;
        }
    }
    const int labelTop = frameBottom + tickLength + 3;
    for (double t = std::ceil(xLow / xStep) * xStep; t <= xHigh; t += xStep) {
        const int x = px(t);
        for (int i = 1; i <= tickLength; ++i) {
            canvas.set(x, frameBottom + i, black);
        }
        const std::string label = std::to_string(static_cast<long long>(t));
        drawText(canvas, x - textWidth(label) / 2, labelTop, label);
    }
    const char* axis = "iteration";
    drawText(canvas, (frameLeft + frameRight - textWidth(axis)) / 2, labelTop + th + 6, axis);

    int previousX = px(points[0].x), previousY = py(points[0].y);
    for (const Point& p : points) {
        const int x = px(p.x), y = py(p.y);
        drawLine(canvas, previousX, previousY, x, y, black);
        previousX = x;
        previousY = y;
    }
    for (const Point& p : points) {
        const int x = px(p.x), y = py(p.y);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                canvas.set(x + dx, y + dy, black);
            }
        }
    }
}

// Height of the block drawPlot fills: axis title, frame, ticks, tick labels, axis title.
int plotHeight() {
    const int frameBottom = textHeight() + 6 + frameHeight - 1;
    return frameBottom + tickLength + 3 + textHeight() + 6 + textHeight();
}

} // namespace

std::unique_ptr<io::ImageWriter> stagePicture(const std::string& path, const PictureData& d) {
    if (d.rows <= 0 || d.columns <= 0 || d.input == nullptr || d.restored == nullptr) {
        throw std::runtime_error(path + ": no slice to show in the picture");
    }
    const int m = d.rows, n = d.columns;
    const std::size_t count = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);

    // Input and restored share the input's 0.1 .. 99.9 percentile range, so the stripes that
    // went away show as a difference in grey, not as a shift of the scale.
    double lo = restore::percentile(d.input, count, 0.001),
           hi = restore::percentile(d.input, count, 0.999);
    if (std::isnan(lo)) {
        lo = 0.0;
        hi = 1.0;
    } else if (!(hi > lo)) {
        // A flat image shows as mid-grey; the margin grows with the value, so that it counts.
        const double margin = std::max(0.5, std::abs(lo) * 0x1p-52);
        const double largest = std::numeric_limits<double>::max();
        hi = std::min(lo + margin, largest);
        lo = std::max(lo - margin, -largest);
    }
    // Differences on halves, which cannot overflow for finite values (and are exact, but for
    // subnormal ones): the panels of an image near +-1e308 are those of the image scaled down.
    const auto imageGrey = [lo, hi](double v) {
        return (v / 2.0 - lo / 2.0) / (hi / 2.0 - lo / 2.0) * 255.0;
    };

    // Half the removed noise: only its ratio to its own percentile is shown.
    std::vector<double> noise(count);
    std::vector<double> magnitude(count);
    for (std::size_t i = 0; i < count; ++i) {
        noise[i] = d.input[i] / 2.0 - d.restored[i] / 2.0;
        magnitude[i] = std::abs(noise[i]);
    }
    double a = restore::percentile(magnitude.data(), count, 0.995);
    if (!(a > 0.0)) {
        a = 1.0;
    }
    const auto noiseGrey = [a](double v) { return 127.5 + 127.5 * (v / a); };

    const Scaling s = scalingFor(m, n);
    const char* labels[3] = {"input", "restored", "removed noise"};
    int slot[3];
    int rowWidth = 2 * panelGap;
    for (int i = 0; i < 3; ++i) {
        slot[i] = std::max(s.columns, textWidth(labels[i]));
        rowWidth += slot[i];
    }
    const int contentWidth = std::max(rowWidth, minPlotWidth);
    const int th = textHeight();

    const std::string title = fitted(d.title, contentWidth);
    int y = margin;
    const int titleTop = y;
    if (!title.empty()) {
        y += th + 10;
    }
    const int labelTop = y;
    const int panelTop = labelTop + th + 6;
    const bool spectra = !d.imageSpectrum.empty() && !d.modelSpectrum.empty();
    const int spectrumLabelTop = panelTop + s.rows + 1 + 18;
    const int spectrumTop = spectrumLabelTop + th + 6;
    const int plotTop = (spectra ? spectrumTop : panelTop) + s.rows + 1 + 18;
    const int height = plotTop + plotHeight() + margin;
    const int width = contentWidth + 2 * margin;

    Canvas canvas(width, height, white);
    drawText(canvas, margin, titleTop, title);
    const double* sources[3] = {d.input, d.restored, noise.data()};
    int x = margin;
    for (int i = 0; i < 3; ++i) {
        drawText(canvas, x, labelTop, labels[i]);
        if (i < 2) {
            drawPanel(canvas, x, panelTop, sources[i], m, n, s, imageGrey);
        } else {
            drawPanel(canvas, x, panelTop, sources[i], m, n, s, noiseGrey);
        }
        x += slot[i] + panelGap;
    }
    if (spectra) {
        // One grey scale for both, so the model's power reads against the image's.
        std::vector<double> both(d.imageSpectrum);
        both.insert(both.end(), d.modelSpectrum.begin(), d.modelSpectrum.end());
        double low = restore::percentile(both.data(), both.size(), 0.001),
               high = restore::percentile(both.data(), both.size(), 0.999);
        if (std::isnan(low) || !(high > low)) {
            low = std::isnan(low) ? 0.0 : low - 0.5;
            high = low + 1.0;
        }
        const auto spectrumGrey = [low, high](double v) {
            return (v - low) / (high - low) * 255.0;
        };
        const char* names[2] = {"image spectrum", "model spectrum"};
        const double* values[2] = {d.imageSpectrum.data(), d.modelSpectrum.data()};
        x = margin;
        for (int i = 0; i < 2; ++i) {
            drawText(canvas, x, spectrumLabelTop, names[i]);
            drawPanel(canvas, x, spectrumTop, values[i], m, n, s, spectrumGrey);
            x += std::max(slot[i], textWidth(names[i])) + panelGap;
        }
    }
    drawPlot(canvas, margin, plotTop, contentWidth, gapPoints(d));

    // The writer takes a column-major page.
    std::vector<double> page(canvas.pixels.size());
    for (int c = 0; c < width; ++c) {
        for (int r = 0; r < height; ++r) {
            page[r + static_cast<std::size_t>(height) * c] = canvas.at(c, r);
        }
    }
    io::ImageInfo info;
    info.rows = height;
    info.columns = width;
    info.pages = 1;
    info.channels = 1;
    info.type = io::SampleType::uint8;
    std::unique_ptr<io::ImageWriter> writer = io::ImageWriter::create(path, info);
    writer->writePage(page.data());
    writer->finish();
    return writer;
}

void writePicture(const std::string& path, const PictureData& data) {
    stagePicture(path, data)->commit();
}

} // namespace glim::cli
