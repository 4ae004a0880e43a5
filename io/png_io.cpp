// PNG through libpng. libpng reports errors by longjmp to the last setjmp; a C++ exception must
// not unwind through its C frames. So every libpng call runs inside a small function that calls
// setjmp and returns false when libpng failed; those functions, the callbacks and the helpers
// they call hold only plain data (longjmp runs no destructors), and the C++ callers turn false
// into an IoError and release everything with RAII.

#include "io/formats.h"
#include "io/samples.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <vector>

#include <png.h>
#include <sys/stat.h>

namespace glim::io::detail {
namespace {

// What the callbacks and the setjmp functions share; plain data only.
struct PngContext {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr; // reading
    int fd = -1;               // writing
    int ioError = 0;           // errno of a failed read or write
    char message[256] = "";    // libpng's first error message
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
    auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
    if (context->message[0] == '\0') {
        std::snprintf(context->message, sizeof context->message, "%s", message);
    }
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readData(png_structp png, png_bytep data, std::size_t size) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    if (std::fread(data, 1, size, context->file) != size) {
        if (std::ferror(context->file)) {
            context->ioError = errno != 0 ? errno : EIO;
            png_error(png, "read error");
        }
        png_error(png, "unexpected end of file (the file is truncated)");
    }
}

void writeData(png_structp png, png_bytep data, std::size_t size) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    const int error = writeAll(context->fd, data, size);
    if (error != 0) {
        context->ioError = error;
        png_error(png, "write error");
    }
}

void flushData(png_structp) {}

// ": <why>", from the failed read / write or libpng's message.
std::string cause(const PngContext& context) {
    if (context.ioError != 0) {
        return ": " + errnoText(context.ioError);
    }
    return context.message[0] != '\0' ? std::string(": ") + context.message : std::string();
}

struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
    // After the transformations: samples per pixel, bits per sample, bytes per row.
    int channels = 0, depth = 0;
    std::size_t rowBytes = 0;
};

// Reads the chunks up to the image data.
bool readHeader(PngContext* c, PngHeader* h) {
    if (setjmp(png_jmpbuf(c->png))) {
        return false;
    }
    png_set_read_fn(c->png, c, readData);
    // libpng's default limit is a million pixels per side; the caller's limit is per page.
    png_set_user_limits(c->png, 0x7fffffff, 0x7fffffff);
    png_read_info(c->png, c->info);
    png_get_IHDR(c->png, c->info, &h->width, &h->height, &h->bitDepth, &h->colourType,
                 &h->interlace, nullptr, nullptr);
    return true;
}

// Palette to RGB (RGBA with transparency), 1, 2, 4-bit grey to 8 bits, de-interlacing. libpng
// allocates its row buffers here, so the size has been checked before.
bool prepare(PngContext* c, PngHeader* h) {
    if (setjmp(png_jmpbuf(c->png))) {
        return false;
    }
    if (h->colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(c->png);
    } else if (h->bitDepth < 8) {
        png_set_expand_gray_1_2_4_to_8(c->png);
    }
    png_set_interlace_handling(c->png);
    png_read_update_info(c->png, c->info);
    h->channels = png_get_channels(c->png, c->info);
    h->depth = png_get_bit_depth(c->png, c->info);
    h->rowBytes = png_get_rowbytes(c->png, c->info);
    return true;
}

// Where decoded rows go: channel `channel` of row r to out[r + M*c]. 16-bit samples are
// big-endian in the file, and libpng leaves them so.
struct PngPixels {
    std::size_t width = 0, height = 0, channels = 0, channel = 0;
    bool wide = false;            // 16 bits per sample
    unsigned char* row = nullptr; // one row, for an image that is not interlaced
    png_bytepp rows = nullptr;    // the whole image, for an interlaced one
    double* out = nullptr;
};

void convertRow(const unsigned char* row, std::size_t r, const PngPixels* p) {
    const std::size_t M = p->height;
    for (std::size_t c = 0; c < p->width; ++c) {
        const std::size_t k = c * p->channels + p->channel;
        p->out[r + M * c] =
            p->wide ? double((unsigned{row[2 * k]} << 8) | row[2 * k + 1]) : double(row[k]);
    }
}

void readRows(const PngContext* c, const PngPixels* p) {
    if (p->rows != nullptr) {
        png_read_image(c->png, p->rows);
        for (std::size_t r = 0; r < p->height; ++r) {
            convertRow(p->rows[r], r, p);
        }
    } else {
        for (std::size_t r = 0; r < p->height; ++r) {
            png_read_row(c->png, p->row, nullptr);
            convertRow(p->row, r, p);
        }
    }
    png_read_end(c->png, nullptr);
}

bool readPixels(PngContext* c, const PngPixels* p) {
    if (setjmp(png_jmpbuf(c->png))) {
        return false;
    }
    readRows(c, p);
    return true;
}

// Owns the libpng structures of one decoding pass.
class ReadPass {
public:
    explicit ReadPass(std::FILE* file) {
        context.file = file;
        context.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, onError, onWarning);
        if (context.png != nullptr) {
            context.info = png_create_info_struct(context.png);
        }
        if (context.info == nullptr) {
            png_destroy_read_struct(&context.png, nullptr, nullptr);
            throw std::bad_alloc();
        }
    }
    ~ReadPass() { png_destroy_read_struct(&context.png, &context.info, nullptr); }
    ReadPass(const ReadPass&) = delete;
    ReadPass& operator=(const ReadPass&) = delete;

    PngContext context;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class PngReader final : public ImageReader {
public:
    PngReader(const std::string& path, UniqueFd fd, int channel) : path_(path), channel_(channel) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            throw IoError(path + ": cannot read: " + errnoText(errno));
        }
        fileSize_ = static_cast<std::uint64_t>(st.st_size);
        file_.reset(::fdopen(fd.get(), "rb"));
        if (!file_) {
            throw IoError(path + ": cannot read: " + errnoText(errno));
        }
        fd.release();
        ReadPass pass(file_.get());
        const PngHeader header = start(pass);
        info_.rows = static_cast<std::int32_t>(header.height);
        info_.columns = static_cast<std::int32_t>(header.width);
        info_.pages = 1;
        info_.channels = header.channels;
        info_.type = header.depth == 16 ? SampleType::uint16 : SampleType::uint8;
        const int type = header.colourType;
        if (type == PNG_COLOR_TYPE_PALETTE && channel_ == -1) {
            throw IoError(path_ +
                          ": is a palette (indexed-colour) image; choose a colour with "
                          "--channel (0 to " +
                          std::to_string(header.channels - 1) + ")");
        }
        checkChannel(path_, info_.channels, channel_,
                     type == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey and alpha" : "colour");
    }

    const ImageInfo& info() const override { return info_; }
    const ImageMetadata& metadata() const override { return metadata_; }

    void readPage(std::int32_t page, double* out) override {
        if (page != 0) {
            throw IoError(path_ + ": has no page " + std::to_string(std::int64_t{page} + 1) +
                          " (a PNG file has 1)");
        }
        // A PNG stream cannot be rewound: each reading decodes the file from its start.
        if (std::fseek(file_.get(), 0, SEEK_SET) != 0) {
            throw IoError(path_ + ": cannot read: " + errnoText(errno));
        }
        ReadPass pass(file_.get());
        const PngHeader header = start(pass);
        if (header.height != std::uint32_t(info_.rows) ||
            header.width != std::uint32_t(info_.columns) || header.channels != info_.channels) {
            throw IoError(path_ + ": has changed since it was opened");
        }

        PngPixels pixels;
        pixels.width = header.width;
        pixels.height = header.height;
        pixels.channels = std::size_t(header.channels);
        pixels.channel = std::size_t(std::max(channel_, 0));
        pixels.wide = header.depth == 16;
        pixels.out = out;
        std::vector<unsigned char> image;
        std::vector<png_bytep> rows;
        try {
            if (header.interlace != PNG_INTERLACE_NONE) {
                image.resize(header.rowBytes * header.height);
                rows.resize(header.height);
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    rows[r] = image.data() + r * header.rowBytes;
                }
                pixels.rows = rows.data();
            } else {
                image.resize(header.rowBytes);
                pixels.row = image.data();
            }
        } catch (const std::bad_alloc&) {
            throw IoError(path_ + ": not enough memory to decode the image");
        }
        if (!readPixels(&pass.context, &pixels)) {
            throw IoError(path_ + ": cannot read the image data" + cause(pass.context));
        }
    }

private:
    // Reads and checks the header, then sets up the transformations.
    PngHeader start(ReadPass& pass) const {
        PngHeader header;
        if (!readHeader(&pass.context, &header)) {
            throw IoError(path_ + ": not a readable PNG file" + cause(pass.context));
        }
        checkPageSize(path_, header.height, header.width);
        // The image data are one deflate stream, which decodes to at most 1032 times its size
        // (a little more is allowed): a header claiming more than the file can hold is refused
        // before the rows are allocated.
        const std::uint64_t rowBytes = png_get_rowbytes(pass.context.png, pass.context.info);
        const std::uint64_t decoded = (rowBytes + 1) * header.height;
        if (decoded / 1100 > fileSize_) {
            throw IoError(path_ + ": is truncated or corrupt: its header describes " +
                          std::to_string(header.width) + " x " + std::to_string(header.height) +
                          " pixels (" + std::to_string(decoded) + " bytes of image data), which " +
                          std::to_string(fileSize_) + " bytes cannot hold");
        }
        if (!prepare(&pass.context, &header)) {
            throw IoError(path_ + ": not a readable PNG file" + cause(pass.context));
        }
        return header;
    }

    std::string path_;
    int channel_;
    std::uint64_t fileSize_ = 0;
    ImageInfo info_;
    ImageMetadata metadata_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// What writePng encodes: a grey image of 8 or 16-bit samples, column-major in the machine's
// byte order, as ImageWriter::writePage takes them.
struct PngImage {
    const void* samples = nullptr;
    std::size_t rows = 0, columns = 0;
    bool wide = false;
    unsigned char* row = nullptr; // one row of the file
};

void writeRows(const PngContext* c, const PngImage* image) {
    const std::size_t M = image->rows;
    for (std::size_t r = 0; r < image->rows; ++r) {
        for (std::size_t col = 0; col < image->columns; ++col) {
            if (image->wide) {
                const std::uint16_t s =
                    static_cast<const std::uint16_t*>(image->samples)[r + M * col];
                image->row[2 * col] = static_cast<unsigned char>(s >> 8);
                image->row[2 * col + 1] = static_cast<unsigned char>(s & 0xff);
            } else {
                image->row[col] = static_cast<const std::uint8_t*>(image->samples)[r + M * col];
            }
        }
        png_write_row(c->png, image->row);
    }
    png_write_end(c->png, nullptr);
}

bool writePng(PngContext* c, const PngImage* image) {
    if (setjmp(png_jmpbuf(c->png))) {
        return false;
    }
    png_set_write_fn(c->png, c, writeData, flushData);
    png_set_IHDR(c->png, c->info, png_uint_32(image->columns), png_uint_32(image->rows),
                 image->wide ? 16 : 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(c->png, c->info);
    writeRows(c, image);
    return true;
}

class WritePass {
public:
    explicit WritePass(int fd) {
        context.fd = fd;
        context.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, onError, onWarning);
        if (context.png != nullptr) {
            context.info = png_create_info_struct(context.png);
        }
        if (context.info == nullptr) {
            png_destroy_write_struct(&context.png, nullptr);
            throw std::bad_alloc();
        }
    }
    ~WritePass() { png_destroy_write_struct(&context.png, &context.info); }
    WritePass(const WritePass&) = delete;
    WritePass& operator=(const WritePass&) = delete;

    PngContext context;
};

class PngWriter final : public ImageWriter {
public:
    PngWriter(const std::string& path, const ImageInfo& info) : info_(info), temp_(path) {}

    const ImageInfo& info() const override { return info_; }

    void writePage(const void* samples) override {
        const std::string& path = temp_.target();
        if (state_ != State::empty) {
            throw IoError(path + ": cannot write more: " +
                          (state_ == State::failed ? "an earlier write failed"
                                                   : "a PNG file holds one page"));
        }
        state_ = State::failed; // until the image is complete
        PngImage image;
        image.samples = samples;
        image.rows = std::size_t(info_.rows);
        image.columns = std::size_t(info_.columns);
        image.wide = info_.type == SampleType::uint16;
        std::vector<unsigned char> row(image.columns * (image.wide ? 2 : 1));
        image.row = row.data();
        WritePass pass(temp_.fd());
        if (!writePng(&pass.context, &image)) {
            throw IoError(path + ": cannot write" + cause(pass.context));
        }
        state_ = State::written;
    }

    TempFile& finish() override {
        const std::string& path = temp_.target();
        if (state_ == State::finished) {
            return temp_;
        }
        if (state_ != State::written) {
            throw IoError(
                path + ": cannot commit: " +
                (state_ == State::empty ? "the page is not written" : "an earlier write failed"));
        }
        state_ = State::failed;
        temp_.finish();
        state_ = State::finished;
        return temp_;
    }

private:
    enum class State { empty, written, finished, failed };
    ImageInfo info_;
    TempFile temp_;
    State state_ = State::empty;
};

} // namespace

std::unique_ptr<ImageReader> openPng(const std::string& path, UniqueFd fd, int channel) {
    return std::make_unique<PngReader>(path, std::move(fd), channel);
}

std::unique_ptr<ImageWriter> createPng(const std::string& path, const ImageInfo& info) {
    return std::make_unique<PngWriter>(path, info);
}

} // namespace glim::io::detail
