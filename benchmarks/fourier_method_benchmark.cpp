// Time until the restored image is within 1e-3 of the minimiser, ||u - u*|| / ||u*|| <= 1e-3:
// the solve on the fields (fast engine, SolvePlan) against the solve in the image alone
// (FourierPlan, in double and in single precision), on one thread and on eight, with the default
// filter set of the front ends (restore/filter_description.h), the default epsilon and bound
// (filters/defaults.h), and the image divided by its robust range as restoreSlice divides it. u* is
// the image-alone solve run to gap < 1e-13 gap0 (5000 iterations at most); at the sizes up to 512
// it is checked against the solve on the fields after 4000 iterations. Then, for the image alone on
// one thread (double, then single), the iterations, seconds and distance to u* when the stop test
// gap < precision * gap0 ends it, at 1e-2, 1e-3 and the tool's default precision.
//
//   glim_fourier_benchmark [SIZE ...]      (default: 512 1024 2048; square images)
//
// For each way the budget doubles from 10 iterations until a run reaches the target, then is
// bisected down to 10 iterations (on eight threads: the iterates do not depend on the thread
// count beyond the transforms' rounding); the seconds printed are the best of 3 runs of that
// budget (1 run from 2048 x 2048 on), each with a precision that never stops it early. The plans
// are made before the clock starts, as a stack's slices share theirs.

#include "filters/defaults.h"
#include "host/console.h"
#include "restore/filter_description.h"
#include "restore/intensity.h"
#include "solver/fourier_method.h"
#include "solver/plan.h"
#include "solver/solve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int threadCounts[] = {1, 8};

struct Inputs {
    int M, N;
    std::vector<double> image, filters, types, alphas;

    glim::FilterSet filterSet() const {
        return {M, N, int(types.size()), filters.data(), types.data(), alphas.data()};
    }
    glim::Slice slice(int iterations, double precision) const {
        return {image.data(), glim::defaults::epsilon, iterations, precision,
                glim::defaults::bound};
    }
};

// A smooth scene with a block, vertical stripes of several lengths and white noise, divided by
// its robust range.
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
    const double range = glim::restore::robustRange(in.image.data(), in.image.size());
    for (double& v : in.image) {
        v /= range;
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

// One way of solving, with its plan and worker for one thread count.
class Way {
public:
    virtual ~Way() = default;
    // Seconds of one run of at most nit - 1 iterations into `u`; its last iteration.
    virtual double run(const glim::Slice& slice, std::vector<double>& u, int& last) = 0;
};

class Fields final : public Way {
public:
    Fields(const Inputs& in, int threads)
        : plan_(in.filterSet(), glim::Engine::fast, threads), worker_(plan_) {}
    double run(const glim::Slice& slice, std::vector<double>& u, int& last) override {
        glim::host::ScopedConsole quiet([](std::string_view) {});
        glim::Results r;
        r.restored = u.data();
        const auto start = Clock::now();
        last = worker_.execute(slice, r).lastIteration;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    glim::SolvePlan plan_;
    glim::PlanWorker worker_;
};

class Image final : public Way {
public:
    Image(const Inputs& in, int threads,
          glim::Arithmetic arithmetic = glim::Arithmetic::doublePrecision)
        : plan_(in.filterSet(), threads, arithmetic), worker_(plan_) {}
    double run(const glim::Slice& slice, std::vector<double>& u, int& last) override {
        const auto start = Clock::now();
        last = worker_.execute(slice, u.data()).lastIteration;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    glim::FourierPlan plan_;
    glim::FourierWorker worker_;
};

enum class Kind { fields, image, imageSingle };

std::unique_ptr<Way> makeWay(Kind kind, const Inputs& in, int threads) {
    switch (kind) {
    case Kind::image:
        return std::make_unique<Image>(in, threads);
    case Kind::imageSingle:
        return std::make_unique<Image>(in, threads, glim::Arithmetic::singlePrecision);
    case Kind::fields:
        break;
    }
    return std::make_unique<Fields>(in, threads);
}

struct Reached {
    int iterations = 0; // 0: not within 1e-3
    double seconds[std::size(threadCounts)] = {};
};

Reached timeToTarget(const Inputs& in, Kind kind, const std::vector<double>& target) {
    std::vector<double> u(in.image.size());
    Reached reached;
    int last = 0;
    {
        const std::unique_ptr<Way> way = makeWay(kind, in, threadCounts[1]);
        const auto reaches = [&](int iterations) {
            way->run(in.slice(iterations + 1, -1.0), u, last);
            return relativeDistance(u, target) <= 1e-3;
        };
        int low = 0, high = 10;
        while (!reaches(high)) {
            low = high;
            high *= 2;
            if (high > 20000) {
                return reached;
            }
        }
        while (high - low > 10) {
            const int middle = (low + high) / 20 * 10;
            if (middle <= low || middle >= high) {
                break;
            }
            (reaches(middle) ? high : low) = middle;
        }
        reached.iterations = high;
    }
    const int repeats = in.M * in.N >= 2048 * 2048 ? 1 : 3;
    for (std::size_t t = 0; t < std::size(threadCounts); ++t) {
        const std::unique_ptr<Way> way = makeWay(kind, in, threadCounts[t]);
        double best = 1e300;
        for (int k = 0; k < repeats; ++k) {
            best = std::min(best, way->run(in.slice(reached.iterations + 1, -1.0), u, last));
        }
        reached.seconds[t] = best;
    }
    return reached;
}

void printRow(const char* name, const Reached& r) {
    if (r.iterations == 0) {
        std::printf("  %-12s not within 1e-3 after 20000 iterations\n", name);
        return;
    }
    std::printf("  %-12s %6d", name, r.iterations);
    for (const double s : r.seconds) {
        std::printf("  %9.3f", s);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int a = 1; a < argc; ++a) {
        sizes.push_back(std::atoi(argv[a]));
    }
    if (sizes.empty()) {
        sizes = {512, 1024, 2048};
    }
    for (const int size : sizes) {
        const Inputs in = makeInputs(size, size);
        std::vector<double> target(in.image.size());
        int last = 0;
        Image tight(in, threadCounts[1]);
        tight.run(in.slice(5001, 1e-13), target, last);
        std::printf("%dx%d: u* after %d iterations%s\n", size, size, last,
                    last == 5000 ? " (the budget)" : "");
        if (size <= 512) {
            std::vector<double> u(in.image.size());
            Fields(in, threadCounts[1]).run(in.slice(4001, -1.0), u, last);
            std::printf("  the solve on the fields after %d iterations is %.3g from u*\n", last,
                        relativeDistance(u, target));
        }
        std::printf("  %-12s %6s  %9s  %9s   (seconds to ||u - u*|| <= 1e-3 ||u*||)\n", "", "iters",
                    "1 thread", "8 threads");
        const Reached fields = timeToTarget(in, Kind::fields, target);
        printRow("fields", fields);
        const Reached image = timeToTarget(in, Kind::image, target);
        printRow("image alone", image);
        const Reached single = timeToTarget(in, Kind::imageSingle, target);
        printRow("  in single", single);
        for (const Reached* r : {&image, &single}) {
            if (fields.iterations > 0 && r->iterations > 0) {
                std::printf("  %-12s %6s  %8.1fx  %8.1fx\n", r == &image ? "ratio" : "  in single",
                            "", fields.seconds[0] / r->seconds[0],
                            fields.seconds[1] / r->seconds[1]);
            }
        }
        for (const glim::Arithmetic arithmetic :
             {glim::Arithmetic::doublePrecision, glim::Arithmetic::singlePrecision}) {
            Image one(in, 1, arithmetic);
            const char* name =
                arithmetic == glim::Arithmetic::singlePrecision ? "in single" : "image alone";
            for (const double precision : {1e-2, 1e-3, glim::defaults::precision}) {
                std::vector<double> u(in.image.size());
                const double seconds = one.run(in.slice(100001, precision), u, last);
                std::printf("  %s, 1 thread, gap < %g gap0: %d iterations, %.3f s, "
                            "||u - u*|| / ||u*|| = %.3g\n",
                            name, precision, last, seconds, relativeDistance(u, target));
            }
        }
        std::fflush(stdout);
    }
    return 0;
}
