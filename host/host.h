#pragma once
// The only outside services the numerical core uses: console text, host-managed storage, the
// host's interrupt check and its error exit. Two implementations exist and one is linked into each
// binary:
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

// Lets the host act on its user's interrupt (Ctrl-C) between two steps of a long call: returns
// when none is pending; otherwise the host's interrupt unwinds from here, as its error exit does,
// so call it only where unwinding releases everything held. Cheap enough for every iteration:
// the MEX host asks its interpreter at most every 50 ms. The native implementation returns at
// once: the tool and Python look for interrupts themselves.
void pollInterrupt();

// Ends the current call with an error carrying a message identifier. The MEX host does not
// return from it; the native implementation throws glim::Error. Call it only when nothing is
// held that needs releasing.
[[noreturn]] void fail(const char* id, const char* message);

} // namespace glim::host
