// The host layer inside the MEX module: console text through mexPrintf, storage through
// mxMalloc / mxFree, the error exit through mexErrMsgIdAndTxt.

#include "host/format.h"
#include "host/host.h"

#include "mex.h"

#include <cstdarg>
#include <cstdlib>

namespace glim::host {

void print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The text is passed as an argument, never as a format of its own.
    emitFormatted(format, args, [](std::string_view, const char* text) { mexPrintf("%s", text); });
    va_end(args);
}

void* allocate(std::size_t bytes) {
    return mxMalloc(bytes == 0 ? 1 : bytes);
}

void release(void* pointer) {
    mxFree(pointer);
}

void fail(const char* id, const char* message) {
    mexErrMsgIdAndTxt(id, "%s", message);
    std::abort(); // the host's error exit does not come back
}

} // namespace glim::host
