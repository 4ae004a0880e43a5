// libFuzzer target: GLIM_c's mexFunction on the host double (fuzz/glim_c_input.h).

#include "glim_c_input.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problems = glim::fuzz::runGlimCInput(data, size);
    if (!problems.empty()) {
        std::fprintf(stderr, "GLIM_c check failed: %s\n", problems.c_str());
        std::abort();
    }
    return 0;
}
