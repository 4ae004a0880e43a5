// The host layer inside the MEX module: console text through mexPrintf, storage through
// mxMalloc / mxFree, the interrupt check through mexEvalString, the error exit through
// mexErrMsgIdAndTxt.

#include "host/console.h"
#include "host/format.h"
#include "host/host.h"

#include "mex.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <utility>

namespace glim::host {
void print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The text is passed as an argument, never as a format of its own.
    emitFormatted(format, args, [](std::string_view view, const char* text) {
        // A restoration keeps its console lines to hand them back (restore/restore.h).
        if (!toConsoleSink(view)) {
            mexPrintf("%s", text);
        }
    });
    va_end(args);
}

void* allocate(std::size_t bytes) {
    return mxMalloc(bytes == 0 ? 1 : bytes);
}

void release(void* pointer) {
    mxFree(pointer);
}

// The MEX interface has no call that only asks whether Ctrl-C is pending, but evaluating anything
// gives the interpreter the chance to act on it: in Octave, mexEvalString("") with an interrupt
// pending raises Octave's interrupt, which unwinds the module's frames as a C++ exception and
// returns the user to the prompt. Evaluating costs far more than an iteration of a small image,
// hence the throttle. The host calls the module on one thread only, so a plain static will do.
void pollInterrupt() {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point last;
    const Clock::time_point now = Clock::now();
    if (now - last < std::chrono::milliseconds(50)) {
        return;
    }
    last = now;
    mexEvalString("");
}

void fail(const char* id, const char* message) {
    mexErrMsgIdAndTxt(id, "%s", message);
    std::abort(); // the host's error exit does not come back
}

} // namespace glim::host
