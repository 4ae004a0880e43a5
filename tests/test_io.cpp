// Image files: round trips through the writer and the reader, files made independently with
// libtiff / libpng for the reader's layouts and orientation, refusals, and the writer's
// all-or-nothing file replacement.

#include "io/formats.h"
#include "io/image_io.h"
#include "io/posix_file.h"
#include "io/tiff_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_frameHeaderSize, where a frame's first block starts
#include <zstd.h>

namespace {

using glim::io::ImageInfo;
using glim::io::ImageReader;
using glim::io::ImageWriter;
using glim::io::IoError;
using glim::io::SampleType;
using glim::io::toSample;
namespace fs = std::filesystem;

// ToSample.Names pairs this array with its list of names by index, so the two must stay in the
// same order. The loops over it in the sample and TIFF tests cover a new type only once it is
// added here, and rangeOf then needs a case for it too.
constexpr SampleType allTypes[] = {SampleType::uint8,   SampleType::int8,   SampleType::uint16,
                                   SampleType::int16,   SampleType::uint32, SampleType::int32,
                                   SampleType::float32, SampleType::float64};
// A NaN compares unequal to itself under ==, so results that may be NaN are checked with sameBits
// and not with EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Compares representations, not values. It tells -0.0 from 0.0, which == would call equal, and
// accepts a NaN whose sign and payload both match, which == would call different. An integer
// conversion that gave -0.0 for -0.5 would therefore fail here although it prints as 0.
bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Reads in binary up to the end of the stream. A file that cannot be opened gives an empty string
// and no error, so comparing the result with expected content also catches an absent file.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, destroyed at the end of the statement, which flushes and closes the
// file before the caller's next step opens it. Truncating rewrites an existing file in place, so
// its mode and inode stay. A failed write is not reported.
void putBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The message of the IoError `f` throws ("" when it throws none).
std::string failureOf(const std::function<void()>& f) {
    // Any exception other than IoError passes through and fails the test that called, so an
    // unexpected kind of failure is never taken for a refusal. As "" stands for no failure, tests
    // that expect a refusal look for text in the result.
    try {
        f();
    } catch (const IoError& e) {
        return e.what();
    }
    return "";
}

// Opens the file afresh and returns one page in column-major order: sample (r, c) is at r + rows *
// c. The default channel -1 chooses none, which suits files of one sample per pixel; the refusal
// tests show that a colour image is then turned down. Failures leave as IoError, so the call can
// be wrapped in failureOf.
std::vector<double> readPage(const std::string& path, int channel = -1, std::int32_t page = 0) {
    auto reader = ImageReader::open(path, channel);
    const ImageInfo& info = reader->info();
    std::vector<double> out(std::size_t(info.rows) * std::size_t(info.columns));
    reader->readPage(page, out.data());
    return out;
}

class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a string literal. Each test gets a folder of its own, which lets tests assert the
        // exact listing of it.
        char pattern[] = "/tmp/glim_test_io.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the tree with whatever a test left in it. Symbolic links are removed themselves and
    // not followed.
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    // Lists the folder itself, without descending, and includes names that start with a dot, which
    // is how the writer's temporary files become visible to the tests. The iteration order of a
    // folder is unspecified, so the names are sorted before they are compared with a fixed list.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// Sample conversion

TEST(ToSample, RoundsHalfAwayFromZeroSaturatesAndMapsNaN) {
    // The float32 overflow threshold is FLT_MAX + half an ulp (2^103): below it IEEE rounds to
    // FLT_MAX, at it the tie goes to the even neighbour, infinity.
    const double floatMax = FLT_MAX;
    // Each row sits on an edge of the rule. 2.5 gives 3 where rounding half to even would give 2;
    // 255.5 would round to 256 and is held at 255; -0.5 would round to -1 and is held at 0. The
    // expected integer zeros are +0.0, and sameBits rejects -0.0. The two hexadecimal float32
    // values are neighbouring doubles: the first lies just below the tie above FLT_MAX, the second
    // exactly on it.
    struct Case {
        double v;
        SampleType type;
        double expected;
    } cases[] = {
        {2.5, SampleType::uint8, 3},
        {-2.5, SampleType::int8, -3},
        {0.49999999999999994, SampleType::uint8, 0}, // floor(v + 0.5) would give 1
        {254.5, SampleType::uint8, 255},
        {255.5, SampleType::uint8, 255},
        {-0.5, SampleType::uint8, 0},
        {-1e9, SampleType::int8, -128},
        {32767.5, SampleType::int16, 32767},
        {-32768.5, SampleType::int16, -32768},
        {65535.4, SampleType::uint16, 65535},
        {4294967294.5, SampleType::uint32, 4294967295.0},
        {-2147483648.5, SampleType::int32, -2147483648.0},
        {2147483646.5, SampleType::int32, 2147483647.0},
        {nan, SampleType::uint16, 0},
        {nan, SampleType::int32, 0},
        {inf, SampleType::uint32, 4294967295.0},
        {-inf, SampleType::int32, -2147483648.0},
        {-inf, SampleType::uint8, 0},
        {0.1, SampleType::float32, double(0.1f)},
        {1e-50, SampleType::float32, 0},
        {0x1.fffffefffffffp127, SampleType::float32, floatMax},
        {0x1.ffffffp127, SampleType::float32, inf},
        {-1e300, SampleType::float32, -inf},
        {-inf, SampleType::float32, -inf},
        {nan, SampleType::float32, nan},
        {0.1, SampleType::float64, 0.1},
        {-0.0, SampleType::float64, -0.0},
        {5e-324, SampleType::float64, 5e-324},
    };
    for (const Case& c : cases) {
        // The result is the stored sample widened back to double, so 0.1 as float32 is expected as
        // double(0.1f) and not as 0.1.
        const double got = toSample(c.v, c.type);
        EXPECT_TRUE(sameBits(got, c.expected)) << glim::io::name(c.type) << " of " << c.v << ": "
                                               << got << ", expected " << c.expected;
    }
}

// storeSamples gives the sample toSample names for every value, loadSamples its value back
// exactly; a float64 NaN - signalling too - keeps its bits both ways, as the writer stores them.
TEST(Samples, EveryTypeStoresTheNearestSampleAndLoadsItBackExactly) {
    // Sign bit set, exponent all ones, the top fraction bit clear, which makes the NaN signalling,
    // and 0x123 as payload. Arithmetic on it, or a conversion, may set the quiet bit, so a
    // conversion step slipped into the float64 path would show as changed bits.
    const double signalling = std::bit_cast<double>(std::uint64_t{0xfff0000000000123});
    // The values pass the limits of the integer types one after another: -129.5 is below int8,
    // 254.6 rounds to 255 and is above int8, 70000.7 is above uint16 and 5e9 is above uint32. -2.5
    // and 0.5 are ties, and -0.4 has to become a plain zero in the integer types.
    const std::vector<double> v{-1e12, -129.5, -2.5,    -0.4, 0.5,
                                1.49,  254.6,  70000.7, 5e9,  signalling};
    for (SampleType type : allTypes) {
        // The buffer is counted in bytes, sampleBytes for each value, because the samples have
        // another width for each type.
        std::vector<unsigned char> samples(v.size() * glim::io::sampleBytes(type));
        glim::io::storeSamples(type, v.data(), v.size(), samples.data());
        std::vector<double> back(v.size());
        glim::io::loadSamples(type, samples.data(), v.size(), back.data());
        for (std::size_t j = 0; j < v.size(); ++j) {
            // toSample serves as the reference: storing and loading again must agree with it bit
            // for bit. This can hold exactly because a double represents each value of the eight
            // sample types.
            EXPECT_TRUE(sameBits(back[j], toSample(v[j], type)))
                << glim::io::name(type) << " " << v[j] << " gave " << back[j];
        }
        // For float64 the stored form is the double itself, so the bytes must equal the input's.
        // This check goes round toSample, which could otherwise hide a change that both paths make
        // alike.
        if (type == SampleType::float64) {
            EXPECT_EQ(std::memcmp(samples.data(), v.data(), samples.size()), 0);
        }
    }
}

TEST(ToSample, Names) {
    const char* names[] = {"uint8",  "int8",  "uint16",  "int16",
                           "uint32", "int32", "float32", "float64"};
    // Index i links a type with its text, so the test also fails when a type is inserted into
    // allTypes without a matching entry in names.
    for (std::size_t i = 0; i < std::size(allTypes); ++i) {
        EXPECT_STREQ(glim::io::name(allTypes[i]), names[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips

std::pair<double, double> rangeOf(SampleType type) {
    // The limits are exact as doubles, also the 32-bit ones. For the floating-point types the low
    // end is the most negative finite value, not the smallest positive one. float64 leaves the
    // switch for the return after it, so the function returns on each path.
    switch (type) {
    case SampleType::uint8:
        return {0, 255};
    case SampleType::int8:
        return {-128, 127};
    case SampleType::uint16:
        return {0, 65535};
    case SampleType::int16:
        return {-32768, 32767};
    case SampleType::uint32:
        return {0, 4294967295.0};
    case SampleType::int32:
        return {-2147483648.0, 2147483647.0};
    case SampleType::float32:
        return {-FLT_MAX, FLT_MAX};
    case SampleType::float64:
        break;
    }
    return {-DBL_MAX, DBL_MAX};
}

// What the writer is given at (r, c) of page p: a value that encodes the position (so a
// transposed or mirrored page cannot pass), the type's limits in two corners, and values that
// the conversion rounds, saturates or maps (NaN, 1e300, -2.5, a subnormal, -0).
double pattern(SampleType type, std::int32_t r, std::int32_t c, std::int32_t p, std::int32_t M,
               std::int32_t N) {
    // The corners are tested before the first column, so (0, 0) holds the type's lower limit and
    // special[0] below serves only to make the row number the index. With 6 rows, column 0 then
    // reads: low limit, NaN, 1e300, -2.5, 1e-310, -0.0.
    const auto [low, high] = rangeOf(type);
    if (r == 0 && c == 0) {
        return low;
    }
    if (r == M - 1 && c == N - 1) {
        return high;
    }
    if (c == 0 && r <= 5) {
        const double special[] = {0, nan, 1e300, -2.5, 1e-310, -0.0};
        return special[r];
    }
    // Within the 6 x 7 pages of checkRoundTrip, (5, 6) is the upper corner, so the largest value
    // is at (4, 6) of page 2: 4 + 60 + 140 = 204, which fits uint8. For int8, 100 is taken off,
    // giving 104 there and -90 at (0, 1) of page 0. The 0.1 added for the floating-point types has
    // no exact binary form, so float32 must really round it.
    const double position = r + 10.0 * c + 70.0 * p; // at most 4 + 60 + 140 for 5 x 7 x 3
    const bool isFloat = type == SampleType::float32 || type == SampleType::float64;
    return (type == SampleType::int8 ? position - 100 : position) + (isFloat ? 0.1 : 0);
}

// The extension of `file` decides between TIFF and PNG. `predictor` is what is asked of the
// writer; what ends up in the file may differ, and the TIFF test works that out by its own rule.
struct RoundTrip {
    const char* file;
    SampleType type;
    std::int32_t pages;
    glim::io::Compression compression;
    glim::io::Predictor predictor = glim::io::Predictor::none; // as asked for
};

// Writes the pages of pattern, reads them back and compares each sample with toSample of the same
// pattern value. A failed ASSERT leaves this function only, so the calling test goes on with its
// next step.
void checkRoundTrip(const std::string& path, const RoundTrip& t) {
    // The sides differ, so a swap of rows and columns changes the reported size as well as the
    // positions of the values.
    const std::int32_t M = 6, N = 7;
    ImageInfo info;
    info.rows = M;
    info.columns = N;
    info.pages = t.pages;
    info.channels = 3; // ignored: pages are grey
    info.type = t.type;
    {
        // The inner block ends the writer's life before the reader opens the path, so nothing that
        // the writer still holds can help the reading. The target gets its content at commit(),
        // which must follow the last page.
        auto writer = ImageWriter::create(path, info, {t.compression, {}, t.predictor});
        std::vector<double> page(std::size_t(M) * N);
        for (std::int32_t p = 0; p < t.pages; ++p) {
            for (std::int32_t c = 0; c < N; ++c) {
                for (std::int32_t r = 0; r < M; ++r) {
                    // Pages go to the writer in column-major order, as the reader returns them:
                    // (2, 3) of a page of 6 rows is element 2 + 6 * 3 = 20.
                    page[std::size_t(r + M * c)] = pattern(t.type, r, c, p, M, N);
                }
            }
            writer->writePage(page.data());
        }
        writer->commit();
    }

    auto reader = ImageReader::open(path);
    const ImageInfo& got = reader->info();
    EXPECT_EQ(got.rows, M);
    EXPECT_EQ(got.columns, N);
    EXPECT_EQ(got.pages, t.pages);
    EXPECT_EQ(got.channels, 1);
    EXPECT_EQ(got.type, t.type);
    std::vector<double> page(std::size_t(M) * N);
    // Out of order on purpose: the first page first (opening left the last one current), then
    // backwards.
    std::vector<std::int32_t> order = {0};
    // Three pages are read in the order 0, 2, 1, so that the reader has to move both forwards and
    // backwards in the file; a reader that could only go on to the next page would fail.
    for (std::int32_t p = t.pages - 1; p > 0; --p) {
        order.push_back(p);
    }
    for (std::int32_t p : order) {
        reader->readPage(p, page.data());
        for (std::int32_t c = 0; c < N; ++c) {
            for (std::int32_t r = 0; r < M; ++r) {
                // The expectation goes through toSample since the file holds the converted sample:
                // 1e300 comes back as 255 from a uint8 page and as infinity from a float32 page.
                const double expected = toSample(pattern(t.type, r, c, p, M, N), t.type);
                ASSERT_TRUE(sameBits(page[std::size_t(r + M * c)], expected))
                    << "page " << p << " (" << r << ", " << c
                    << "): " << page[std::size_t(r + M * c)] << ", expected " << expected;
            }
        }
    }
}

TEST_F(IoTest, EveryTypeRoundTripsThroughTiffBitExactly) {
    for (SampleType type : allTypes) {
        // The file names repeat for each sample type, so from the second type on every write also
        // replaces an existing file. The name stack.TIFF covers an extension in capitals.
        for (const RoundTrip& t :
             {RoundTrip{"page.tif", type, 1, glim::io::Compression::none},
              RoundTrip{"stack.TIFF", type, 3, glim::io::Compression::deflate},
              RoundTrip{"lzw.tif", type, 3, glim::io::Compression::lzw},
              RoundTrip{"zstd.tif", type, 2, glim::io::Compression::zstd},
              RoundTrip{"horizontal.tif", type, 3, glim::io::Compression::deflate,
                        glim::io::Predictor::horizontal},
              RoundTrip{"lzw-horizontal.tif", type, 2, glim::io::Compression::lzw,
                        glim::io::Predictor::horizontal},
              RoundTrip{"zstd-horizontal.tif", type, 2, glim::io::Compression::zstd,
                        glim::io::Predictor::horizontal},
              RoundTrip{"fp.tif", type, 2, glim::io::Compression::deflate,
                        glim::io::Predictor::floatingPoint},
              RoundTrip{"plain-horizontal.tif", type, 1, glim::io::Compression::none,
                        glim::io::Predictor::horizontal}}) {
            SCOPED_TRACE(std::string(glim::io::name(type)) + " " + t.file);
            if (!glim::io::canWrite(t.compression)) {
                continue; // refused instead, see the tool's tests
            }
            checkRoundTrip(file(t.file), t);
            const glim::io::ImageMetadata read =
                glim::io::ImageReader::open(file(t.file))->metadata();
            EXPECT_EQ(read.compression, t.compression);
            // The predictor asked for, with a compression only; integers take the horizontal
            // one for the floating-point one.
            const bool isFloat = type == SampleType::float32 || type == SampleType::float64;
            // The tag is read with libtiff directly, not through the reader under test, so a
            // writer and a reader that are wrong in the same way cannot agree with each other
            // unnoticed.
            TIFF* tif = TIFFOpen(file(t.file).c_str(), "r");
            ASSERT_NE(tif, nullptr);
            std::uint16_t predictor = PREDICTOR_NONE; // unless the file says otherwise
            TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
            TIFFClose(tif);
            using glim::io::Predictor;
            const bool compressed = t.compression != glim::io::Compression::none;
            // Restates the writer's rule. Without compression no predictor is written, whatever
            // was asked for. Floating-point samples get the one asked for. Integers get none if
            // none was asked for, otherwise the horizontal one: uint16 with deflate and
            // floatingPoint ends as horizontal, float32 with the same request stays floatingPoint.
            const Predictor written = !compressed                      ? Predictor::none
                                      : isFloat                        ? t.predictor
                                      : t.predictor == Predictor::none ? Predictor::none
                                                                       : Predictor::horizontal;
            const std::uint16_t expected = written == Predictor::horizontal ? PREDICTOR_HORIZONTAL
                                           : written == Predictor::floatingPoint
                                               ? PREDICTOR_FLOATINGPOINT
                                               : PREDICTOR_NONE;
            EXPECT_EQ(predictor, expected);
            EXPECT_EQ(read.predictor, written);
        }
    }
}

TEST_F(IoTest, Uint8AndUint16RoundTripThroughPngBitExactly) {
    // These two are the sample types the writer accepts for PNG; the others are refused in
    // CreateRefusesWhatItCannotWrite. A PNG holds one page, hence the count of 1.
    for (SampleType type : {SampleType::uint8, SampleType::uint16}) {
        SCOPED_TRACE(glim::io::name(type));
        checkRoundTrip(file("image.png"), {"image.png", type, 1, glim::io::Compression::none});
    }
}

// The file itself, read by libtiff / libpng: width is the column count, scanline r holds row r.
TEST_F(IoTest, WrittenFilesAreRowMajorWithWidthN) {
    const std::int32_t M = 5, N = 7;
    ImageInfo info{M, N, 1, 1, SampleType::uint8};
    std::vector<double> page(std::size_t(M) * N);
    for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
            // The value spells its position: (3, 4) holds 43. The largest, 4 + 60 = 64, fits
            // uint8, so conversion changes nothing and a wrong value points straight at the place
            // it came from.
            page[std::size_t(r + M * c)] = r + 10 * c;
        }
    }
    for (const char* name : {"image.tif", "image.png"}) {
        auto writer = ImageWriter::create(file(name), info);
        writer->writePage(page.data());
        writer->commit();
    }

    TIFF* tif = TIFFOpen(file("image.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::uint32_t width = 0, length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    EXPECT_EQ(width, std::uint32_t(N));
    EXPECT_EQ(length, std::uint32_t(M));
    // The line buffer takes its size from libtiff once the file is open; here it comes to 7 bytes,
    // one for each column.
    std::vector<unsigned char> line(std::size_t(TIFFScanlineSize(tif)));
    for (std::int32_t r = 0; r < M; ++r) {
        ASSERT_EQ(TIFFReadScanline(tif, line.data(), std::uint32_t(r)), 1);
        for (std::int32_t c = 0; c < N; ++c) {
            EXPECT_EQ(line[std::size_t(c)], r + 10 * c) << "TIFF (" << r << ", " << c << ")";
        }
    }
    TIFFClose(tif);

    png_image image{};
    // libpng's simplified reading needs the version field set before the first call, which then
    // fills in the width and the height from the file.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, file("image.png").c_str()));
    EXPECT_EQ(image.width, std::uint32_t(N));
    EXPECT_EQ(image.height, std::uint32_t(M));
    // The format must be chosen before PNG_IMAGE_SIZE, which works out the buffer size from it.
    // With 8-bit grey each pixel takes one byte and the rows follow without padding, so (r, c) is
    // at r * N + c below. The finishing call also frees what the first one allocated.
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    for (std::int32_t r = 0; r < M; ++r) {
        for (std::int32_t c = 0; c < N; ++c) {
            EXPECT_EQ(pixels[std::size_t(r * N + c)], r + 10 * c)
                << "PNG (" << r << ", " << c << ")";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Files made with libtiff directly

struct TiffPage {
    // The defaults describe a grey uint8 page of 7 x 5 in a single strip, 35 bytes, and many tests
    // use it as it is. The sides differ so that a transposed reading shows up.
    std::uint32_t width = 7, length = 5;
    std::uint16_t samples = 1, bits = 8, format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    bool tiled = false;
    std::uint32_t rowsPerStrip = 0; // 0: one strip
    // A value of 0 leaves the tag out of the file. The reduced-resolution test sets it to mark a
    // preview page.
    std::uint32_t subfile = 0;
    std::string description;        // "": none
    std::uint16_t orientation = 0;  // 0: none
    std::uint16_t extraSamples = 0; // alpha samples at the end (one always for RGB of 4)
    std::string iccProfile;         // "": none
};

// Sample s of pixel (r, c): distinct per position and sample, negative for signed types,
// fractional for floats.
double layoutValue(const TiffPage& p, std::uint32_t r, std::uint32_t c, int s) {
    // The remainder lies in 0 to 250, so it fits uint8; less 125 it lies in -125 to 125 and fits
    // int8; less 100.25 it is still exact in float32. Tests can therefore compare with plain
    // equality. Example: (1, 2) of sample 0 gives 131 + 14 = 145 unsigned, 20 signed and 44.75 in
    // floating point.
    const double v = (r * 131 + c * 7 + std::uint32_t(s) * 41) % 251;
    if (p.format == SAMPLEFORMAT_IEEEFP) {
        return v - 100.25;
    }
    return p.format == SAMPLEFORMAT_INT ? v - 125 : v;
}

void putSample(unsigned char* at, const TiffPage& p, double v) {
    // The type of the argument fixes how many bytes are copied, so the casts below choose the
    // stored width. memcpy is used because the address inside the byte buffer need not be aligned.
    // The bytes are in the machine's order; libtiff swaps them when it encodes a file of the other
    // order.
    auto put = [at](auto x) { std::memcpy(at, &x, sizeof x); };
    const bool isSigned = p.format == SAMPLEFORMAT_INT;
    if (p.format == SAMPLEFORMAT_IEEEFP) {
        p.bits == 32 ? put(float(v)) : put(v);
    } else if (p.bits == 8) {
        isSigned ? put(std::int8_t(v)) : put(std::uint8_t(v));
    } else if (p.bits == 16) {
        isSigned ? put(std::int16_t(v)) : put(std::uint16_t(v));
    } else if (p.bits == 32) {
        isSigned ? put(std::int32_t(v)) : put(std::uint32_t(v));
    }
}

// Looks at the depth and at floating point or not, nothing else. Palette and complex-integer pages
// of a whole-byte depth therefore get layoutValue samples like others, while depths such as 1 or
// 12 bits and 16-bit floating point stay zero.
bool writable(const TiffPage& p) {
    return p.format != SAMPLEFORMAT_IEEEFP ? (p.bits == 8 || p.bits == 16 || p.bits == 32)
                                           : (p.bits == 32 || p.bits == 64);
}

// What a strip or tile holds as stored, from the page's index, its own and its samples.
using RawEncoder = std::function<std::string(std::size_t, std::uint32_t, const std::string&)>;

// One directory per page, samples from layoutValue (zeros for layouts the reader refuses),
// encoded by libtiff, or by `raw` when given.
void writeTiff(const std::string& path, const std::vector<TiffPage>& pages, const char* mode = "w",
               const RawEncoder& raw = {}) {
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    // ASSERT macros return from the enclosing function and so need one that returns void. On
    // failure writeTiff ends early and its caller carries on.
    ASSERT_NE(tif, nullptr);
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const TiffPage& p = pages[index];
        // Writes one strip or tile and returns the byte count, or a negative value on failure,
        // which the callers check. Without `raw`, libtiff compresses the data. With it, the
        // callback's bytes go into the file untouched and the compression tag merely says how they
        // are to be read, which is how tests plant damaged streams.
        auto put = [&](std::uint32_t strile, std::vector<unsigned char>& data, tmsize_t size) {
            if (!raw) {
                return p.tiled ? TIFFWriteEncodedTile(tif, strile, data.data(), size)
                               : TIFFWriteEncodedStrip(tif, strile, data.data(), size);
            }
            // The callback gets the first `size` bytes and not the whole buffer, because the last
            // strip of a page can be shorter than the buffer that all strips share.
            std::string stored = raw(index, strile, std::string(data.begin(), data.begin() + size));
            return p.tiled ? TIFFWriteRawTile(tif, strile, stored.data(), tmsize_t(stored.size()))
                           : TIFFWriteRawStrip(tif, strile, stored.data(), tmsize_t(stored.size()));
        };
        // The layout tags must be set before the first strip or tile is written; libtiff refuses
        // to change them afterwards. The sample count has to come before the extra samples, which
        // are checked against it, and the depth before the colour map, whose length follows from
        // it.
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.length);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        if (p.subfile != 0) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, p.subfile);
        }
        if (!p.description.empty()) {
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, p.description.c_str());
        }
        if (p.orientation != 0) {
            TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
        }
        if (!p.iccProfile.empty()) {
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(p.iccProfile.size()),
                         p.iccProfile.data());
        }
        // An RGB page of 4 samples gets one alpha sample without asking. Other pages say so
        // through extraSamples, such as grey with alpha, with 2 samples of which 1 is extra. CMYK
        // has 4 samples and no extra one, so it has to stay out of the first case.
        const std::uint16_t extraSamples =
            p.samples == 4 && p.photometric == PHOTOMETRIC_RGB ? 1 : p.extraSamples;
        if (extraSamples > 0) {
            const std::vector<std::uint16_t> extra(extraSamples, EXTRASAMPLE_UNASSALPHA);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extraSamples, extra.data());
        }
        // libtiff reads one entry for each possible sample value from each of the three colour
        // pointers, 256 for 8 bits. The cap at 16 keeps the shift in range for 32 and 64-bit
        // pages, which never use the map. The entries may all be zero, since the reader refuses
        // palette TIFF files.
        std::vector<std::uint16_t> map(std::size_t{1} << std::min<int>(p.bits, 16));
        if (p.photometric == PHOTOMETRIC_PALETTE) {
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        }
        // With separate planes a block holds one sample per pixel and each plane has its own run
        // of strips or tiles; with contiguous samples they lie side by side in each pixel and
        // there is one run.
        const bool separate = p.planar == PLANARCONFIG_SEPARATE;
        const std::uint32_t perPixel = separate ? 1 : p.samples;
        // This is 0 for 1-bit pages and too small for 12-bit ones, but neither uses it: the block
        // filler returns first for such depths, and the strip size then comes from libtiff.
        const std::size_t bytes = p.bits / 8;
        // One block (strip or tile) at a time: x0, y0 its corner, w x h its size.
        auto block = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                         int plane, std::vector<unsigned char>& data) {
            // The buffer is used again for each block, so clearing it removes the previous block's
            // samples and leaves zeros in the part of a tile that lies outside the image.
            std::fill(data.begin(), data.end(), 0);
            if (!writable(p)) {
                return;
            }
            // Stops at the image's edge while the row stride stays the full block width. For a
            // page 37 wide the tile at x0 = 32 gets 5 samples in each row, and its next row still
            // starts 16 pixels further on.
            for (std::uint32_t y = 0; y < h && y0 + y < p.length; ++y) {
                for (std::uint32_t x = 0; x < w && x0 + x < p.width; ++x) {
                    for (std::uint32_t k = 0; k < perPixel; ++k) {
                        const int s = separate ? plane : int(k);
                        putSample(&data[((y * w + x) * perPixel + k) * bytes], p,
                                  layoutValue(p, y0 + y, x0 + x, s));
                    }
                }
            }
        };
        const int planes = separate ? p.samples : 1;
        if (p.tiled) {
            // TIFF asks for tile sides in multiples of 16. Both must be set before TIFFTileSize,
            // which computes the buffer size from them.
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
            std::vector<unsigned char> data(std::size_t(TIFFTileSize(tif)));
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t y = 0; y < p.length; y += 16) {
                    for (std::uint32_t x = 0; x < p.width; x += 16) {
                        block(x, y, 16, 16, plane, data);
                        // libtiff numbers the tiles plane after plane. A 37 x 20 page has 3 x 2
                        // tiles in each plane, so plane 1 starts at tile 6.
                        const ttile_t t = TIFFComputeTile(tif, x, y, 0, tsample_t(plane));
                        ASSERT_GT(put(t, data, tmsize_t(data.size())), 0);
                    }
                }
            }
        } else {
            const std::uint32_t rows = p.rowsPerStrip == 0 ? p.length : p.rowsPerStrip;
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
            std::vector<unsigned char> data(std::size_t(TIFFStripSize(tif)));
            // Rounds up so that the remaining rows get a strip: 20 rows in strips of 3 make 7
            // strips, the last with 2 rows.
            const std::uint32_t strips = (p.length + rows - 1) / rows;
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t s = 0; s < strips; ++s) {
                    block(0, s * rows, p.width, rows, plane, data);
                    // The last strip is written with the rows it really has: for 20 rows in strips
                    // of 3, 20 - 18 = 2. Where samples do not fill whole bytes the product below
                    // would be wrong, so libtiff gives the size.
                    const std::uint32_t n = std::min(rows, p.length - s * rows);
                    const tmsize_t size = writable(p) ? tmsize_t(n * p.width * perPixel * bytes)
                                                      : TIFFVStripSize(tif, n);
                    // Strip numbers run through one plane before the next begins: with 7 strips to
                    // a plane, strip 2 of plane 1 is number 9.
                    ASSERT_GT(put(s + std::uint32_t(plane) * strips, data, size), 0);
                }
            }
        }
        // Closes this page's directory and starts an empty one, so the next turn of the loop has
        // to set all its tags again.
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

TEST_F(IoTest, ReadsTiffLayouts) {
    auto page = [](std::uint16_t samples, std::uint16_t bits, std::uint16_t format, bool tiled,
                   std::uint16_t planar, std::uint16_t compression) {
        TiffPage p;
        p.width = 37; // partial tiles and strips on both edges
        p.length = 20;
        p.samples = samples;
        p.bits = bits;
        p.format = format;
        // Three samples or more are declared as RGB, and writeTiff then marks the fourth as alpha.
        // Two samples stay grey without an extra-sample tag.
        p.photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        p.tiled = tiled;
        p.planar = planar;
        p.compression = compression;
        p.rowsPerStrip = 3;
        return p;
    };
    const std::uint16_t contig = PLANARCONFIG_CONTIG, separate = PLANARCONFIG_SEPARATE;
    struct Layout {
        const char* name;
        TiffPage page;
        const char* mode; // "b": big-endian, "8": BigTIFF
        SampleType type;
    } layouts[] = {
        {"RGB uint8 strips, deflate",
         page(3, 8, SAMPLEFORMAT_UINT, false, contig, COMPRESSION_ADOBE_DEFLATE), "w",
         SampleType::uint8},
        {"RGB uint16 separate strips, LZW, big-endian",
         page(3, 16, SAMPLEFORMAT_UINT, false, separate, COMPRESSION_LZW), "wb",
         SampleType::uint16},
        {"RGBA float32 tiles", page(4, 32, SAMPLEFORMAT_IEEEFP, true, contig, COMPRESSION_NONE),
         "w", SampleType::float32},
        {"RGB int16 separate tiles, deflate, BigTIFF",
         page(3, 16, SAMPLEFORMAT_INT, true, separate, COMPRESSION_ADOBE_DEFLATE), "w8",
         SampleType::int16},
        {"grey float64 strips, big-endian BigTIFF",
         page(1, 64, SAMPLEFORMAT_IEEEFP, false, contig, COMPRESSION_NONE), "w8b",
         SampleType::float64},
        {"grey int8 tiles, PackBits",
         page(1, 8, SAMPLEFORMAT_INT, true, contig, COMPRESSION_PACKBITS), "w", SampleType::int8},
        {"grey uint32 strips, big-endian",
         page(1, 32, SAMPLEFORMAT_UINT, false, contig, COMPRESSION_NONE), "wb", SampleType::uint32},
        {"two-sample int32 separate strips",
         page(2, 32, SAMPLEFORMAT_INT, false, separate, COMPRESSION_NONE), "w", SampleType::int32},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string path = file("layout.tif");
        writeTiff(path, {l.page}, l.mode);
        const TiffPage& p = l.page;
        // A page of one sample is read twice, with no channel chosen and with channel 0, which
        // must give the same. Other pages are read once for each sample, since they need a
        // channel.
        for (int channel = l.page.samples == 1 ? -1 : 0; channel < p.samples; ++channel) {
            auto reader = ImageReader::open(path, channel);
            const ImageInfo& info = reader->info();
            ASSERT_EQ(info.rows, std::int32_t(p.length));
            ASSERT_EQ(info.columns, std::int32_t(p.width));
            EXPECT_EQ(info.pages, 1);
            EXPECT_EQ(info.channels, p.samples);
            EXPECT_EQ(info.type, l.type);
            std::vector<double> out(std::size_t(p.length) * p.width);
            reader->readPage(0, out.data());
            for (std::uint32_t c = 0; c < p.width; ++c) {
                for (std::uint32_t r = 0; r < p.length; ++r) {
                    // Exact equality is right here: each value of layoutValue is representable in
                    // the types of the table, and the reader returns samples unscaled.
                    ASSERT_EQ(out[r + p.length * c], layoutValue(p, r, c, std::max(channel, 0)))
                        << "channel " << channel << " (" << r << ", " << c << ")";
                }
            }
        }
    }
}

TEST_F(IoTest, SkipsReducedResolutionPages) {
    TiffPage full, preview;
    // The preview has another size than its neighbours. If it were counted as a page, the file
    // would be refused as a stack of unequal pages, so the test needs the skip to happen before
    // the sizes are compared.
    preview.width = 3;
    preview.length = 2;
    preview.subfile = FILETYPE_REDUCEDIMAGE;
    writeTiff(file("a.tif"), {full, preview, full});
    auto reader = ImageReader::open(file("a.tif"));
    EXPECT_EQ(reader->info().pages, 2);
    std::vector<double> out(std::size_t(full.length) * full.width);
    // Page 1 is the third directory of the file, because the preview between the two full pages
    // has no number.
    reader->readPage(1, out.data());
    EXPECT_EQ(out[1 + full.length * 2], layoutValue(full, 1, 2, 0));
}

// ---------------------------------------------------------------------------------------------
// Files made with libpng directly

struct PngFile {
    // The size has no usable default; a caller must set both sides.
    std::uint32_t width = 0, height = 0;
    int bits = 8, colourType = PNG_COLOR_TYPE_GRAY;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<unsigned char> transparency; // tRNS of a palette image
};

bool encodePng(std::FILE* out, const PngFile* f, png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, which skips destructors. The function
    // therefore keeps no object that has one: the palette and the row pointers belong to writePng
    // and come in as plain pointers. The file handle stays the caller's too and is closed there on
    // success and on failure alike.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    // The header comes first, since libpng checks the palette against its colour type, and the
    // transparency follows the palette it refers to. png_write_image sends the rows several times
    // by itself when the image is interlaced.
    png_set_IHDR(png, info, f->width, f->height, f->bits, f->colourType,
                 f->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!f->palette.empty()) {
        png_set_PLTE(png, info, f->palette.data(), int(f->palette.size()));
    }
    if (!f->transparency.empty()) {
        png_set_tRNS(png, info, f->transparency.data(), int(f->transparency.size()), nullptr);
    }
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Sample s of pixel (r, c) is sample(r, c, s), in the file's bit depth; sub-byte samples are
// packed from the high bits down, 16-bit ones big-endian.
void writePng(const std::string& path, const PngFile& f, int samples,
              const std::function<unsigned(std::uint32_t, std::uint32_t, int)>& sample) {
    // Rounds up to whole bytes: 13 pixels of 1 bit need 2 bytes, and of 2 bits, 26 bits in all,
    // need 4.
    const std::size_t rowBytes = (std::size_t(f.width) * samples * f.bits + 7) / 8;
    // All rows are allocated before their addresses are collected, and the outer vector is not
    // resized after that, so the pointers stay valid until the file is written.
    std::vector<std::vector<unsigned char>> rows(f.height, std::vector<unsigned char>(rowBytes));
    std::vector<png_bytep> pointers;
    for (std::uint32_t r = 0; r < f.height; ++r) {
        for (std::uint32_t c = 0; c < f.width; ++c) {
            for (int s = 0; s < samples; ++s) {
                const unsigned v = sample(r, c, s);
                const std::size_t k = std::size_t(c) * samples + s;
                if (f.bits == 16) {
                    rows[r][2 * k] = static_cast<unsigned char>(v >> 8);
                    rows[r][2 * k + 1] = static_cast<unsigned char>(v);
                } else {
                    const std::size_t bit = k * f.bits;
                    // Example with 2 bits: sample 5 starts at bit 10, so it goes into byte 1,
                    // shifted left by 8 - 2 - 2 = 4. The bits are merged with |=, which relies on
                    // the row starting as zeros and on the value fitting the depth. With 8 bits
                    // the shift is 0 and each byte is set once.
                    rows[r][bit / 8] |= static_cast<unsigned char>(v << (8 - f.bits - bit % 8));
                }
            }
        }
        pointers.push_back(rows[r].data());
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // The result is kept until the file is closed, so a failed encoding does not leave the handle
    // open when the assertion returns.
    const bool ok = encodePng(out, &f, pointers.data());
    std::fclose(out);
    ASSERT_TRUE(ok);
}

TEST_F(IoTest, ReadsPngKinds) {
    const std::vector<png_color> palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    // The file's samples: (r, c, s) -> value, reduced to the depth; expected read-back below.
    auto raw = [](int bits) {
        return [bits](std::uint32_t r, std::uint32_t c, int s) {
            // The 40000 added at 16 bits makes samples too large for one byte, so swapped or
            // dropped bytes change the value. The remainder keeps smaller depths in range: (1, 2)
            // at 4 bits is 37 + 22 = 59, and 59 % 16 = 11.
            return unsigned(r * 37 + c * 11 + unsigned(s) * 101 + (bits == 16 ? 40000 : 0)) %
                   (1u << bits);
        };
    };
    struct Kind {
        const char* name;
        PngFile file;
        int samples;  // in the file
        int channels; // after reading
        std::function<double(std::uint32_t, std::uint32_t, int)> expected;
    };
    auto png = [](int bits, int colourType, bool interlaced) {
        PngFile f;
        f.width = 13;
        f.height = 9;
        f.bits = bits;
        f.colourType = colourType;
        f.interlaced = interlaced;
        return f;
    };
    auto scaled = [raw](int bits) {
        return [raw, bits](std::uint32_t r, std::uint32_t c, int s) {
            // Samples of fewer than 8 bits are expected stretched over 0 to 255. The factor 255 /
            // (2^bits - 1) is whole for 1, 2 and 4 bits: 255, 85 and 17. The 4-bit sample 11 is
            // thus read as 187. Samples of 8 and 16 bits come back as they are.
            return double(raw(bits)(r, c, s) * (bits < 8 ? 255u / ((1u << bits) - 1) : 1u));
        };
    };
    PngFile indexed = png(2, PNG_COLOR_TYPE_PALETTE, false);
    indexed.palette = palette;
    PngFile indexedAlpha = png(8, PNG_COLOR_TYPE_PALETTE, true);
    indexedAlpha.palette = palette;
    indexedAlpha.transparency = {255, 128, 0};
    // Used both to write the file's indices and to look up the expected colours, so the two cannot
    // drift apart. The remainder keeps it below 3, the palette's length, which fits the 2-bit file
    // as well.
    auto index = [](std::uint32_t r, std::uint32_t c, int) { return (r + 2 * c) % 3; };
    // Channels 0 to 2 are the palette's colours and 3 the alpha. The alpha values repeat
    // indexedAlpha.transparency and have to be changed together with it. The 2-bit image has no
    // transparency and just 3 channels, so it never asks for the fourth.
    auto fromPalette = [palette, index](std::uint32_t r, std::uint32_t c, int s) {
        const png_color& colour = palette[index(r, c, 0)];
        const unsigned char alpha[] = {255, 128, 0};
        return double(s == 0   ? colour.red
                      : s == 1 ? colour.green
                      : s == 2 ? colour.blue
                               : alpha[index(r, c, 0)]);
    };
    const Kind kinds[] = {
        {"RGB 8", png(8, PNG_COLOR_TYPE_RGB, false), 3, 3, scaled(8)},
        {"RGBA 16, interlaced", png(16, PNG_COLOR_TYPE_RGBA, true), 4, 4, scaled(16)},
        {"grey and alpha 8", png(8, PNG_COLOR_TYPE_GRAY_ALPHA, false), 2, 2, scaled(8)},
        {"grey 16, interlaced", png(16, PNG_COLOR_TYPE_GRAY, true), 1, 1, scaled(16)},
        {"grey 1", png(1, PNG_COLOR_TYPE_GRAY, false), 1, 1, scaled(1)},
        {"grey 2", png(2, PNG_COLOR_TYPE_GRAY, true), 1, 1, scaled(2)},
        {"grey 4", png(4, PNG_COLOR_TYPE_GRAY, false), 1, 1, scaled(4)},
        {"palette 2", indexed, 1, 3, fromPalette},
        {"palette 8 with transparency, interlaced", indexedAlpha, 1, 4, fromPalette},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string path = file("kind.png");
        const bool isPalette = k.file.colourType == PNG_COLOR_TYPE_PALETTE;
        // The two lambdas have unrelated types; wrapping one in std::function gives the
        // conditional a type that the other converts to. A palette file stores one index per
        // pixel, so its sample count is 1 although 3 or 4 channels are read from it.
        writePng(path, k.file, k.samples, isPalette ? std::function(index) : raw(k.file.bits));
        for (int channel = k.channels == 1 ? -1 : 0; channel < k.channels; ++channel) {
            auto reader = ImageReader::open(path, channel);
            const ImageInfo& info = reader->info();
            ASSERT_EQ(info.rows, std::int32_t(k.file.height));
            ASSERT_EQ(info.columns, std::int32_t(k.file.width));
            EXPECT_EQ(info.channels, k.channels);
            EXPECT_EQ(info.type, k.file.bits == 16 ? SampleType::uint16 : SampleType::uint8);
            std::vector<double> out(std::size_t(info.rows) * std::size_t(info.columns));
            reader->readPage(0, out.data());
            reader->readPage(0, out.data()); // a second reading decodes the file again
            for (std::uint32_t c = 0; c < k.file.width; ++c) {
                for (std::uint32_t r = 0; r < k.file.height; ++r) {
                    ASSERT_EQ(out[r + k.file.height * c], k.expected(r, c, std::max(channel, 0)))
                        << "channel " << channel << " (" << r << ", " << c << ")";
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals when reading

// Sets one entry of the first directory of a little-endian classic TIFF to the LONG `value`.
void patchTag(std::string& bytes, std::uint16_t tag, std::uint32_t value) {
    // Joins the bytes by hand in little-endian order, whatever the machine's own order is. The
    // casts to unsigned 8-bit values keep a byte of 0x80 or more from being sign-extended into the
    // upper bits.
    auto u16 = [&](std::size_t at) {
        return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = char(v >> (8 * i));
        }
    };
    // Checks for the classic little-endian header. The explicit length is needed because the
    // fourth byte is a zero, at which a plain C string would end.
    ASSERT_EQ(bytes.substr(0, 4), std::string("II*\0", 4));
    // Bytes 4 to 7 hold the offset of the first directory. It starts with a 2-byte entry count,
    // followed by entries of 12 bytes: tag, type, count and value. Entry 2 is thus at ifd + 26.
    const std::size_t ifd = u32(4);
    for (std::size_t i = 0, n = u16(ifd); i < n; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (u16(entry) == tag) {
            // Type and count are rewritten along with the value, so a tag stored as a 16-bit
            // number takes a 32-bit one. With a count of 1 the value lies in the entry itself. A
            // tag that had several values would lose the others, so for strip offsets and counts
            // the file must have a single strip.
            bytes[entry + 2] = TIFF_LONG;
            bytes[entry + 3] = 0;
            put32(entry + 4, 1);
            put32(entry + 8, value);
            return;
        }
    }
    FAIL() << "no tag " << tag;
}

TEST_F(IoTest, RefusesFilesItCannotRead) {
    using Make = std::function<void(const std::string&)>;
    // The pages are captured by copy, because the returned function runs later, when the loop
    // reaches its case.
    auto tiff = [](std::vector<TiffPage> pages) -> Make {
        return [pages](const std::string& p) { writeTiff(p, pages); };
    };
    // A 7 x 5 uint8 TIFF whose first directory then gets the given tag values.
    auto patched = [](std::vector<std::pair<std::uint16_t, std::uint32_t>> tags) -> Make {
        return [tags](const std::string& p) {
            writeTiff(p, {TiffPage{}});
            std::string bytes = bytesOf(p);
            // All the tags are patched in memory and the file is written back once, so width and
            // length can be changed together without an inconsistent file in between.
            for (const auto& [tag, value] : tags) {
                patchTag(bytes, tag, value);
            }
            putBytes(p, bytes);
        };
    };
    // The bytes of a 64 x 64 uint16 PNG written at `p` by the writer.
    auto noisyPng = [](const std::string& p) {
        ImageInfo info{64, 64, 1, 1, SampleType::uint16};
        std::vector<double> page(64 * 64);
        for (std::size_t i = 0; i < page.size(); ++i) {
            // 7919 is odd, so the 4096 samples are all different and spread over the 16-bit range.
            // Such data compress badly, which keeps the image data long enough for a file cut in
            // the middle to end inside them.
            page[i] = double((i * 7919) % 65536);
        }
        // The writer chooses PNG by the extension, so the callers pass a name ending in .png and
        // put the altered bytes under the case's own path afterwards.
        auto writer = ImageWriter::create(p, info);
        writer->writePage(page.data());
        writer->commit();
        return bytesOf(p);
    };
    // A 64 x 64 uint8 TIFF of one strip, compressed by libtiff, whose stored bytes are cut in
    // half.
    auto cut = [](std::uint16_t compression) -> Make {
        return [compression](const std::string& p) {
            TiffPage page;
            page.width = 64;
            page.length = 64;
            page.compression = compression;
            writeTiff(p, {page});
            TIFF* tif = TIFFOpen(p.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            const std::uint64_t stored = TIFFGetStrileByteCount(tif, 0);
            TIFFClose(tif);
            std::string bytes = bytesOf(p);
            // Only the recorded count is halved; the bytes stay in the file. Under PackBits each
            // row of 64 differing samples takes a header and 64 bytes, 65 in all, or 4160 for the
            // strip. Half of that is exactly 32 whole runs, which is why the expected message
            // speaks of 2048 decoded bytes and not of a broken run.
            patchTag(bytes, TIFFTAG_STRIPBYTECOUNTS, std::uint32_t(stored / 2));
            putBytes(p, bytes);
        };
    };
    auto grey = [](std::uint16_t bits, std::uint16_t format = SAMPLEFORMAT_UINT,
                   std::uint16_t photometric = PHOTOMETRIC_MINISBLACK) {
        TiffPage p;
        p.bits = bits;
        p.format = format;
        p.photometric = photometric;
        return p;
    };
    TiffPage rgb;
    rgb.samples = 3;
    rgb.photometric = PHOTOMETRIC_RGB;
    // One column less than the default page, which is enough to make a stack unequal.
    TiffPage narrow;
    narrow.width = 6;
    auto png = [](int colourType, int samples) -> Make {
        return [colourType, samples](const std::string& p) {
            PngFile f;
            f.width = 4;
            f.height = 3;
            f.colourType = colourType;
            if (colourType == PNG_COLOR_TYPE_PALETTE) {
                f.palette = {{1, 2, 3}};
            }
            writePng(p, f, samples, [](std::uint32_t, std::uint32_t, int) { return 0u; });
        };
    };
    // `atOpen` separates refusals that the header alone permits from those that need the image
    // data. The loop checks it both ways, so damage found earlier or later than stated fails too.
    // An empty `message` is found in any text and accepts any wording, but the path must still
    // come first.
    struct Case {
        const char* name;
        Make make; // nullptr: no file at all
        int channel;
        bool atOpen; // refused by open(), from the header, before any page is read
        const char* message;
    } cases[] = {
        {"missing file", nullptr, -1, true, "cannot open: No such file or directory"},
        {"empty file", [](const std::string& p) { putBytes(p, ""); }, -1, true,
         "not a TIFF or PNG file"},
        {"garbage", [](const std::string& p) { putBytes(p, "GIF89a, or something else"); }, -1,
         true, "not a TIFF or PNG file"},
        {"directory", [](const std::string& p) { fs::create_directory(p); }, -1, true,
         "is a directory"},
        {"TIFF cut short",
         [](const std::string& p) {
             writeTiff(p, {TiffPage{}});
             // Keeps the 8-byte header and 12 bytes of samples. The directory follows the samples
             // in the file, so the header now points past the end.
             putBytes(p, bytesOf(p).substr(0, 20));
         },
         -1, true, "not a readable TIFF file"},
        {"TIFF strip beyond the end of the file", patched({{TIFFTAG_STRIPOFFSETS, 1000}}), -1,
         false, "cannot read strip 0"},
        {"TIFF strip stored short",
         [](const std::string& p) {
             TiffPage page;
             page.rowsPerStrip = 3;
             writeTiff(p, {page}, "w", [](std::size_t, std::uint32_t strile, const std::string& d) {
                 // A strip of 3 rows by 7 columns holds 21 bytes; the first is stored with 20 and
                 // its byte count says so too.
                 return strile == 0 ? d.substr(0, d.size() - 1) : d;
             });
         },
         -1, false, "strip 0 is cut short: it holds 20 bytes, not 21"},
        {"PackBits strip cut short", cut(COMPRESSION_PACKBITS), -1, false,
         "strip 0 is corrupt: its PackBits data decode to 2048 bytes, not 4096"},
        {"LZW strip cut short", cut(COMPRESSION_LZW), -1, false, "cannot read strip 0"},
        {"deflate strip cut short", cut(COMPRESSION_ADOBE_DEFLATE), -1, false,
         "strip 0 is corrupt: its deflate data are cut short"},
        {"zstd strip cut short", cut(COMPRESSION_ZSTD), -1, false,
         "strip 0 is corrupt: its zstd data are cut short"},
        {"LZMA strip cut short", cut(COMPRESSION_LZMA), -1, false, "cannot read strip 0"},
        {"JPEG strip cut short", cut(COMPRESSION_JPEG), -1, false,
         "strip 0 is damaged: Premature end of JPEG file"},
        {"TIFF claiming 100000 x 100000 pixels",
         patched({{TIFFTAG_IMAGEWIDTH, 100000}, {TIFFTAG_IMAGELENGTH, 100000}}), -1, true,
         "too large (100000 x 100000 pixels"},
        // libtiff refuses this one itself; either refusal will do.
        {"TIFF of zero width", patched({{TIFFTAG_IMAGEWIDTH, 0}}), -1, true, ""},
        {"1-bit TIFF", tiff({grey(1)}), -1, true, "1-bit integer samples"},
        {"12-bit TIFF", tiff({grey(12)}), -1, true, "12-bit integer samples"},
        {"64-bit integer TIFF", tiff({grey(64, SAMPLEFORMAT_INT)}), -1, true,
         "64-bit integer samples"},
        {"16-bit float TIFF", tiff({grey(16, SAMPLEFORMAT_IEEEFP)}), -1, true,
         "16-bit floating-point"},
        {"palette TIFF", tiff({grey(8, SAMPLEFORMAT_UINT, PHOTOMETRIC_PALETTE)}), 0, true,
         "palette"},
        {"complex TIFF", tiff({grey(32, SAMPLEFORMAT_COMPLEXINT)}), -1, true, "complex"},
        {"stack with a narrower page", tiff({TiffPage{}, TiffPage{}, narrow}), -1, true,
         "(page 3 of 3): has 6 x 5 pixels"},
        {"stack with a page of another type", tiff({TiffPage{}, grey(16)}), -1, true,
         "(page 2 of 2): has 7 x 5 pixels, 1 sample per pixel of uint16"},
        {"RGB TIFF without a channel", tiff({rgb}), -1, true,
         "has 3 samples per pixel (colour); choose one with --channel (0 to 2)"},
        {"RGB TIFF, channel 3", tiff({rgb}), 3, true, "has no channel 3"},
        {"grey TIFF, channel 1", tiff({TiffPage{}}), 1, true, "has no channel 1"},
        {"TIFF, channel -2", tiff({TiffPage{}}), -2, true, "channel -2 does not exist"},
        {"RGB PNG without a channel", png(PNG_COLOR_TYPE_RGB, 3), -1, true,
         "has 3 samples per pixel (colour); choose one with --channel"},
        {"grey and alpha PNG, channel 2", png(PNG_COLOR_TYPE_GRAY_ALPHA, 2), 2, true,
         "has no channel 2"},
        {"palette PNG without a channel", png(PNG_COLOR_TYPE_PALETTE, 1), -1, true,
         "palette (indexed-colour) image; choose a colour with --channel (0 to 2)"},
        {"PNG cut short in its image data",
         [noisyPng](const std::string& p) {
             // The whole file goes to a second name and its first half to the path under test,
             // whose own name has no PNG extension, so the reader has to recognise it by content.
             const std::string bytes = noisyPng(p + ".png");
             putBytes(p, bytes.substr(0, bytes.size() / 2));
         },
         -1, false, "cannot read the image data: unexpected end of file"},
        {"PNG whose image data fail their CRC",
         [noisyPng](const std::string& p) {
             std::string bytes = noisyPng(p + ".png");
             const std::size_t idat = bytes.find("IDAT"); // length, "IDAT", data, CRC
             ASSERT_NE(idat, std::string::npos);
             std::size_t length = 0;
             // The 4 bytes before the chunk's name hold its length, most significant first. The
             // CRC follows the data, at idat + 4 + length. Changing that byte leaves the
             // compressed data intact, so just the comparison of checksums can notice it.
             for (std::size_t k = idat - 4; k < idat; ++k) {
                 length = length << 8 | std::uint8_t(bytes[k]);
             }
             bytes[idat + 4 + length] ^= 1;
             putBytes(p, bytes);
         },
         -1, false, "cannot read the image data: IDAT: CRC error"},
        {"PNG cut short in its header",
         [](const std::string& p) {
             // The signature of 8 bytes, a length of 13 and the name IHDR, 16 bytes in all, with
             // the header's content absent. The length is passed explicitly because the text
             // contains zeros.
             putBytes(p, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
         },
         -1, true, "not a readable PNG file: unexpected end of file"},
    };
    // From here until GetCapturedStderr, output to stderr is collected. By default libtiff prints
    // its errors and warnings there, so an empty result shows that the reader takes them over and
    // puts what matters into its exceptions. The cases' own files are written inside this span too
    // and must be quiet as well.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("case.img");
        // All cases share one path and one of them makes a folder there, so remove_all is needed;
        // for the case without a maker it also ensures that nothing exists.
        fs::remove_all(path);
        if (c.make) {
            c.make(path);
        }
        std::unique_ptr<ImageReader> reader;
        // `reader` is assigned only if open() returns. After a refusal it stays null and the page
        // is not tried, so `message` is the one from opening; otherwise it is replaced by the one
        // from reading.
        const std::string opening = failureOf([&] { reader = ImageReader::open(path, c.channel); });
        std::string message = opening;
        if (reader) {
            std::vector<double> out(std::size_t(reader->info().rows) *
                                    std::size_t(reader->info().columns));
            message = failureOf([&] { reader->readPage(0, out.data()); });
        }
        EXPECT_EQ(!opening.empty(), c.atOpen) << message;
        // rfind with position 0 looks at the start of the text alone, so this asks whether the
        // message begins with the path.
        EXPECT_EQ(message.rfind(path, 0), 0u) << message; // names the file first
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // libtiff and libpng kept quiet
}

// `data` as one zlib stream; level 0 stores it, so a changed byte still decodes.
std::string zlibStream(const std::string& data, int level) {
    // compress2 takes the buffer's capacity in `size` and returns the length used there, so the
    // string starts at the worst case and is cut down afterwards. EXPECT is used since the
    // function returns a value, where ASSERT is not allowed.
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

// Page `page` of `path`, pages of `p`, refused with a message that names the file and holds
// `message`, or, for "", read with the samples of layoutValue.
void expectReadOrRefused(const std::string& path, const TiffPage& p, std::int32_t page,
                         const char* message) {
    std::vector<double> out(std::size_t(p.length) * p.width);
    // Opening and reading are wrapped together, so a case passes whichever of the two steps
    // refuses the file.
    const std::string failure = failureOf([&] {
        auto reader = ImageReader::open(path);
        reader->readPage(page, out.data());
    });
    if (*message != '\0') {
        EXPECT_EQ(failure.rfind(path, 0), 0u) << failure;
        EXPECT_NE(failure.find(message), std::string::npos) << failure;
        return;
    }
    ASSERT_EQ(failure, "");
    for (std::uint32_t col = 0; col < p.width; ++col) {
        for (std::uint32_t r = 0; r < p.length; ++r) {
            ASSERT_EQ(out[r + p.length * col], layoutValue(p, r, col, 0))
                << "(" << r << ", " << col << ")";
        }
    }
}

// Every deflate stream is decoded to its end and its checksum compared, and a strip stored with
// more rows than the image has is read right.
TEST_F(IoTest, ChecksDeflateStreamsWhole) {
    // 12 rows in strips of 5 give 5, 5 and 2 rows. At 20 bytes a row the last strip is expected to
    // decode to 40 bytes, but the format lets it hold up to a full strip of 100.
    TiffPage strips; // strips 0 and 1 of 5 rows (100 bytes), strip 2 of 2 rows
    strips.width = 20;
    strips.length = 12;
    strips.rowsPerStrip = 5;
    strips.compression = COMPRESSION_ADOBE_DEFLATE;
    // The 20 x 12 page needs two tiles side by side and one down. Tile 1 covers columns 16 to 31,
    // of which 16 to 19 exist. Each tile decodes to 256 bytes, padding included.
    TiffPage tiles = strips; // two tiles of 16 x 16
    tiles.tiled = true;
    using Damage = std::function<std::string(const std::string&)>;
    // An extra row for strips stored longer than their part of the image, filled with a byte that
    // is not zero. After the 40 bytes of the last strip, three of them make 100, a full strip,
    // which must be read; four make 120, which must be refused.
    const std::string row(20, '\x5a');
    struct Case {
        const char* name;
        TiffPage layout;
        std::size_t pages, page, strile; // which strip or tile is damaged
        Damage stream;                   // the stream stored for its samples
        const char* message;             // "": read, with the right samples
    } cases[] = {
        {"checksum changed", strips, 3, 1, 1,
         [](const std::string& d) {
             std::string s = zlibStream(d, 6);
             // The stream ends with the checksum of the data, so changing the last byte leaves the
             // samples right and the comparison wrong.
             s.back() ^= 1;
             return s;
         },
         "(page 2 of 3): strip 1 is corrupt: its deflate checksum does not match its data"},
        {"a sample changed in a last strip stored with more rows", strips, 3, 2, 2,
         [row](const std::string& d) {
             std::string s = zlibStream(d + row, 0);
             // At level 0 a stream is a 2-byte header, a 5-byte block header and then the data as
             // they are, so byte 20 is data byte 13, within the first row. The data still decode
             // to their full length; only the checksum, calculated before the change, gives them
             // away.
             s[20] ^= 1;
             return s;
         },
         "(page 3 of 3): strip 2 is corrupt: its deflate checksum does not match its data"},
        {"a sample changed in a tile", tiles, 1, 0, 1,
         [](const std::string& d) {
             std::string s = zlibStream(d, 0);
             // By the same layout this is data byte 23, in the second row of 16 of the tile.
             s[30] ^= 1;
             return s;
         },
         ": tile 1 is corrupt: its deflate checksum does not match its data"},
        {"checksum cut off", strips, 2, 0, 2,
         [](const std::string& d) {
             const std::string s = zlibStream(d, 6);
             // Takes off the 4-byte checksum at the end. All samples can still be decoded, so a
             // reader that stopped at the last sample would not notice.
             return s.substr(0, s.size() - 4);
         },
         "(page 1 of 2): strip 2 is corrupt: its deflate data are cut short"},
        {"fewer samples", strips, 1, 0, 0,
         [](const std::string& d) { return zlibStream(d.substr(1), 6); },
         ": strip 0 is corrupt: its deflate data decode to 99 bytes, not 100"},
        {"more samples than a strip holds", strips, 1, 0, 1,
         [row](const std::string& d) { return zlibStream(d + row, 6); },
         ": strip 1 is corrupt: its deflate data decode to more than the 100 bytes it can hold"},
        {"a last strip stored with more rows than it holds", strips, 1, 0, 2,
         [row](const std::string& d) { return zlibStream(d + row + row + row + row, 0); },
         ": strip 2 is corrupt: its deflate data decode to more than the 100 bytes it can hold"},
        {"not zlib", strips, 1, 0, 1, [](const std::string&) { return std::string(40, '\x07'); },
         ": strip 1 is corrupt: invalid deflate data (incorrect header check)"},
        {"a last strip stored with full rows", strips, 2, 1, 2,
         [row](const std::string& d) { return zlibStream(d + row + row + row, 0); }, ""},
        {"sound tiles", tiles, 1, 0, 1, [](const std::string& d) { return zlibStream(d, 9); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("deflate.tif");
        // Each strip or tile goes in as a ready-made zlib stream. The one picked by page and
        // number is damaged and the others are sound, so the message must name exactly that one,
        // counting pages from 1 and strips from 0.
        writeTiff(path, std::vector<TiffPage>(c.pages, c.layout), "w",
                  [&c](std::size_t page, std::uint32_t strile, const std::string& data) {
                      return page == c.page && strile == c.strile ? c.stream(data)
                                                                  : zlibStream(data, 6);
                  });
        expectReadOrRefused(path, c.layout, std::int32_t(c.page), c.message);
    }
}

// libtiff replaces the byte counts of uncompressed strips it finds wrong (here the first,
// stored with a byte too many) by its estimate, which falls short of 3 strips of 2 rows on 5
// rows; it reads full strips then, and so must the reader.
TEST_F(IoTest, ReadsStripsWhoseCountsLibtiffReplaces) {
    // Each row has 7 bytes, so the strips hold 14, 14 and 7 bytes for 2, 2 and 1 rows; the first
    // is stored with 15. The extra byte must not shift the samples of the strips after it.
    TiffPage p;
    p.rowsPerStrip = 2;
    writeTiff(file("a.tif"), {p}, "w", [](std::size_t, std::uint32_t strile, const std::string& d) {
        return strile == 0 ? d + '\0' : d;
    });
    const std::vector<double> out = readPage(file("a.tif"));
    for (std::uint32_t c = 0; c < p.width; ++c) {
        for (std::uint32_t r = 0; r < p.length; ++r) {
            ASSERT_EQ(out[r + p.length * c], layoutValue(p, r, c, 0))
                << "(" << r << ", " << c << ")";
        }
    }
}

// The strips of `layout` as libtiff stores them under its compression.
std::vector<std::string> storedStrips(const std::string& path, const TiffPage& layout) {
    writeTiff(path, {layout});
    std::vector<std::string> strips;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr);
    // EXPECT does not leave the function, so the loop condition itself guards against a file that
    // did not open.
    for (std::uint32_t s = 0; tif != nullptr && s < TIFFNumberOfStrips(tif); ++s) {
        // The buffer has the stored length from the directory. TIFFReadRawStrip returns the bytes
        // undecoded, ready to be written again through the `raw` callback of writeTiff.
        std::string raw(std::size_t(TIFFGetStrileByteCount(tif, s)), '\0');
        EXPECT_EQ(TIFFReadRawStrip(tif, s, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
        strips.push_back(raw);
    }
    TIFFClose(tif);
    return strips;
}

// `data` as libtiff stores it under `compression`, as the one row of a uint8 image in `path`.
std::string encodedBy(const std::string& path, std::uint16_t compression, std::string data) {
    // Makes one strip as long as the data, so a stream can hold more than the strip it is later
    // planted in. The data come by value because libtiff's writing call takes a non-const buffer.
    // Closing the file writes its directory, and it is opened again to fetch the stored bytes.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(data.size()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), tmsize_t(data.size())),
              tmsize_t(data.size()));
    TIFFClose(tif);
    tif = TIFFOpen(path.c_str(), "r");
    std::string raw(std::size_t(TIFFGetStrileByteCount(tif, 0)), '\0');
    EXPECT_EQ(TIFFReadRawStrip(tif, 0, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
    TIFFClose(tif);
    return raw;
}

// `data` as one zstd frame that says how many bytes it holds.
std::string zstdFrame(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    // Compressing in one call tells zstd the whole length beforehand, so it records it in the
    // frame's header. A check that relies on that field and one that must decode to find the
    // length can then be tried separately.
    const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

// `data` as PackBits literal runs of up to 128 bytes.
std::string literalRuns(const std::string& data) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 128) {
        const std::size_t n = std::min<std::size_t>(128, data.size() - at);
        // The header byte of a literal run is its length less one, so 1 to 128 bytes are written
        // as 0 to 127. 100 bytes make a single run with header 99, and 129 would make two runs.
        out += char(n - 1);
        out += data.substr(at, n);
    }
    return out;
}

// PackBits and zstd data are checked whole before libtiff decodes them, which fills the strip
// and drops the rest; LZW and deflate data that decode short are refused too.
TEST_F(IoTest, ChecksPackBitsZstdAndShortStrips) {
    TiffPage layout; // strips 0 and 1 of 5 rows (100 bytes), strip 2 of 2 rows (40 bytes)
    layout.width = 20;
    layout.length = 12;
    layout.rowsPerStrip = 5;
    using Damage = std::function<std::string(const std::string& stored, const std::string& data)>;
    // libtiff can be built without zstd. The cases that need it are then skipped, as neither the
    // sound nor the damaged file could be made.
    const bool zstd = TIFFIsCODECConfigured(COMPRESSION_ZSTD) != 0;
    struct Case {
        const char* name;
        std::uint16_t compression;
        std::uint32_t strip; // the one damaged
        Damage stored;       // what is stored for it, from libtiff's bytes and its samples
        const char* message; // "": read, with the right samples
    } cases[] = {
        {"PackBits: a literal run claiming 10 bytes past the strip's end", COMPRESSION_PACKBITS, 1,
         [](const std::string&, const std::string& d) {
             std::string s = literalRuns(d);
             s[0] = char(109); // 110 bytes; 100 follow, which fill the strip
             return s;
         },
         ": strip 1 is corrupt: its PackBits data are cut short: the run at byte 0 needs 110 "
         "bytes after it, and 100 are left"},
        {"PackBits: a header byte after the last run", COMPRESSION_PACKBITS, 0,
         [](const std::string& s, const std::string&) { return s + char(5); },
         ": strip 0 is corrupt: its PackBits data are cut short: the run at byte "},
        {"PackBits: a repeat run past a full strip", COMPRESSION_PACKBITS, 1,
         [](const std::string& s, const std::string&) { return s + "\xf7\x01"; },
         ": strip 1 is corrupt: its PackBits data decode to more than the 100 bytes it can hold"},
        {"PackBits: a last strip decoding past a full strip", COMPRESSION_PACKBITS, 2,
         [](const std::string& s, const std::string&) {
             return s + literalRuns(std::string(61, '\0')); // 40 + 61 bytes
         },
         ": strip 2 is corrupt: its PackBits data decode to more than the 100 bytes it can hold"},
        {"PackBits: fewer bytes", COMPRESSION_PACKBITS, 0,
         [](const std::string&, const std::string& d) { return literalRuns(d.substr(1)); },
         ": strip 0 is corrupt: its PackBits data decode to 99 bytes, not 100"},
        {"PackBits: as libtiff writes it, with a no-op run", COMPRESSION_PACKBITS, 0,
         [](const std::string& s, const std::string&) { return s + "\x80"; }, ""},
        {"PackBits: a last strip stored with full rows", COMPRESSION_PACKBITS, 2,
         [](const std::string&, const std::string& d) {
             // 40 bytes of samples and 60 zeros make the 100 bytes of a full strip, the most that
             // is accepted. One zero more is the refused case above.
             return literalRuns(d + std::string(60, '\0'));
         },
         ""},
        {"zstd: bytes after the frame", COMPRESSION_ZSTD, 1,
         [](const std::string& s, const std::string&) { return s + "\x01\x02\x03"; },
         ": strip 1 is corrupt: its zstd data end at byte "},
        {"zstd: the last block not marked last", COMPRESSION_ZSTD, 0,
         [](const std::string&, const std::string& d) {
             std::string s = zstdFrame(d);
             // The lowest bit of a block's first header byte marks the last block. The strip's 100
             // bytes fit in one block, so with the bit cleared the frame announces another block
             // that does not follow, although all its samples can be decoded.
             s[ZSTD_frameHeaderSize(s.data(), s.size())] &= ~1; // the first block's header
             return s;
         },
         ": strip 0 is corrupt: its zstd data are cut short"},
        {"zstd: a frame of more bytes than a full strip", COMPRESSION_ZSTD, 1,
         [](const std::string&, const std::string& d) { return zstdFrame(d + d.substr(0, 20)); },
         ": strip 1 is corrupt: its zstd data decode to more than the 100 bytes it can hold"},
        {"zstd: a frame of fewer bytes", COMPRESSION_ZSTD, 0,
         [](const std::string&, const std::string& d) { return zstdFrame(d.substr(2)); },
         ": strip 0 is corrupt: its zstd data decode to 98 bytes, not 100"},
        {"zstd: not zstd", COMPRESSION_ZSTD, 0,
         [](const std::string&, const std::string&) { return std::string(30, '\x07'); },
         ": strip 0 is corrupt: invalid zstd data (Unknown frame descriptor)"},
        {"zstd: as libtiff writes it", COMPRESSION_ZSTD, 0,
         [](const std::string& s, const std::string&) { return s; }, ""},
        {"zstd: a frame that says its size", COMPRESSION_ZSTD, 2,
         [](const std::string&, const std::string& d) { return zstdFrame(d); }, ""},
        {"LZW: cut short", COMPRESSION_LZW, 1,
         [](const std::string& s, const std::string&) { return s.substr(0, s.size() / 2); },
         ": cannot read strip 1: LZWDecode: Strip 1 not terminated with EOI code"},
        {"LZW: a strip of 6 rows stored for 5", COMPRESSION_LZW, 1,
         [this](const std::string&, const std::string& d) {
             // Six rows, 120 bytes, are compressed as one stream and stored as a strip that may
             // hold 100. They need a file of their own, because writeTiff would not give a strip
             // of this layout so many samples.
             return encodedBy(file("longer.tif"), COMPRESSION_LZW, d + d.substr(0, 20));
         },
         ": strip 1 is corrupt: its LZW data decode to more than the 100 bytes it can hold"},
        {"LZW: as libtiff writes it", COMPRESSION_LZW, 0,
         [](const std::string& s, const std::string&) { return s; }, ""},
        {"LZW: a last strip stored with full rows", COMPRESSION_LZW, 2,
         [this](const std::string&, const std::string& d) {
             return encodedBy(file("full.tif"), COMPRESSION_LZW, d + std::string(60, '\0'));
         },
         ""},
        {"deflate: cut short", COMPRESSION_ADOBE_DEFLATE, 1,
         [](const std::string& s, const std::string&) { return s.substr(0, s.size() / 2); },
         ": strip 1 is corrupt: its deflate data are cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.compression == COMPRESSION_ZSTD && !zstd) {
            continue; // this libtiff reads no zstd
        }
        TiffPage p = layout;
        p.compression = c.compression;
        // The page is written once soundly and its three strips are collected. The second file
        // then gets the same stored bytes, except for the strip under test, so nothing but the
        // named damage distinguishes the two.
        const std::vector<std::string> stored = storedStrips(file("sound.tif"), p);
        // The callback below uses the strip number as an index into `stored`, so a wrong count has
        // to stop the test here.
        ASSERT_EQ(stored.size(), 3u);
        const std::string path = file("damaged.tif");
        writeTiff(path, {p}, "w", [&](std::size_t, std::uint32_t strip, const std::string& data) {
            return strip == c.strip ? c.stored(stored[strip], data) : stored[strip];
        });
        expectReadOrRefused(path, p, 0, c.message);
    }
}

// A description made for one channel of a multi-sample image: rewritten where it counts the
// samples, dropped where it cannot be rewritten, kept where it says nothing of them.
TEST(OneChannelDescription, RewritesDropsOrKeeps) {
    using glim::io::detail::oneChannelDescription;
    using glim::io::detail::SampledLayout;
    // In order: pages, rows, columns, samples per pixel, and whether the samples lie in separate
    // planes. rgbStack thus matches a shape of [4, 32, 48, 3], while `separate`, with 2 pages and
    // 3 planes, matches [2, 3, 32, 48].
    const SampledLayout rgbStack{4, 32, 48, 3, false}, rgb{1, 32, 48, 3, false};
    const SampledLayout separate{2, 32, 48, 3, true}, composite{1, 32, 48, 2, true};
    const std::string ome =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><OME xmlns=\"http://www."
        "openmicroscopy.org/Schemas/OME/2016-06\"><Image ID=\"Image:0\"><Pixels "
        "SizeC=\"3\" SizeZ=\"4\"><Channel SamplesPerPixel=\"3\"/><TiffData "
        "IFD=\"0\" PlaneCount=\"4\"/></Pixels></Image></OME>";
    // Dropping a channel moves several fields at once. With 2 pages of 3 separate planes, images=6
    // becomes images=2 and the channels line goes. Where 3 slices cannot make up 1 page, only the
    // first ImageJ line stays. For JSON the samples' axis is last when contiguous and before the
    // rows when separate. A description that needs no change keeps its spacing, a rewritten one is
    // compact. The nested case would take 400000 calls in a parser that recurses for each bracket.
    const struct Case {
        const char* name;
        std::string description;
        SampledLayout layout;
        std::string expected;
    } cases[] = {
        {"ImageJ RGB stack: its channels are pages' already",
         "ImageJ=1.11a\nimages=4\nslices=4\nhyperstack=true\n", rgbStack,
         "ImageJ=1.11a\nimages=4\nslices=4\nhyperstack=true\n"},
        {"ImageJ counting contiguous samples as channels",
         "ImageJ=1.53t\nimages=4\nchannels=3\nslices=4\nhyperstack=true\nmode=composite\nunit=um\n",
         rgbStack, "ImageJ=1.53t\nimages=4\nslices=4\nhyperstack=true\nunit=um\n"},
        {"ImageJ counting separate planes as channels, images counting them too",
         "ImageJ=1.53t\nimages=6\nchannels=3\nframes=2\nhyperstack=true\nloop=false", separate,
         "ImageJ=1.53t\nimages=2\nframes=2\nhyperstack=true\nloop=false"},
        {"ImageJ whose slices do not make the pages", "ImageJ=1.53t\nchannels=2\nslices=3\n",
         composite, "ImageJ=1.53t\n"},
        {"ImageJ with channels in pages, three samples each",
         "ImageJ=1.53t\nimages=12\nchannels=3\nslices=4\nhyperstack=true\n",
         SampledLayout{12, 32, 48, 3, false},
         "ImageJ=1.53t\nimages=12\nchannels=3\nslices=4\nhyperstack=true\n"},
        {"SCIFIO alike", "SCIFIO=0.42\nimages=1\nchannels=3\n", rgb, "SCIFIO=0.42\nimages=1\n"},
        {"tifffile's shape, contiguous", "{\"shape\": [32, 48, 3]}", rgb, "{\"shape\":[32,48]}"},
        // A TIFF ASCII tag: characters beyond it stay escaped, as tifffile writes them.
        {"tifffile's shape, a unit beyond ASCII",
         "{\"shape\": [32, 48, 3], \"unit\": \"\\u00b5m\"}", rgb,
         "{\"shape\":[32,48],\"unit\":\"\\u00b5m\"}"},
        {"tifffile's shape and axes, separate, with other fields",
         "{\"axes\": \"ZSYX\", \"foo\": 1, \"shape\": [2, 3, 32, 48]}", separate,
         "{\"axes\":\"ZYX\",\"foo\":1,\"shape\":[2,32,48]}"},
        {"tifffile's shape and axes, a stack", "{\"shape\": [4, 32, 48, 3], \"axes\": \"ZYXS\"}",
         rgbStack, "{\"shape\":[4,32,48],\"axes\":\"ZYX\"}"},
        {"tifffile's shape not ending in the samples", "{\"shape\": [3, 32, 48]}", rgb, ""},
        {"tifffile's shape of other pages", "{\"shape\": [5, 32, 48, 3]}", rgbStack, ""},
        {"tifffile's axes of another length", "{\"shape\": [32, 48, 3], \"axes\": \"YX\"}", rgb,
         ""},
        {"not JSON after all", "{\"shape\": [32, 48, 3]", rgb, ""},
        {"tifffile's older form", "shape=(32, 48, 3)", rgb, ""},
        {"OME-XML", ome, rgbStack, ""},
        {"OME-XML without a declaration", ome.substr(ome.find("<OME")), rgbStack, ""},
        {"tifffile's shape beside values nested deeper than any description needs",
         "{\"shape\": [32, 48, 3], \"deep\": " + std::string(400000, '[') +
             std::string(400000, ']') + "}",
         rgb, ""},
        {"other text", "Scanned with a flatbed at 600 dpi", rgb,
         "Scanned with a flatbed at 600 dpi"},
        {"none", "", rgb, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oneChannelDescription(c.description, c.layout), c.expected) << c.name;
    }
}

// The reader's description is that of what it reads: a channel of a colour image, or the grey
// image as it is.
TEST_F(IoTest, DescriptionIsThatOfTheChannelRead) {
    TiffPage rgb;
    rgb.width = 6;
    rgb.length = 4;
    rgb.samples = 3;
    rgb.photometric = PHOTOMETRIC_RGB;
    // Copied from rgb and changed back to one sample, so the two share their size and the same
    // shape of 4 rows by 6 columns fits both.
    TiffPage grey = rgb;
    grey.samples = 1;
    grey.photometric = PHOTOMETRIC_MINISBLACK;
    const std::string ome = "<?xml version=\"1.0\"?><OME><Image><Pixels SizeC=\"3\"><Channel "
                            "SamplesPerPixel=\"3\"/></Pixels></Image></OME>";
    const struct Case {
        const char* name;
        TiffPage page;
        std::size_t pages;
        int channel;
        std::string description, expected;
    } cases[] = {
        {"tifffile's RGB", rgb, 1, 1, "{\"shape\": [4, 6, 3]}", "{\"shape\":[4,6]}"},
        {"tifffile's RGB stack", rgb, 2, 0, "{\"shape\": [2, 4, 6, 3]}", "{\"shape\":[2,4,6]}"},
        {"OME-XML of RGB", rgb, 2, 2, ome, ""},
        {"ImageJ counting the samples as channels", rgb, 2, 1,
         "ImageJ=1.53t\nimages=2\nchannels=3\nslices=2\nmode=composite\n",
         "ImageJ=1.53t\nimages=2\nslices=2\n"},
        {"other text on RGB", rgb, 1, 0, "a scan", "a scan"},
        {"tifffile's grey", grey, 2, -1, "{\"shape\": [2, 4, 6]}", "{\"shape\": [2, 4, 6]}"},
        {"OME-XML of grey", grey, 1, 0, ome, ome},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TiffPage> pages(c.pages, c.page);
        // The description goes on the first page alone, and the reader has to find it there for a
        // stack as well.
        pages[0].description = c.description;
        writeTiff(file("in.tif"), pages);
        // The metadata are asked for without reading a page, so they must be complete once the
        // file is open. For the grey cases the expected text equals the input down to its spaces.
        EXPECT_EQ(ImageReader::open(file("in.tif"), c.channel)->metadata().description, c.expected);
    }
}

// A written page keeps what makes it show as the input did: its Photometric where the samples
// read count up from white (MinIsWhite, or a CMYK ink), its Orientation, the samples staying in
// the file's order, and a grey image's colour profile; an alpha or colour channel counts up from
// black, and a colour image's profile is not that of its channel.
TEST_F(IoTest, OutputShowsAsTheInputDid) {
    TiffPage grey;
    grey.width = 6;
    grey.length = 4;
    TiffPage minIsWhite = grey;
    minIsWhite.photometric = PHOTOMETRIC_MINISWHITE;
    // The pages are built as copies of one another, so their tags carry over: rgb starts from
    // `turned` and keeps its orientation, which is why its channels are expected with
    // ORIENTATION_BOTRIGHT, and profiledRgb inherits the same.
    TiffPage turned = grey;
    turned.orientation = ORIENTATION_BOTRIGHT;
    TiffPage transposed = minIsWhite;
    transposed.orientation = ORIENTATION_LEFTBOT;
    TiffPage whiteAndAlpha = minIsWhite;
    // Two samples of which the last is alpha. Channel 0 counts up from white as the page's tag
    // says, whereas channel 1 has to be written as counting up from black.
    whiteAndAlpha.samples = 2;
    whiteAndAlpha.extraSamples = 1;
    TiffPage cmyk = grey;
    cmyk.samples = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    TiffPage rgb = turned;
    rgb.samples = 3;
    rgb.photometric = PHOTOMETRIC_RGB;
    TiffPage invalid = grey;
    invalid.orientation = 9;
    const std::string profile(200, '\x2a'); // libtiff carries its bytes as they are
    TiffPage profiled = minIsWhite;
    profiled.iccProfile = profile;
    TiffPage profiledRgb = rgb;
    profiledRgb.iccProfile = profile;
    const struct Case {
        const char* name;
        TiffPage page;
        int channel;
        std::uint16_t photometric, orientation; // the output's
        std::string iccProfile;
    } cases[] = {
        {"grey", grey, -1, PHOTOMETRIC_MINISBLACK, ORIENTATION_TOPLEFT, ""},
        {"MinIsWhite", minIsWhite, -1, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, ""},
        {"turned half a turn", turned, -1, PHOTOMETRIC_MINISBLACK, ORIENTATION_BOTRIGHT, ""},
        {"MinIsWhite, rows and columns swapped", transposed, -1, PHOTOMETRIC_MINISWHITE,
         ORIENTATION_LEFTBOT, ""},
        {"MinIsWhite grey of grey and alpha", whiteAndAlpha, 0, PHOTOMETRIC_MINISWHITE,
         ORIENTATION_TOPLEFT, ""},
        {"the alpha of MinIsWhite grey", whiteAndAlpha, 1, PHOTOMETRIC_MINISBLACK,
         ORIENTATION_TOPLEFT, ""},
        {"the black ink of CMYK", cmyk, 3, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, ""},
        {"green of turned RGB", rgb, 1, PHOTOMETRIC_MINISBLACK, ORIENTATION_BOTRIGHT, ""},
        {"an orientation that does not exist", invalid, -1, PHOTOMETRIC_MINISBLACK,
         ORIENTATION_TOPLEFT, ""},
        {"grey with a colour profile", profiled, -1, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT,
         profile},
        {"a channel of RGB with a colour profile", profiledRgb, 0, PHOTOMETRIC_MINISBLACK,
         ORIENTATION_BOTRIGHT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TiffPage& p = c.page;
        writeTiff(file("in.tif"), {p});
        auto reader = ImageReader::open(file("in.tif"), c.channel);
        std::vector<double> page(std::size_t(p.length) * p.width);
        reader->readPage(0, page.data());
        glim::io::WriteOptions options;
        // The metadata are the path by which the input's photometric value, orientation and
        // profile reach the writer; `info` carries the size, the page count and the type.
        options.metadata = reader->metadata();
        auto writer = ImageWriter::create(file("out.tif"), reader->info(), options);
        writer->writePage(page.data());
        writer->commit();

        TIFF* tif = TIFFOpen(file("out.tif").c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::uint16_t photometric = 0, orientation = 0;
        std::uint32_t profileBytes = 0;
        const char* profileData = nullptr;
        // The calls must succeed, so both tags have to be present in the output, the default
        // orientation included. An absent one would leave the 0 set above.
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation));
        // libtiff hands out a pointer into its own memory, which TIFFClose frees, so the profile
        // is copied into a string before the file is closed.
        const std::string written =
            TIFFGetField(tif, TIFFTAG_ICCPROFILE, &profileBytes, &profileData)
                ? std::string(profileData, profileBytes)
                : "";
        TIFFClose(tif);
        EXPECT_EQ(photometric, c.photometric);
        EXPECT_EQ(orientation, c.orientation);
        EXPECT_EQ(written, c.iccProfile);
        // glim reads its output back as it read the input: the samples as stored.
        EXPECT_EQ(readPage(file("out.tif")), page);
        for (std::uint32_t col = 0; col < p.width; ++col) {
            for (std::uint32_t r = 0; r < p.length; ++r) {
                // Shows that reading neither inverts nor turns the samples: MinIsWhite values and
                // those of a rotated page come back as stored, at their place in the file.
                ASSERT_EQ(page[r + p.length * col], layoutValue(p, r, col, std::max(c.channel, 0)));
            }
        }
    }
}

TEST_F(IoTest, RefusesPagesOutOfRange) {
    writeTiff(file("a.tif"), {TiffPage{}, TiffPage{}});
    auto reader = ImageReader::open(file("a.tif"));
    std::vector<double> out(7 * 5);
    // Callers count pages from 0 and messages from 1, so index 2 is reported as page 3 and index
    // -1 as page 0.
    EXPECT_NE(failureOf([&] { reader->readPage(2, out.data()); }).find("has no page 3"),
              std::string::npos);
    EXPECT_NE(failureOf([&] { reader->readPage(-1, out.data()); }).find("has no page 0"),
              std::string::npos);
    // A refused request must leave the reader usable for the next valid one.
    EXPECT_NO_THROW(reader->readPage(1, out.data()));
}

// Readers on several threads keep their own libtiff messages: each thread's broken file has its
// own width, which libtiff's message shows as the strip size it expected.
TEST_F(IoTest, ReadersOnSeveralThreads) {
    const int threads = 4;
    auto pageOf = [](int t) {
        TiffPage p;
        // The widths 7 to 10 give strips of 35, 40, 45 and 50 bytes. A message that reached the
        // wrong thread would therefore contain the wrong number.
        p.width = 7 + std::uint32_t(t);
        return p;
    };
    for (int t = 0; t < threads; ++t) {
        const std::string bad = file("bad" + std::to_string(t) + ".tif");
        writeTiff(file("good" + std::to_string(t) + ".tif"), {pageOf(t)});
        writeTiff(bad, {pageOf(t)});
        std::string bytes = bytesOf(bad);
        // The offset lies beyond the end of these small files, so opening works and reading the
        // strip fails.
        patchTag(bytes, TIFFTAG_STRIPOFFSETS, 1000);
        putBytes(bad, bytes);
    }
    // Each thread counts in its own element, and the main thread looks at them after joining, so
    // no lock is needed. The elements must stay separate objects: a vector of bool would pack them
    // into shared words.
    std::vector<int> faults(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs. The objects
        // captured by reference outlive the workers, which are joined below.
        workers.emplace_back([&, t] {
            const std::string bad = file("bad" + std::to_string(t) + ".tif");
            const std::string expected = bad +
                                         ": cannot read strip 0: Read error at scanline "
                                         "4294967295; got 0 bytes, expected " +
                                         std::to_string(5 * (7 + t));
            for (int i = 0; i < 50; ++i) {
                const std::vector<double> out = readPage(file("good" + std::to_string(t) + ".tif"));
                // Checks one sample, (3, 4), at 3 + 5 * 4 in a page of 5 rows. Good and bad files
                // alternate 50 times, so that errors in one thread coincide with sound readings in
                // others.
                faults[t] += out[3 + 5 * 4] != layoutValue(pageOf(t), 3, 4, 0);
                faults[t] += failureOf([&] { readPage(bad); }) != expected;
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    EXPECT_EQ(faults, std::vector<int>(threads, 0));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(IoTest, WriterWithoutCommitLeavesTheTargetAlone) {
    const ImageInfo info{4, 3, 2, 1, SampleType::uint16};
    const std::vector<double> page(12, 1.0);
    {
        auto writer = ImageWriter::create(file("new.tif"), info);
        writer->writePage(page.data());
        writer->writePage(page.data());
        // Even with both pages written, the target does not exist before commit(); the one entry
        // is the temporary file in the same folder.
        EXPECT_EQ(listing().size(), 1u); // the temporary file
    }
    // The writer was destroyed without a commit and took its temporary file with it.
    EXPECT_EQ(listing(), std::vector<std::string>{});

    putBytes(file("old.tif"), "old content");
    // Covers a writer given up with none, one and both of its 2 pages. The complete one is not
    // committed either, so the old file has to survive in all three rounds.
    for (int pages = 0; pages <= 2; ++pages) {
        auto writer = ImageWriter::create(file("old.tif"), info);
        for (int p = 0; p < pages; ++p) {
            writer->writePage(page.data());
        }
        if (pages < 2) { // committing an incomplete stack fails
            // The failed commit must not have touched the target; its content is checked after the
            // loop, together with the removal of each round's temporary file.
            EXPECT_NE(failureOf([&] {
                          writer->commit();
                      }).find(std::to_string(pages) + " of 2 pages written"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(bytesOf(file("old.tif")), "old content");
    EXPECT_EQ(listing(), std::vector<std::string>{"old.tif"});
}

TEST_F(IoTest, CommitReplacesTheTargetWithUsualPermissions) {
    putBytes(file("out.png"), "old content");
    const ImageInfo info{2, 3, 1, 1, SampleType::uint8};
    const std::vector<double> page = {1, 2, 3, 4, 5, 6};
    auto writer = ImageWriter::create(file("out.png"), info);
    writer->writePage(page.data());
    // Refusing a second page must not spoil the first: the commit that follows succeeds and the
    // file reads back as the first page.
    EXPECT_NE(failureOf([&] { writer->writePage(page.data()); }).find("one page"),
              std::string::npos);
    writer->commit();
    EXPECT_EQ(readPage(file("out.png")), page);
    EXPECT_EQ(listing(), std::vector<std::string>{"out.png"});

    // The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, and a file made by another thread in between would get the wrong mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(file("out.png").c_str(), &st), 0);
    // The mode of an ordinary new file: 0644 under a mask of 022. A temporary file's private mode,
    // such as 0600, must not remain after the commit.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    ImageInfo stack{2, 3, 1, 1, SampleType::float32};
    auto tiff = ImageWriter::create(file("out.tif"), stack);
    tiff->writePage(page.data());
    EXPECT_NE(
        failureOf([&] { tiff->writePage(page.data()); }).find("all 1 pages are already written"),
        std::string::npos);
    tiff->commit();
    // A second commit is an error and not a silent repeat, and the file already in place stays
    // readable.
    EXPECT_NE(failureOf([&] { tiff->commit(); }).find("already committed"), std::string::npos);
    EXPECT_EQ(readPage(file("out.tif")), page);
}

TEST_F(IoTest, CreateRefusesWhatItCannotWrite) {
    fs::create_directory(file("sub"));
    const ImageInfo grey8{4, 3, 1, 1, SampleType::uint8};
    // Starts from the valid 4 x 3 grey page and changes the type and the page count, so that each
    // case is wrong in one respect.
    auto as = [grey8](SampleType type, std::int32_t pages = 1) {
        ImageInfo info = grey8;
        info.type = type;
        info.pages = pages;
        return info;
    };
    // The messages are matched in part, after the path that starts them. A name made of a dot and
    // letters, such as .tif, counts as a name without an extension. 32769 x 32768 has one row more
    // than 2^30 pixels would need.
    const struct Case {
        std::string path;
        ImageInfo info;
        const char* message;
    } cases[] = {
        {file("a.jpg"), grey8, "unknown image file extension '.jpg'; use .tif, .tiff or .png"},
        {file("a"), grey8, "no file name extension"},
        {file(".tif"), grey8, "no file name extension"},
        {file("a.png"), as(SampleType::float32),
         "PNG holds only 8 or 16-bit unsigned samples (uint8, uint16), not float32; write a .tif "
         "file"},
        {file("a.png"), as(SampleType::int16), "not int16"},
        {file("a.png"), as(SampleType::uint8, 2), "PNG holds one page, not 2"},
        {file("sub"), grey8, "is a directory"},
        {file("sub/"), grey8, "is a directory"},
        {file("missing/a.tif"), grey8, "does not exist"},
        {file("a.tif"), ImageInfo{0, 3, 1, 1, SampleType::uint8}, "empty"},
        {file("a.tif"), ImageInfo{32769, 32768, 1, 1, SampleType::uint8}, "too large"},
        {file("a.tif"), as(SampleType::uint8, 0), "at least one page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Nothing is written, so the refusals must come from create() itself.
        const std::string message = failureOf([&] { ImageWriter::create(c.path, c.info); });
        EXPECT_EQ(message.rfind(c.path + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // The folder must hold nothing but `sub`, so neither a target nor a temporary file is left
        // after a refusal.
        EXPECT_EQ(listing(), std::vector<std::string>{"sub"});
    }
}

// A replaced file keeps who may read it, a link stays a link and its file is replaced (a
// dangling one gets its file), and nothing else is left in the folders.
TEST_F(IoTest, ReplacingKeepsTheModeOwnerAndLinks) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const ImageInfo info{2, 3, 1, 1, SampleType::uint8};
    const std::vector<double> page = {1, 2, 3, 4, 5, 6};
    const struct Case {
        const char* label;
        // A link's target is taken relative to the folder the link is in: sub/a.png names
        // ../b.png, which is b.png at the root, and that names far/c.png. Writing to sub/a.png has
        // to land in far/c.png with both links still in place.
        std::vector<std::pair<std::string, std::string>> links; // name, what it names
        std::string existing; // a file there before, of mode `mode`; "" for none
        mode_t mode;
        std::string write, lands;
    } cases[] = {
        {"private file", {}, "out.png", 0600, "out.png", "out.png"},
        {"link", {{"link.png", "real.png"}}, "real.png", 0640, "link.png", "real.png"},
        {"chain of relative links across folders",
         {{"sub/a.png", "../b.png"}, {"b.png", "far/c.png"}},
         "far/c.png",
         0604,
         "sub/a.png",
         "far/c.png"},
        {"dangling link", {{"dangling.png", "new.png"}}, "", 0, "dangling.png", "new.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // `c` refers into the array, so the difference of the addresses is the case's number, and
        // each case gets a folder of its own. Making `c` a copy would break this.
        const std::string root = file(std::to_string(&c - cases));
        fs::create_directories(root + "/sub");
        fs::create_directories(root + "/far");
        if (!c.existing.empty()) {
            putBytes(root + "/" + c.existing, "old content");
            // The mode is set explicitly, since a newly created file's mode also depends on the
            // process's mask.
            ASSERT_EQ(::chmod((root + "/" + c.existing).c_str(), c.mode), 0);
        }
        for (const auto& [name, target] : c.links) {
            fs::create_symlink(target, root + "/" + name);
        }
        auto writer = ImageWriter::create(root + "/" + c.write, info);
        writer->writePage(page.data());
        writer->commit();
        EXPECT_EQ(readPage(root + "/" + c.lands), page);
        struct stat st {};
        ASSERT_EQ(::stat((root + "/" + c.lands).c_str(), &st), 0);
        // 07777 takes in the set-id and sticky bits beside the permissions, so none of them may
        // appear or vanish. Where no file was there before, the mode is that of an ordinary new
        // one.
        EXPECT_EQ(st.st_mode & 07777, c.existing.empty() ? 0666 & ~mask : c.mode);
        for (const auto& link : c.links) {
            EXPECT_TRUE(fs::is_symlink(root + "/" + link.first)) << link.first;
        }
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            // The writer's temporary names start with a dot. Looking through all folders of the
            // case also finds one left beside the link instead of beside the real file.
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        }
    }
    // A dangling link into a folder that does not exist is refused as that folder.
    fs::create_symlink("nowhere/x.png", file("lost.png"));
    EXPECT_NE(
        failureOf([&] { ImageWriter::create(file("lost.png"), info); }).find("does not exist"),
        std::string::npos);
    // The refused write must leave the link itself as it was.
    EXPECT_TRUE(fs::is_symlink(file("lost.png")));

    // Only root may give a file away; others keep theirs.
    if (::geteuid() == 0) {
        putBytes(file("theirs.png"), "old content");
        // A file that root creates would belong to root, so giving the old one another owner and
        // group shows whether both are carried over to the replacement.
        ASSERT_EQ(::chown(file("theirs.png").c_str(), 65534, 65534), 0);
        auto writer = ImageWriter::create(file("theirs.png"), info);
        writer->writePage(page.data());
        writer->commit();
        struct stat st {};
        ASSERT_EQ(::stat(file("theirs.png").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

// A name as long as the folder allows still gets its temporary file beside it, its name cut
// short, never inside a multi-byte character.
TEST_F(IoTest, TemporaryNamesFitTheLongestFileName) {
    const long longest = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 16);
    const ImageInfo info{2, 3, 1, 1, SampleType::uint8};
    const std::vector<double> page = {1, 2, 3, 4, 5, 6};
    std::vector<std::string> names;
    // Nine lengths up to the limit, so that the names cross the point from which a temporary name
    // with its additions no longer fits uncut.
    for (long length = longest - 8; length <= longest; ++length) {
        names.push_back(std::string(std::size_t(length) - 4, 'a') + ".png");
    }
    std::string accents; // two bytes a character, the cut falling inside one
    // Leaves room for the ending. With a limit of 255 the loop stops at 250 bytes, and the 5 bytes
    // of b.png make the name exactly as long as allowed.
    while (accents.size() + 4 + 2 <= std::size_t(longest)) {
        accents += "\xc3\xa9";
    }
    names.push_back(accents + "b.png");
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        auto writer = ImageWriter::create(file(name), info);
        writer->writePage(page.data());
        const std::vector<std::string> during = listing();
        ASSERT_EQ(during.size(), 1u);
        const std::string& temporary = during[0];
        EXPECT_EQ(temporary[0], '.');
        EXPECT_LE(temporary.size(), std::size_t(longest));
        // Whole characters only: after the cut comes the "." of ".glim-XXXXXX".
        const std::size_t kept = temporary.size() - std::strlen("..glim-XXXXXX");
        EXPECT_EQ(temporary.substr(kept + 1, 6), ".glim-");
        EXPECT_EQ(temporary.substr(1, kept), name.substr(0, kept));
        // name[kept] is the first byte that was cut off. In UTF-8 the bytes that continue a
        // character have the form 10xxxxxx; finding one here would mean that the cut went through
        // a character.
        EXPECT_NE(static_cast<unsigned char>(name[kept]) & 0xc0, 0x80u);
        writer->commit();
        EXPECT_EQ(listing(), std::vector<std::string>{name});
        EXPECT_EQ(readPage(file(name)), page);
        // The next name expects to find its own temporary file alone in the folder.
        fs::remove(file(name));
    }
}

// Several files put in place as one: when a rename fails - here because its folder was removed
// after the files were written - the renames made before it are undone, every target is as it
// was (a replaced file the same file again), and no file is left behind. With the exchange of
// the old and the new file, and with a hard link keeping the old one.
TEST_F(IoTest, CommitTogetherUndoesEveryRenameWhenOneFails) {
    using glim::io::detail::TempFile;
    const long longest = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
    // As long as the folder allows, so neither the temporary file nor a second name for the old
    // file can simply be the target's name with something added.
    const std::string longName = std::string(std::size_t(longest) - 4, 'n') + ".txt";
    const struct Target {
        std::string folder, name, old; // old: "" for a target that does not exist yet
    } targets[] = {
        {"a", longName, "old one"}, {"b", "two.txt", ""}, {"c", "three.txt", "old three"}};
    for (const bool exchange : {true, false}) {
        // `failing` is the index of the target whose rename fails. With 0 nothing has been renamed
        // before it, with 2 two renames have to be undone, one of a replaced file and one of a new
        // file.
        for (std::size_t failing = 0; failing <= 3; ++failing) { // 3: none fails
            SCOPED_TRACE(std::string(exchange ? "exchange" : "hard link") + ", failing " +
                         std::to_string(failing));
            // Each round starts from an empty folder, so files of a previous round cannot hide or
            // cause a failure.
            fs::remove_all(dir_);
            fs::create_directories(dir_);
            std::vector<ino_t> inodes;
            for (const Target& t : targets) {
                fs::create_directories(file(t.folder));
                struct stat st {};
                if (!t.old.empty()) {
                    putBytes(file(t.folder + "/" + t.name), t.old);
                    ::stat(file(t.folder + "/" + t.name).c_str(), &st);
                }
                // Keeps the vector in step with the targets. For a target that does not exist yet
                // it holds the 0 of the empty struct, which is not looked at later.
                inodes.push_back(st.st_ino);
            }
            std::vector<std::unique_ptr<TempFile>> files;
            std::vector<TempFile*> pointers;
            for (const Target& t : targets) {
                files.push_back(std::make_unique<TempFile>(file(t.folder + "/" + t.name)));
                const std::string text = "new " + t.name;
                ASSERT_EQ(glim::io::detail::writeAll(files.back()->fd(), text.data(), text.size()),
                          0);
                // commitTogether gets plain pointers, while `files` goes on owning the objects,
                // which must live until the call is over.
                pointers.push_back(files.back().get());
            }
            if (failing < 3) {
                // Removes the folder together with the temporary file already written in it, so
                // the rename has neither a source nor a place to go.
                fs::remove_all(file(targets[failing].folder));
                const std::string message = failureOf([&] {
                    glim::io::detail::commitTogether(pointers.data(), pointers.size(), exchange);
                });
                EXPECT_NE(message.find(targets[failing].name), std::string::npos) << message;
            } else {
                glim::io::detail::commitTogether(pointers.data(), pointers.size(), exchange);
            }
            // Destroys the temporary files before the folders are listed, so whatever they remove
            // at the end of their life is gone by then.
            files.clear();
            for (std::size_t k = 0; k < 3; ++k) {
                const Target& t = targets[k];
                if (k == failing) {
                    // This target's folder was removed by the test itself, so there is nothing to
                    // compare.
                    continue;
                }
                const std::string path = file(t.folder + "/" + t.name);
                std::vector<std::string> expected;
                if (failing == 3) {
                    EXPECT_EQ(bytesOf(path), "new " + t.name);
                    expected.push_back(t.name);
                } else if (t.old.empty()) {
                    EXPECT_FALSE(fs::exists(path)) << path;
                } else {
                    EXPECT_EQ(bytesOf(path), t.old);
                    struct stat st {};
                    ::stat(path.c_str(), &st);
                    // The same inode means that the old file itself is back under its name. A copy
                    // with the same content would pass the check on the bytes, but would cut off
                    // other hard links to the file.
                    EXPECT_EQ(st.st_ino, inodes[k]) << path;
                    expected.push_back(t.name);
                }
                std::vector<std::string> names;
                for (const auto& e : fs::directory_iterator(file(t.folder))) {
                    names.push_back(e.path().filename().string());
                }
                // At most one name is expected in each folder, so the unspecified order of the
                // listing does not matter, and any extra name fails.
                EXPECT_EQ(names, expected) << t.folder;
            }
        }
    }
}

// Whether two names are one file: by inode when both exist, by where they land when not.
TEST_F(IoTest, SameFileByInodeOrByWhereTheNameLands) {
    using glim::io::detail::sameFile;
    fs::create_directories(file("sub"));
    putBytes(file("x.png"), "x");
    putBytes(file("y.png"), "y");
    fs::create_hard_link(file("x.png"), file("hard.png"));
    fs::create_symlink("x.png", file("soft.png"));
    fs::create_symlink("new.png", file("dangling.png"));
    // A link to a folder, so that sub/new.png and into/new.png are one place although neither file
    // exists.
    fs::create_symlink("sub", file("into"));
    const struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {file("x.png"), file("x.png"), true},
        {file("x.png"), file("hard.png"), true},
        {file("x.png"), file("soft.png"), true},
        {file("x.png"), file("sub/../x.png"), true},
        {file("x.png"), file("y.png"), false},
        {file("x.png"), file("new.png"), false},
        {file("new.png"), file("new.png"), true},
        {file("new.png"), file("sub/../new.png"), true},
        {file("new.png"), file("./new.png"), true},
        {file("new.png"), file("dangling.png"), true},
        {file("sub/new.png"), file("into/new.png"), true},
        {file("new.png"), file("sub/new.png"), false},
        {file("new.png"), file("other.png"), false},
        {"new.png", file("new.png"), true}, // relative to the working folder, set below
        {"sub/../new.png", "new.png", true},
        {"new.png", file("sub/new.png"), false},
    };
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process; it is changed for the relative names in the
    // table and put back after the loop. The checks are EXPECT, so that a failed one does not
    // return before that.
    fs::current_path(dir_);
    for (const Case& c : cases) {
        EXPECT_EQ(sameFile(c.a, c.b), c.same) << c.a << " and " << c.b;
        // Both orders are tried, since one name may exist and the other not, and the answer must
        // not depend on which comes first.
        EXPECT_EQ(sameFile(c.b, c.a), c.same) << c.b << " and " << c.a;
    }
    fs::current_path(previous);
}

// BigTIFF where the classic 4 GiB might not hold the file: 3.2 GiB of uint16 samples fit
// uncompressed and deflate- or zstd-compressed, not LZW-compressed, which can grow noisy data
// by half; 4 GiB never fit.
TEST(TiffLayout, BigTiffWhereTheCompressedDataMightPassFourGiB) {
    // 2048 x 2048 x 400 samples of 2 bytes are 3355443200 bytes, below 2^32 = 4294967296. Half as
    // much again is 5033164800, above it, which is why LZW alone needs BigTIFF here.
    const ImageInfo stack{2048, 2048, 400, 1, SampleType::uint16};
    ImageInfo larger = stack;
    // 512 pages make exactly 2^32 bytes, so the samples alone reach the limit before any header or
    // directory is added. The test only computes; no file of this size is written.
    larger.pages = 512;
    const struct {
        const ImageInfo& info;
        glim::io::Compression compression;
        bool big;
    } cases[] = {
        {stack, glim::io::Compression::none, false}, {stack, glim::io::Compression::deflate, false},
        {stack, glim::io::Compression::zstd, false}, {stack, glim::io::Compression::lzw, true},
        {larger, glim::io::Compression::none, true}, {larger, glim::io::Compression::deflate, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glim::io::detail::needsBigTiff(c.info, 64, c.compression), c.big)
            << c.info.pages << " pages, " << glim::io::name(c.compression);
    }
}

} // namespace

namespace {

// Another library in the process that declared the GeoTIFF tags first - as GDAL and the GeoTIFF
// library do: numbers with a 16-bit count, the nodata value a plain string - still reads them as
// it declared them once glim has read a file. In a process of its own, where glim has installed
// nothing yet.
TIFFExtendProc otherParent = nullptr;
// Writable arrays, because the field name in TIFFFieldInfo is a non-const char pointer.
char otherNodata[] = "GDALNoDataValue", otherKeys[] = "GeoKeyDirectory";
// The value before the name says whether a count is passed with the data. It is 0 for tag 42113,
// which is then set and read as one string pointer, and 1 for tag 34735, which takes a count and
// an array. The -1 lengths make that count a 16-bit one.
const TIFFFieldInfo otherFields[] = {
    {42113, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, otherNodata},
    {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, otherKeys},
};
void otherLibrarysTags(TIFF* tif) {
    // libtiff calls the extender for each file it opens. It adds its own fields and then passes
    // the handle on to the extender that was installed before it, so that a chain of libraries all
    // get their turn.
    TIFFMergeFieldInfo(tif, otherFields, 2);
    if (otherParent != nullptr)
        otherParent(tif);
}

// The file written with the other library's declarations, read by glim, then by libtiff again.
int readThroughBoth(const std::string& path) {
    // Has to come before the first file is opened, by libtiff directly or by glim, so that this
    // declaration is the earlier one. The returned extender is kept so that the chain is not
    // broken.
    otherParent = TIFFSetTagExtender(otherLibrarysTags);
    const std::uint16_t keys[] = {1, 1, 0, 1, 1024, 0, 1, 2};
    TIFF* out = TIFFOpen(path.c_str(), "w");
    const std::uint8_t row[4] = {1, 2, 3, 4};
    // The chain stops at the first call that fails. The arguments of the last two tags follow
    // their declarations: a string alone for 42113, a count and then the array for 34735.
    bool ok = out != nullptr && TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 4) &&
              TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1) &&
              TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8) &&
              TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(out, 42113, "-9999") && TIFFSetField(out, 34735, 8, keys) &&
              TIFFWriteScanline(out, const_cast<std::uint8_t*>(row), 0) == 1;
    if (out != nullptr)
        TIFFClose(out);
    // glim reads the file, and keeps both tags.
    const auto reader = glim::io::ImageReader::open(path);
    // A reference into the reader's metadata, valid because `reader` lives to the end of the
    // function.
    const auto& geo = reader->metadata().geoTags;
    ok = ok && geo.size() == 2;
    // The other library's declarations stand: the nodata value a string, the keys with
    // a 16-bit count.
    TIFF* in = TIFFOpen(path.c_str(), "r");
    const char* nodata = nullptr;
    std::uint16_t count = 0;
    const std::uint16_t* read = nullptr;
    // The order matters. TIFFGetField takes untyped arguments and fills them as the tag is
    // declared; if 42113 had become a tag with a count, the call would store a number through a
    // pointer meant for a string. So the declaration is tested first, and && keeps the call from
    // being made when it differs. The strings and arrays belong to the open file and are compared
    // before it is closed.
    ok = ok && in != nullptr && TIFFFieldPassCount(TIFFFieldWithTag(in, 42113)) == 0 &&
         TIFFGetField(in, 42113, &nodata) && std::string(nodata) == "-9999" &&
         TIFFGetField(in, 34735, &count, &read) && count == 8 && std::equal(keys, keys + 8, read);
    if (in != nullptr)
        TIFFClose(in);
    std::remove(path.c_str());
    return ok ? 0 : 1;
}

TEST(GeoTagsDeathTest, AnotherLibrarysDeclarationsStand) {
    // In this style the child process runs the test program from its start instead of continuing a
    // copy of this one. Tag declarations that glim installed during earlier tests are thus not
    // present in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process number keeps runs at the same time apart. The child executes this line again and
    // so uses a name with its own number.
    const std::string path =
        (fs::temp_directory_path() / ("glim-geotags-" + std::to_string(::getpid()) + ".tif"))
            .string();
    // The statement has to end the process, so the result is passed to exit: 0 when all checks
    // held, 1 otherwise. The empty pattern accepts any output on stderr.
    EXPECT_EXIT(std::exit(readThroughBoth(path)), ::testing::ExitedWithCode(0), "");
}

} // namespace
