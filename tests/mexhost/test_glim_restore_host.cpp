// glim_restore's mexFunction on the MEX host double: a restoration under 'auto' comes back with
// its info, the model call with the descriptions the library estimates, and what its frames
// throw reaches the host as its error exit.

#include "entry_failures.h"
#include "mex_host.h"
#include "restore/model_restore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace glim {
namespace {

using mexhost::Array;
using mexhost::CallResult;

constexpr std::size_t M = 40, N = 48;

// A smooth scene with vertical stripes of two periods.
std::vector<double> stripedImage() {
    std::vector<double> image(M * N);
    for (std::size_t c = 0; c < N; ++c) {
        for (std::size_t r = 0; r < M; ++r) {
            image[r + M * c] = 100.0 + 0.5 * double(r) + 0.3 * double(c) +
                               8.0 * std::sin(double(c) * 2.1) + 5.0 * std::cos(double(c) * 0.7);
        }
    }
    return image;
}

// glim_restore(image, kind, options) with an options struct of no fields: every default.
CallResult run(int nlhs, const char* kind, const mexhost::CallOptions& options = {}) {
    const Array image = mexhost::doubles({M, N}, stripedImage());
    const Array what = mexhost::text(kind);
    const Array defaults(mxCreateStructMatrix(1, 1, 0, nullptr));
    return mexhost::call(mexFunction, nlhs, {image.get(), what.get(), defaults.get()}, options);
}

TEST(GlimRestoreOnHost, RestoresUnderAutoAndGivesTheLibrarysModel) {
    const std::vector<double> image = stripedImage();
    const restore::NoiseModel expected = restore::sliceModel(
        {std::int32_t(M), std::int32_t(N), image.data(), "image", nullptr, std::nullopt},
        restore::RestoreOptions());
    ASSERT_FALSE(expected.filters.empty());

    const CallResult model = run(1, "model");
    ASSERT_FALSE(model.failed) << model.id << ": " << model.message;
    EXPECT_TRUE(model.clean());
    const mxArray* cells = model.outputs[0].get();
    ASSERT_EQ(mxGetClassID(cells), mxCELL_CLASS);
    ASSERT_EQ(mxGetNumberOfElements(cells), expected.filters.size());
    for (std::size_t i = 0; i < expected.filters.size(); ++i) {
        char text[4096];
        ASSERT_EQ(mxGetString(mexhost::cell(cells, i), text, sizeof text), 0);
        EXPECT_EQ(std::string(text), expected.filters[i].text) << i;
    }

    const CallResult restored = run(2, "auto");
    ASSERT_FALSE(restored.failed) << restored.id << ": " << restored.message;
    EXPECT_TRUE(restored.clean());
    const mxArray* u = restored.outputs[0].get();
    ASSERT_EQ(mxGetClassID(u), mxDOUBLE_CLASS);
    ASSERT_EQ(mxGetM(u), M);
    ASSERT_EQ(mxGetN(u), N);
    std::size_t changed = 0;
    for (std::size_t j = 0; j < M * N; ++j) {
        ASSERT_TRUE(std::isfinite(mxGetPr(u)[j])) << j;
        changed += mxGetPr(u)[j] != image[j] ? 1 : 0;
    }
    EXPECT_GT(changed, M * N / 2);
    const mxArray* info = restored.outputs[1].get();
    ASSERT_NE(mexhost::field(info, 0, "model"), nullptr);
    EXPECT_EQ(mxGetNumberOfElements(mexhost::field(info, 0, "model")), expected.filters.size());
}

TEST(GlimRestoreOnHost, WhatItsFramesThrowReachesTheErrorExit) {
    mexhost::expectThrownFailuresReachTheErrorExit(
        "glim_destripe", [](const mexhost::CallOptions& o) { return run(2, "auto", o); });
}

} // namespace
} // namespace glim
