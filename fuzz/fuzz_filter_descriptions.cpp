// libFuzzer target: filter descriptions read and built (fuzz/filter_description_input.h).

#include "filter_description_input.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problems = glim::fuzz::runFilterDescriptionInput(data, size);
    if (!problems.empty()) {
        std::fprintf(stderr, "filter description check failed: %s\n", problems.c_str());
        // Aborting is what makes libFuzzer report the input as a crash and keep it; a normal
        // return would count as a pass.
        std::abort();
    }
    return 0;
}
