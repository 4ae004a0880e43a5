#pragma once
// The test side of the host double (tests/mexhost/mex.h): makes input arrays of any class, shape,
// complexity and sparsity, calls a module's mexFunction the way a host does, and reports what the
// call left behind.
//
// A call gets exactly max(nlhs, 1) output slots and nrhs inputs, both in heap arrays of exactly
// that length, so a module reaching past them is caught by AddressSanitizer. The error exit
// (mexErrMsgIdAndTxt, a failed host allocation) throws a type private to the double that only
// call() catches, unwinding the module's frames as a host's C++ error exit does. When the call
// ends, the double counts what is still outstanding - storage from mxMalloc not given back,
// arrays created and neither returned nor placed in a struct, fftw_malloc storage taken during
// the call and not freed - and then, as a host does, discards the call's arrays and storage.
//
// Misuse of the interface aborts the process with a message on standard error, so that tests and
// the fuzzer both see it: mxGetPr of an array that is not double, an array that is not alive, a
// pointer mxFree was not given by mxMalloc, any MEX operation from a thread other than the one
// the host called the module on.

#include "mex.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace glim::mexhost {

struct ArrayDeleter {
    void operator()(mxArray* a) const;
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

struct ArrayDescription {
    mxClassID classId = mxDOUBLE_CLASS;
    std::vector<std::size_t> dims{1, 1}; // at least two; trailing ones are kept as given
    std::vector<double> real;            // a double array's values, column-major; empty: zeros
    std::vector<double> imag;            // non-empty: a complex double array
    bool sparse = false;
    // The array claims `dims` but holds only real.size() leading values: the shape of a huge
    // array without its storage, for sizes a module must refuse before it reads the data.
    bool partial = false;
};

// Throws std::invalid_argument for a description that describes no array (value counts that do not
// match the dimensions, data for a class that holds none).
Array make(const ArrayDescription& description);
Array doubles(std::vector<std::size_t> dims, std::vector<double> values);
Array scalar(double value);
Array text(const std::string& characters); // a 1 x n char row

mxClassID classOf(const mxArray* a);
std::vector<std::size_t> dimensionsOf(const mxArray* a);
// A struct's field, or null when it has no such field.
const mxArray* field(const mxArray* s, std::size_t index, const std::string& name);
// A cell array's element, or null when it is empty or beyond the array.
const mxArray* cell(const mxArray* c, std::size_t index);

using EntryPoint = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

enum class AllocationFailure {
    errorExit,  // the host raises an out-of-memory error, as MATLAB's and Octave's mxMalloc do
    nullResult, // mxMalloc returns null (mxCreate* always takes the error exit)
};

struct CallOptions {
    // The 1-based index, among the host allocations of the call (mxMalloc and every mxCreate*),
    // of the one that fails; 0: none fails.
    std::size_t failHostAllocation = 0;
    AllocationFailure hostFailure = AllocationFailure::errorExit;
    // When set, the failing allocation calls this instead, which throws: an exception of the
    // test's choosing raised inside the module's frames, as its own code or a library under it
    // would raise it (a std::length_error, a std::system_error of a thread start, a type of no
    // standard kind), to see that the module hands it to the error exit.
    std::function<void()> throwAtFailure;
    // The same among the fftw_malloc calls made during the call; such a failure returns null.
    std::size_t failFftwAllocation = 0;
    // A host allocation larger than this fails like the one chosen above.
    std::size_t hostLimitBytes = std::size_t{1} << 30;
    // The 1-based index, among the call's mexEvalString calls, of the one during which the user
    // interrupts (Ctrl-C): it unwinds like the error exit, and the call ends with the id
    // "mexhost:interrupted". 0: no interrupt.
    std::size_t interruptAtEvaluation = 0;
};

struct CallResult {
    bool failed = false; // ended through the error exit
    std::string id, message;
    std::string console;        // what mexPrintf showed during the call
    std::vector<Array> outputs; // max(nlhs, 1) slots; on failure all null
    std::size_t hostAllocations = 0, fftwAllocations = 0;
    std::size_t evaluations = 0; // mexEvalString calls
    // Outstanding when the call ended, before the host's own clean-up.
    std::size_t leakedHostBlocks = 0, leakedHostBytes = 0, strayArrays = 0, leakedFftwBlocks = 0;

    bool clean() const {
        return leakedHostBlocks == 0 && strayArrays == 0 && leakedFftwBlocks == 0;
    }
};

// Calls `entry` with nlhs requested outputs and the inputs in order (null entries are passed on
// as null pointers).
CallResult call(EntryPoint entry, int nlhs, const std::vector<const mxArray*>& inputs,
                const CallOptions& options = {});

// Arrays alive in the double (made by tests or returned by calls and not yet destroyed), and
// mxMalloc blocks outstanding outside any call.
std::size_t liveArrays();
std::size_t liveHostBlocks();

} // namespace glim::mexhost
