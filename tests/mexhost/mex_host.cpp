// The host double: the MEX / MX operations of mex.h and the test side of mex_host.h.

#include "mex_host.h"

#include "fftw_count.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// Runs a gateway's entry point in process and stands in for the MEX host around it. A test builds
// inputs with make() and its shorthands, then call() resets the per-call records, invokes the
// entry, turns an error exit or escaped exception into a CallResult, and accounts for what was
// left behind. In between, the module's mx and mex operations work on one Host record behind one
// mutex: pointers are checked against the set of live arrays, and array creations and mxMalloc
// pass through grant(), which can make them fail. Interface misuse aborts the process instead of
// becoming a result. The mutex is not recursive, so helpers that lock, such as alive() and
// destroy(), must be called without it.
struct glim_mexhost_array {
    // Decides who releases the array: `test` ones go with their Array handle, `call` ones are
    // discarded when the call ends, and `parent` ones die with the struct or cell that holds them.
    enum class Owner { test, call, parent };

    mxClassID classId = mxDOUBLE_CLASS;
    bool complex = false;
    bool sparse = false;
    std::vector<std::size_t> dims;
    std::size_t held = 0;                   // doubles stored in real (and imag)
    std::unique_ptr<double[]> real, imag;   // exactly `held` each, so reads past them are caught
    std::unique_ptr<unsigned char[]> bytes; // the samples of a numeric or logical array not double
    // One char per element of a char array, with no terminator counted. It is kept apart from
    // `bytes`, which is why mxGetData refuses char arrays.
    std::string chars;
    std::vector<std::string> fieldNames;
    // element-major: fields[index * fieldNames.size() + f]; a cell's elements, fieldNames empty
    std::vector<mxArray*> fields;
    // Must agree with Host::created: an array is in that set exactly while its owner is `call`, so
    // code that changes one changes the other under the same lock.
    Owner owner = Owner::test;
};

namespace glim::mexhost {
namespace {

using Owner = glim_mexhost_array::Owner;

// The private error exit; only call() catches it.
struct ErrorExit {
    // The type does not derive from std::exception, so a module's handler for standard exceptions
    // lets it pass; unwinding still runs the destructors in the module's frames.
    std::string id, message;
};

// The single record shared by the operations and the test side. Fields are read and written under
// `mutex`; the per-call ones are reset at the start of call().
struct Host {
    std::mutex mutex;
    std::unordered_set<const mxArray*> arrays;     // alive
    // The sizes serve only to total the bytes a call leaked.
    std::unordered_map<void*, std::size_t> blocks; // mxMalloc storage and its size
    bool inCall = false;
    std::thread::id callThread;
    CallOptions options;
    std::string console;
    std::size_t allocations = 0;
    std::size_t evaluations = 0;
    // A subset of the keys of `blocks`. Storage taken outside a call is missing here and so is not
    // reported as that call's leak.
    std::unordered_set<void*> callBlocks; // taken during the call
    std::unordered_set<mxArray*> created; // owned by the call
};

Host& host() {
    // A function-local static is built on first use and its initialisation is thread-safe, so
    // arrays may be made before main() starts.
    static Host h;
    return h;
}

// Aborts rather than throws, because an exception could be caught by the module or by call() and
// pass for an ordinary failed result. It takes no lock and never unwinds, so it can be called with
// the mutex held.
[[noreturn]] void misuse(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("mexhost: interface misuse: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::fflush(stderr);
    std::abort();
}

std::string format(const char* format, std::va_list args) {
    std::va_list copy;
    // The measuring pass consumes the argument list it is given, so it works on a copy and leaves
    // `args` intact for the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Covers both empty text and a negative return for a formatting error; either way the caller
    // gets an empty string.
    if (n <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(n), '\0');
    // The size passed includes the terminator, which lands on the string's own closing NUL.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// The product of dims[from...], saturating at SIZE_MAX; 0 when any of them is 0.
std::size_t product(const std::vector<std::size_t>& dims, std::size_t from) {
    std::size_t p = 1;
    bool saturated = false;
    // The loop goes on after saturating because a later zero still decides the result: with a
    // 64-bit size_t, {2^40, 2^40, 0} saturates at the second factor and then returns 0.
    for (std::size_t k = from; k < dims.size(); ++k) {
        if (dims[k] == 0) {
            return 0;
        }
        // Dividing first tests for overflow without causing it; the division is defined because a
        // zero dimension has already returned.
        if (p > std::numeric_limits<std::size_t>::max() / dims[k]) {
            saturated = true;
        } else {
            p *= dims[k];
        }
    }
    return saturated ? std::numeric_limits<std::size_t>::max() : p;
}

// Saturates like product(), so a count that is already SIZE_MAX stays there for any size above 1
// instead of wrapping to a small request. `size` must not be 0.
std::size_t bytesOf(std::size_t count, std::size_t size) {
    return count > std::numeric_limits<std::size_t>::max() / size
               ? std::numeric_limits<std::size_t>::max()
               : count * size;
}

// Every MEX operation during a call runs on the thread the host called the module on.
void checkThread(const Host& h, const char* operation) {
    if (h.inCall && std::this_thread::get_id() != h.callThread) {
        misuse("%s called from a thread other than the host's", operation);
    }
}

// Looks the address up without reading through it, so a dangling pointer is reported rather than
// followed. The lock is released on return; callers that change the registry afterwards lock
// again, and must not hold the mutex when calling this.
const mxArray* alive(const mxArray* a, const char* operation) {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    checkThread(h, operation);
    if (a == nullptr || h.arrays.count(a) == 0) {
        misuse("%s of %p, which is not a live array", operation, static_cast<const void*>(a));
    }
    return a;
}

// Counts one host allocation of the call; false when it is to fail by returning null,
// the error exit when it is to fail otherwise. Outside a call nothing fails.
bool grant(Host& h, std::size_t bytes, bool mayReturnNull) {
    if (!h.inCall) {
        return true;
    }
    // Counted before the comparison, so failHostAllocation is 1-based: with 3, two allocations
    // succeed and the third fails, while 0 matches none. The failed one is included in
    // CallResult::hostAllocations.
    ++h.allocations;
    if (h.allocations != h.options.failHostAllocation && bytes <= h.options.hostLimitBytes) {
        return true;
    }
    // Only mxMalloc allows the null result; create() passes false, so a refused array always
    // leaves by an exception.
    if (mayReturnNull && h.options.hostFailure == AllocationFailure::nullResult) {
        return false;
    }
    if (h.options.throwAtFailure) {
        // Runs with the host mutex held, so the callback must not call a MEX operation. If it
        // returns without throwing, the ordinary error exit below follows.
        h.options.throwAtFailure();
    }
    throw ErrorExit{"mexhost:outOfMemory", "Out of memory: the host could not provide " +
                                               std::to_string(bytes) + " bytes"};
}

// Needs the mutex held. Children go first, since nothing else releases an array placed in a struct
// or cell; null entries are fields or cells never filled.
void destroyLocked(Host& h, mxArray* a) {
    for (mxArray* child : a->fields) {
        if (child != nullptr) {
            destroyLocked(h, child);
        }
    }
    // Leaving both sets before the delete keeps alive() from accepting the address and the end of
    // call() from destroying it a second time.
    h.arrays.erase(a);
    h.created.erase(a);
    delete a;
}

void destroy(mxArray* a) {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    destroyLocked(h, a);
}

// A new array of the given shape; double data zero-filled. Registered as the call's when made
// during a call, as the test's otherwise.
mxArray* create(mxClassID classId, std::vector<std::size_t> dims, bool complex) {
    Host& h = host();
    // mxGetM reads dims[0] and mxGetNumberOfDimensions promises at least 2, so a shorter shape is
    // padded: {5} becomes 5 x 1.
    while (dims.size() < 2) {
        dims.push_back(1);
    }
    const std::size_t numel = product(dims, 0);
    // Stays at 8 for double and the 64-bit integers, and also for struct and cell, whose elements
    // are charged at 8 bytes each.
    std::size_t elementBytes = 8;
    if (classId == mxCHAR_CLASS || classId == mxINT16_CLASS || classId == mxUINT16_CLASS) {
        elementBytes = 2;
    } else if (classId == mxLOGICAL_CLASS || classId == mxINT8_CLASS || classId == mxUINT8_CLASS) {
        elementBytes = 1;
    } else if (classId == mxSINGLE_CLASS || classId == mxINT32_CLASS || classId == mxUINT32_CLASS) {
        elementBytes = 4;
    }
    {
        // The scope ends the first lock before the second one below; holding both would lock the
        // same mutex twice. Asking grant() first means a request over the host limit is refused
        // before real memory is touched.
        std::lock_guard lock(h.mutex);
        checkThread(h, "mxCreate");
        grant(h, bytesOf(numel, elementBytes * (complex ? 2 : 1)), false);
    }
    // Held by a unique_ptr until it is complete, so a failing `new` below frees it and no
    // half-built array is ever registered.
    auto a = std::make_unique<mxArray>();
    a->classId = classId;
    a->complex = complex;
    a->dims = std::move(dims);
    if (classId == mxDOUBLE_CLASS && numel > 0) {
        a->held = numel;
        a->real.reset(new double[numel]());
        if (complex) {
            a->imag.reset(new double[numel]());
        }
    } else if (classId != mxCHAR_CLASS && classId != mxSTRUCT_CLASS && classId != mxCELL_CLASS &&
               numel > 0) {
        a->bytes.reset(new unsigned char[numel * elementBytes]());
    }
    std::lock_guard lock(h.mutex);
    // Ownership is fixed here by whether a call is under way; mxSetField, mxSetCell or a
    // successful return through an output slot changes it later.
    a->owner = h.inCall ? Owner::call : Owner::test;
    mxArray* raw = a.release();
    h.arrays.insert(raw);
    if (raw->owner == Owner::call) {
        h.created.insert(raw);
    }
    return raw;
}

const char* className(mxClassID id) {
    switch (id) {
    case mxCELL_CLASS:
        return "cell";
    case mxSTRUCT_CLASS:
        return "struct";
    case mxLOGICAL_CLASS:
        return "logical";
    case mxCHAR_CLASS:
        return "char";
    case mxVOID_CLASS:
        return "void";
    case mxDOUBLE_CLASS:
        return "double";
    case mxSINGLE_CLASS:
        return "single";
    case mxINT8_CLASS:
        return "int8";
    case mxUINT8_CLASS:
        return "uint8";
    case mxINT16_CLASS:
        return "int16";
    case mxUINT16_CLASS:
        return "uint16";
    case mxINT32_CLASS:
        return "int32";
    case mxUINT32_CLASS:
        return "uint32";
    case mxINT64_CLASS:
        return "int64";
    case mxUINT64_CLASS:
        return "uint64";
    case mxFUNCTION_CLASS:
        return "function_handle";
    case mxUNKNOWN_CLASS:
        break;
    }
    return "unknown";
}

} // namespace

// Lets an Array release its array together with any children. It locks the host mutex, so an Array
// must not be destroyed by code that holds it.
void ArrayDeleter::operator()(mxArray* a) const {
    if (a != nullptr) {
        destroy(a);
    }
}

// Builds an input from a description, bypassing grant(), so it is neither counted nor made to
// fail. Inconsistent descriptions throw std::invalid_argument. A non-double array gets its class
// and shape but no sample bytes, so mxGetData returns null for it.
Array make(const ArrayDescription& description) {
    if (description.dims.size() < 2) {
        throw std::invalid_argument("an array has at least two dimensions");
    }
    const std::size_t numel = product(description.dims, 0);
    const bool isDouble = description.classId == mxDOUBLE_CLASS;
    const bool complex = !description.imag.empty();
    if (!isDouble && (!description.real.empty() || complex)) {
        throw std::invalid_argument("only double arrays are given values");
    }
    if (description.sparse && !isDouble && description.classId != mxLOGICAL_CLASS) {
        throw std::invalid_argument("only double and logical arrays can be sparse");
    }
    std::size_t held = 0;
    if (isDouble) {
        // Partial and sparse arrays hold just the values given. Otherwise no values means zeros
        // throughout: {2, 3} with an empty `real` holds 6 zeros.
        held = description.partial || description.sparse ? description.real.size()
               : description.real.empty()                ? numel
                                                         : description.real.size();
        // For a 2 x 3 array, 4 values are refused unless it is partial or sparse, and 7 are
        // refused in any case.
        if (held > numel || (!description.partial && !description.sparse && held != numel)) {
            throw std::invalid_argument("the values do not fill the dimensions");
        }
        if (complex && description.imag.size() != held) {
            throw std::invalid_argument("imaginary parts do not match the real parts");
        }
    }
    auto a = std::make_unique<mxArray>();
    a->classId = description.classId;
    a->complex = complex;
    a->sparse = description.sparse;
    a->dims = description.dims;
    a->held = held;
    if (held > 0) {
        // Zeroed because `real` may be empty; the imaginary block below needs no zeroing, as its
        // values were checked to number exactly `held`.
        a->real.reset(new double[held]());
        if (!description.real.empty()) {
            std::memcpy(a->real.get(), description.real.data(), held * sizeof(double));
        }
        if (complex) {
            a->imag.reset(new double[held]);
            std::memcpy(a->imag.get(), description.imag.data(), held * sizeof(double));
        }
    }
    // Gives a char array blanks to match its shape, up to 2^20 characters. Larger or partial ones
    // keep their dimensions with no text behind them, so huge shapes can be described cheaply.
    if (description.classId == mxCHAR_CLASS && !description.partial &&
        numel <= (std::size_t{1} << 20)) {
        a->chars.assign(numel, ' ');
    }
    Host& h = host();
    std::lock_guard lock(h.mutex);
    a->owner = Owner::test;
    // Registered while the unique_ptr still owns it, so a failing insert leaks nothing; ownership
    // passes to the Array afterwards.
    h.arrays.insert(a.get());
    return Array(a.release());
}

Array doubles(std::vector<std::size_t> dims, std::vector<double> values) {
    ArrayDescription description;
    description.dims = std::move(dims);
    description.real = std::move(values);
    return make(description);
}

Array scalar(double value) {
    return doubles({1, 1}, {value});
}

Array text(const std::string& characters) {
    ArrayDescription description;
    description.classId = mxCHAR_CLASS;
    description.dims = {1, characters.size()};
    Array a = make(description);
    // Replaces the blanks that make() filled in; the length already equals dims[1].
    a->chars = characters;
    return a;
}

mxClassID classOf(const mxArray* a) {
    return alive(a, "classOf")->classId;
}

std::vector<std::size_t> dimensionsOf(const mxArray* a) {
    return alive(a, "dimensionsOf")->dims;
}

// The returned element still belongs to the cell. Null stands for an unfilled cell, an index out
// of range or an array of another class.
const mxArray* cell(const mxArray* c, std::size_t index) {
    alive(c, "cell");
    return c->classId == mxCELL_CLASS && index < c->fields.size() ? c->fields[index] : nullptr;
}

// Borrowed like the result of cell(); an unknown name, an index past the last element and an unset
// field all give null.
const mxArray* field(const mxArray* s, std::size_t index, const std::string& name) {
    alive(s, "field");
    for (std::size_t f = 0; f < s->fieldNames.size(); ++f) {
        if (s->fieldNames[f] == name && index < product(s->dims, 0)) {
            return s->fields[index * s->fieldNames.size() + f];
        }
    }
    return nullptr;
}

// Makes one module call and returns its outcome with the leak counts. An exception from the entry
// becomes a failed result; misuse still aborts.
CallResult call(EntryPoint entry, int nlhs, const std::vector<const mxArray*>& inputs,
                const CallOptions& options) {
    Host& h = host();
    {
        std::lock_guard lock(h.mutex);
        // Host has room for one call's state, so calls may not nest or overlap, even from
        // different threads.
        if (h.inCall) {
            misuse("call() while another call is under way");
        }
        h.inCall = true;
        h.callThread = std::this_thread::get_id();
        h.options = options;
        h.console.clear();
        h.allocations = 0;
        h.evaluations = 0;
        h.callBlocks.clear();
        h.created.clear();
    }
    // Exactly as many slots as the host provides, on the heap.
    std::vector<mxArray*> plhs(static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs), nullptr);
    std::vector<const mxArray*> prhs(inputs.begin(), inputs.end());

    CallResult r;
    // Paired with endFftwCount() after the handlers, which each path out of the entry reaches, so
    // a failed call is tallied like a successful one.
    detail::beginFftwCount(options.failFftwAllocation);
    try {
        entry(nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
    } catch (const ErrorExit& e) {
        r.failed = true;
        r.id = e.id;
        r.message = e.message;
    } catch (const std::exception& e) {
        // A module must not let its own exceptions reach the host.
        r.failed = true;
        r.id = "mexhost:escapedException";
        r.message = e.what();
    } catch (...) {
        r.failed = true;
        r.id = "mexhost:escapedException";
        r.message = "an exception of unknown type left mexFunction";
    }
    const detail::FftwTally fftw = detail::endFftwCount();
    r.fftwAllocations = fftw.calls;
    r.leakedFftwBlocks = fftw.outstanding;

    // Taken only after the entry has returned or unwound, because the module's own operations and
    // destructors need the mutex.
    std::lock_guard lock(h.mutex);
    r.console = std::move(h.console);
    r.hostAllocations = h.allocations;
    r.evaluations = h.evaluations;
    r.outputs.resize(plhs.size());
    // After a failure the output slots are ignored: whatever they point to is still in `created`
    // and is discarded below.
    if (!r.failed) {
        for (std::size_t k = 0; k < plhs.size(); ++k) {
            mxArray* a = plhs[k];
            if (a == nullptr) {
                continue;
            }
            // Rejects an input passed back as an output, and also one array placed in two slots,
            // since the first slot has already removed it from `created`.
            if (h.created.count(a) == 0) {
                misuse("output %zu is not an array the module created during the call", k + 1);
            }
            h.created.erase(a);
            a->owner = Owner::test;
            r.outputs[k].reset(a);
        }
    }
    // Whatever the call still owns: on success strays, on failure the host's to discard.
    if (!r.failed) {
        // The outputs have left the set by now, and so have arrays inside structs and cells, so
        // the rest are arrays the module neither returned nor destroyed.
        r.strayArrays = h.created.size();
    }
    // Takes begin() afresh each time because destroyLocked() erases from this very set, which
    // would invalidate an iterator kept across the call.
    while (!h.created.empty()) {
        destroyLocked(h, *h.created.begin());
    }
    r.leakedHostBlocks = h.callBlocks.size();
    for (void* p : h.callBlocks) {
        // The size is read before the entry is erased; operator[] afterwards would insert a zero.
        // Leaked blocks are then freed, so they do not show up in liveHostBlocks() later.
        r.leakedHostBytes += h.blocks[p];
        h.blocks.erase(p);
        std::free(p);
    }
    h.callBlocks.clear();
    h.inCall = false;
    return r;
}

std::size_t liveArrays() {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    return h.arrays.size();
}

std::size_t liveHostBlocks() {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    return h.blocks.size();
}

} // namespace glim::mexhost

using glim::mexhost::alive;
using glim::mexhost::host;

extern "C" {

bool mxIsDouble(const mxArray* a) {
    return alive(a, "mxIsDouble")->classId == mxDOUBLE_CLASS;
}

bool mxIsComplex(const mxArray* a) {
    return alive(a, "mxIsComplex")->complex;
}

bool mxIsSparse(const mxArray* a) {
    return alive(a, "mxIsSparse")->sparse;
}

bool mxIsChar(const mxArray* a) {
    return alive(a, "mxIsChar")->classId == mxCHAR_CLASS;
}

const char* mxGetClassName(const mxArray* a) {
    return glim::mexhost::className(alive(a, "mxGetClassName")->classId);
}

std::size_t mxGetM(const mxArray* a) {
    return alive(a, "mxGetM")->dims[0];
}

std::size_t mxGetN(const mxArray* a) {
    // Starts at the second dimension, so a 4 x 3 x 2 array reports 6 columns.
    return glim::mexhost::product(alive(a, "mxGetN")->dims, 1);
}

std::size_t mxGetNumberOfElements(const mxArray* a) {
    return glim::mexhost::product(alive(a, "mxGetNumberOfElements")->dims, 0);
}

mwSize mxGetNumberOfDimensions(const mxArray* a) {
    return alive(a, "mxGetNumberOfDimensions")->dims.size();
}

const mwSize* mxGetDimensions(const mxArray* a) {
    return alive(a, "mxGetDimensions")->dims.data();
}

double* mxGetPr(const mxArray* a) {
    alive(a, "mxGetPr");
    if (a->classId != mxDOUBLE_CLASS) {
        glim::mexhost::misuse("mxGetPr of a %s array", glim::mexhost::className(a->classId));
    }
    // Points at `held` doubles, which for a partial or sparse array may be fewer than the number
    // of elements.
    return a->real.get();
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
    return glim::mexhost::create(mxDOUBLE_CLASS, {m, n}, complexity == mxCOMPLEX);
}

mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid,
                              mxComplexity complexity) {
    std::vector<std::size_t> d(dims, dims + ndim);
    // As hosts do: singleton dimensions after the second are dropped.
    while (d.size() > 2 && d.back() == 1) {
        // Only trailing ones go: {5, 4, 1, 1} becomes {5, 4}, but {5, 4, 1, 2} keeps its inner 1.
        d.pop_back();
    }
    return glim::mexhost::create(classid, std::move(d), complexity == mxCOMPLEX);
}

mxArray* mxCreateDoubleScalar(double value) {
    mxArray* a = glim::mexhost::create(mxDOUBLE_CLASS, {1, 1}, false);
    a->real[0] = value;
    return a;
}

mxArray* mxCreateString(const char* text) {
    const std::size_t n = std::strlen(text);
    // Sized from the text, terminator excluded; at two bytes per char element, "abc" counts as a
    // 6-byte host allocation.
    mxArray* a = glim::mexhost::create(mxCHAR_CLASS, {1, n}, false);
    a->chars.assign(text, text + n);
    return a;
}

mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames) {
    mxArray* a = glim::mexhost::create(mxSTRUCT_CLASS, {m, n}, false);
    for (int f = 0; f < nfields; ++f) {
        a->fieldNames.emplace_back(fieldnames[f]);
    }
    // One null slot per element and name: 2 elements with 3 names make 6 slots, and name 2 of
    // element 1 is slot 1 * 3 + 2 = 5. The names were copied, so the caller's strings need not
    // outlive this call.
    a->fields.assign(glim::mexhost::product(a->dims, 0) * a->fieldNames.size(), nullptr);
    return a;
}

void mxSetField(mxArray* s, mwIndex index, const char* fieldname, mxArray* value) {
    // Both liveness checks come before the lock below because alive() takes the same mutex.
    alive(s, "mxSetField");
    if (value != nullptr) {
        alive(value, "mxSetField");
    }
    auto& h = host();
    std::lock_guard lock(h.mutex);
    const std::size_t numel = glim::mexhost::product(s->dims, 0);
    for (std::size_t f = 0; f < s->fieldNames.size(); ++f) {
        if (s->fieldNames[f] == fieldname) {
            if (index >= numel) {
                glim::mexhost::misuse("mxSetField at element %zu of %zu", index, numel);
            }
            mxArray*& slot = s->fields[index * s->fieldNames.size() + f];
            if (slot != nullptr) {
                // The struct owned the old value, so overwriting the slot without this would leave
                // an array nobody releases.
                glim::mexhost::destroyLocked(h, slot);
            }
            slot = value;
            if (value != nullptr) {
                value->owner = glim_mexhost_array::Owner::parent;
                // From here the struct releases the value. Left in `created`, it would be counted
                // as a stray or destroyed apart from its parent at the end of the call.
                h.created.erase(value);
            }
            return;
        }
    }
    glim::mexhost::misuse("mxSetField of a field '%s' the struct does not have", fieldname);
}

mxClassID mxGetClassID(const mxArray* a) {
    return alive(a, "mxGetClassID")->classId;
}

bool mxIsEmpty(const mxArray* a) {
    return glim::mexhost::product(alive(a, "mxIsEmpty")->dims, 0) == 0;
}

bool mxIsStruct(const mxArray* a) {
    return alive(a, "mxIsStruct")->classId == mxSTRUCT_CLASS;
}

bool mxIsLogical(const mxArray* a) {
    return alive(a, "mxIsLogical")->classId == mxLOGICAL_CLASS;
}

bool mxIsNumeric(const mxArray* a) {
    const mxClassID c = alive(a, "mxIsNumeric")->classId;
    // Relies on the order of mxClassID: double to uint64 are contiguous, with logical and char
    // before them and function handles after.
    return c >= mxDOUBLE_CLASS && c <= mxUINT64_CLASS;
}

void* mxGetData(const mxArray* a) {
    alive(a, "mxGetData");
    if (a->classId == mxDOUBLE_CLASS) {
        return a->real.get();
    }
    if (a->classId == mxCHAR_CLASS || a->classId == mxSTRUCT_CLASS || a->classId == mxCELL_CLASS) {
        glim::mexhost::misuse("mxGetData of a %s array", glim::mexhost::className(a->classId));
    }
    return a->bytes.get();
}

mxLogical* mxGetLogicals(const mxArray* a) {
    alive(a, "mxGetLogicals");
    if (a->classId != mxLOGICAL_CLASS) {
        glim::mexhost::misuse("mxGetLogicals of a %s array", glim::mexhost::className(a->classId));
    }
    // Each logical sample is stored as one byte, 0 or 1 when made by mxCreateLogicalScalar. The
    // pointer is null for an array without samples.
    return reinterpret_cast<mxLogical*>(a->bytes.get());
}

double mxGetScalar(const mxArray* a) {
    alive(a, "mxGetScalar");
    if (a->classId != mxDOUBLE_CLASS && a->classId != mxLOGICAL_CLASS) {
        glim::mexhost::misuse("mxGetScalar of a %s array (the double reads double and logical)",
                              glim::mexhost::className(a->classId));
    }
    if (a->classId == mxLOGICAL_CLASS) {
        // The bytes are absent for an empty logical array and also for one built by make(), which
        // stores no samples; both read as 0.
        return a->bytes ? double(a->bytes[0]) : 0.0;
    }
    // Tests `held` rather than the dimensions, since a sparse or partial array can have elements
    // but no stored values.
    return a->held > 0 ? a->real[0] : 0.0;
}

int mxGetNumberOfFields(const mxArray* a) {
    return static_cast<int>(alive(a, "mxGetNumberOfFields")->fieldNames.size());
}

const char* mxGetFieldNameByNumber(const mxArray* a, int number) {
    alive(a, "mxGetFieldNameByNumber");
    if (number < 0 || std::size_t(number) >= a->fieldNames.size()) {
        glim::mexhost::misuse("mxGetFieldNameByNumber %d of %zu fields", number,
                              a->fieldNames.size());
    }
    // The text belongs to the array and lasts only as long as it does.
    return a->fieldNames[std::size_t(number)].c_str();
}

mxArray* mxGetFieldByNumber(const mxArray* a, mwIndex index, int number) {
    alive(a, "mxGetFieldByNumber");
    // A bad number or index here aborts as misuse, whereas mxGetField answers null for an unknown
    // name or an index out of range.
    if (number < 0 || std::size_t(number) >= a->fieldNames.size() ||
        index >= glim::mexhost::product(a->dims, 0)) {
        glim::mexhost::misuse("mxGetFieldByNumber %d at element %zu", number, index);
    }
    return a->fields[index * a->fieldNames.size() + std::size_t(number)];
}

mxArray* mxGetField(const mxArray* a, mwIndex index, const char* fieldname) {
    alive(a, "mxGetField");
    for (std::size_t f = 0; f < a->fieldNames.size(); ++f) {
        if (a->fieldNames[f] == fieldname && index < glim::mexhost::product(a->dims, 0)) {
            return a->fields[index * a->fieldNames.size() + f];
        }
    }
    return nullptr;
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity) {
    return glim::mexhost::create(classid, {m, n}, complexity == mxCOMPLEX);
}

mxArray* mxCreateLogicalScalar(bool value) {
    mxArray* a = glim::mexhost::create(mxLOGICAL_CLASS, {1, 1}, false);
    a->bytes[0] = value ? 1 : 0;
    return a;
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
    mxArray* a = glim::mexhost::create(mxCELL_CLASS, {m, n}, false);
    // With no field names, the slot of a cell element is simply its index.
    a->fields.assign(glim::mexhost::product(a->dims, 0), nullptr);
    return a;
}

void mxSetCell(mxArray* cell, mwIndex index, mxArray* value) {
    alive(cell, "mxSetCell");
    if (value != nullptr) {
        alive(value, "mxSetCell");
    }
    auto& h = host();
    std::lock_guard lock(h.mutex);
    // The index is checked against the slots actually present, so it also covers a cell from
    // make(), which has none. The ownership steps below match those of mxSetField.
    if (cell->classId != mxCELL_CLASS || index >= cell->fields.size()) {
        glim::mexhost::misuse("mxSetCell at element %zu of a %s array", index,
                              glim::mexhost::className(cell->classId));
    }
    if (cell->fields[index] != nullptr) {
        glim::mexhost::destroyLocked(h, cell->fields[index]);
    }
    cell->fields[index] = value;
    if (value != nullptr) {
        value->owner = glim_mexhost_array::Owner::parent;
        h.created.erase(value);
    }
}

void mxDestroyArray(mxArray* a) {
    if (a == nullptr) {
        return;
    }
    alive(a, "mxDestroyArray");
    // Destroying a held array here would leave its parent with a dangling slot, which the parent's
    // own destruction would then follow.
    if (a->owner == glim_mexhost_array::Owner::parent) {
        glim::mexhost::misuse("mxDestroyArray of an array inside a struct or cell");
    }
    glim::mexhost::destroy(a);
}

int mxGetString(const mxArray* a, char* buf, mwSize buflen) {
    alive(a, "mxGetString");
    // With no room even for the terminator, nothing may be written.
    if (buflen == 0) {
        return 1;
    }
    // Written before the class check, so the caller finds a valid empty string even when the array
    // is not char.
    buf[0] = '\0';
    if (a->classId != mxCHAR_CLASS) {
        return 1;
    }
    // Keeps one byte for the terminator: with buflen 4, "abc" fits and returns 0, while "hello" is
    // cut to "hel" and returns 1.
    const std::size_t n = a->chars.size() < buflen - 1 ? a->chars.size() : buflen - 1;
    std::memcpy(buf, a->chars.data(), n);
    buf[n] = '\0';
    return n == a->chars.size() ? 0 : 1;
}

void* mxMalloc(std::size_t n) {
    auto& h = host();
    std::lock_guard lock(h.mutex);
    glim::mexhost::checkThread(h, "mxMalloc");
    if (!glim::mexhost::grant(h, n, true)) {
        return nullptr;
    }
    // A zero-byte request still takes one byte, because malloc(0) may return null and null must
    // mean failure here. The size recorded stays 0.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw glim::mexhost::ErrorExit{"mexhost:outOfMemory", "Out of memory"};
    }
    h.blocks.emplace(p, n);
    if (h.inCall) {
        h.callBlocks.insert(p);
    }
    return p;
}

void mxFree(void* p) {
    if (p == nullptr) {
        return;
    }
    auto& h = host();
    std::lock_guard lock(h.mutex);
    glim::mexhost::checkThread(h, "mxFree");
    const auto found = h.blocks.find(p);
    if (found == h.blocks.end()) {
        // Looking the pointer up before freeing catches a double free, and a pointer from another
        // allocator, before std::free sees it.
        glim::mexhost::misuse("mxFree of %p, which mxMalloc did not give or which was freed", p);
    }
    h.blocks.erase(found);
    // Has no effect for a block taken outside the current call, which is in `blocks` only.
    h.callBlocks.erase(p);
    std::free(p);
}

int mexPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = glim::mexhost::format(format, args);
    va_end(args);
    auto& h = host();
    std::lock_guard lock(h.mutex);
    glim::mexhost::checkThread(h, "mexPrintf");
    if (h.inCall) {
        // Kept for CallResult::console so a test can compare the text; outside a call there is no
        // result to hold it and it goes to stdout.
        h.console += text;
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return static_cast<int>(text.size());
}

int mexEvalString(const char* command) {
    auto& h = host();
    std::lock_guard lock(h.mutex);
    glim::mexhost::checkThread(h, "mexEvalString");
    if (!h.inCall || command == nullptr) {
        glim::mexhost::misuse("mexEvalString outside a call or without a command");
    }
    // Counted before comparing, so a setting of 3 lets two evaluations return 0 and interrupts the
    // third, which is counted too; 0 never interrupts.
    if (++h.evaluations == h.options.interruptAtEvaluation) {
        throw glim::mexhost::ErrorExit{"mexhost:interrupted", "interrupted (Ctrl-C)"};
    }
    return 0;
}

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // Formatted before the checks, so the misuse report for an error exit outside a call can show
    // the finished message.
    std::string message = glim::mexhost::format(format, args);
    va_end(args);
    {
        auto& h = host();
        std::lock_guard lock(h.mutex);
        glim::mexhost::checkThread(h, "mexErrMsgIdAndTxt");
        if (!h.inCall) {
            glim::mexhost::misuse("error exit outside a call: %s: %s", id, message.c_str());
        }
    }
    throw glim::mexhost::ErrorExit{id, std::move(message)};
}

} // extern "C"
