#pragma once
// The only outside services the numerical core uses: console text, host-managed storage and the
// host's error exit. Two implementations exist and one is linked into each binary:
//   host/host_native.cpp  - programs, tests, Python: console to a per-thread sink, C heap storage;
//   gateway/host_mex.cpp  - the MEX module: mexPrintf, mxMalloc / mxFree, mexErrMsgIdAndTxt.

#include <cstddef>

namespace glim::host {

// printf-style console text; the text reaches the host console unchanged.
void print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Host-managed storage of `bytes` bytes, or nullptr when none can be had (a host whose own
// allocator raises an error instead unwinds from here). Storage from allocate() goes back through
// release() only, never through free() or fftw_free().
void* allocate(std::size_t bytes);
void release(void* pointer);

// Ends the current call with an error carrying a message identifier. The MEX host does not
// return from it; the native implementation throws glim::Error. Call it only when nothing is
// held that needs releasing.
[[noreturn]] void fail(const char* id, const char* message);

} // namespace glim::host
