/*
 * Feeds the input after its first byte to the reader through an in-memory file, checks the
 * reported sizes, then reads pages into one shared buffer; an IoError at any stage counts as a
 * pass.
 */
#include "image_input.h"

#include "memory_file.h"

#include "io/image_io.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace glim::fuzz {

std::string runImageInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return {};
    }
    // A first byte of 6 leaves remainder 2, so channel 1.
    const int channel = int(data[0] % 4) - 1;
    // A one-byte input gives an empty file; the path names this object's open descriptor, so it
    // must stay alive while opening.
    MemoryFile file(data + 1, size - 1);
    if (!file.ok()) {
        return std::string("cannot make the in-memory file: ") + std::strerror(errno);
    }
    try {
        auto reader = io::ImageReader::open(file.path(), channel);
        const io::ImageInfo info = reader->info();
        if (info.rows <= 0 || info.columns <= 0 || info.pages <= 0 || info.channels <= 0) {
            return "the reader accepted a file with " + std::to_string(info.rows) + " x " +
                   std::to_string(info.columns) + " pixels, " + std::to_string(info.pages) +
                   " pages, " + std::to_string(info.channels) + " channels";
        }
        // The check above excludes negative sizes, which would become huge in this cast.
        const std::size_t pixels = std::size_t(info.rows) * std::size_t(info.columns);
        if (pixels > (std::size_t{1} << 22)) {
            return {};
        }
        std::vector<double> page(pixels);
        for (std::int32_t p = 0; p < info.pages && p < 64; ++p) {
            // Caught per page, so one refused page does not stop later ones being read.
            try {
                reader->readPage(p, page.data());
            } catch (const io::IoError&) {
            }
        }
        // Pages in another order, as the tool's workers read them.
        if (info.pages > 1) {
            try {
                reader->readPage(0, page.data());
            } catch (const io::IoError&) {
            }
        }
    } catch (const io::IoError&) {
    } catch (const std::exception& e) {
        // std::bad_alloc also lands here, so a failed oversized allocation is reported.
        return std::string("an exception other than IoError: ") + e.what();
    }
    return {};
}

} // namespace glim::fuzz
