// Time until the restored image is within 1e-3 of the minimiser, ||u - u*|| / ||u*|| <= 1e-3:
// the solve on the fields (fast engine) against the solve in the image alone
// (solver/fourier_method.h), one thread, the default filter set of the front ends
// (restore/filter_description.h) and the default epsilon and bound (filters/defaults.h). u* is
// the image-alone solve run to 1e-8 of its gap.
//
//   glim_fourier_benchmark [SIZE ...]      (default: 512 1024; square images)
//
// For each way the budget doubles from 10 iterations until the run reaches the target, then is
// bisected down to 10 iterations; the time printed is the best of 3 runs of that budget, each run
// with a precision that never stops it early.

#include "filters/defaults.h"
#include "host/console.h"
#include "restore/filter_description.h"
#include "solver/fourier_method.h"
#include "solver/solve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Inputs {
    int M, N;
    std::vector<double> image, filters, types, alphas;

    glim::Problem problem(int iterations, double precision) const {
        glim::Problem p;
        p.rows = M;
        p.columns = N;
        p.filterCount = int(types.size());
        p.image = image.data();
        p.epsilon = glim::defaults::epsilon;
        p.penaltyTypes = types.data();
        p.filters = filters.data();
        p.alphas = alphas.data();
        p.maxIterations = iterations;
        p.precision = precision;
        p.bound = glim::defaults::bound;
        return p;
    }
};

// A smooth scene with a block, vertical stripes of several lengths and white noise, in units of
// its intensity range as the front ends scale it.
Inputs makeInputs(int M, int N) {
    Inputs in{M, N, std::vector<double>(std::size_t(M) * N), {}, {}, {}};
    for (const glim::restore::FilterSpec& spec : glim::restore::defaultFilterSet()) {
        const std::vector<double> f = glim::restore::buildFilter(spec, M, N);
        in.filters.insert(in.filters.end(), f.begin(), f.end());
        in.alphas.push_back(spec.alpha);
        in.types.push_back(double(spec.penalty));
    }

    std::mt19937 random(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> stripes(N), segments(std::size_t(N) * 16);
    for (double& s : stripes) {
        s = 0.05 * normal(random);
    }
    for (double& s : segments) {
        s = 0.03 * normal(random);
    }
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
            const double x = double(r) / M, y = double(c) / N;
            const double block = x > 0.3 && x < 0.6 && y > 0.2 && y < 0.5 ? 0.3 : 0.0;
            in.image[r + std::size_t(M) * c] =
                0.4 + 0.2 * std::sin(5.0 * x) * std::cos(3.0 * y) + block + stripes[c] +
                segments[std::size_t(c) * 16 + r * 16 / M] + 0.01 * normal(random);
        }
    }
    return in;
}

double relativeDistance(const std::vector<double>& u, const std::vector<double>& target) {
    double d = 0.0, t = 0.0;
    for (std::size_t j = 0; j < u.size(); ++j) {
        d += (u[j] - target[j]) * (u[j] - target[j]);
        t += target[j] * target[j];
    }
    return std::sqrt(d / t);
}

enum class Way { fields, image };

// Seconds of one run of `iterations` iterations into `u`.
double run(const Inputs& in, Way way, int iterations, std::vector<double>& u) {
    const glim::Problem p = in.problem(iterations + 1, -1.0);
    glim::host::ScopedConsole quiet([](std::string_view) {});
    const auto start = Clock::now();
    if (way == Way::fields) {
        glim::Results r;
        r.restored = u.data();
        glim::solve(p, r);
    } else {
        glim::solveFourier(p, u.data());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void measure(const Inputs& in, Way way, const std::vector<double>& target, const char* name) {
    std::vector<double> u(in.image.size());
    const auto reaches = [&](int iterations) {
        run(in, way, iterations, u);
        return relativeDistance(u, target) <= 1e-3;
    };
    int low = 0, high = 10;
    while (!reaches(high)) {
        low = high;
        high *= 2;
        if (high > 20000) {
            std::printf("  %-28s not within 1e-3 after %d iterations (%.3g)\n", name, low,
                        relativeDistance(u, target));
            return;
        }
    }
    while (high - low > 10) {
        const int middle = (low + high) / 20 * 10;
        if (middle <= low || middle >= high) {
            break;
        }
        (reaches(middle) ? high : low) = middle;
    }
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
        best = std::min(best, run(in, way, high, u));
    }
    std::printf("  %-28s %6d iterations  %8.3f s  (%.3g)\n", name, high, best,
                relativeDistance(u, target));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int a = 1; a < argc; ++a) {
        sizes.push_back(std::atoi(argv[a]));
    }
    if (sizes.empty()) {
        sizes = {512, 1024};
    }
    for (const int size : sizes) {
        const Inputs in = makeInputs(size, size);
        std::vector<double> target(in.image.size());
        const glim::FourierReport r = glim::solveFourier(in.problem(100001, 1e-8), target.data());
        std::printf("%dx%d: u* after %d iterations, gap %.3g%s, fields within the bound: %s\n",
                    size, size, r.lastIteration, r.gap, r.converged ? "" : " (budget spent)",
                    r.withinBound ? "yes" : "no");
        measure(in, Way::fields, target, "fields (fast engine)");
        measure(in, Way::image, target, "image alone");
        std::fflush(stdout);
    }
    return 0;
}
