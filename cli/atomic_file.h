#pragma once
// A text file written beside its destination and renamed into place by commit(), so the
// destination never holds a partial file; dropped without commit(), it leaves nothing behind.

#include <cstdio>
#include <string>

namespace glim::cli {

class AtomicFile {
public:
    explicit AtomicFile(std::string path); // throws std::runtime_error
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    std::FILE* stream() const { return file_; }
    void commit(); // throws std::runtime_error

private:
    std::string path_, temporary_;
    std::FILE* file_ = nullptr;
};

} // namespace glim::cli
