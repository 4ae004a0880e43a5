/*
 * Turns a byte string into one mexFunction call and judges the result against a list of acceptable
 * errors worked out independently. Bytes are drawn strictly in sequence: counts and sizes, the
 * budget, the eight inputs in order, then the injected allocation failure, so moving a draw
 * changes what every later byte means. Image and penaltyTypes are built first because the sizes
 * derived from them shape the filters and alphas. The same `in` descriptions feed both the real
 * arrays and the prediction of errors and output shapes. Findings accumulate in one string, so a
 * run can report several.
 */
#include "glim_c_input.h"

#include "mex_host.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace glim::fuzz {
namespace {

using mexhost::Array;
using mexhost::ArrayDescription;

constexpr std::size_t int32Max = std::numeric_limits<std::int32_t>::max();
// Stands for "too many to count" in the saturating products below; it exceeds int32Max, so a
// saturated size still compares as too large.
constexpr std::size_t sizeMax = std::numeric_limits<std::size_t>::max();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A cursor over memory it does not own. Once `at_` reaches `size_`, data_ is no longer
// dereferenced, so an empty input works with a null pointer.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    bool exhausted() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

// Finite values of both signs and every magnitude, signed zeros, NaN and infinities.
double value(Bytes& b) {
    static const double edgeValues[] = {0.0, -0.0, nan, inf, -inf, 1e308, -1e300, 5e-324};
    // Even bytes give a linear ramp, odd ones an edge value: 0 gives -32 * 0.37 = -11.84, 64 gives
    // 0, 254 gives 35.15, and 5 picks entry 2, NaN. The subtraction is done in int, so it can go
    // negative.
    const std::uint8_t v = b.next();
    return v % 2 == 0 ? (v / 2 - 32) * 0.37 : edgeValues[(v / 2) % 8];
}

// Image and filter values: once the bytes are spent, a pattern that is not constant.
double pixel(Bytes& b, std::size_t j) {
    // Without this switch, spent bytes would make every remaining value -11.84, a constant image.
    // The index j keeps the values varying and reproducible.
    return b.exhausted() ? std::sin(0.7 * double(j) + 0.3) : value(b);
}

// Budgets; none from 13 to 2^28, whose runs would be long. 2^28 and more cannot get their
// history outputs from the double's host, which refuses blocks over its limit; without a history
// output such a budget takes no storage and would run in full, so the harness asks for one.
double budget(Bytes& b) {
    static const double table[] = {
        1,     2,      2.9,        3,    10,     11,   12,     12.99,         0,
        -1,    0.5,    -0.5,       nan,  inf,    -inf, 0x1p31, -2147483649.0, 3e9,
        1e300, 0x1p28, 0x1p31 - 1, -0.0, 5e-324, 11.5};
    // Spent bytes select entry 0, a budget of one iteration, so truncated inputs stay cheap.
    return table[b.next() % (sizeof table / sizeof table[0])];
}

double penaltyType(Bytes& b) {
    static const double table[] = {1, 2, 3, 2, 2, 1, 3, 0, 4, 2.7, nan, -1, inf, 1e10, -0.0, 3.5};
    return table[b.next() % 16];
}

// The order matters: form() casts 1 to 7 straight to otherClass through claimed, so a new form
// must not be inserted among them without changing that mapping.
enum class Form {
    proper,
    otherClass,
    complexValues,
    sparse,
    empty,
    shortened,
    extended,
    claimed,
    stacked
};

Form form(Bytes& b) {
    // Half of the byte values give a proper input, so that calls with all eight inputs acceptable
    // remain common. 8 is stacked, and 9 to 15 map to enumerators 1 to 7, for example 12 to empty.
    const std::uint8_t v = b.next() % 16;
    return v <= 7 ? Form::proper : v == 8 ? Form::stacked : static_cast<Form>(v - 8);
}

// Product of the dimensions from index `from` on, saturating at sizeMax instead of wrapping. A
// zero dimension wins even after saturation, so {0, sizeMax} has 0 elements, while from = 1 gives
// sizeMax columns. With no dimension left the result is 1.
std::size_t elements(const std::vector<std::size_t>& dims, std::size_t from = 0) {
    std::size_t p = 1;
    for (std::size_t k = from; k < dims.size(); ++k) {
        if (dims[k] == 0) {
            return 0;
        }
        // Dividing first detects overflow without performing it. A saturated p stays at sizeMax,
        // since a further factor of 1 leaves it unchanged and a larger one saturates again.
        p = p > sizeMax / dims[k] ? sizeMax : p * dims[k];
    }
    return p;
}

// What the harness knows of each input after building it.
struct Built {
    ArrayDescription description;
    bool typeProblem = false; // another class, complex or sparse
    // The identifier expected for the type problem; read only when typeProblem is set.
    const char* typeId = "";
};

// Fills description.real with `count` values drawn by `draw`.
template <typename Draw> void fill(ArrayDescription& description, std::size_t count, Draw&& draw) {
    description.real.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        description.real[j] = draw(j);
    }
}

// Input `position` (1-based) in the form the bytes choose; `dims` is the shape the call
// expects, `draw` gives its values.
template <typename Draw>
Built build(Bytes& b, int position, std::vector<std::size_t> dims, Draw&& draw) {
    Built out;
    ArrayDescription& s = out.description;
    const std::size_t numel = elements(dims);
    switch (form(b)) {
    case Form::proper:
        s.dims = dims;
        fill(s, numel, draw);
        break;
    case Form::otherClass: {
        static const mxClassID classes[] = {mxSINGLE_CLASS,  mxINT32_CLASS,    mxUINT16_CLASS,
                                            mxLOGICAL_CLASS, mxCHAR_CLASS,     mxCELL_CLASS,
                                            mxSTRUCT_CLASS,  mxFUNCTION_CLASS, mxINT8_CLASS};
        s.classId = classes[b.next() % 9];
        // A function handle is described as 1 x 1 whatever shape was asked for. No values are
        // filled for these classes, so code reading `real` later has to check that it is not
        // empty.
        s.dims = s.classId == mxFUNCTION_CLASS ? std::vector<std::size_t>{1, 1} : dims;
        out.typeProblem = true;
        out.typeId = "GLIM_c:badType";
        break;
    }
    case Form::complexValues:
        s.dims = dims;
        fill(s, numel, draw);
        s.imag.resize(numel);
        for (double& v : s.imag) {
            v = value(b);
        }
        if (numel == 0) {
            s.real.clear();
            s.imag.clear(); // no element to carry the complexity: an empty real array
        } else {
            out.typeProblem = true;
            out.typeId = "GLIM_c:complexInput";
        }
        break;
    case Form::sparse:
        // A sparse matrix has two dimensions, so the trailing ones are folded into columns: a 4 x
        // 5 x 3 filter stack becomes 4 x 15. At most four values are stored.
        s.dims = {dims[0], elements(dims, 1)};
        s.sparse = true;
        fill(s, numel < 4 ? numel : 4, draw);
        out.typeProblem = true;
        out.typeId = "GLIM_c:sparseInput";
        break;
    case Form::empty:
        s.dims = {0, 0};
        break;
    case Form::shortened:
        // The column shape changes what the input means. A 4 x 4 image becomes a valid 15 x 1
        // image, a scalar becomes 0 x 1, and a 1 x 3 penaltyTypes becomes 2 x 1, which counts as
        // one filter because filters are counted by columns.
        s.dims = {numel == 0 ? 0 : numel - 1, 1};
        fill(s, s.dims[0], draw);
        break;
    case Form::extended:
        s.dims = {numel + 3, 1};
        fill(s, numel + 3, draw);
        break;
    case Form::stacked: // two of the expected shape along one more dimension, every value held
        s.dims = dims;
        s.dims.push_back(2);
        fill(s, 2 * numel, draw);
        break;
    case Form::claimed: {
        // Sizes beyond 32 bits, "negative" sizes (as mwSize wraps them) and products beyond
        // 2^31 - 1. Only the image and penaltyTypes are left without data, with sizes whose
        // call is refused before their data are read (penaltyTypes with at least 65536
        // columns, whose filter stack the filters cannot hold); other inputs hold what is read.
        static const std::vector<std::size_t> hugeImages[] = {
            {std::size_t{1} << 31, 1},
            {1, std::size_t{1} << 31},
            {65536, 65536},
            {sizeMax, 1},
            {1, sizeMax},
            {46341, 46341},
            {std::size_t{1} << 32, std::size_t{1} << 32},
            {2, 2, std::size_t{1} << 30}};
        static const std::vector<std::size_t> hugeRows[] = {{1, std::size_t{1} << 31},
                                                            {1, sizeMax},
                                                            {65536, 65536},
                                                            {1, std::size_t{1} << 32},
                                                            {2, 2, std::size_t{1} << 30},
                                                            {1, 65536},
                                                            {3, 1, 2147483647},
                                                            {0, sizeMax}};
        s.partial = true;
        if (position == 1) {
            s.dims = hugeImages[b.next() % 8];
        } else if (position == 3) {
            s.dims = hugeRows[b.next() % 8];
        } else if (position == 4) {
            s.partial = false; // filters are read in full: keep them whole
            s.dims = dims;
            fill(s, numel, draw);
        } else {
            s.dims = {std::size_t{1} << 20, std::size_t{1} << 20};
            fill(s, numel, draw); // the elements read: 1, or m for alphas
        }
        break;
    }
    }
    return out;
}

void add(std::string& problems, const std::string& text) {
    problems += problems.empty() ? text : "; " + text;
}

std::string shape(const std::vector<std::size_t>& dims) {
    std::string t;
    for (std::size_t d : dims) {
        if (!t.empty()) {
            t += 'x';
        }
        t += std::to_string(d);
    }
    return t;
}

} // namespace

std::string runGlimCInput(const std::uint8_t* data, std::size_t size) {
    Bytes b(data, size);
    const std::uint8_t countByte = b.next();
    static const int otherCounts[] = {0, 7, 9, 10};
    // The remainders 12 to 15 modulo 4 are 0 to 3, so each wrong count is reachable: 12 gives 0
    // inputs and 15 gives 10.
    const int nrhs = countByte % 16 < 12 ? 8 : otherCounts[countByte % 4];
    int nlhs = b.next() % 9;
    const std::size_t M = 1 + b.next() % 16, N = 1 + b.next() % 16, m = b.next() % 5;
    const double nit = budget(b);
    // A NaN budget fails this comparison and leaves nlhs alone. Adding 2 asks for at least the
    // second output, the first whose length is the budget.
    if (nit >= 0x1p27 && nlhs < 2) {
        nlhs += 2;
    }

    // Taken before any array of this call exists, so the comparison at the end counts only what
    // this call left alive.
    const std::size_t before = mexhost::liveArrays();
    std::vector<Built> in(8);
    in[0] = build(b, 1, {M, N}, [&](std::size_t j) { return pixel(b, j); });
    in[1] = build(b, 2, {1, 1}, [&](std::size_t) { return value(b); });
    in[2] = build(b, 3, {1, m}, [&](std::size_t) { return penaltyType(b); });
    // The sizes the call reads, from the inputs as built; the filter stack follows them while
    // they stay small.
    const std::vector<std::size_t>& imageDims = in[0].description.dims;
    // Columns are the product of everything after the first dimension, so a 16 x 16 x 2 image
    // counts as 16 x 32. `imageDims` refers into in[0], so `in` must not be resized and in[0] not
    // rebuilt from here on.
    const std::size_t Ma = imageDims[0], Na = elements(imageDims, 1),
                      ma = elements(in[2].description.dims, 1);
    // The separate bounds come first and keep the product from overflowing. The cap admits the
    // largest stacked case exactly: 16 x 32 pixels times 8 filters is 4096. Otherwise the filters
    // fall back to the drawn sizes, and a stack too short for the claimed ones is then an expected
    // refusal.
    const bool small = Ma <= 512 && Na <= 512 && ma <= 8 && Ma * Na * ma <= 4096;
    const std::size_t fM = small ? Ma : M, fN = small ? Na : N, fm = small ? ma : m;
    in[3] = build(b, 4, {fM, fN, fm}, [&](std::size_t j) { return pixel(b, j); });
    in[4] = build(b, 5, {1, fm}, [&](std::size_t) { return value(b); });
    in[5] = build(b, 6, {1, 1}, [&](std::size_t) { return nit; });
    in[6] = build(b, 7, {1, 1}, [&](std::size_t) { return value(b); });
    in[7] = build(b, 8, {1, 1}, [&](std::size_t) { return value(b); });

    mexhost::CallOptions options;
    options.hostLimitBytes = std::size_t{64} << 20;
    const std::uint8_t failure = b.next() % 8;
    // Starts at 1 because a zero field means that no failure was injected, which is how `injected`
    // reads it below.
    const std::size_t failAt = 1 + b.next() % 40;
    if (failure == 1 || failure == 2) {
        options.failHostAllocation = failAt;
        options.hostFailure = failure == 1 ? mexhost::AllocationFailure::errorExit
                                           : mexhost::AllocationFailure::nullResult;
    } else if (failure == 3) {
        options.failFftwAllocation = failAt;
    }

    std::string problems;
    {
        std::vector<Array> arrays;
        std::vector<const mxArray*> inputs;
        for (int k = 0; k < nrhs; ++k) {
            // With 9 or 10 inputs the index wraps and the first ones are passed again; with 7 the
            // last is left out.
            arrays.push_back(mexhost::make(in[std::size_t(k) % 8].description));
            inputs.push_back(arrays.back().get());
        }
        const mexhost::CallResult r = mexhost::call(mexFunction, nlhs, inputs, options);

        // The identifiers the call may answer with: every problem the harness put in.
        std::set<std::string> expected;
        // A wrong input or output count must be reported on its own, ahead of any problem in the
        // inputs. Past these two checks every problem is collected and any one of them is
        // accepted, so the order of the remaining checks is left open.
        if (nrhs != 8) {
            expected = {"GLIM_c:badInputCount"};
        } else if (nlhs > 6) {
            expected = {"GLIM_c:tooManyOutputs"};
        } else {
            for (const Built& x : in) {
                if (x.typeProblem) {
                    expected.insert(x.typeId);
                }
            }
            for (int p : {1, 5, 6, 7}) {
                if (elements(in[std::size_t(p)].description.dims) == 0) {
                    expected.insert("GLIM_c:emptyScalar");
                }
            }
            // Saturating products again; the guards against zero avoid dividing by an absent
            // dimension. A 46341 x 46341 image has sides that fit 32 bits but 2147488281 pixels,
            // just over int32Max.
            const std::size_t pixels = Ma > sizeMax / (Na ? Na : 1) ? sizeMax : Ma * Na;
            const std::size_t stack = ma != 0 && pixels > sizeMax / ma ? sizeMax : pixels * ma;
            bool flat = true;
            for (std::size_t k = 2; k < imageDims.size(); ++k) {
                flat = flat && imageDims[k] == 1;
            }
            if (!flat) {
                expected.insert("GLIM_c:imageNot2D");
            }
            if (Ma > int32Max || Na > int32Max || ma > int32Max || pixels > int32Max ||
                stack > int32Max) {
                expected.insert("GLIM_c:tooLarge");
            }
            if (Ma == 0 || Na == 0) {
                expected.insert("GLIM_c:emptyImage");
            }
            if (ma == 0) {
                expected.insert("GLIM_c:noFilters");
            }
            // Possible although ma comes from the same array: a 0 x 1 penaltyTypes has one column,
            // hence ma = 1, but no element.
            if (elements(in[2].description.dims) < ma) {
                expected.insert("GLIM_c:badPenaltyTypes");
            }
            if (elements(in[3].description.dims) < stack) {
                expected.insert("GLIM_c:badFilters");
            }
            if (elements(in[4].description.dims) < ma) {
                expected.insert("GLIM_c:badAlphas");
            }
            const ArrayDescription& budgetInput = in[5].description;
            // The negated form makes NaN count as bad, since its comparisons are false. Truncation
            // comes first: 2.9 is a budget of 2, while 0.5 becomes 0 and is refused.
            if (!budgetInput.real.empty() && !in[5].typeProblem &&
                !(std::trunc(budgetInput.real[0]) >= 1.0 && budgetInput.real[0] < 0x1p31)) {
                expected.insert("GLIM_c:badMaxIterations");
            }
        }
        const bool injected = options.failHostAllocation != 0 || options.failFftwAllocation != 0;
        const bool bigBudget =
            !in[5].description.real.empty() && in[5].description.real[0] >= 0x1p27;

        if (!r.clean()) {
            add(problems, "left behind: " + std::to_string(r.leakedHostBlocks) + " host blocks (" +
                              std::to_string(r.leakedHostBytes) + " bytes), " +
                              std::to_string(r.strayArrays) + " arrays, " +
                              std::to_string(r.leakedFftwBlocks) + " FFTW blocks");
        }
        if (r.failed) {
            const bool memory = r.id == "GLIM_c:outOfMemory" || r.id == "mexhost:outOfMemory";
            // Running out of memory is accepted only when no input problem was expected, so a bad
            // input must be reported as such even with a failure injected. Degenerate filters are
            // tolerated because the harness does not predict them from the drawn values.
            const bool allowed = expected.count(r.id) != 0 ||
                                 (expected.empty() && (r.id == "GLIM_c:degenerateFilters" ||
                                                       (memory && (injected || bigBudget))));
            if (!allowed) {
                std::string list;
                for (const std::string& id : expected) {
                    list += " " + id;
                }
                add(problems, "failed with " + r.id + " (\"" + r.message + "\"); expected" +
                                  (list.empty() ? " success" : list));
            }
            if (r.message.empty()) {
                add(problems, "an error without a message");
            }
        } else if (!expected.empty()) {
            add(problems, "accepted a call it must refuse with " + *expected.begin());
        } else {
            // Slot 1 is checked even for nlhs = 0, since MATLAB lets a function return one value
            // then.
            const std::size_t slots = nlhs < 1 ? 1 : std::size_t(nlhs);
            // An empty `expected` guarantees that the budget has a value and that it truncates
            // into 1 to 2^31 - 1, so both the access and the cast are defined.
            const std::size_t n = std::size_t(std::trunc(in[5].description.real[0]));
            std::vector<std::vector<std::size_t>> shapes = {{Ma, Na}, {n, 1},       {n, 1},
                                                            {n, 1},   {Ma, Na, ma}, {Ma, Na, 2}};
            // MATLAB arrays drop trailing dimensions of 1 beyond the second, so a single filter
            // gives a two-dimensional output.
            if (ma == 1) {
                shapes[4].pop_back();
            }
            for (std::size_t k = 0; k < slots; ++k) {
                const mxArray* o = r.outputs[k].get();
                if (o == nullptr) {
                    add(problems, "output " + std::to_string(k + 1) + " not assigned");
                } else if (!mxIsDouble(o) || mxIsComplex(o) || mxIsSparse(o) ||
                           mexhost::dimensionsOf(o) != shapes[k]) {
                    add(problems, "output " + std::to_string(k + 1) + " is " + mxGetClassName(o) +
                                      " " + shape(mexhost::dimensionsOf(o)) + ", expected double " +
                                      shape(shapes[k]));
                }
            }
        }
    }
    if (mexhost::liveArrays() != before) {
        add(problems, "arrays still alive after the call's inputs and outputs were dropped");
    }
    return problems;
}

} // namespace glim::fuzz
