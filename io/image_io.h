#pragma once
// Reading and writing grey-level images and multi-page stacks: TIFF (libtiff) and PNG (libpng).
//
// A page is handed over as an M x N column-major array (kernels/arrays.h): M is the image height
// (rows, y downwards), N its width (columns, x to the right), element (r, c) at r + M*c. Pages
// are read as doubles, the sample values converted exactly; they are written as samples of the
// file's type, or as doubles converted to that type as documented at `toSample`.
//
// Every failure is an IoError whose message starts with the file's path; messages number pages
// from 1 ("page 3 of 200"), the API from 0. libtiff and libpng never print: their messages end up
// in the IoError text. (glim_io replaces libtiff's process-wide handlers, which print on stderr,
// the first time it touches a TIFF; its own handlers are per file, so readers and writers on
// different threads keep their messages apart.)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace glim::io {

namespace detail {
class TempFile;
}

// A file that cannot be read or written as asked: the message names the file and the problem.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SampleType { uint8, int8, uint16, int16, uint32, int32, float32, float64 };

// "uint8", "float32", ...
const char* name(SampleType type);

// The file's sample value nearest to v: integers round half away from zero and saturate at the
// type's limits (NaN becomes 0, +-infinity the limit); float32 rounds to nearest (overflowing to
// +-infinity as IEEE conversion does), float64 is exact.
double toSample(double v, SampleType type);

// A float32 sample as a double and back, bit for bit, as float64 samples are: a NaN keeps its
// sign, its quiet bit and its payload (in the double's leading payload bits), where the
// processor's conversion would quiet a signalling NaN (0x7f800001 would come back 0x7fc00001).
// Every other value converts as C++ converts it. floatSample is toSample's float32 rounding
// into the float; a NaN floatValue did not make converts as the processor converts it.
double floatValue(float sample);
float floatSample(double v);

// The bytes of one sample of `type`.
std::size_t sampleBytes(SampleType type);

// The one conversion between a page's values and its samples (native byte order, the C type of
// `type`), which every reader, writer and front end goes through. storeSamples: samples[j] = the
// sample of `type` nearest to v[j] (toSample). loadSamples: v[j] = the value of samples[j],
// exactly (a float NaN's bits kept, floatValue).
void storeSamples(SampleType type, const double* v, std::size_t n, void* samples);
void loadSamples(SampleType type, const void* samples, std::size_t n, double* v);

struct ImageInfo {
    std::int32_t rows = 0;     // M, height
    std::int32_t columns = 0;  // N, width
    std::int32_t pages = 0;    // 1 for a 2-D image
    std::int32_t channels = 0; // samples per pixel in the file (1 for grey); ignored on writing
    SampleType type = SampleType::uint8;
};

// Images larger than this (per page, rows * columns) are refused before anything is allocated.
inline constexpr std::int64_t maxPixelsPerPage = std::int64_t{1} << 30;

// TIFF compressions glim writes; zstd only where libtiff was built with it.
enum class Compression { none, deflate, lzw, zstd };

// The difference a compressed TIFF's samples are stored as: none; horizontal (each sample less
// its left neighbour, TIFF's predictor 2, for integers); floatingPoint (the bytes of float
// samples differenced, predictor 3). Not every reader undoes one: ImageJ 1.53t ignores a
// predictor on deflate data and the floating-point one on any, tifffile without imagecodecs the
// floating-point one, so a file takes one only where asked for (WriteOptions).
enum class Predictor { none, horizontal, floatingPoint };

// A TIFF tag glim does not interpret, as read: its number, its count of values and their bytes
// (in the machine's byte order, as libtiff hands them over).
struct StoredTag {
    std::uint16_t tag = 0;
    std::uint32_t count = 0;
    std::string bytes;
};

// What a TIFF says about its pixels beyond their values, kept from input to output so that
// viewers and stitching keep voxel size and axes. Empty for a PNG.
struct ImageMetadata {
    Compression compression = Compression::none; // the first page's; none if glim cannot write it
    // The first page's ImageDescription (ImageJ, OME-XML, tifffile's JSON), or "". With a
    // channel taken out of several samples, made to describe that channel alone, or "" where it
    // cannot be (detail::oneChannelDescription).
    std::string description;
    bool hasResolution = false;
    float xResolution = 0, yResolution = 0; // pixels per unit
    std::uint16_t resolutionUnit = 2;       // TIFF's: 1 none, 2 inch, 3 centimetre
    Predictor predictor = Predictor::none;  // the first page's
    // The samples read count up from white (the first page's Photometric MinIsWhite, or an ink
    // of a separated - CMYK - image): the output says so too, so that it shows as the input did.
    bool minIsWhite = false;
    // The first page's Orientation (1 to 8; 1, rows from the top and columns from the left,
    // where it is absent or invalid): the samples are kept in the file's order, so the output
    // carries it to be shown as the input is.
    std::uint16_t orientation = 1;
    // The first page's ICC profile (InterColorProfile), which colour-managed viewers show the
    // samples through; kept for a grey input only, since a colour one's does not describe one
    // of its channels. "" for none.
    std::string iccProfile;
    // The first page's GeoTIFF tags (pixel scale, tie points, transformation, geokeys and their
    // parameters) and GDAL's nodata value: where the image lies on the ground and which value is
    // missing, by which map viewers place and mask it. GDAL's metadata tag is left out: its band
    // statistics and names are the input's.
    std::vector<StoredTag> geoTags;
};

class ImageReader {
public:
    // Opens `path` (format from its content, not its name) and reads its header; for a TIFF, the
    // header of every page, which must all agree in size, samples per pixel and type. Refused
    // before anything is allocated for the pixels: a file that is not a regular file, and a
    // header whose image data the file cannot hold (more than its strips or tiles, or the whole
    // file, could decode to under the compression's largest ratio). `channel`
    // picks one sample of a colour or multi-channel image (0-based); -1 accepts grey images only
    // and refuses others with a message that suggests choosing a channel.
    //
    // TIFF: 8, 16, 32-bit integer (signed or not) and 32, 64-bit float samples, any number per
    // pixel, strips or tiles, contiguous or separate planes, BigTIFF, any compression libtiff
    // decodes; pages flagged as reduced-resolution previews are skipped. Refused: other bit
    // depths, palette and complex images. Sample values are taken as stored (a MinIsWhite image
    // is not inverted; ImageMetadata says so, and the writer writes it so). PNG: 1, 2, 4-bit grey
    // is scaled to 8 bits; a palette image needs a channel and is expanded to RGB (RGBA when it has
    // transparency); 16-bit samples are uint16.
    static std::unique_ptr<ImageReader> open(const std::string& path, int channel = -1);
    virtual ~ImageReader() = default;

    virtual const ImageInfo& info() const = 0;
    virtual const ImageMetadata& metadata() const = 0;
    // Page `page` (0-based) into `out`, rows * columns doubles, column-major. Pages may be read
    // in any order; reading is not thread-safe (one reader per thread).
    virtual void readPage(std::int32_t page, double* out) = 0;
};

struct WriteOptions {
    Compression compression = Compression::none; // TIFF only; PNG is always deflate-compressed
    // TIFF only: the description goes on the first page (as ImageJ and OME write it), the
    // resolution on every page.
    ImageMetadata metadata;
    // TIFF only, and only with a compression. The floating-point predictor is for float samples:
    // integer ones take the horizontal one in its place.
    Predictor predictor = Predictor::none;
};

// "none", "deflate", "lzw", "zstd".
const char* name(Compression compression);
// "none", "horizontal", "floating-point".
const char* name(Predictor predictor);
// Whether this libtiff writes `compression`.
bool canWrite(Compression compression);

// The format ImageWriter::create writes under a file's name: TIFF for .tif and .tiff, PNG for
// .png, in any case (io/file_name.h); none for any other name.
enum class ImageFormat { none, tiff, png };
ImageFormat imageFormatOf(const std::string& path);

class ImageWriter {
public:
    // Creates `path` for `info.pages` pages of the given size and type, format from the name's
    // extension (imageFormatOf); each page has one sample per pixel (grey). The
    // data go to a temporary file beside `path` (detail::TempFile: links followed, a replaced
    // file's mode kept); commit() renames it into place, and a writer destroyed without commit()
    // removes it, so `path` never holds a partial image. PNG holds one page of uint8 or uint16
    // only. A TIFF whose data would exceed about
    // 3.9 GiB is written as BigTIFF.
    static std::unique_ptr<ImageWriter> create(const std::string& path, const ImageInfo& info,
                                               const WriteOptions& options = {});
    virtual ~ImageWriter() = default;

    // The size and sample type of the pages, as created.
    virtual const ImageInfo& info() const = 0;
    // The next page, in order: rows * columns samples of info().type, column-major, in the
    // machine's byte order - the samples a restoration stores (storeSamples), written as they
    // are.
    virtual void writePage(const void* samples) = 0;
    // The next page from its values, rows * columns doubles, column-major, each converted with
    // toSample: the same file as their storeSamples written.
    void writePage(const double* page);
    // Finishes the file (all pages written) and flushes it to disk under its temporary name,
    // which it hands over for detail::commitTogether, to be put in place with other files; a
    // second call returns it again. `path` is not touched. After any failure the writer is
    // unusable.
    virtual detail::TempFile& finish() = 0;
    // finish(), then the file renamed to `path`. After any failure the writer is unusable and
    // `path` is left as it was.
    void commit();
};

} // namespace glim::io
