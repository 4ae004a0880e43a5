#pragma once
// A text file written beside its destination and renamed into place by commit(), so the
// destination never holds a partial file; dropped without commit(), it leaves nothing behind.
// It is the image writers' temporary file (the same refusals, links followed, the mode of a
// replaced file kept, the rename made durable) behind a stdio stream.

#include "io/posix_file.h"

#include <cstdio>
#include <string>

namespace glim::cli {

class AtomicFile {
public:
    explicit AtomicFile(const std::string& path); // throws std::runtime_error
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    std::FILE* stream() const { return file_; }
    // The text flushed to disk under the temporary name, for io::detail::commitTogether; the
    // stream is closed. Throws std::runtime_error.
    io::detail::TempFile& finish();
    void commit(); // finish(), then into place; throws std::runtime_error

private:
    io::detail::TempFile temp_;
    std::FILE* file_ = nullptr; // on a duplicate of temp_'s descriptor
    bool failed_ = false;
};

} // namespace glim::cli
