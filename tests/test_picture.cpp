#include "cli/font.h"
#include "cli/picture.h"
#include "cli/spectra.h"
#include "io/image_io.h"
#include "restore/filter_description.h"
#include "restore/model/noise_model.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace glim::cli {
namespace {

namespace fs = std::filesystem;

constexpr int textScale = 2; // the picture's text size
constexpr std::uint8_t darkBelow = 64;

// ---- font -----------------------------------------------------------------------------------

TEST(Font, EveryPrintableGlyphFitsAndIsDistinct) {
    std::set<font::Glyph> seen;
    for (char c = ' '; c <= '~'; ++c) {
        const font::Glyph& g = font::glyph(c);
        bool blank = true;
        for (const std::uint8_t row : g) {
            EXPECT_LT(row, 1u << font::glyphWidth) << "'" << c << "'";
            blank = blank && row == 0;
        }
        EXPECT_EQ(blank, c == ' ') << "'" << c << "'";
        // A duplicate is a copy-paste slip in the table.
        EXPECT_TRUE(seen.insert(g).second) << "'" << c << "' repeats an earlier glyph";
    }
}

TEST(Font, DrawsGlyphBitsScaledAndClipped) {
    // '-' is its middle row (row 3) set, '|' its middle column (column 2) set: at scale 2 from
    // (3, 2), '-' covers x 3..12, y 8..9 and '|' (one advance, 12 px, later) x 19..20, y 2..15.
    Canvas canvas(30, 20, 7);
    font::drawText(canvas, 3, 2, "-|", 2, 200);
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            const bool dash = x >= 3 && x <= 12 && y >= 8 && y <= 9;
            const bool bar = x >= 19 && x <= 20 && y >= 2 && y <= 15;
            EXPECT_EQ(canvas.at(x, y), dash || bar ? 200 : 7) << x << ", " << y;
        }
    }
    EXPECT_EQ(font::textWidth("-|", 2), 22); // (2 * 6 - 1) * 2
    EXPECT_EQ(font::textWidth("", 2), 0);

    Canvas edge(4, 4, 0); // text running off every side is dropped, not written out of bounds
    font::drawText(edge, -3, -5, "#W", 3, 9);
    // Pixel (0, 0) lies in font column 1 (x 0..2) and row 1 (y -2..0) of '#': 01010, set.
    EXPECT_EQ(edge.at(0, 0), 9);
}

TEST(Font, NonAsciiCharacterShowsAsOneQuestionMark) {
    const std::string accented = "\xc3\xa9"; // U+00E9 in UTF-8
    EXPECT_EQ(font::glyphCount(accented), 1u);
    EXPECT_EQ(font::textWidth(accented, 1), font::glyphWidth);
    Canvas a(8, 8, 255), b(8, 8, 255);
    font::drawText(a, 1, 1, accented, 1, 0);
    font::drawText(b, 1, 1, "?", 1, 0);
    EXPECT_EQ(a.pixels, b.pixels);
}

// ---- picture --------------------------------------------------------------------------------

// An 8-bit grey image, row-major, read back from a file or drawn by the test.
struct Grey {
    int width = 0, height = 0;
    std::vector<std::uint8_t> px;
    std::uint8_t at(int x, int y) const {
        return px[static_cast<std::size_t>(x) + static_cast<std::size_t>(width) * y];
    }
};

Grey readBack(const fs::path& path) {
    const auto reader = io::ImageReader::open(path.string());
    const io::ImageInfo& info = reader->info();
    EXPECT_EQ(info.pages, 1);
    EXPECT_EQ(info.type, io::SampleType::uint8);
    std::vector<double> page(static_cast<std::size_t>(info.rows) * info.columns);
    reader->readPage(0, page.data());
    Grey g{info.columns, info.rows, std::vector<std::uint8_t>(page.size())};
    for (int c = 0; c < g.width; ++c) {
        for (int r = 0; r < g.height; ++r) {
            g.px[static_cast<std::size_t>(c) + static_cast<std::size_t>(g.width) * r] =
                static_cast<std::uint8_t>(page[r + static_cast<std::size_t>(g.height) * c]);
        }
    }
    return g;
}

// Every top-left corner (x, y) at which `patch` appears in `image` pixel for pixel.
std::vector<std::pair<int, int>> find(const Grey& image, const Grey& patch) {
    std::vector<std::pair<int, int>> hits;
    for (int y = 0; y + patch.height <= image.height; ++y) {
        for (int x = 0; x + patch.width <= image.width; ++x) {
            bool same = true;
            for (int r = 0; r < patch.height && same; ++r) {
                same = std::memcmp(&image.px[x + static_cast<std::size_t>(image.width) * (y + r)],
                                   &patch.px[static_cast<std::size_t>(patch.width) * r],
                                   static_cast<std::size_t>(patch.width)) == 0;
            }
            if (same) {
                hits.emplace_back(x, y);
            }
        }
    }
    return hits;
}

// `text` as the picture draws it: black at the picture's scale on white.
Grey textPatch(const std::string& text) {
    Canvas c(font::textWidth(text, textScale), font::textHeight(textScale), 255);
    font::drawText(c, 0, 0, text, textScale, 0);
    return {c.width, c.height, c.pixels};
}

// The panel expected for the M x N column-major slice `a`: enlarged `enlarge` times (nearest)
// or shrunk `shrink` times (mean of the pixels in each block, edge blocks partial), then grey =
// map(value) clipped to 0..255 and rounded half away from zero, non-finite values black.
Grey expectedPanel(const std::vector<double>& a, int m, int n, int enlarge, int shrink,
                   const std::function<double(double)>& map) {
    const int rows = (m + shrink - 1) / shrink * enlarge;
    const int columns = (n + shrink - 1) / shrink * enlarge;
    Grey g{columns, rows, std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * columns)};
    for (int pr = 0; pr < rows; ++pr) {
        for (int pc = 0; pc < columns; ++pc) {
            double v = 0.0;
            if (enlarge > 1) {
                v = a[pr / enlarge + static_cast<std::size_t>(m) * (pc / enlarge)];
            } else {
                int count = 0;
                for (int c = pc * shrink; c < std::min(n, (pc + 1) * shrink); ++c) {
                    for (int r = pr * shrink; r < std::min(m, (pr + 1) * shrink); ++r) {
                        v += a[r + static_cast<std::size_t>(m) * c];
                        ++count;
                    }
                }
                v /= count;
            }
            const double grey = std::isfinite(v) ? std::clamp(map(v), 0.0, 255.0) : 0.0;
            g.px[static_cast<std::size_t>(pc) + static_cast<std::size_t>(columns) * pr] =
                static_cast<std::uint8_t>(std::round(grey));
        }
    }
    return g;
}

std::function<double(double)> imageMap(double lo, double hi) {
    return [lo, hi](double v) { return (v - lo) / (hi - lo) * 255.0; };
}
std::function<double(double)> noiseMap(double a) {
    return [a](double v) { return 127.5 + 127.5 * (v / a); };
}

std::vector<double> difference(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        d[i] = a[i] - b[i];
    return d;
}

// Where the three panels were found: top-left corners, on one row.
struct Panels {
    int y = -1, x[3] = {-1, -1, -1};
};

// Finds each expected panel exactly once (restored may equal input, then both are found
// together), all on one row, left to right in the order input, restored, noise.
Panels expectPanels(const Grey& picture, const Grey& input, const Grey& restored,
                    const Grey& noise) {
    Panels p;
    auto inputHits = find(picture, input);
    std::vector<std::pair<int, int>> restoredHits;
    if (input.px == restored.px) {
        EXPECT_EQ(inputHits.size(), 2u);
        if (inputHits.size() == 2) {
            restoredHits.push_back(inputHits[1]); // found in scan order: the left one is input
            inputHits.pop_back();
        }
    } else {
        restoredHits = find(picture, restored);
    }
    const auto noiseHits = find(picture, noise);
    EXPECT_EQ(inputHits.size(), 1u);
    EXPECT_EQ(restoredHits.size(), 1u);
    EXPECT_EQ(noiseHits.size(), 1u);
    if (inputHits.size() != 1 || restoredHits.size() != 1 || noiseHits.size() != 1) {
        return p;
    }
    p.y = inputHits[0].second;
    p.x[0] = inputHits[0].first;
    p.x[1] = restoredHits[0].first;
    p.x[2] = noiseHits[0].first;
    EXPECT_EQ(restoredHits[0].second, p.y);
    EXPECT_EQ(noiseHits[0].second, p.y);
    EXPECT_LT(p.x[0] + input.width, p.x[1]); // white between the panels
    EXPECT_LT(p.x[1] + input.width, p.x[2]);
    return p;
}

class Picture : public test::FolderTest {
protected:
    Grey write(const PictureData& d) {
        const fs::path path = dir / "picture.png";
        writePicture(path.string(), d);
        return readBack(path);
    }
};

// The frame of the gap plot below `below`: the first and last rows that are mostly dark, and
// the first and last columns dark all the way between them.
struct Frame {
    int left = -1, right = -1, top = -1, bottom = -1;
};

Frame findFrame(const Grey& g, int below) {
    Frame f;
    for (int y = below; y < g.height; ++y) {
        int dark = 0;
        for (int x = 0; x < g.width; ++x)
            dark += g.at(x, y) < darkBelow ? 1 : 0;
        if (2 * dark > g.width) {
            f.top = f.top < 0 ? y : f.top;
            f.bottom = y;
        }
    }
    for (int x = 0; x < g.width && f.top >= 0; ++x) {
        bool dark = true;
        for (int y = f.top; y <= f.bottom && dark; ++y)
            dark = g.at(x, y) < darkBelow;
        if (dark) {
            f.left = f.left < 0 ? x : f.left;
            f.right = x;
        }
    }
    return f;
}

bool darkNear(const Grey& g, int x, int y, int radius) {
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (g.at(x + dx, y + dy) < darkBelow)
                return true;
    return false;
}

TEST_F(Picture, ShowsPanelsLabelsAndGapCurve) {
    // 24 x 40, background 50, a 0 block at the top-left, a 100 block inside; the restored
    // image lost 5 in column 8 and in the bright block. Quantiles: over 960 values the 0.1 % one
    // sits between the two lowest (both 0) and the 99.9 % one between the two highest (both 100),
    // so 0 .. 100 maps to 0 .. 255 in both panels (the restored image's own range would end at
    // 95); |noise| is 5 in 33 pixels (3.4 %), so its 99.5 % quantile is 5.
    const int m = 24, n = 40;
    std::vector<double> input(m * n, 50.0);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            input[r + m * c] = 0.0;
            input[(10 + r) + m * (25 + c)] = 100.0;
        }
    std::vector<double> restored = input;
    for (int r = 0; r < m; ++r)
        restored[r + m * 8] -= 5.0;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            restored[(10 + r) + m * (25 + c)] -= 5.0;

    PictureData d;
    d.rows = m;
    d.columns = n;
    d.input = input.data();
    d.restored = restored.data();
    d.iterations = {0, 10, 20, 30};
    d.gap = {7.0, 0.7, 0.07, 0.007}; // one decade per evaluation: a straight line
    d.title = "stripes.tif  slice 2 of 3";
    const Grey g = write(d);

    // Longer side 40 < 128: enlarged ceil(128 / 40) = 4 times, to 96 x 160.
    const int enlarge = 4;
    const Panels p =
        expectPanels(g, expectedPanel(input, m, n, enlarge, 1, imageMap(0, 100)),
                     expectedPanel(restored, m, n, enlarge, 1, imageMap(0, 100)),
                     expectedPanel(difference(input, restored), m, n, enlarge, 1, noiseMap(5.0)));
    ASSERT_GE(p.y, 0);
    // The panels fill the row from margin to margin.
    EXPECT_EQ(p.x[1] - p.x[0], p.x[2] - p.x[1]);
    EXPECT_EQ(g.width, p.x[2] + n * enlarge + p.x[0]);

    const std::string labels[3] = {"input", "restored", "removed noise"};
    for (int i = 0; i < 3; ++i) {
        const auto hits = find(g, textPatch(labels[i]));
        ASSERT_EQ(hits.size(), 1u) << labels[i];
        EXPECT_EQ(hits[0].first, p.x[i]) << labels[i];
        EXPECT_LT(hits[0].second + font::textHeight(textScale), p.y) << labels[i];
    }
    const auto title = find(g, textPatch(d.title));
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(title[0].first, p.x[0]);

    const Frame f = findFrame(g, p.y + m * enlarge + 2);
    ASSERT_GE(f.top, 0);
    ASSERT_LT(f.left, f.right);
    EXPECT_GT(f.bottom - f.top, 150);
    EXPECT_GE(f.right - f.left, 360);
    // log10(gap / gap0) falls linearly from the top-left to the bottom-right of the frame (up to
    // the few pixels the data keep from the frame), and nothing dark lies on the other diagonal.
    const auto at = [&f](double t, bool falling) {
        const int x = f.left + static_cast<int>(t * (f.right - f.left));
        const int dy = static_cast<int>(t * (f.bottom - f.top));
        return std::pair{x, falling ? f.top + dy : f.bottom - dy};
    };
    for (const double t : {0.25, 0.5, 0.75}) {
        const auto [x, y] = at(t, true);
        EXPECT_TRUE(darkNear(g, x, y, 4)) << t;
    }
    for (const double t : {0.25, 0.75}) {
        const auto [x, y] = at(t, false);
        EXPECT_FALSE(darkNear(g, x, y, 10)) << t;
    }
    for (const char* text : {"1e-1", "1e-3", "30", "iteration", "gap / gap0"}) {
        EXPECT_FALSE(find(g, textPatch(text)).empty()) << text;
    }
    EXPECT_TRUE(find(g, textPatch("no gap history")).empty());
    // The lowest line of text, the axis title, sits one margin (as at the left) above the edge.
    const auto axis = find(g, textPatch("iteration"));
    ASSERT_EQ(axis.size(), 1u);
    EXPECT_GT(axis[0].second, f.bottom);
    EXPECT_EQ(g.height, axis[0].second + font::textHeight(textScale) + p.x[0]);
}

// Under --filter auto a second row: the image's and the model's spectra, labelled, below the
// slice's panels, on one grey scale: the 0.1 and 99.9 % points of both together, here 0 and 4,
// so the model's flat 3 is a light grey where its own range would have made it one extreme.
TEST_F(Picture, ShowsTheTwoSpectraOnOneScale) {
    const int m = 24, n = 40, enlarge = 4;
    std::vector<double> input(m * n, 50.0), image(m * n, 0.0), model(m * n, 3.0);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            input[r + m * c] = 0.0;
            input[(10 + r) + m * (25 + c)] = 100.0;
        }
    for (int j = m * n / 2; j < m * n; ++j)
        image[j] = 4.0;
    PictureData d;
    d.rows = m;
    d.columns = n;
    d.input = input.data();
    d.restored = input.data();
    d.imageSpectrum = image;
    d.modelSpectrum = model;
    const Grey g = write(d);
    const Grey panels[2] = {expectedPanel(image, m, n, enlarge, 1, imageMap(0, 4)),
                            expectedPanel(model, m, n, enlarge, 1, imageMap(0, 4))};
    const Grey slice = expectedPanel(input, m, n, enlarge, 1, imageMap(0, 100));
    const auto sliceHits = find(g, slice);
    ASSERT_FALSE(sliceHits.empty());
    const char* labels[2] = {"image spectrum", "model spectrum"};
    for (int i = 0; i < 2; ++i) {
        const auto hits = find(g, panels[i]);
        const auto label = find(g, textPatch(labels[i]));
        ASSERT_EQ(hits.size(), 1u) << labels[i];
        ASSERT_EQ(label.size(), 1u) << labels[i];
        EXPECT_EQ(hits[0].first, label[0].first) << labels[i];
        EXPECT_GT(hits[0].second, label[0].second) << labels[i];
        EXPECT_GT(label[0].second, sliceHits[0].second + m * enlarge) << labels[i];
    }
}

// The spectra themselves: a dirac is flat (|psi^|^2 = 1), so a model of diracs is
// log10 sum 1 / alpha_i at every frequency; the image's is log10 |P^(p, q)|^2 of the periodic
// component of image / scale, a direct DFT here, at row (p + M/2) mod M, column (q + N/2) mod N,
// odd and even sides alike.
TEST(Spectra, AreTheModelsWeightedPowerAndThePeriodicComponentsPower) {
    const int m = 7, n = 6;
    std::vector<double> image(m * n);
    for (int j = 0; j < m * n; ++j)
        image[j] = std::sin(1.7 * j) * 40.0 + 0.3 * j;
    const std::vector<restore::FilterSpec> model = {restore::parseFilterSpec("dirac:alpha=4"),
                                                    restore::parseFilterSpec("dirac:alpha=0.5")};
    const Spectra s = pictureSpectra(image.data(), m, n, 10.0, model);
    ASSERT_EQ(s.model.size(), image.size());
    for (const double v : s.model)
        EXPECT_NEAR(v, std::log10(1.0 / 4 + 1.0 / 0.5), 1e-12);
    std::vector<double> periodic(m * n);
    for (int j = 0; j < m * n; ++j)
        periodic[j] = image[j] / 10.0;
    restore::periodicComponent(periodic.data(), m, n, periodic.data());
    for (int q = 0; q < n; ++q)
        for (int p = 0; p < m; ++p) {
            double re = 0.0, im = 0.0;
            for (int c = 0; c < n; ++c)
                for (int r = 0; r < m; ++r) {
                    const double phase = -2.0 * M_PI * (double(p) * r / m + double(q) * c / n);
                    re += periodic[r + m * c] * std::cos(phase);
                    im += periodic[r + m * c] * std::sin(phase);
                }
            const double v = s.image[(p + m / 2) % m + m * ((q + n / 2) % n)];
            EXPECT_NEAR(v, std::log10(re * re + im * im), 1e-9) << p << ", " << q;
        }
}

// ---- scaling ----

// 3 x 3 blocks alternately 0 and 100, each with +2 at its top-left and -2 at its centre pixel:
// with thousands of pixels both extremes occur far more often than 0.1 %, so the picture maps
// -2 .. 102 to 0 .. 255; and subsampling, unlike a box average, would show the +-2.
std::vector<double> blocks(int m, int n) {
    std::vector<double> a(static_cast<std::size_t>(m) * n);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r)
            a[r + static_cast<std::size_t>(m) * c] = 100.0 * ((r / 3 + c / 3) % 2) +
                                                     (r % 3 == 0 && c % 3 == 0 ? 2.0 : 0.0) -
                                                     (r % 3 == 1 && c % 3 == 1 ? 2.0 : 0.0);
    return a;
}

// 5 x 3 with one NaN. Of the 14 finite values the two lowest are 0 and the two highest 100,
// so 0 .. 100 maps to 0 .. 255.
std::vector<double> tiny(int, int) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {0, 0, 50, 100, 100, 50, nan, 50, 50, 25, 50, 75, 50, 50, 50};
}

struct ScaleCase {
    const char* name;
    int rows, columns;
    std::vector<double> (*make)(int, int);
    double lo, hi;
    int enlarge, shrink; // as the size rule gives
};

const ScaleCase scaleCases[] = {
    {"tiny, enlarged ceil(128/5) = 26 times", 5, 3, tiny, 0, 100, 26, 1},
    {"mid-size, shown as is", 130, 200, blocks, -2, 102, 1, 1},
    {"large, shrunk ceil(1500/700) = 3 times", 900, 1500, blocks, -2, 102, 1, 3},
    {"just too tall, shrunk 2 times with a partial last row", 701, 20, blocks, -2, 102, 1, 2},
};

TEST_F(Picture, PanelsAreScaledByTheSizeRule) {
    for (const ScaleCase& sc : scaleCases) {
        SCOPED_TRACE(sc.name);
        const std::vector<double> input = sc.make(sc.rows, sc.columns);
        PictureData d;
        d.rows = sc.rows;
        d.columns = sc.columns;
        d.input = input.data();
        d.restored = input.data();
        // Nothing removed: the noise panel is mid-grey, black where the input is not finite.
        const std::vector<double> none = difference(input, input);
        const Grey panel = expectedPanel(input, sc.rows, sc.columns, sc.enlarge, sc.shrink,
                                         imageMap(sc.lo, sc.hi));
        const Grey noise =
            expectedPanel(none, sc.rows, sc.columns, sc.enlarge, sc.shrink, noiseMap(1.0));
        EXPECT_LE(std::max(panel.width, panel.height), 700);
        const Panels p = expectPanels(write(d), panel, panel, noise);
        EXPECT_GE(p.y, 0);
    }
}

// ---- gap history ----

struct HistoryCase {
    const char* name;
    std::vector<std::int32_t> iterations;
    std::vector<double> gap;
};

TEST_F(Picture, SaysSoWhenThereIsNoGapHistoryToPlot) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const HistoryCase cases[] = {
        {"empty", {}, {}},
        {"one evaluation", {0}, {3.0}},
        {"gap0 zero", {0, 10, 20}, {0.0, 1.0, 0.5}},
        {"gap0 not finite", {0, 10, 20}, {nan, 1.0, 0.5}},
        {"no later point usable", {0, 10, 20, 30}, {2.0, -1.0, nan, inf}},
        {"gaps without iterations", {0}, {2.0, 1.0, 0.5}},
    };
    const std::vector<double> image(16 * 16, 1.0);
    for (const HistoryCase& hc : cases) {
        SCOPED_TRACE(hc.name);
        PictureData d;
        d.rows = 16;
        d.columns = 16;
        d.input = image.data();
        d.restored = image.data();
        d.iterations = hc.iterations;
        d.gap = hc.gap;
        const Grey g = write(d);
        EXPECT_EQ(find(g, textPatch("no gap history")).size(), 1u);
        EXPECT_TRUE(find(g, textPatch("iteration")).empty());
    }
}

// Values near +-1e308, whose differences and box sums overflow, show as their copy 2^1023 times
// smaller: every step of the picture is exact under scaling by a power of two. Enlarged, shrunk
// (boxes of 2 x 2) and flat slices.
TEST_F(Picture, ValuesNearTheLargestDoubleShowAsTheirScaledDownCopy) {
    struct Case {
        int m, n;
        bool flat;
    } cases[] = {{24, 20, false}, {3, 705, false}, {16, 16, true}};
    for (const Case& k : cases) {
        const std::size_t count = std::size_t(k.m) * k.n;
        std::vector<double> input(count, 1.5), restored(count, 1.5);
        if (!k.flat) {
            for (std::size_t j = 0; j < count; ++j) {
                const double stripe = 0.3 * std::sin(double(j / k.m) * 1.7);
                restored[j] = 1.5 * std::sin(double(j) * 0.37 + 0.1 * double(j % k.m));
                input[j] = restored[j] + stripe; // within +-1.8
            }
        }
        std::vector<double> bigInput(count), bigRestored(count);
        for (std::size_t j = 0; j < count; ++j) {
            bigInput[j] = std::ldexp(input[j], 1023);
            bigRestored[j] = std::ldexp(restored[j], 1023);
        }
        std::string pictures[2];
        for (int big = 0; big < 2; ++big) {
            PictureData d;
            d.rows = k.m;
            d.columns = k.n;
            d.input = big ? bigInput.data() : input.data();
            d.restored = big ? bigRestored.data() : restored.data();
            d.iterations = {0, 10};
            d.gap = {1.0, 0.1};
            const fs::path path = dir / (big ? "big.png" : "small.png");
            writePicture(path.string(), d);
            pictures[big] = test::bytesOf(path);
        }
        EXPECT_FALSE(pictures[0].empty());
        EXPECT_EQ(pictures[1], pictures[0]) << k.m << " x " << k.n << (k.flat ? " flat" : "");
    }
    // The last, flat, slice is mid-grey in all three panels (16 x 16 enlarged to 128 x 128),
    // not black.
    const Grey g = readBack(dir / "big.png");
    EXPECT_GE(std::count(g.px.begin(), g.px.end(), std::uint8_t(128)), 3 * 128 * 128);
}

TEST_F(Picture, RefusesAnEmptySliceAndLeavesNoFile) {
    const double v = 0.0;
    PictureData d;
    d.rows = 0;
    d.columns = 4;
    d.input = &v;
    d.restored = &v;
    EXPECT_THROW(writePicture((dir / "picture.png").string(), d), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(dir));
}

} // namespace
} // namespace glim::cli
