// The noise model's estimate against the solve it sets up, per size, in the same run: a smooth
// scene with stripes at 23 degrees (white noise through a line filter) and white noise, the model
// estimated from it (estimateNoiseModel, robust-range scale), then restored with that model
// (restoreSlice: plan, method and defaults as the tool has them, one thread). The estimate should
// take at most a tenth of the solve.
//
//   glim_model_benchmark [SIZE ...]      (default: 512 1024 2048; square images)
//
// Seconds are the best of 3 runs (1 from 2048 on).

#include "filters/filters.h"
#include "restore/intensity.h"
#include "restore/model/noise_model.h"
#include "restore/restore.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> stripedScene(std::int32_t n) {
    const std::size_t count = std::size_t(n) * std::size_t(n);
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // Stripes as the line filter's own spectrum times white noise, in one transform pair.
    const std::vector<double> line = glim::filters::line(n, n, 23.0, 1.0, 80.0);
    std::vector<double> white(count);
    for (double& w : white) {
        w = gauss(random);
    }
    std::vector<fftw_complex> a(count), b(count);
    for (std::size_t k = 0; k < count; ++k) {
        a[k][0] = line[k];
        b[k][0] = white[k];
        a[k][1] = b[k][1] = 0.0;
    }
    fftw_plan forward = fftw_plan_dft_2d(n, n, a.data(), a.data(), FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_execute_dft(forward, a.data(), a.data());
    fftw_execute_dft(forward, b.data(), b.data());
    for (std::size_t k = 0; k < count; ++k) {
        const double re = a[k][0] * b[k][0] - a[k][1] * b[k][1];
        const double im = a[k][0] * b[k][1] + a[k][1] * b[k][0];
        a[k][0] = re / double(count);
        a[k][1] = im / double(count);
    }
    fftw_plan backward = fftw_plan_dft_2d(n, n, a.data(), a.data(), FFTW_BACKWARD, FFTW_ESTIMATE);
    fftw_execute(backward);
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    std::vector<double> image(count);
    for (std::int32_t c = 0; c < n; ++c) {
        for (std::int32_t r = 0; r < n; ++r) {
            const double y = double(r) / n, x = double(c) / n;
            const std::size_t k = std::size_t(r) + std::size_t(n) * std::size_t(c);
            image[k] = 4.0 * y - 3.0 * x + std::sin(5.0 * x + 3.0 * y) + a[k][0] * 0.4 +
                       0.1 * gauss(random);
        }
    }
    return image;
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::int32_t> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {512, 1024, 2048};
    }
    std::printf("%6s %8s %12s %10s %8s  model\n", "size", "filters", "estimate s", "solve s",
                "ratio");
    for (std::int32_t n : sizes) {
        const std::vector<double> image = stripedScene(n);
        const double scale = glim::restore::robustRange(image.data(), image.size());
        const int runs = n >= 2048 ? 1 : 3;
        double estimate = 1e300, solve = 1e300;
        glim::restore::NoiseModel model;
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            model = glim::restore::estimateNoiseModel(image.data(), n, n, scale);
            estimate = std::min(estimate, seconds(start));
        }
        glim::restore::RestoreOptions options;
        options.filters = model.filters;
        options.threads = 1;
        const glim::restore::FilterStack stack =
            glim::restore::buildFilterStack(model.filters, n, n);
        std::vector<double> restored(image.size());
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            glim::restore::restoreSlice({n, n, image.data(), "image", nullptr, std::nullopt},
                                        options, stack.view(), glim::io::SampleType::float64,
                                        restored.data());
            solve = std::min(solve, seconds(start));
        }
        std::string kinds;
        for (const auto& f : model.filters) {
            kinds += f.text.substr(0, f.text.find(':')) + " ";
        }
        std::printf("%6d %8zu %12.3f %10.3f %8.3f  %s\n", n, model.filters.size(), estimate, solve,
                    estimate / solve, kinds.c_str());
        std::fflush(stdout);
    }
    return 0;
}
