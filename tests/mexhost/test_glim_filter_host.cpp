// glim_filter's mexFunction on the MEX host double: a pattern and the defaults struct come back
// whole, every refusal carries its identifier and takes no host storage, and a failed host
// allocation at any point leaves nothing behind.

#include "entry_failures.h"
#include "mex_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace glim {
namespace {

using mexhost::Array;
using mexhost::CallResult;

// The inputs of one call, built fresh for every call.
using Builder = std::function<std::vector<Array>()>;

// Builds the arrays, lends raw pointers to them to the host double, and returns a result that owns
// its outputs. `arrays` keeps ownership until the call has returned, so the pointers in `inputs`
// stay valid throughout, and the inputs are destroyed on return while the outputs live on in the
// CallResult.
CallResult run(int nlhs, const Builder& build, const mexhost::CallOptions& options = {}) {
    const std::vector<Array> arrays = build();
    std::vector<const mxArray*> inputs;
    for (const Array& a : arrays) {
        inputs.push_back(a.get());
    }
    return mexhost::call(mexFunction, nlhs, inputs, options);
}

// Stores the makers, not the arrays: an Array is a move-only unique_ptr, while std::function needs
// a copyable target. Running the makers again on each invocation is what lets one Builder serve
// many calls. With no makers it yields an empty list, hence nrhs 0.
template <typename... A> Builder inputs(A... make) {
    return [=] {
        // An initializer list would have to copy the Arrays; the comma fold moves them in one by
        // one, left to right, so argument order becomes prhs order.
        std::vector<Array> v;
        (v.push_back(make()), ...);
        return v;
    };
}

// Captures only the pointer, so the characters must outlive the Builder; string literals do.
auto text(const char* s) {
    return [s] { return mexhost::text(s); };
}
auto number(double v) {
    return [v] { return mexhost::scalar(v); };
}
auto of(mexhost::ArrayDescription description) {
    return [description] { return mexhost::make(description); };
}

TEST(GlimFilterOnHost, ReturnsAPatternAndTheDefaults) {
    const CallResult dirac = run(1, inputs(text("dirac"), number(4), number(5)));
    // Must be fatal: after a failure the output slots are null, and the reads below would
    // dereference them.
    ASSERT_FALSE(dirac.failed) << dirac.id << ": " << dirac.message;
    EXPECT_TRUE(dirac.clean());
    const mxArray* psi = dirac.outputs[0].get();
    ASSERT_EQ(mexhost::dimensionsOf(psi), (std::vector<std::size_t>{4, 5}));
    EXPECT_EQ(mxGetPr(psi)[0], 1.0);

    // Even with nlhs 0 the host gives max(0, 1) = 1 slot, so outputs[0] exists and holds the
    // struct.
    const CallResult d = run(0, inputs(text("defaults")));
    ASSERT_FALSE(d.failed) << d.id << ": " << d.message;
    EXPECT_TRUE(d.clean());
    const mxArray* iterations = mexhost::field(d.outputs[0].get(), 0, "maxIterations");
    ASSERT_NE(iterations, nullptr);
    EXPECT_TRUE(mxIsDouble(iterations));
    EXPECT_GE(mxGetPr(iterations)[0], 1.0);
}

TEST(GlimFilterOnHost, RefusesWithAnIdentifierAndTakesNothing) {
    mexhost::ArrayDescription int32;
    // Only the class departs from the 1 x 1 default; `real` stays empty because make() rejects
    // data for a class that holds none.
    int32.classId = mxINT32_CLASS;
    mexhost::ArrayDescription complex;
    complex.real = {4};
    complex.imag = {1};
    mexhost::ArrayDescription sparse;
    sparse.real = {4};
    sparse.sparse = true;
    mexhost::ArrayDescription pair;
    pair.dims = {1, 2};
    pair.real = {4, 4};
    mexhost::ArrayDescription big;
    // 5 x 5 exceeds the 4 x 4 image of its case in both dimensions; with no values given, the
    // elements are zeros.
    big.dims = {5, 5};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 0x1p31 in the table is 2147483648, one more than the largest 32-bit signed integer,
    // 2147483647.
    const struct {
        const char* label;
        int nlhs;
        Builder in;
        const char* id;
    } cases[] = {
        {"no inputs", 1, inputs(), "glim_filter:badInputCount"},
        {"line without its shape", 1, inputs(text("line"), number(4), number(4)),
         "glim_filter:badInputCount"},
        {"two outputs", 2, inputs(text("dirac"), number(4), number(4)),
         "glim_filter:tooManyOutputs"},
        {"unknown kind", 1, inputs(text("circle"), number(4), number(4)), "glim_filter:badKind"},
        {"kind a number", 1, inputs(number(5), number(4), number(4)), "glim_filter:badKind"},
        {"int32 M", 1, inputs(text("dirac"), of(int32), number(4)), "glim_filter:badType"},
        {"complex M", 1, inputs(text("dirac"), of(complex), number(4)), "glim_filter:complexInput"},
        {"sparse M", 1, inputs(text("dirac"), of(sparse), number(4)), "glim_filter:sparseInput"},
        {"M of two elements", 1, inputs(text("dirac"), of(pair), number(4)),
         "glim_filter:notScalar"},
        {"M NaN", 1, inputs(text("dirac"), number(nan), number(4)), "glim_filter:badSize"},
        {"N 2^31", 1, inputs(text("dirac"), number(4), number(0x1p31)), "glim_filter:badSize"},
        {"pattern larger than the image", 1, inputs(text("pattern"), number(4), number(4), of(big)),
         "glim_filter:badPattern"},
        {"negative width", 1,
         inputs(text("line"), number(4), number(4), number(0), number(-1), number(3)),
         "glim_filter:badParameter"},
    };
    for (const auto& c : cases) {
        const CallResult r = run(c.nlhs, c.in);
        ASSERT_TRUE(r.failed) << c.label;
        EXPECT_EQ(r.id, c.id) << c.label << ": " << r.message;
        EXPECT_FALSE(r.message.empty()) << c.label;
        // The count covers the call alone, not the inputs made before it, so zero shows that the
        // refusal came before any mxMalloc or mxCreate*.
        EXPECT_EQ(r.hostAllocations, 0u) << c.label;
        EXPECT_TRUE(r.clean()) << c.label;
    }
}

TEST(GlimFilterOnHost, LeavesNothingWhenAHostAllocationFails) {
    const Builder calls[] = {inputs(text("defaults")), inputs(text("line"), number(6), number(7),
                                                              number(20), number(1), number(5))};
    for (const Builder& in : calls) {
        // A run without failures counts the allocations; the loop then repeats the same call,
        // failing each in turn. A count of 3 gives k = 1, 2, 3. This relies on identical inputs
        // allocating identically.
        const CallResult counted = run(1, in);
        ASSERT_FALSE(counted.failed);
        // With a count of zero the loop below would check nothing and still pass.
        ASSERT_GT(counted.hostAllocations, 0u);
        for (std::size_t k = 1; k <= counted.hostAllocations; ++k) {
            mexhost::CallOptions o;
            o.failHostAllocation = k;
            const CallResult r = run(1, in, o);
            ASSERT_TRUE(r.failed) << "allocation " << k;
            // The identifier is the double's own, since the default failure mode is the host's
            // error exit rather than a null result.
            EXPECT_EQ(r.id, "mexhost:outOfMemory") << "allocation " << k;
            EXPECT_TRUE(r.clean()) << "allocation " << k;
        }
    }
    EXPECT_EQ(mexhost::liveHostBlocks(), 0u);
}

// What its frames throw - the filter's own storage, the defaults struct's - reaches the host as
// its error exit under glim_filter's identifiers.
TEST(GlimFilterOnHost, WhatItsFramesThrowReachesTheErrorExit) {
    for (const Builder& call :
         {inputs(text("line"), number(16), number(20), number(10), number(2), number(9)),
          inputs(text("defaults"))}) {
        // `call` is captured by reference, which holds because the braced list of Builders lives
        // until the loop ends.
        mexhost::expectThrownFailuresReachTheErrorExit(
            "glim_filter", [&call](const mexhost::CallOptions& o) { return run(1, call, o); });
    }
}

} // namespace
} // namespace glim
