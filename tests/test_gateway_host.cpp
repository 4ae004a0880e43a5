// GLIM_c's mexFunction on the in-process MEX host double (tests/mexhost): what a call leaves
// behind, successful or not, what it refuses before taking any storage, how it releases what it
// holds when an allocation fails at any point, and the fuzz cases kept in fuzz/.

#include "entry_failures.h"
#include "glim_c_input.h"
#include "mex_host.h"
#include "solver/solve.h"
#include "support/files.h"
#include "support/memory_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#ifndef GLIM_FUZZ_DIR
#error "GLIM_FUZZ_DIR must name the fuzz folder"
#endif

namespace glim {
namespace {

using mexhost::Array;
using mexhost::ArrayDescription;
using mexhost::CallResult;

constexpr std::size_t M = 12, N = 9, m = 3;
constexpr double nit = 25;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

const char* const names[8] = {"image",  "epsilon",       "penaltyTypes", "filters",
                              "alphas", "maxIterations", "precision",    "bound"};

bool sameBits(const double* a, const double* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// A small valid call: a non-square image with smooth parts and an edge, and three quadratic
// filters of distinct shapes (a Dirac, vertical and horizontal lines of three), so that no
// output can be mistaken for another.
struct ValidCase {
    std::vector<ArrayDescription> descriptions;
    ValidCase() {
        std::vector<double> image(M * N), filters(M * N * m, 0.0);
        for (std::size_t c = 0; c < N; ++c) {
            for (std::size_t r = 0; r < M; ++r) {
                image[r + M * c] = 100 + 60 * std::sin(r / 3.0) * std::cos(c / 2.0) +
                                   (c > 4 ? 40 : 0) + double((7 * r + 3 * c) % 11);
            }
        }
        filters[0] = 1;
        for (std::size_t r : {std::size_t{0}, std::size_t{1}, M - 1}) {
            filters[M * N + r] = 1.0 / 3;
        }
        for (std::size_t c : {std::size_t{0}, std::size_t{1}, N - 1}) {
            filters[2 * M * N + M * c] = 1.0 / 3;
        }
        const auto description = [](std::vector<std::size_t> dims, std::vector<double> values) {
            ArrayDescription s;
            s.dims = std::move(dims);
            s.real = std::move(values);
            return s;
        };
        descriptions = {description({M, N}, image),           description({1, 1}, {1.0}),
                        description({1, m}, {2, 2, 2}),       description({M, N, m}, filters),
                        description({1, m}, {0.5, 0.2, 0.2}), description({1, 1}, {nit}),
                        description({1, 1}, {1e-12}),         description({1, 1}, {1e3})};
    }
};

struct Inputs {
    std::vector<Array> arrays;
    std::vector<const mxArray*> pointers;
    explicit Inputs(const std::vector<ArrayDescription>& descriptions) {
        for (const ArrayDescription& s : descriptions) {
            arrays.push_back(mexhost::make(s));
            pointers.push_back(arrays.back().get());
        }
    }
};

// The results of the solve run directly, for the outputs the gateway must hand back.
struct Reference {
    std::vector<double> outputs[6];
    explicit Reference(const std::vector<ArrayDescription>& s) {
        Problem p;
        p.rows = M;
        p.columns = N;
        p.filterCount = m;
        p.image = s[0].real.data();
        p.epsilon = s[1].real[0];
        p.penaltyTypes = s[2].real.data();
        p.filters = s[3].real.data();
        p.alphas = s[4].real.data();
        p.maxIterations = static_cast<std::int32_t>(nit);
        p.precision = s[6].real[0];
        p.bound = s[7].real[0];
        const std::size_t sizes[6] = {
            M * N, std::size_t(nit), std::size_t(nit), std::size_t(nit), M * N * m, M * N * 2};
        for (int k = 0; k < 6; ++k) {
            outputs[k].assign(sizes[k], 0.0);
        }
        Results r;
        r.restored = outputs[0].data();
        r.gapHistory = outputs[1].data();
        r.primalHistory = outputs[2].data();
        r.dualHistory = outputs[3].data();
        r.lambdas = outputs[4].data();
        r.dualField = outputs[5].data();
        solve(p, r);
    }
};

class GatewayOnHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        valid = new ValidCase;
        reference = new Reference(valid->descriptions);
    }
    static void TearDownTestSuite() {
        delete reference;
        delete valid;
    }

    static CallResult run(int nlhs, const std::vector<ArrayDescription>& descriptions,
                          const mexhost::CallOptions& options = {}) {
        Inputs in(descriptions);
        return mexhost::call(mexFunction, nlhs, in.pointers, options);
    }

    // The outputs of a successful six-output call, bit for bit those of the direct solve.
    static void expectReference(const CallResult& r, const std::string& label) {
        ASSERT_FALSE(r.failed) << label << ": " << r.id << ": " << r.message;
        const std::vector<std::size_t> shapes[6] = {{M, N},
                                                    {std::size_t(nit), 1},
                                                    {std::size_t(nit), 1},
                                                    {std::size_t(nit), 1},
                                                    {M, N, m},
                                                    {M, N, 2}};
        for (std::size_t k = 0; k < r.outputs.size(); ++k) {
            const mxArray* o = r.outputs[k].get();
            ASSERT_NE(o, nullptr) << label << ": output " << k + 1;
            ASSERT_EQ(mexhost::dimensionsOf(o), shapes[k]) << label << ": output " << k + 1;
            ASSERT_TRUE(mxIsDouble(o) && !mxIsComplex(o) && !mxIsSparse(o)) << label;
            EXPECT_TRUE(
                sameBits(mxGetPr(o), reference->outputs[k].data(), reference->outputs[k].size()))
                << label << ": output " << k + 1 << " differs from the direct solve";
        }
    }

    static ValidCase* valid;
    static Reference* reference;
};

ValidCase* GatewayOnHost::valid = nullptr;
Reference* GatewayOnHost::reference = nullptr;

::testing::AssertionResult clean(const CallResult& r) {
    if (r.clean()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "left behind " << r.leakedHostBlocks << " host blocks (" << r.leakedHostBytes
           << " bytes), " << r.strayArrays << " arrays, " << r.leakedFftwBlocks << " FFTW blocks";
}

// Every output count from 0 to 6: the outputs in their slots, the histories of the slots left
// out computed and dropped all the same, nothing left behind.
TEST_F(GatewayOnHost, EveryOutputCountReturnsTheSolveAndLeavesNothing) {
    const std::size_t arrays = mexhost::liveArrays();
    for (int nlhs = 0; nlhs <= 6; ++nlhs) {
        const std::string label = std::to_string(nlhs) + " outputs";
        {
            const CallResult r = run(nlhs, valid->descriptions);
            EXPECT_TRUE(clean(r)) << label;
            ASSERT_EQ(r.outputs.size(), std::size_t(nlhs < 1 ? 1 : nlhs)) << label;
            expectReference(r, label);
            EXPECT_EQ(r.console.rfind("Primal0 : ", 0), 0u) << label << ": " << r.console;
            EXPECT_GT(r.hostAllocations, 0u);
            EXPECT_GT(r.fftwAllocations, 0u);
        }
        EXPECT_EQ(mexhost::liveArrays(), arrays) << label;
        EXPECT_EQ(mexhost::liveHostBlocks(), 0u) << label;
    }
}

struct Refusal {
    std::string label;
    std::function<void(std::vector<ArrayDescription>&)> change;
    std::string id;
    std::string says; // a part of the message: the input's name, the class
    int nrhs = 8;
    int nlhs = 6;
};

std::vector<Refusal> refusals() {
    std::vector<Refusal> cases;
    const auto replace = [](int position, ArrayDescription s) {
        return
            [position, s](std::vector<ArrayDescription>& in) { in[std::size_t(position - 1)] = s; };
    };
    const auto with = [](mxClassID cls, std::vector<std::size_t> dims, std::vector<double> values,
                         bool partial = false) {
        ArrayDescription s;
        s.classId = cls;
        s.dims = std::move(dims);
        s.real = std::move(values);
        s.partial = partial;
        return s;
    };
    const auto keep = [](std::vector<ArrayDescription>&) {};
    cases.push_back({"no inputs", keep, "GLIM_c:badInputCount", "Bad number of inputs.", 0, 1});
    cases.push_back({"seven inputs", keep, "GLIM_c:badInputCount", "inputs", 7, 1});
    cases.push_back({"nine inputs, seven outputs", keep, "GLIM_c:badInputCount", "inputs", 9, 7});
    cases.push_back({"seven outputs", keep, "GLIM_c:tooManyOutputs", "Too many outputs.", 8, 7});

    const std::pair<mxClassID, const char*> classes[] = {
        {mxSINGLE_CLASS, "single"}, {mxINT32_CLASS, "int32"},
        {mxUINT16_CLASS, "uint16"}, {mxLOGICAL_CLASS, "logical"},
        {mxCHAR_CLASS, "char"},     {mxCELL_CLASS, "cell"},
        {mxSTRUCT_CLASS, "struct"}, {mxFUNCTION_CLASS, "function_handle"}};
    const ValidCase v;
    for (int p = 1; p <= 8; ++p) {
        const ArrayDescription& good = v.descriptions[std::size_t(p - 1)];
        const std::string name = names[p - 1];
        for (const auto& [cls, className] : classes) {
            cases.push_back(
                {std::string(className) + " " + name,
                 replace(p,
                         with(cls,
                              cls == mxFUNCTION_CLASS ? std::vector<std::size_t>{1, 1} : good.dims,
                              {})),
                 "GLIM_c:badType",
                 "('" + name + "') must be a real double array; it is of class " + className});
        }
        ArrayDescription complex = good;
        complex.imag.assign(good.real.size(), 1.0);
        cases.push_back({"complex " + name, replace(p, complex), "GLIM_c:complexInput", name});
        ArrayDescription sparse =
            with(mxDOUBLE_CLASS, {good.dims[0], good.real.size() / good.dims[0]}, {good.real[0]});
        sparse.sparse = true;
        cases.push_back({"sparse " + name, replace(p, sparse), "GLIM_c:sparseInput", name});
        static const char* const emptyIds[8] = {
            "GLIM_c:emptyImage", "GLIM_c:emptyScalar", "GLIM_c:noFilters",   "GLIM_c:badFilters",
            "GLIM_c:badAlphas",  "GLIM_c:emptyScalar", "GLIM_c:emptyScalar", "GLIM_c:emptyScalar"};
        cases.push_back(
            {"empty " + name, replace(p, with(mxDOUBLE_CLASS, {0, 0}, {})), emptyIds[p - 1], name});
    }

    const std::vector<double>& filters = v.descriptions[3].real;
    cases.push_back(
        {"short filters",
         replace(4, with(mxDOUBLE_CLASS, {M * N * m - 1, 1}, {filters.begin(), filters.end() - 1})),
         "GLIM_c:badFilters", "M*N*m = 324 doubles; it holds 323"});
    cases.push_back({"filters of a smaller image",
                     replace(4, with(mxDOUBLE_CLASS, {M - 1, N, m},
                                     {filters.begin(), filters.begin() + (M - 1) * N * m})),
                     "GLIM_c:badFilters", "filters"});
    cases.push_back({"filters for two of three",
                     replace(4, with(mxDOUBLE_CLASS, {M, N, m - 1},
                                     {filters.begin(), filters.begin() + M * N * (m - 1)})),
                     "GLIM_c:badFilters", "filters"});
    cases.push_back({"short alphas", replace(5, with(mxDOUBLE_CLASS, {1, m - 1}, {0.5, 0.2})),
                     "GLIM_c:badAlphas", "alphas"});
    cases.push_back({"penaltyTypes 0 x 3", replace(3, with(mxDOUBLE_CLASS, {0, 3}, {})),
                     "GLIM_c:badPenaltyTypes", "penaltyTypes"});
    cases.push_back({"m = 0 (1 x 0)", replace(3, with(mxDOUBLE_CLASS, {1, 0}, {})),
                     "GLIM_c:noFilters", "penaltyTypes"});
    cases.push_back({"all-zero filters",
                     replace(4, with(mxDOUBLE_CLASS, {M, N, m}, std::vector<double>(M * N * m))),
                     "GLIM_c:degenerateFilters", "filters"});
    cases.push_back({"constant filters",
                     replace(4, with(mxDOUBLE_CLASS, {M, N, m}, std::vector<double>(M * N * m, 2))),
                     "GLIM_c:degenerateFilters", "filters"});
    for (double b : {nan, inf, -inf, 0.0, -1.0, 0.5, -0.5, 0x1p31, -2147483649.0, 3e9}) {
        cases.push_back({"maxIterations " + std::to_string(b),
                         replace(6, with(mxDOUBLE_CLASS, {1, 1}, {b})), "GLIM_c:badMaxIterations",
                         "maxIterations"});
    }

    // Sizes no array of this process could hold, claimed without data: refused from the
    // dimensions alone (a read of the data would find none and be caught).
    constexpr std::size_t big = std::size_t{1} << 31, sizeMax = std::size_t(-1);
    const std::pair<std::vector<std::size_t>, const char*> hugeImages[] = {
        {{big, 1}, "row count of 'image'"},
        {{1, big}, "column count of 'image'"},
        {{sizeMax, 1}, "row count of 'image'"},
        {{65536, 65536}, "filters"}};
    for (const auto& [dims, says] : hugeImages) {
        cases.push_back(
            {"image claiming " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]),
             replace(1, with(mxDOUBLE_CLASS, dims, {}, true)),
             dims[0] == 65536 ? "GLIM_c:badFilters" : "GLIM_c:tooLarge", says});
    }
    // An image of more than two dimensions, even with filters sized for its M x (N K) reading.
    const std::vector<double>& image = v.descriptions[0].real;
    std::vector<double> twice = image;
    twice.insert(twice.end(), image.begin(), image.end());
    cases.push_back({"M x N x 2 image, filters for M x 2N",
                     [=](std::vector<ArrayDescription>& in) {
                         in[0] = with(mxDOUBLE_CLASS, {M, N, 2}, twice);
                         std::vector<double> wide(M * 2 * N * m, 0.0);
                         for (std::size_t i = 0; i < m; ++i) {
                             wide[i * M * 2 * N + i] = 1.0;
                         }
                         in[3] = with(mxDOUBLE_CLASS, {M, 2 * N, m}, wide);
                     },
                     "GLIM_c:imageNot2D",
                     "input 1 ('image') must be a 2-D M x N array; it is 12x9x2"});
    cases.push_back({"M x N x 1 x 3 image",
                     replace(1, with(mxDOUBLE_CLASS, {M, N, 1, 3}, {}, true)), "GLIM_c:imageNot2D",
                     "12x9x1x3"});
    cases.push_back({"image claiming 2 x 2 x 2^30",
                     replace(1, with(mxDOUBLE_CLASS, {2, 2, std::size_t{1} << 30}, {}, true)),
                     "GLIM_c:imageNot2D", "2x2x1073741824"});
    cases.push_back({"penaltyTypes claiming 2^31 columns",
                     replace(3, with(mxDOUBLE_CLASS, {1, big}, {}, true)), "GLIM_c:tooLarge",
                     "column count of 'penaltyTypes'"});
    cases.push_back({"M*N*m beyond 32 bits",
                     [&](std::vector<ArrayDescription>& in) {
                         in[0] = with(mxDOUBLE_CLASS, {1024, 1024}, {}, true);
                         in[2] = with(mxDOUBLE_CLASS, {1, 4096}, {}, true);
                         in[3] = with(mxDOUBLE_CLASS, {1024, 1024, 4096}, {}, true);
                         in[4] = with(mxDOUBLE_CLASS, {1, 4096}, {}, true);
                     },
                     "GLIM_c:tooLarge", "M*N*m = 4294967296"});
    return cases;
}

// Each refusal: its identifier, a message that names the input, nothing printed, and nothing
// taken - no host allocation, no FFTW storage - before it.
TEST_F(GatewayOnHost, RefusesBadInputsBeforeTakingAnyStorage) {
    for (const Refusal& c : refusals()) {
        std::vector<ArrayDescription> descriptions = valid->descriptions;
        c.change(descriptions);
        descriptions.resize(std::size_t(c.nrhs), valid->descriptions[0]);
        const CallResult r = run(c.nlhs, descriptions);
        ASSERT_TRUE(r.failed) << c.label << ": accepted";
        EXPECT_EQ(r.id, c.id) << c.label << ": " << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << c.label << ": " << r.message;
        EXPECT_EQ(r.console, "") << c.label;
        EXPECT_EQ(r.hostAllocations, 0u) << c.label;
        EXPECT_EQ(r.fftwAllocations, 0u) << c.label;
        EXPECT_TRUE(clean(r)) << c.label;
    }
    expectReference(run(6, valid->descriptions), "the valid call after the refusals");
    // Trailing singleton dimensions, which the hosts drop anyway, leave an image 2-D.
    std::vector<ArrayDescription> singleton = valid->descriptions;
    singleton[0].dims = {M, N, 1};
    expectReference(run(6, singleton), "an M x N x 1 image");
}

// Every host allocation and every FFTW allocation of a call failing in turn, with the host's
// error exit and with a null result: the call fails as out of memory before the set-up prints
// anything, the host's own error passes through the gateway untouched, and nothing is left.
TEST_F(GatewayOnHost, ReleasesEverythingWhenAnyAllocationFails) {
    using mexhost::AllocationFailure;
    for (int nlhs : {1, 6}) {
        const CallResult counted = run(nlhs, valid->descriptions);
        ASSERT_FALSE(counted.failed);
        ASSERT_GT(counted.hostAllocations, 0u);
        ASSERT_GT(counted.fftwAllocations, 1u);
        for (std::size_t k = 1; k <= counted.hostAllocations; ++k) {
            for (AllocationFailure mode :
                 {AllocationFailure::errorExit, AllocationFailure::nullResult}) {
                mexhost::CallOptions o;
                o.failHostAllocation = k;
                o.hostFailure = mode;
                const CallResult r = run(nlhs, valid->descriptions, o);
                const std::string label =
                    std::to_string(nlhs) + " outputs, host allocation " + std::to_string(k) +
                    (mode == AllocationFailure::errorExit ? " (error exit)" : " (null)");
                ASSERT_TRUE(r.failed) << label;
                if (mode == AllocationFailure::errorExit) {
                    EXPECT_EQ(r.id, "mexhost:outOfMemory") << label;
                } else {
                    EXPECT_TRUE(r.id == "mexhost:outOfMemory" || r.id == "GLIM_c:outOfMemory")
                        << label << ": " << r.id;
                }
                EXPECT_EQ(r.console, "") << label;
                EXPECT_TRUE(clean(r)) << label;
            }
        }
        for (std::size_t k = 1; k <= counted.fftwAllocations; ++k) {
            mexhost::CallOptions o;
            o.failFftwAllocation = k;
            const CallResult r = run(nlhs, valid->descriptions, o);
            const std::string label =
                std::to_string(nlhs) + " outputs, FFTW allocation " + std::to_string(k);
            ASSERT_TRUE(r.failed) << label;
            EXPECT_EQ(r.id, "GLIM_c:outOfMemory") << label << ": " << r.message;
            EXPECT_EQ(r.console, "") << label;
            EXPECT_TRUE(clean(r)) << label;
        }
    }
    EXPECT_EQ(mexhost::liveHostBlocks(), 0u);
    expectReference(run(6, valid->descriptions), "the valid call after the failures");
}

// A budget of 2^31 - 1, with 256 MB of data left to take (in a child process): a history output
// of that length (17.2 GB, counted twice for the host's copy) cannot be had, and the call is
// refused as out of memory, with figures, before it creates or allocates anything; without history
// outputs the budget takes no storage and the call runs to its stop at iteration 10.
TEST_F(GatewayOnHost, ABudgetBeyondMemoryIsRefusedOnlyWhenItsHistoriesAreOutputs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<ArrayDescription> descriptions = valid->descriptions;
    descriptions[5].real = {2147483647.0};
    descriptions[6].real = {0.9};
    const auto child = [&] {
        if (!test::limitData(std::uint64_t{256} << 20)) {
            std::exit(2);
        }
        const CallResult refused = run(2, descriptions);
        std::fprintf(stderr, "two outputs: %s \"%s\" after %zu host and %zu FFTW allocations%s\n",
                     refused.id.c_str(), refused.message.c_str(), refused.hostAllocations,
                     refused.fftwAllocations, clean(refused) ? "" : ", not clean");
        const CallResult kept = run(1, descriptions);
        std::fprintf(stderr, "one output: %s%s\n", kept.failed ? kept.id.c_str() : "",
                     kept.console.c_str());
        std::exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                "two outputs: GLIM_c:outOfMemory \"this call \\(its outputs and working "
                "storage\\) needs 34\\.4 GB of memory; [0-9.]+ MB are available\" after 0 host "
                "and 0 FFTW allocations\n"
                "one output: Primal0 : [^\n]*\nStopping criterion satisfied after 10 iterations");
}

// Ctrl-C during a solve: the host's interrupt, raised in its evaluation hook, ends the call
// between two iterations, long before a budget that would otherwise run for many seconds, and
// the unwinding solve releases all it holds; the next call is untouched.
TEST_F(GatewayOnHost, InterruptEndsTheCallBetweenIterationsAndLeavesNothing) {
    std::vector<ArrayDescription> long_solve = valid->descriptions;
    long_solve[5].real = {5e6};
    long_solve[6].real = {-1.0}; // a gap test that never passes
    for (int nlhs : {1, 6}) {
        for (std::size_t at : {1u, 2u}) {
            const std::string label =
                std::to_string(nlhs) + " outputs, interrupt at evaluation " + std::to_string(at);
            mexhost::CallOptions o;
            o.interruptAtEvaluation = at;
            const CallResult r = run(nlhs, long_solve, o);
            ASSERT_TRUE(r.failed) << label << ": the call ran to its end";
            EXPECT_EQ(r.id, "mexhost:interrupted") << label << ": " << r.message;
            EXPECT_EQ(r.evaluations, at) << label;
            EXPECT_EQ(r.console.rfind("Primal0 : ", 0), 0u) << label << ": " << r.console;
            EXPECT_EQ(r.console.find("Stopping"), std::string::npos) << label;
            EXPECT_TRUE(clean(r)) << label;
        }
    }
    EXPECT_EQ(mexhost::liveHostBlocks(), 0u);
    expectReference(run(6, valid->descriptions), "the valid call after the interrupts");
}

// The seed corpus of the fuzzer and every regression case kept pass the harness's checks.
// What its frames throw, from the output matrices to the solve's storage, reaches the host as
// its error exit under GLIM_c's identifiers.
TEST_F(GatewayOnHost, WhatItsFramesThrowReachesTheErrorExit) {
    mexhost::expectThrownFailuresReachTheErrorExit(
        "GLIM_c", [](const mexhost::CallOptions& o) { return run(6, valid->descriptions, o); });
}

TEST(GatewayFuzzCases, SeedsAndRegressionsPass) {
    for (const auto& file : test::fuzzCases(GLIM_FUZZ_DIR, "glim_c")) {
        const std::string bytes = test::bytesOf(file);
        const std::string problems =
            fuzz::runGlimCInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(problems, "") << file;
    }
}

// The double stops a module that misuses the interface, where a host might carry on or crash.
TEST(HostDoubleDeathTest, StopsMisuseOfTheInterface) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ArrayDescription ints;
    ints.classId = mxINT32_CLASS;
    const Array a = mexhost::make(ints);
    EXPECT_DEATH(mxGetPr(a.get()), "mxGetPr of a int32 array");
    double local = 0;
    EXPECT_DEATH(mxFree(&local), "mxFree of .* which mxMalloc did not give");
    EXPECT_DEATH(mexErrMsgIdAndTxt("x:y", "%s", "z"), "error exit outside a call");
    const mexhost::EntryPoint passThrough = [](int, mxArray* plhs[], int, const mxArray* prhs[]) {
        plhs[0] = const_cast<mxArray*>(prhs[0]);
    };
    const std::vector<const mxArray*> in = {a.get()};
    EXPECT_DEATH(mexhost::call(passThrough, 1, in), "not an array the module created");
}

} // namespace
} // namespace glim
