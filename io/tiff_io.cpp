// TIFF through libtiff's C API, one TIFF* per reader or writer. Each TIFF* gets its own error
// handler (TIFFOpenOptions), which collects libtiff's messages for the IoError text; warnings
// (unknown tags, odd but readable values) never fail a read and are dropped, but for libjpeg's.

#include "io/formats.h"
#include "io/samples.h"
#include "io/strip_checks.h"
#include "io/tiff_description.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

namespace glim::io::detail {
namespace {

// What libtiff reported about one TIFF*. Filled from C callbacks, which must not throw.
struct TiffMessages {
    std::string path; // the IoError names the file; libtiff's own mention of it is dropped
    std::string errors;
};

int recordError(TIFF*, void* user, const char*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    try {
        auto* messages = static_cast<TiffMessages*>(user);
        std::string message = text;
        const std::string prefix = messages->path + ": ";
        if (message.compare(0, prefix.size(), prefix) == 0) {
            message.erase(0, prefix.size());
        }
        std::string& errors = messages->errors;
        if (errors.size() < 1000 && errors.find(message) == std::string::npos) {
            errors += errors.empty() ? "" : "; ";
            errors += message;
        }
    } catch (...) {
    }
    return 1; // handled: the process-wide handlers are not called
}

// libjpeg reports damaged data only as warnings: a strip cut short, which it fills with grey,
// or a bad Huffman code. Those count as errors; libtiff's own warnings do not.
int recordWarning(TIFF* tif, void* user, const char* module, const char* format, va_list args) {
    if (module != nullptr && std::strcmp(module, "JPEGLib") == 0) {
        return recordError(tif, user, module, format, args);
    }
    return 1;
}

// libtiff reports a few errors without a TIFF* (allocation failures before the handle exists);
// those go to its process-wide handler, which would print on stderr. This one keeps the last
// such message of the calling thread instead.
thread_local char orphanError[512];

void recordOrphanError(const char*, const char* format, va_list args) {
    std::vsnprintf(orphanError, sizeof orphanError, format, args);
}

// The GeoTIFF tags and GDAL's nodata value (ImageMetadata::geoTags). libtiff knows them only once
// declared, and forgets what a writer declared at each new page, so they are declared for every
// directory of every file (TIFFSetTagExtender) - and since an extender is the whole process's,
// declared as the GeoTIFF library and GDAL declare them (numbers with a 16-bit count, texts as
// plain strings), and only where no other extender in the process has declared them already:
// a library beside glim in the same process (Python's) reads them as it always did.
char pixelScaleName[] = "ModelPixelScaleTag", tiePointName[] = "ModelTiepointTag",
     transformationName[] = "ModelTransformationTag", geoKeysName[] = "GeoKeyDirectoryTag",
     geoDoublesName[] = "GeoDoubleParamsTag", geoTextName[] = "GeoAsciiParamsTag",
     nodataName[] = "GDAL_NODATA";
const TIFFFieldInfo geoFields[] = {
    {33550, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, pixelScaleName},
    {33922, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, tiePointName},
    {34264, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, transformationName},
    {34735, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_SHORT, FIELD_CUSTOM, 1, 1, geoKeysName},
    {34736, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, geoDoublesName},
    {34737, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, geoTextName},
    {42113, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, nodataName},
};

TIFFExtendProc parentExtender = nullptr;

void declareGeoTags(TIFF* tif) {
    if (parentExtender != nullptr) {
        parentExtender(tif);
    }
    for (const TIFFFieldInfo& field : geoFields) {
        if (TIFFFindField(tif, field.field_tag, TIFF_ANY) == nullptr) {
            TIFFMergeFieldInfo(tif, &field, 1);
        }
    }
}

// A GeoTIFF tag's values as stored, read through whatever declaration is in force (glim's, or
// that of another library in the process): with a 16-bit or 32-bit count, or a plain string.
bool readStoredTag(TIFF* tif, std::uint16_t tag, StoredTag& stored) {
    const TIFFField* field = TIFFFieldWithTag(tif, tag);
    if (field == nullptr) {
        return false;
    }
    const TIFFDataType type = TIFFFieldDataType(field);
    const void* values = nullptr;
    std::uint32_t count = 0;
    if (!TIFFFieldPassCount(field)) {
        const char* text = nullptr;
        if (type != TIFF_ASCII || !TIFFGetField(tif, tag, &text) || text == nullptr) {
            return false;
        }
        values = text;
        count = std::uint32_t(std::strlen(text) + 1);
    } else if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        if (!TIFFGetField(tif, tag, &count, &values)) {
            return false;
        }
    } else {
        std::uint16_t shortCount = 0;
        if (!TIFFGetField(tif, tag, &shortCount, &values)) {
            return false;
        }
        count = shortCount;
    }
    if (values == nullptr) {
        return false;
    }
    stored = {tag, count,
              std::string(static_cast<const char*>(values),
                          std::size_t(count) * std::size_t(TIFFDataWidth(type)))};
    return true;
}

// The same written back, through the declaration in force.
bool writeStoredTag(TIFF* tif, const StoredTag& stored) {
    const TIFFField* field = TIFFFieldWithTag(tif, stored.tag);
    if (field == nullptr) {
        return false;
    }
    if (!TIFFFieldPassCount(field)) {
        const std::string text(stored.bytes.c_str()); // up to its terminating NUL
        return TIFFSetField(tif, stored.tag, text.c_str()) != 0;
    }
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        return TIFFSetField(tif, stored.tag, stored.count, stored.bytes.data()) != 0;
    }
    if (stored.count > 0xffff) {
        return true; // more values than a 16-bit count holds: left out, as its readers would
    }
    return TIFFSetField(tif, stored.tag, int(stored.count), stored.bytes.data()) != 0;
}

void installProcessHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(recordOrphanError);
        TIFFSetWarningHandler(nullptr);
        parentExtender = TIFFSetTagExtender(declareGeoTags);
    });
}

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

std::unique_ptr<TIFFOpenOptions, OptionsDeleter> makeOptions(TiffMessages& messages) {
    installProcessHandlers();
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), recordError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), recordWarning, &messages);
    return options;
}

// Starts an operation: forgets earlier messages.
void clear(TiffMessages& messages) {
    messages.errors.clear();
    orphanError[0] = '\0';
}

// ": <libtiff's messages>", or "" when it said nothing.
std::string reported(const TiffMessages& messages) {
    if (!messages.errors.empty()) {
        return ": " + messages.errors;
    }
    return orphanError[0] != '\0' ? std::string(": ") + orphanError : std::string();
}

std::unique_ptr<unsigned char[]> allocateBytes(std::uint64_t size, const std::string& where) {
    try {
        if (size > SIZE_MAX) {
            throw std::bad_alloc();
        }
        // Not value-initialised: the pages of a large buffer are touched only as they fill.
        return std::unique_ptr<unsigned char[]>(new unsigned char[static_cast<std::size_t>(size)]);
    } catch (const std::bad_alloc&) {
        throw IoError(where + ": not enough memory for " + std::to_string(size) +
                      " bytes of image data");
    }
}

// The layout of one page as the reader needs it; the pages of a stack share width, length,
// samples per pixel and type.
struct PageFormat {
    std::uint32_t width = 0, length = 0;
    std::uint16_t samples = 1;
    SampleType type = SampleType::uint8;
    bool colour = false;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t extraSamples = 0; // the last ones of each pixel: alpha, or unspecified
    bool separate = false;          // PlanarConfig 2: one plane per sample
    bool tiled = false;
    std::uint32_t tileWidth = 0, tileLength = 0, rowsPerStrip = 0;
    std::uint16_t compression = COMPRESSION_NONE;
    bool deflate = false;      // zlib streams, checked whole before libtiff decodes them
    bool checked = false;      // deflate, PackBits, LZW or zstd: stored bytes checked first
    bool reversedBits = false; // FillOrder 2: libtiff reverses the bits of each byte first
};

std::string describe(const PageFormat& f) {
    return std::to_string(f.width) + " x " + std::to_string(f.length) + " pixels, " +
           std::to_string(f.samples) + (f.samples == 1 ? " sample" : " samples") +
           " per pixel of " + name(f.type);
}

// The largest number of decoded bytes one stored byte of each compression can give, a little
// over the format's limit: zlib's 1032 for deflate, 64 for PackBits (two bytes for a run of 128),
// about 2560 for LZW's 12-bit codes, a few hundred for JPEG (a bit or two per 8 x 8 block at
// least); 2^16 for the others, whose limits (ZSTD's and LZMA's near 2^15) are looser.
std::uint64_t largestExpansion(std::uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
        return 1;
    case COMPRESSION_PACKBITS:
        return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 1100;
    case COMPRESSION_LZW:
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
        return 4096;
    default:
        return std::uint64_t{1} << 16;
    }
}

// Refuses a page whose header describes more image data than the whole file could decode to.
// Such a header (a few bytes claiming a gigapixel) would otherwise have the reader and its
// caller allocate for pixels that are not there. Strips and tiles that lie beyond the end of the
// file are left to the reading, which names them.
void checkDataInFile(TIFF* tif, const PageFormat& f, std::uint16_t compression,
                     std::uint64_t fileSize, const std::string& where) {
    const std::uint64_t striles = f.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const std::uint64_t planes = f.separate ? f.samples : 1;
    const std::uint64_t decoded =
        f.tiled ? striles * TIFFTileSize64(tif) : planes * f.length * TIFFScanlineSize64(tif);
    if (decoded / largestExpansion(compression) > fileSize) {
        const bool plain = compression == COMPRESSION_NONE;
        throw IoError(where + (plain ? ": is truncated" : ": is corrupt") +
                      ": its header describes " + std::to_string(decoded) +
                      " bytes of image data, but the whole file holds " + std::to_string(fileSize) +
                      " bytes" + (plain ? "" : ", which cannot decode to that many"));
    }
}

// Reads and checks the current directory's layout, before anything is allocated for it.
PageFormat inspect(TIFF* tif, const std::string& where, std::uint64_t fileSize) {
    PageFormat f;
    std::uint32_t depth = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &depth);
    checkPageSize(where, f.length, f.width);
    if (depth > 1) {
        throw IoError(where + ": volumetric TIFF (ImageDepth " + std::to_string(depth) +
                      ") is not supported; store the slices as pages");
    }

    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
    std::uint16_t bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);

    if (photometric == PHOTOMETRIC_PALETTE) {
        throw IoError(where + ": is a palette (indexed-colour) image, which glim does not read; "
                              "convert it to grey or RGB");
    }
    if (photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV) {
        throw IoError(where + ": LogL / LogLuv images are not supported");
    }
    if (format == SAMPLEFORMAT_COMPLEXINT || format == SAMPLEFORMAT_COMPLEXIEEEFP) {
        throw IoError(where + ": has complex samples, which glim does not read");
    }
    // SampleFormat "void" (untyped) is read as unsigned, as most readers do.
    const bool isFloat = format == SAMPLEFORMAT_IEEEFP;
    const bool isSigned = format == SAMPLEFORMAT_INT;
    if (isFloat && bits == 32) {
        f.type = SampleType::float32;
    } else if (isFloat && bits == 64) {
        f.type = SampleType::float64;
    } else if (!isFloat && bits == 8) {
        f.type = isSigned ? SampleType::int8 : SampleType::uint8;
    } else if (!isFloat && bits == 16) {
        f.type = isSigned ? SampleType::int16 : SampleType::uint16;
    } else if (!isFloat && bits == 32) {
        f.type = isSigned ? SampleType::int32 : SampleType::uint32;
    } else {
        throw IoError(where + ": has " + std::to_string(bits) + "-bit " +
                      (isFloat ? "floating-point" : "integer") +
                      " samples; glim reads 8, 16, 32-bit integers and 32, 64-bit floats");
    }
    if (f.samples == 0) {
        throw IoError(where + ": has no samples per pixel");
    }

    if (photometric == PHOTOMETRIC_YCBCR) {
        if (compression == COMPRESSION_JPEG) {
            // The JPEG codec converts to RGB itself, undoing the chroma subsampling.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        } else {
            std::uint16_t h = 1, v = 1;
            TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
            if (planar == PLANARCONFIG_CONTIG && (h != 1 || v != 1)) {
                throw IoError(where + ": YCbCr with chroma subsampling is not supported");
            }
        }
    }
    f.colour = photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ||
               photometric == PHOTOMETRIC_SEPARATED || photometric == PHOTOMETRIC_CIELAB ||
               photometric == PHOTOMETRIC_ICCLAB || photometric == PHOTOMETRIC_ITULAB;
    f.separate = planar == PLANARCONFIG_SEPARATE && f.samples > 1;
    f.photometric = photometric;
    std::uint16_t extraCount = 0;
    const std::uint16_t* extraKinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds)) {
        f.extraSamples = std::min(extraCount, f.samples);
    }

    // The decoded row of one strip or tile must be exactly what the loops below walk through.
    const std::uint64_t sampleBytes = bytesPerSample(f.type);
    const std::uint64_t perPixel = f.separate ? 1 : f.samples;
    f.tiled = TIFFIsTiled(tif) != 0;
    std::uint64_t rowBytes = 0, expected = 0;
    if (f.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &f.tileLength);
        const std::uint64_t tilePixels = std::uint64_t{f.tileWidth} * f.tileLength;
        if (tilePixels == 0 ||
            tilePixels > std::max<std::uint64_t>(std::uint64_t{f.width} * f.length, 1u << 24)) {
            throw IoError(where + ": invalid tile size " + std::to_string(f.tileWidth) + " x " +
                          std::to_string(f.tileLength));
        }
        rowBytes = TIFFTileRowSize64(tif);
        expected = f.tileWidth * perPixel * sampleBytes;
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &f.rowsPerStrip);
        f.rowsPerStrip = std::clamp<std::uint32_t>(f.rowsPerStrip, 1, f.length);
        rowBytes = TIFFScanlineSize64(tif);
        expected = f.width * perPixel * sampleBytes;
    }
    if (rowBytes != expected) {
        throw IoError(where + ": unsupported sample layout (" + std::to_string(rowBytes) +
                      " bytes per row where " + std::to_string(expected) + " were expected)");
    }
    checkDataInFile(tif, f, compression, fileSize, where);
    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    f.compression = compression;
    f.deflate = compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
    f.checked = f.deflate || compression == COMPRESSION_PACKBITS ||
                compression == COMPRESSION_LZW || compression == COMPRESSION_ZSTD;
    f.reversedBits = fillOrder == FILLORDER_LSB2MSB;
    return f;
}

// Runs zlib over the whole deflate stream of a strip or tile. libtiff inflates only until the
// strip is full, so it never reads the stream's adler-32 trailer, and with libdeflate it hands
// back half-decoded output, without a word, for a stream longer than the strip.
class StreamCheck {
public:
    explicit StreamCheck(const std::string& where) {
        if (inflateInit(&z_) != Z_OK) {
            throw IoError(where + ": not enough memory to decode deflate data");
        }
    }
    ~StreamCheck() { inflateEnd(&z_); }
    StreamCheck(const StreamCheck&) = delete;
    StreamCheck& operator=(const StreamCheck&) = delete;

    // "" when `data` is one zlib stream that decodes to `least` to `most` bytes and whose
    // checksum holds, otherwise what is wrong with it; *decoded is the count decoded.
    // `scratch` (`most` bytes) receives them. Decoding stops past `most`: a stream of more is
    // not read to its end, so a small file cannot make the check inflate without bound.
    std::string fault(const unsigned char* data, std::uint64_t size, unsigned char* scratch,
                      std::uint64_t least, std::uint64_t most, std::uint64_t* decoded) {
        inflateReset(&z_);
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = 0;
        z_.avail_out = 0;
        std::uint64_t inputLeft = size, produced = 0;
        unsigned char beyond = 0;
        for (;;) {
            if (z_.avail_in == 0 && inputLeft > 0) {
                z_.avail_in = static_cast<uInt>(std::min<std::uint64_t>(inputLeft, UINT_MAX));
                inputLeft -= z_.avail_in;
            }
            if (z_.avail_out == 0) {
                const bool full = produced == most;
                z_.next_out = full ? &beyond : scratch + produced;
                z_.avail_out =
                    full ? 1
                         : static_cast<uInt>(std::min<std::uint64_t>(most - produced, UINT_MAX));
            }
            const uInt room = z_.avail_out;
            const int status = inflate(&z_, Z_NO_FLUSH);
            produced += room - z_.avail_out;
            *decoded = produced;
            if (produced > most) {
                return decodedCountFault("deflate", produced, least, most);
            }
            if (status == Z_STREAM_END) {
                break;
            }
            if (status == Z_DATA_ERROR) {
                const char* why = z_.msg != nullptr ? z_.msg : "";
                return std::strcmp(why, "incorrect data check") == 0
                           ? "its deflate checksum does not match its data"
                           : std::string("invalid deflate data (") + why + ")";
            }
            if (status == Z_NEED_DICT) {
                return "invalid deflate data (a preset dictionary)";
            }
            if (status == Z_MEM_ERROR) {
                return "not enough memory to decode its deflate data";
            }
            if (status == Z_BUF_ERROR && z_.avail_out > 0 && z_.avail_in == 0 && inputLeft == 0) {
                return "its deflate data are cut short";
            }
        }
        return decodedCountFault("deflate", produced, least, most);
    }

private:
    z_stream z_{};
};

bool sameShape(const PageFormat& a, const PageFormat& b) {
    return a.width == b.width && a.length == b.length && a.samples == b.samples && a.type == b.type;
}

class TiffReader final : public ImageReader {
public:
    TiffReader(const std::string& path, int channel) : path_(path), channel_(channel) {
        messages_.path = path;
    }

    // `fd` is handed to libtiff, which closes it with the TIFF*.
    void openFile(UniqueFd fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            throw IoError(path_ + ": cannot read: " + errnoText(errno));
        }
        fileSize_ = static_cast<std::uint64_t>(st.st_size);
        auto options = makeOptions(messages_);
        clear(messages_);
        // "m": read(), not mmap(): a file shrinking under a mapping would raise SIGBUS.
        tif_.reset(TIFFFdOpenExt(fd.get(), path_.c_str(), "rm", options.get()));
        if (!tif_) {
            throw IoError(path_ + ": not a readable TIFF file" + reported(messages_));
        }
        fd.release();

        const tdir_t directories = TIFFNumberOfDirectories(tif_.get());
        if (!messages_.errors.empty()) {
            throw IoError(path_ + ": cannot read the list of pages" + reported(messages_));
        }
        const std::int64_t count = std::min<std::int64_t>(directories, INT32_MAX);
        bool lastKept = false;
        for (std::int64_t d = 0; d < count; ++d) {
            const std::string where = detail::where(path_, d, count);
            if (d > 0 && !TIFFReadDirectory(tif_.get())) {
                throw IoError(where + ": cannot read the page's header" + reported(messages_));
            }
            // Previews (reduced-resolution images) are not slices of the stack.
            std::uint32_t subfile = 0;
            lastKept = !TIFFGetField(tif_.get(), TIFFTAG_SUBFILETYPE, &subfile) ||
                       (subfile & FILETYPE_REDUCEDIMAGE) == 0;
            if (!lastKept) {
                continue;
            }
            const PageFormat format = inspect(tif_.get(), where, fileSize_);
            if (offsets_.empty()) {
                first_ = format;
                readMetadata();
            } else if (!sameShape(format, first_)) {
                throw IoError(where + ": has " + describe(format) + ", but the first page has " +
                              describe(first_) + "; the pages of a stack must agree");
            }
            offsets_.push_back(TIFFCurrentDirOffset(tif_.get()));
        }
        if (offsets_.empty()) {
            throw IoError(path_ + ": has no full-resolution page");
        }
        // The scan left the last directory current.
        current_ = lastKept ? static_cast<std::int32_t>(offsets_.size() - 1) : -1;

        info_.rows = static_cast<std::int32_t>(first_.length);
        info_.columns = static_cast<std::int32_t>(first_.width);
        info_.pages = static_cast<std::int32_t>(offsets_.size());
        info_.channels = first_.samples;
        info_.type = first_.type;
        checkChannel(path_, info_.channels, channel_, first_.colour ? "colour" : "");
        describeChannel();
    }

    const ImageInfo& info() const override { return info_; }
    const ImageMetadata& metadata() const override { return metadata_; }

    void readPage(std::int32_t page, double* out) override {
        if (page < 0 || page >= info_.pages) {
            throw IoError(path_ + ": has no page " + std::to_string(std::int64_t{page} + 1) +
                          " (it has " + std::to_string(info_.pages) + ")");
        }
        const std::string where = detail::where(path_, page, info_.pages);
        clear(messages_);
        if (page != current_) {
            current_ = -1;
            if (!TIFFSetSubDirectory(tif_.get(), offsets_[static_cast<std::size_t>(page)])) {
                throw IoError(where + ": cannot read the page's header" + reported(messages_));
            }
            current_ = page;
        }
        const PageFormat format = inspect(tif_.get(), where, fileSize_);
        if (!sameShape(format, first_)) {
            throw IoError(where + ": has changed since the file was opened");
        }
        const int channel = std::max(channel_, 0);
        visitType(format.type, [&](auto x) {
            using T = decltype(x);
            if (format.tiled) {
                readTiles<T>(format, channel, out, where);
            } else {
                readStrips<T>(format, channel, out, where);
            }
        });
        // Some decoders report damaged data and fill in what is missing; the page is not
        // trusted then.
        if (!messages_.errors.empty()) {
            throw IoError(where + ": damaged image data" + reported(messages_));
        }
    }

private:
    // Strips hold rowsPerStrip whole rows (the last one fewer); with separate planes, plane p
    // holds strips p * stripsPerPlane ... (p + 1) * stripsPerPlane - 1.
    template <class T>
    void readStrips(const PageFormat& f, int channel, double* out, const std::string& where) {
        const std::size_t perPixel = f.separate ? 1 : f.samples;
        const std::size_t rowBytes = std::size_t{f.width} * perPixel * sizeof(T);
        const std::uint32_t stripsPerPlane = (f.length + f.rowsPerStrip - 1) / f.rowsPerStrip;
        const std::uint32_t firstStrip = f.separate ? stripsPerPlane * std::uint32_t(channel) : 0;
        const std::size_t first = f.separate ? 0 : std::size_t(channel) * sizeof(T);
        const std::ptrdiff_t M = f.length;
        auto buffer = allocateBytes(std::uint64_t{f.rowsPerStrip} * rowBytes, where);
        for (std::uint32_t s = 0; s < stripsPerPlane; ++s) {
            const std::uint32_t row0 = s * f.rowsPerStrip;
            const std::uint32_t rows = std::min(f.rowsPerStrip, f.length - row0);
            decode(f, firstStrip + s, buffer.get(), rows * rowBytes, f.rowsPerStrip * rowBytes,
                   where);
            unpack<T>(buffer.get() + first, rowBytes, perPixel * sizeof(T), rows, f.width,
                      out + row0, M);
        }
    }

    // Tiles cover the page in a grid, the right and bottom ones padded beyond its edges.
    template <class T>
    void readTiles(const PageFormat& f, int channel, double* out, const std::string& where) {
        const std::size_t perPixel = f.separate ? 1 : f.samples;
        const std::size_t rowBytes = std::size_t{f.tileWidth} * perPixel * sizeof(T);
        const std::size_t first = f.separate ? 0 : std::size_t(channel) * sizeof(T);
        const tsample_t plane = static_cast<tsample_t>(f.separate ? channel : 0);
        const std::ptrdiff_t M = f.length;
        const std::size_t tileBytes = f.tileLength * rowBytes;
        auto buffer = allocateBytes(tileBytes, where);
        for (std::uint32_t y = 0; y < f.length; y += f.tileLength) {
            for (std::uint32_t x = 0; x < f.width; x += f.tileWidth) {
                const ttile_t tile = TIFFComputeTile(tif_.get(), x, y, 0, plane);
                decode(f, tile, buffer.get(), tileBytes, tileBytes, where);
                const std::uint32_t rows = std::min(f.tileLength, f.length - y);
                const std::uint32_t columns = std::min(f.tileWidth, f.width - x);
                unpack<T>(buffer.get() + first, rowBytes, perPixel * sizeof(T), rows, columns,
                          out + y + M * std::ptrdiff_t{x}, M);
            }
        }
    }

    // Strip or tile `strile`, `wanted` bytes, into `buffer`, which holds `capacity` (a full strip
    // or tile). Deflate, PackBits, LZW and zstd data are checked whole first (StreamCheck,
    // io/strip_checks.h), then decoded by libtiff from the same bytes.
    void decode(const PageFormat& f, std::uint32_t strile, unsigned char* buffer,
                std::size_t wanted, std::size_t capacity, const std::string& where) {
        TIFF* tif = tif_.get();
        const std::string name = (f.tiled ? "tile " : "strip ") + std::to_string(strile);
        const tmsize_t size = static_cast<tmsize_t>(wanted);
        const std::uint64_t stored = TIFFGetStrileByteCount(tif, strile);
        // libtiff reads a full uncompressed strip from its offset whatever its byte count says,
        // so the bytes after a short one would become pixels.
        if (f.compression == COMPRESSION_NONE && stored < wanted && !estimatedCounts(f)) {
            throw IoError(where + ": " + name + " is cut short: it holds " +
                          std::to_string(stored) + " bytes, not " + std::to_string(wanted));
        }
        if (!f.checked) {
            const tmsize_t got = f.tiled ? TIFFReadEncodedTile(tif, strile, buffer, size)
                                         : TIFFReadEncodedStrip(tif, strile, buffer, size);
            if (got != size) {
                throw IoError(where + ": cannot read " + name + reported(messages_));
            }
            if (!messages_.errors.empty()) {
                throw IoError(where + ": " + name + " is damaged" + reported(messages_));
            }
            return;
        }
        if (stored > fileSize_) {
            throw IoError(where + ": cannot read " + name + ": it claims " +
                          std::to_string(stored) + " bytes, more than the whole file holds");
        }
        if (stored > raw_.size()) {
            try {
                raw_.resize(static_cast<std::size_t>(stored));
            } catch (const std::bad_alloc&) {
                throw IoError(where + ": not enough memory for " + std::to_string(stored) +
                              " bytes of image data");
            }
        }
        const tmsize_t storedSize = static_cast<tmsize_t>(stored);
        const tmsize_t got = f.tiled ? TIFFReadRawTile(tif, strile, raw_.data(), storedSize)
                                     : TIFFReadRawStrip(tif, strile, raw_.data(), storedSize);
        if (got != storedSize) {
            throw IoError(where + ": cannot read " + name + reported(messages_));
        }
        if (f.deflate && !check_) {
            check_ = std::make_unique<StreamCheck>(where);
        }
        // libtiff reverses the bits of a FillOrder 2 strip before decoding it, and back after.
        if (f.reversedBits) {
            TIFFReverseBits(raw_.data(), storedSize);
        }
        std::uint64_t decoded = 0;
        const std::string fault =
            f.deflate ? check_->fault(raw_.data(), stored, buffer, wanted, capacity, &decoded)
            : f.compression == COMPRESSION_PACKBITS
                ? packBitsFault(raw_.data(), stored, wanted, capacity)
            : f.compression == COMPRESSION_LZW ? lzwFault(raw_.data(), stored, wanted, capacity)
                                               : zstdFault(raw_.data(), stored, wanted, capacity);
        if (f.reversedBits) {
            TIFFReverseBits(raw_.data(), storedSize);
        }
        if (!fault.empty()) {
            throw IoError(where + ": " + name + " is corrupt: " + fault);
        }
        // A last strip that holds more rows than the image (some writers fill it up) is what
        // libdeflate leaves half decoded; zlib, which stops where the strip is full, does not.
        int subcodec = DEFLATE_SUBCODEC_ZLIB;
        const bool longer = f.deflate && decoded > wanted &&
                            TIFFGetField(tif, TIFFTAG_DEFLATE_SUBCODEC, &subcodec) &&
                            subcodec != DEFLATE_SUBCODEC_ZLIB;
        if (longer) {
            TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
        }
        const int ok = TIFFReadFromUserBuffer(tif, strile, raw_.data(), storedSize, buffer, size);
        if (longer) {
            TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, subcodec);
        }
        if (!ok) {
            throw IoError(where + ": cannot read " + name + reported(messages_));
        }
    }

    // Whether the byte counts of an uncompressed page are those libtiff puts in place of counts
    // it finds wrong when it reads the header: every strip rowBytes * (length / strips) bytes,
    // which is short of the rows when the strips do not divide the length. It then relies on
    // reading full strips, and so does this reader.
    bool estimatedCounts(const PageFormat& f) const {
        if (f.tiled) {
            return false;
        }
        TIFF* tif = tif_.get();
        const std::uint32_t strips = TIFFNumberOfStrips(tif);
        const std::uint32_t perPlane = f.separate ? strips / f.samples : strips;
        const std::uint64_t estimate =
            TIFFScanlineSize64(tif) * (f.length / std::max(perPlane, 1u));
        for (std::uint32_t s = 0; s < strips; ++s) {
            if (TIFFGetStrileByteCount(tif, s) != estimate) {
                return false;
            }
        }
        return true;
    }

    // What the metadata say of the samples, made true of the channel read: whether it counts up
    // from white, and a description that describes it alone; a colour profile is the grey
    // image's only. Extra samples (alpha) follow the colour ones and count up from black
    // whatever the image's Photometric.
    void describeChannel() {
        const int channel = std::max(channel_, 0);
        metadata_.minIsWhite = (first_.photometric == PHOTOMETRIC_MINISWHITE ||
                                first_.photometric == PHOTOMETRIC_SEPARATED) &&
                               channel < std::max(first_.samples - first_.extraSamples, 1);
        if (first_.samples > 1) {
            metadata_.iccProfile.clear();
            metadata_.description = oneChannelDescription(
                metadata_.description,
                {offsets_.size(), first_.length, first_.width, first_.samples, first_.separate});
        }
    }

    // The current (first) page's description, resolution and compression.
    void readMetadata() {
        TIFF* tif = tif_.get();
        const char* description = nullptr;
        if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description != nullptr) {
            metadata_.description = description;
        }
        std::uint32_t profileBytes = 0;
        const void* profile = nullptr;
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &profileBytes, &profile) && profile != nullptr) {
            metadata_.iccProfile.assign(static_cast<const char*>(profile), profileBytes);
        }
        float x = 0, y = 0;
        std::uint16_t unit = RESUNIT_INCH;
        if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) &&
            TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
            TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
            metadata_.hasResolution = true;
            metadata_.xResolution = x;
            metadata_.yResolution = y;
            metadata_.resolutionUnit = unit;
        }
        for (const TIFFFieldInfo& field : geoFields) {
            if (StoredTag stored; readStoredTag(tif, std::uint16_t(field.field_tag), stored)) {
                metadata_.geoTags.push_back(std::move(stored));
            }
        }
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) &&
            orientation >= ORIENTATION_TOPLEFT && orientation <= ORIENTATION_LEFTBOT) {
            metadata_.orientation = orientation;
        }
        std::uint16_t predictor = PREDICTOR_NONE; // libtiff ignores one on uncompressed data
        if (first_.compression != COMPRESSION_NONE) {
            TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
        }
        metadata_.predictor = predictor == PREDICTOR_HORIZONTAL      ? Predictor::horizontal
                              : predictor == PREDICTOR_FLOATINGPOINT ? Predictor::floatingPoint
                                                                     : Predictor::none;
        switch (first_.compression) {
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            metadata_.compression = Compression::deflate;
            break;
        case COMPRESSION_LZW:
            metadata_.compression = Compression::lzw;
            break;
        case COMPRESSION_ZSTD:
            metadata_.compression = Compression::zstd;
            break;
        default: // none, and what glim does not write (JPEG is lossy): uncompressed
            metadata_.compression = Compression::none;
        }
        if (!canWrite(metadata_.compression)) {
            metadata_.compression = Compression::none;
        }
    }

    std::string path_;
    int channel_;
    std::uint64_t fileSize_ = 0;
    ImageInfo info_;
    ImageMetadata metadata_;
    PageFormat first_;
    std::vector<unsigned char> raw_; // one strip or tile as stored, for the data checked whole
    std::unique_ptr<StreamCheck> check_;
    TiffMessages messages_; // outlives tif_, whose handler writes into it
    TiffHandle tif_;
    std::vector<std::uint64_t> offsets_; // directory offset of each page
    std::int32_t current_ = -1;          // the page whose directory is current
};

std::uint16_t tiffCompression(Compression compression) {
    switch (compression) {
    case Compression::deflate:
        return COMPRESSION_ADOBE_DEFLATE;
    case Compression::lzw:
        return COMPRESSION_LZW;
    case Compression::zstd:
        return COMPRESSION_ZSTD;
    case Compression::none:
        break;
    }
    return COMPRESSION_NONE;
}

class TiffWriter final : public ImageWriter {
public:
    TiffWriter(const std::string& path, const ImageInfo& info, const WriteOptions& options)
        : info_(info), options_(options), temp_(path) {
        messages_.path = path;
        const std::size_t rowBytes = std::size_t(info.columns) * bytesPerSample(info.type);
        // Strips of about 256 KiB: few enough for a short strip table, small enough to convert.
        rowsPerStrip_ = static_cast<std::uint32_t>(
            std::clamp<std::size_t>((std::size_t{1} << 18) / rowBytes, 1, std::size_t(info.rows)));
        if (!canWrite(options.compression)) {
            throw IoError(path + ": this libtiff cannot write " + name(options.compression) +
                          "-compressed TIFF; choose another --compression");
        }
        buffer_ = allocateBytes(std::uint64_t{rowsPerStrip_} * rowBytes, path);

        auto openOptions = makeOptions(messages_);
        clear(messages_);
        const char* mode = needsBigTiff(info, rowsPerStrip_, options.compression) ? "w8" : "w";
        tif_.reset(TIFFClientOpenExt(path.c_str(), mode, this, readProc, writeProc, seekProc,
                                     closeProc, sizeProc, mapProc, unmapProc, openOptions.get()));
        if (!tif_) {
            throw failure("cannot start the TIFF file");
        }
    }

    ~TiffWriter() override {
        // Whatever libtiff still wants to flush into the abandoned file is not written.
        abandoned_ = true;
        tif_.reset();
    }

    const ImageInfo& info() const override { return info_; }

    void writePage(const void* samples) override {
        const std::string& path = temp_.target();
        if (failed_ || !tif_) {
            throw IoError(path + ": cannot write more: " +
                          (failed_ ? "an earlier write failed" : "the file is finished"));
        }
        if (written_ == info_.pages) {
            throw IoError(path + ": all " + std::to_string(info_.pages) +
                          " pages are already written");
        }
        failed_ = true; // until the page is complete
        clear(messages_);
        TIFF* tif = tif_.get();
        const SampleType type = info_.type;
        const bool isFloat = type == SampleType::float32 || type == SampleType::float64;
        const bool isSigned =
            type == SampleType::int8 || type == SampleType::int16 || type == SampleType::int32;
        const Compression compression = options_.compression;
        const ImageMetadata& meta = options_.metadata;
        bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(info_.columns)) &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(info_.rows)) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int(8 * bytesPerSample(type))) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                               isFloat    ? SAMPLEFORMAT_IEEEFP
                               : isSigned ? SAMPLEFORMAT_INT
                                          : SAMPLEFORMAT_UINT) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                               meta.minIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_ORIENTATION, meta.orientation) &&
                  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip_) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, tiffCompression(compression)) &&
                  TIFFSetField(tif, TIFFTAG_SOFTWARE, "glim");
        if (ok && compression != Compression::none && options_.predictor != Predictor::none) {
            // libtiff refuses the floating-point predictor for integer samples.
            const bool horizontal = options_.predictor == Predictor::horizontal || !isFloat;
            ok = TIFFSetField(tif, TIFFTAG_PREDICTOR,
                              horizontal ? PREDICTOR_HORIZONTAL : PREDICTOR_FLOATINGPOINT);
        }
        if (ok && written_ == 0 && !meta.description.empty()) {
            ok = TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, meta.description.c_str());
        }
        if (ok && !meta.iccProfile.empty()) {
            ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(meta.iccProfile.size()),
                              meta.iccProfile.data());
        }
        for (const StoredTag& stored : meta.geoTags) {
            ok = ok && writeStoredTag(tif, stored);
        }
        if (ok && meta.hasResolution) {
            ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, meta.xResolution) &&
                 TIFFSetField(tif, TIFFTAG_YRESOLUTION, meta.yResolution) &&
                 TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, meta.resolutionUnit);
        }
        if (ok && info_.pages > 1) {
            ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        }
        if (ok && info_.pages > 1 && info_.pages <= 0xffff) { // PageNumber holds 16-bit numbers
            ok = TIFFSetField(tif, TIFFTAG_PAGENUMBER, written_, info_.pages);
        }
        if (!ok) {
            throw failure("cannot write" + pageText());
        }

        const std::uint32_t rows = std::uint32_t(info_.rows);
        const std::size_t columns = std::size_t(info_.columns);
        const std::ptrdiff_t M = info_.rows;
        visitType(type, [&](auto x) {
            using T = decltype(x);
            const std::size_t rowBytes = columns * sizeof(T);
            for (std::uint32_t row0 = 0, s = 0; row0 < rows; row0 += rowsPerStrip_, ++s) {
                const std::uint32_t n = std::min(rowsPerStrip_, rows - row0);
                pack<T>(static_cast<const T*>(samples) + row0, M, n, columns, buffer_.get());
                const tmsize_t bytes = static_cast<tmsize_t>(n * rowBytes);
                if (TIFFWriteEncodedStrip(tif, s, buffer_.get(), bytes) != bytes) {
                    throw failure("cannot write" + pageText());
                }
            }
        });
        if (!TIFFWriteDirectory(tif)) {
            throw failure("cannot write" + pageText());
        }
        ++written_;
        failed_ = false;
    }

    TempFile& finish() override {
        const std::string& path = temp_.target();
        if (!failed_ && !tif_) {
            return temp_; // finished before
        }
        if (failed_) {
            throw IoError(path + ": cannot commit: an earlier write failed");
        }
        if (written_ != info_.pages) {
            throw IoError(path + ": cannot commit: " + std::to_string(written_) + " of " +
                          std::to_string(info_.pages) + " pages written");
        }
        failed_ = true;
        clear(messages_);
        const bool flushed = TIFFFlush(tif_.get()) != 0;
        tif_.reset();
        if (!flushed || writeError_ != 0 || !messages_.errors.empty()) {
            throw failure("cannot finish the file");
        }
        temp_.finish();
        failed_ = false;
        return temp_;
    }

private:
    // " (page 2 of 3)" while writing page 2 of a stack.
    std::string pageText() const {
        return info_.pages > 1
                   ? " page " + std::to_string(written_ + 1) + " of " + std::to_string(info_.pages)
                   : "";
    }

    // An IoError for a libtiff call that failed; a failed write() is the better explanation.
    IoError failure(const std::string& what) const {
        const std::string cause =
            writeError_ != 0 ? ": " + errnoText(writeError_) : reported(messages_);
        return IoError(temp_.target() + ": " + what + cause);
    }

    static TiffWriter& self(thandle_t handle) { return *static_cast<TiffWriter*>(handle); }

    static tmsize_t readProc(thandle_t handle, void* data, tmsize_t size) {
        for (;;) {
            const ssize_t n = ::read(self(handle).temp_.fd(), data, static_cast<std::size_t>(size));
            if (n >= 0 || errno != EINTR) {
                return n;
            }
        }
    }

    static tmsize_t writeProc(thandle_t handle, void* data, tmsize_t size) {
        TiffWriter& w = self(handle);
        if (w.abandoned_) {
            return -1;
        }
        const int error = writeAll(w.temp_.fd(), data, static_cast<std::size_t>(size));
        if (error != 0) {
            if (w.writeError_ == 0) {
                w.writeError_ = error;
            }
            return -1;
        }
        return size;
    }

    static toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
        const off_t at = ::lseek(self(handle).temp_.fd(), static_cast<off_t>(offset), whence);
        return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
    }

    static int closeProc(thandle_t) { return 0; } // the TempFile owns the descriptor

    static toff_t sizeProc(thandle_t handle) {
        struct stat st {};
        return ::fstat(self(handle).temp_.fd(), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
    }

    static int mapProc(thandle_t, void**, toff_t*) { return 0; }
    static void unmapProc(thandle_t, void*, toff_t) {}

    ImageInfo info_;
    WriteOptions options_;
    TempFile temp_;
    TiffMessages messages_; // outlives tif_, whose handler writes into it
    int writeError_ = 0;    // errno of the first failed write()
    bool abandoned_ = false;
    std::uint32_t rowsPerStrip_ = 1;
    std::unique_ptr<unsigned char[]> buffer_; // one strip
    TiffHandle tif_;
    std::int32_t written_ = 0;
    bool failed_ = false;
};

} // namespace

} // namespace glim::io::detail

namespace glim::io {

const char* name(Compression compression) {
    switch (compression) {
    case Compression::none:
        return "none";
    case Compression::deflate:
        return "deflate";
    case Compression::lzw:
        return "lzw";
    case Compression::zstd:
        return "zstd";
    }
    return "unknown";
}

bool canWrite(Compression compression) {
    return TIFFIsCODECConfigured(detail::tiffCompression(compression)) != 0;
}

} // namespace glim::io

namespace glim::io::detail {

bool needsBigTiff(const ImageInfo& info, std::uint32_t rowsPerStrip, Compression compression) {
    const std::uint64_t pixels = std::uint64_t(info.rows) * std::uint64_t(info.columns);
    const std::uint64_t strips = (std::uint64_t(info.rows) + rowsPerStrip - 1) / rowsPerStrip;
    std::uint64_t data = pixels * bytesPerSample(info.type);
    if (compression == Compression::lzw) {
        data += data / 2; // up to 12-bit codes for 8-bit input: noisy samples can grow by half
    }
    const std::uint64_t perPage = data + 16 * strips + 512;
    const std::uint64_t limit = std::uint64_t{39} * (std::uint64_t{1} << 30) / 10; // 3.9 GiB
    return std::uint64_t(info.pages) > (limit - 16) / perPage; // pages * perPage + 16 > limit
}

std::unique_ptr<ImageReader> openTiff(const std::string& path, UniqueFd fd, int channel) {
    auto reader = std::make_unique<TiffReader>(path, channel);
    reader->openFile(std::move(fd));
    return reader;
}

std::unique_ptr<ImageWriter> createTiff(const std::string& path, const ImageInfo& info,
                                        const WriteOptions& options) {
    return std::make_unique<TiffWriter>(path, info, options);
}

} // namespace glim::io::detail
