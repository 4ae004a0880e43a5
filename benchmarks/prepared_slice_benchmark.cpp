// The time a prepared slice saves under --filter auto: the slice's missing data, their fill and
// its scale made once (restore/prepared_slice.h) and read by the estimate and by the solve,
// against the same restoration through the calls on a SliceInput, each of which prepares the
// slice for itself - as the tool did before (the fill twice, the scale once: the model carried
// it to the solve) and as Python did (both twice). Per case: one preparation alone, then a
// whole restoration under auto each way (sliceModel and ModelRestorer::restore, the plan made
// beforehand, one thread, a budget of 10 iterations so that the solve's spread does not hide
// what the preparation costs) and the time saved per slice. Cases: every pixel data, a mask leaving
// a seventh of the slice out, and nodata pixels as many. The scene: a ramp, column stripes and
// white noise, of uint16 levels.
//
//   glim_prepared_slice_benchmark [SIZE]      (default: 2048; a square slice)
//
// Milliseconds are the best of 7 runs, the ways interleaved so that drift falls on all alike.

#include "restore/model_restore.h"
#include "restore/prepared_slice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace r = glim::restore;

double milliseconds(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const std::int32_t n = argc > 1 ? std::atoi(argv[1]) : 2048;
    if (n < 8) {
        std::fprintf(stderr, "SIZE must be at least 8\n");
        return 2;
    }
    const std::size_t count = std::size_t(n) * std::size_t(n);
    std::mt19937 random(3);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> stripes(static_cast<std::size_t>(n));
    for (double& s : stripes) {
        s = 40.0 * gauss(random);
    }
    std::vector<double> image(count), withNodata(count);
    std::vector<std::uint8_t> mask(count);
    for (std::int32_t c = 0; c < n; ++c) {
        for (std::int32_t r = 0; r < n; ++r) {
            const std::size_t k = std::size_t(r) + std::size_t(n) * std::size_t(c);
            image[k] = std::round(20000.0 + 3.0 * r - 2.0 * c + stripes[std::size_t(c)] +
                                  30.0 * gauss(random));
            // Squares of an eighth of the side, one diagonal in seven.
            const bool out = (r / std::max(n / 8, 1) + c / std::max(n / 8, 1)) % 7 == 0;
            mask[k] = out ? 0 : 1;
            withNodata[k] = out ? 0.0 : image[k];
        }
    }
    struct Case {
        const char* name;
        r::SliceInput input;
    } cases[] = {
        {"all data", {n, n, image.data(), "slice", nullptr, std::nullopt}},
        {"mask", {n, n, image.data(), "slice", mask.data(), std::nullopt}},
        {"nodata", {n, n, withNodata.data(), "slice", nullptr, 0.0}},
    };
    r::RestoreOptions options;
    options.threads = 1;
    options.iterations = 10;
    std::printf("%d x %d, milliseconds per slice under auto (best of 7)\n", n, n);
    std::printf("%-9s %9s %9s %12s %12s %11s %11s\n", "case", "prepare", "once", "tool before",
                "python before", "tool saved", "python saved");
    for (const Case& c : cases) {
        r::ModelPlans plans(n, n, options.engine, options.threads, options.method,
                            options.arithmetic);
        r::ModelRestorer restorer(plans);
        std::vector<std::uint16_t> output(count);
        const r::NoiseModel model = r::sliceModel(c.input, options);
        // The plan made once, before anything is timed.
        restorer.restore(c.input, model, options, glim::io::SampleType::uint16, output.data());
        double prepare = 1e300, once = 1e300, toolBefore = 1e300, pythonBefore = 1e300;
        for (int run = 0; run < 7; ++run) {
            prepare = std::min(prepare,
                               milliseconds([&] { const r::PreparedSlice slice(c.input, 0.0); }));
            once = std::min(once, milliseconds([&] {
                                const r::PreparedSlice slice(c.input, 0.0);
                                restorer.restore(slice, r::sliceModel(slice), options,
                                                 glim::io::SampleType::uint16, output.data());
                            }));
            // The estimate's slice gives its scale to the solve, which prepares its own again.
            toolBefore = std::min(toolBefore, milliseconds([&] {
                                      const r::PreparedSlice estimated(c.input, 0.0);
                                      r::RestoreOptions measured = options;
                                      measured.scale = estimated.scale();
                                      restorer.restore(c.input, r::sliceModel(estimated), measured,
                                                       glim::io::SampleType::uint16, output.data());
                                  }));
            pythonBefore =
                std::min(pythonBefore, milliseconds([&] {
                             restorer.restore(c.input, r::sliceModel(c.input, options), options,
                                              glim::io::SampleType::uint16, output.data());
                         }));
        }
        std::printf("%-9s %9.1f %9.1f %12.1f %12.1f %11.1f %11.1f\n", c.name, prepare, once,
                    toolBefore, pythonBefore, toolBefore - once, pythonBefore - once);
        std::fflush(stdout);
    }
    return 0;
}
