// libFuzzer target: the glim tool's TIFF and PNG readers (fuzz/image_input.h).

#include "image_input.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problems = glim::fuzz::runImageInput(data, size);
    if (!problems.empty()) {
        std::fprintf(stderr, "image reader check failed: %s\n", problems.c_str());
        std::abort();
    }
    return 0;
}
