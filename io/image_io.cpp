#include "io/image_io.h"

#include "io/file_name.h"
#include "io/formats.h"
#include "io/posix_file.h"
#include "io/samples.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glim::io {

const char* name(SampleType type) {
    switch (type) {
    case SampleType::uint8:
        return "uint8";
    case SampleType::int8:
        return "int8";
    case SampleType::uint16:
        return "uint16";
    case SampleType::int16:
        return "int16";
    case SampleType::uint32:
        return "uint32";
    case SampleType::int32:
        return "int32";
    case SampleType::float32:
        return "float32";
    case SampleType::float64:
        return "float64";
    }
    return "unknown";
}

const char* name(Predictor predictor) {
    switch (predictor) {
    case Predictor::none:
        return "none";
    case Predictor::horizontal:
        return "horizontal";
    case Predictor::floatingPoint:
        return "floating-point";
    }
    return "unknown";
}

double toSample(double v, SampleType type) {
    return detail::visitType(
        type, [v](auto x) { return detail::valueOf(detail::toStored<decltype(x)>(v)); });
}

double floatValue(float sample) {
    return detail::valueOf(sample);
}

float floatSample(double v) {
    return detail::toStored<float>(v);
}

std::size_t sampleBytes(SampleType type) {
    return detail::bytesPerSample(type);
}

void storeSamples(SampleType type, const double* v, std::size_t n, void* samples) {
    detail::visitType(type, [&](auto x) {
        using T = decltype(x);
        T* to = static_cast<T*>(samples);
        for (std::size_t j = 0; j < n; ++j) {
            to[j] = detail::toStored<T>(v[j]);
        }
    });
}

void loadSamples(SampleType type, const void* samples, std::size_t n, double* v) {
    detail::visitType(type, [&](auto x) {
        using T = decltype(x);
        const T* from = static_cast<const T*>(samples);
        for (std::size_t j = 0; j < n; ++j) {
            v[j] = detail::valueOf(from[j]);
        }
    });
}

namespace detail {

std::string where(const std::string& path, std::int64_t page, std::int64_t pages) {
    if (pages <= 1) {
        return path;
    }
    return path + " (page " + std::to_string(page + 1) + " of " + std::to_string(pages) + ")";
}

void checkPageSize(const std::string& where, std::uint64_t rows, std::uint64_t columns) {
    const std::string size = std::to_string(columns) + " x " + std::to_string(rows) + " pixels";
    if (rows == 0 || columns == 0) {
        throw IoError(where + ": the image is empty (" + size + ")");
    }
    // Both come from 32-bit fields, so the product cannot overflow.
    if (rows * columns > static_cast<std::uint64_t>(maxPixelsPerPage)) {
        throw IoError(where + ": the image is too large (" + size + "; at most " +
                      std::to_string(maxPixelsPerPage) + " pixels per page)");
    }
}

// A channel of -1 means none was chosen, which passes all three tests when the image has one
// channel. With 3 channels the range reads "0 to 2": 0, 1 and 2 pass, while -1, 3 and -2 each fail
// a different test.
void checkChannel(const std::string& path, int channels, int channel, const std::string& kind) {
    const std::string range = channels == 1 ? "channel 0" : "0 to " + std::to_string(channels - 1);
    if (channel < -1) {
        throw IoError(path + ": channel " + std::to_string(channel) +
                      " does not exist; channels are numbered from 0");
    }
    if (channel == -1 && channels > 1) {
        throw IoError(path + ": has " + std::to_string(channels) + " samples per pixel" +
                      (kind.empty() ? "" : " (" + kind + ")") + "; choose one with --channel (" +
                      range + ")");
    }
    if (channel >= channels) {
        throw IoError(path + ": has no channel " + std::to_string(channel) + ": it has " +
                      std::to_string(channels) + " sample" + (channels == 1 ? "" : "s") +
                      " per pixel (" + range + ")");
    }
}

} // namespace detail

std::unique_ptr<ImageReader> ImageReader::open(const std::string& path, int channel) {
    // The decoders seek and read to the end: only a regular file holds still for that.
    detail::RegularFile file = detail::openRegular(path, O_RDONLY);
    using Refusal = detail::RegularFile::Refusal;
    switch (file.refusal) {
    case Refusal::none:
        break;
    case Refusal::cannotOpen:
    case Refusal::link:
        throw IoError(path + ": cannot open: " + detail::errnoText(file.error));
    case Refusal::cannotRead:
        throw IoError(path + ": cannot read: " + detail::errnoText(file.error));
    case Refusal::directory:
        throw IoError(path + ": is a directory, not an image file");
    case Refusal::special:
        throw IoError(path +
                      ": is not a regular file (a device, pipe or socket), not an image file");
    }
    detail::UniqueFd fd = std::move(file.fd);

    unsigned char magic[8] = {};
    std::size_t got = 0;
    while (got < sizeof magic) {
        const ssize_t n =
            ::pread(fd.get(), magic + got, sizeof magic - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw IoError(path + ": cannot read: " + detail::errnoText(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }

    // Classic TIFF has 42 after the byte-order mark, BigTIFF 43; both byte orders.
    const bool tiff =
        got >= 4 && ((std::memcmp(magic, "II*\0", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0 ||
                      std::memcmp(magic, "II+\0", 4) == 0 || std::memcmp(magic, "MM\0+", 4) == 0));
    const bool png = got == 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0;
    if (tiff) {
        return detail::openTiff(path, std::move(fd), channel);
    }
    if (png) {
        return detail::openPng(path, std::move(fd), channel);
    }
    throw IoError(path + ": not a TIFF or PNG file" + (got == 0 ? " (it is empty)" : ""));
}

ImageFormat imageFormatOf(const std::string& path) {
    const std::string extension = extensionOf(path);
    return extension == ".tif" || extension == ".tiff" ? ImageFormat::tiff
           : extension == ".png"                       ? ImageFormat::png
                                                       : ImageFormat::none;
}

std::unique_ptr<ImageWriter> ImageWriter::create(const std::string& path, const ImageInfo& info,
                                                 const WriteOptions& options) {
    if (info.rows < 0 || info.columns < 0) {
        throw IoError(path + ": negative image size");
    }
    detail::checkPageSize(path, static_cast<std::uint64_t>(info.rows),
                          static_cast<std::uint64_t>(info.columns));
    if (info.pages < 1) {
        throw IoError(path + ": an image needs at least one page");
    }

    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st {};
    if (base.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        throw IoError(path + ": is a directory; give a file name");
    }
    const ImageFormat format = imageFormatOf(path);
    if (format == ImageFormat::tiff) {
        return detail::createTiff(path, info, options);
    }
    if (format == ImageFormat::png) {
        if (info.type != SampleType::uint8 && info.type != SampleType::uint16) {
            throw IoError(path +
                          ": PNG holds only 8 or 16-bit unsigned samples (uint8, uint16), "
                          "not " +
                          name(info.type) + "; write a .tif file");
        }
        if (info.pages != 1) {
            throw IoError(path + ": PNG holds one page, not " + std::to_string(info.pages) +
                          "; write a .tif file");
        }
        return detail::createPng(path, info);
    }
    const std::string extension = extensionOf(path);
    throw IoError(path + ": " +
                  (extension.empty() ? "no file name extension"
                                     : "unknown image file extension '" + extension + "'") +
                  "; use .tif, .tiff or .png");
}

void ImageWriter::writePage(const double* page) {
    const ImageInfo& shape = info();
    if (shape.type == SampleType::float64) {
        writePage(static_cast<const void*>(page)); // its values are its samples
        return;
    }
    const std::size_t n = std::size_t(shape.rows) * std::size_t(shape.columns);
    const auto samples =
        std::make_unique_for_overwrite<unsigned char[]>(n * sampleBytes(shape.type));
    storeSamples(shape.type, page, n, samples.get());
    writePage(static_cast<const void*>(samples.get()));
}

void ImageWriter::commit() {
    // finish() has to run first, as it yields the temporary file; the pointer's address then
    // serves as an array of one.
    detail::TempFile* file = &finish();
    detail::commitTogether(&file, 1);
}

} // namespace glim::io
