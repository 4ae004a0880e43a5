#pragma once
// Test images written through the tool's own writer: M x N pages of one sample type, page k's
// values (column-major doubles) made by `values(k)`.

#include "io/image_io.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace glim::test {

inline void writePages(const std::filesystem::path& path, io::SampleType type, int M, int N,
                       int pages, const std::function<std::vector<double>(int)>& values,
                       const io::WriteOptions& options = {}) {
    io::ImageInfo info;
    info.rows = M;
    info.columns = N;
    info.pages = pages;
    info.channels = 1;
    info.type = type;
    auto w = io::ImageWriter::create(path.string(), info, options);
    for (int k = 0; k < pages; ++k) {
        w->writePage(values(k).data());
    }
    w->commit();
}

} // namespace glim::test
