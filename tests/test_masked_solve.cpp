// Missing data in the solve: a gradient mask on the fast engine and on the solve in the image
// alone, against the unmasked solve and against each other.

#include "host/error.h"
#include "solver/fourier_method.h"
#include "solver/plan.h"

#include "support/console_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace glim {
namespace {

constexpr int M = 20, N = 16;
constexpr std::size_t n = std::size_t(M) * N;
// The missing block: rows and columns [first, last).
constexpr int firstRow = 7, lastRow = 12, firstColumn = 5, lastColumn = 10;

bool missing(int r, int c) {
    return r >= firstRow && r < lastRow && c >= firstColumn && c < lastColumn;
}

// A smooth scene with vertical stripes and white noise, one quadratic line filter along the
// stripes and a Dirac filter for the white noise.
struct StripeModel {
    std::vector<double> image = std::vector<double>(n), filters = std::vector<double>(2 * n, 0.0);
    std::vector<double> types{2.0, 2.0}, alphas{2.0, 6.0};
    // Zero on the block and on the pixels whose gradient reaches into it (one row above, one
    // column before).
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(n, 1);

    StripeModel() {
        std::mt19937 random(7);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> stripes(N);
        for (double& s : stripes) {
            s = 0.3 * normal(random);
        }
        for (int c = 0; c < N; ++c) {
            for (int r = 0; r < M; ++r) {
                const double x = double(r) / M, y = double(c) / N;
                image[r + std::size_t(M) * c] =
                    std::sin(3.0 * x) + y + stripes[c] + 0.05 * normal(random);
                if (missing(r, c) || missing(r + 1, c) || missing(r, c + 1)) {
                    mask[r + std::size_t(M) * c] = 0;
                }
            }
        }
        constexpr int length = 7;
        for (int t = 0; t < length; ++t) {
            filters[std::size_t((t - length / 2 + M) % M)] = 1.0 / length;
        }
        filters[n] = 1.0;
    }

    FilterSet filterSet() const { return {M, N, 2, filters.data(), types.data(), alphas.data()}; }
};

enum class Method { fast, fourierDouble, fourierSingle };

struct SolveCase {
    std::string name;
    Method method;
    int threads;
};

void PrintTo(const SolveCase& c, std::ostream* out) {
    *out << c.name;
}

// The restored image of `image` under `mask` (null: none) after `iterations` iterations (a
// negative precision never stops either solve early).
std::vector<double> restore(const StripeModel& model, const SolveCase& how,
                            const std::vector<double>& image, const std::uint8_t* mask,
                            int iterations, double precision = -1.0) {
    Slice slice;
    slice.image = image.data();
    slice.epsilon = 0.05;
    slice.maxIterations = iterations;
    slice.precision = precision;
    slice.bound = 1e6;
    slice.gradientMask = mask;
    std::vector<double> restored(n);
    if (how.method == Method::fast) {
        const SolvePlan plan(model.filterSet(), Engine::fast, how.threads);
        Results results;
        results.restored = restored.data();
        test::ConsoleCapture quiet;
        plan.execute(slice, results);
    } else {
        const FourierPlan plan(model.filterSet(), how.threads,
                               how.method == Method::fourierSingle ? Arithmetic::singlePrecision
                                                                   : Arithmetic::doublePrecision);
        FourierWorker worker(plan);
        worker.execute(slice, restored.data());
    }
    return restored;
}

// The root mean square of a - b over the pixels `where` picks.
template <typename Where>
double rmsDifference(const std::vector<double>& a, const std::vector<double>& b, Where where) {
    double s = 0.0;
    int count = 0;
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
            if (where(r, c)) {
                const std::size_t j = r + std::size_t(M) * c;
                s += (a[j] - b[j]) * (a[j] - b[j]);
                ++count;
            }
        }
    }
    return std::sqrt(s / count);
}

const auto everywhere = [](int, int) { return true; };
const auto present = [](int r, int c) { return !missing(r, c); };

class MaskedSolve : public ::testing::TestWithParam<SolveCase> {};
class MaskedStripes : public ::testing::TestWithParam<SolveCase> {};

// Every pixel counted is no mask at all: the masked sweeps do the unmasked arithmetic.
TEST_P(MaskedSolve, AllOnesMaskIsNoMask) {
    const StripeModel model;
    const std::vector<std::uint8_t> ones(n, 1);
    const std::vector<double> plain = restore(model, GetParam(), model.image, nullptr, 101);
    const std::vector<double> masked = restore(model, GetParam(), model.image, ones.data(), 101);
    EXPECT_EQ(masked, plain);
}

// The objective does not read the block's values: garbage there (what stands for no data)
// leaves every other restored pixel as it was, and inside the block the removed noise.
TEST_P(MaskedSolve, ValuesInsideTheMaskedBlockDoNotReachTheRestoration) {
    const StripeModel model;
    const SolveCase one{"", GetParam().method, 1};
    const std::vector<double> clean = restore(model, one, model.image, model.mask.data(), 301);
    const double size = rmsDifference(clean, std::vector<double>(n, 0.0), everywhere);
    for (const double garbage : {-9999.0, 1e30}) {
        std::vector<double> image = model.image;
        for (int c = 0; c < N; ++c) {
            for (int r = 0; r < M; ++r) {
                if (missing(r, c)) {
                    image[r + std::size_t(M) * c] = garbage;
                }
            }
        }
        const std::vector<double> restored =
            restore(model, GetParam(), image, model.mask.data(), 301);
        EXPECT_LE(rmsDifference(restored, clean, present), 1e-10 * size) << garbage;
        std::vector<double> removed(n), cleanRemoved(n);
        for (std::size_t j = 0; j < n; ++j) {
            removed[j] = restored[j] - image[j];
            cleanRemoved[j] = clean[j] - model.image[j];
        }
        // Up to the rounding of the garbage itself, which swamps the noise at 1e30.
        EXPECT_LE(rmsDifference(removed, cleanRemoved, everywhere),
                  1e-6 * size + 1e-15 * std::fabs(garbage))
            << garbage;
    }
}

// With -9999 in the block the stripes are still removed at the counted pixels away from it: the
// restoration there is close to that of the whole image without a mask: 6.4% of the removed
// noise on this model, and 10.5% when the -9999 counts.
TEST_P(MaskedStripes, StripesAreRemovedAroundTheMaskedBlock) {
    const StripeModel model;
    std::vector<double> image = model.image;
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
            if (missing(r, c)) {
                image[r + std::size_t(M) * c] = -9999.0;
            }
        }
    }
    const std::vector<double> whole = restore(model, GetParam(), model.image, nullptr, 2001);
    const std::vector<double> masked = restore(model, GetParam(), image, model.mask.data(), 2001);
    const auto away = [](int r, int c) {
        return r < firstRow - 3 || r >= lastRow + 3 || c < firstColumn - 3 || c >= lastColumn + 3;
    };
    const double removed = rmsDifference(whole, model.image, away);
    ASSERT_GT(removed, 0.1);
    EXPECT_LE(rmsDifference(masked, whole, away), 0.08 * removed);
}

const std::vector<SolveCase> solveCases = {
    {"Fast", Method::fast, 1},
    {"FastThreads", Method::fast, 3},
    {"ImageAlone", Method::fourierDouble, 1},
    {"ImageAloneThreads", Method::fourierDouble, 3},
    {"ImageAloneSingle", Method::fourierSingle, 1},
};

const auto caseName = [](const auto& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Cases, MaskedSolve, ::testing::ValuesIn(solveCases), caseName);
// One thread each: the threads are the business of the cases above.
INSTANTIATE_TEST_SUITE_P(Cases, MaskedStripes,
                         ::testing::Values(solveCases[0], solveCases[2], solveCases[4]), caseName);

// On a quadratic model both solves apply, and they reach the same masked minimiser, which is not
// the unmasked one. Tolerance as the unmasked comparison (tests/test_fourier_method.cpp): 1e-4
// of the removed noise.
TEST(MaskedSolveAgreement, FastEngineAndImageAloneReachTheSameMinimiser) {
    const StripeModel model;
    const std::vector<double> fast =
        restore(model, {"", Method::fast, 1}, model.image, model.mask.data(), 40001);
    const std::vector<double> alone = restore(model, {"", Method::fourierDouble, 1}, model.image,
                                              model.mask.data(), 40001, 1e-10);
    const std::vector<double> unmasked =
        restore(model, {"", Method::fourierDouble, 1}, model.image, nullptr, 40001, 1e-10);
    const double noise = rmsDifference(fast, model.image, everywhere);
    ASSERT_GT(noise, 0.1);
    EXPECT_LE(rmsDifference(alone, fast, everywhere), 1e-4 * noise);
    EXPECT_GT(rmsDifference(unmasked, fast, everywhere), 1e-2 * noise);
}

// The reference engine is the literal unmasked scheme: it refuses a mask, never ignores it.
TEST(MaskedSolveScope, ReferenceEngineRefusesAMask) {
    const StripeModel model;
    const SolvePlan plan(model.filterSet(), Engine::reference);
    std::vector<double> restored(n);
    Results results;
    results.restored = restored.data();
    Slice slice{model.image.data(), 0.05, 11, 1e-3, 1e6, model.mask.data()};
    try {
        plan.execute(slice, results);
        FAIL() << "a mask on the reference engine was accepted";
    } catch (const InputError& e) {
        EXPECT_EQ(e.id(), "glim:maskedReference");
    }
    // Without the mask the same slice runs.
    slice.gradientMask = nullptr;
    test::ConsoleCapture quiet;
    EXPECT_NO_THROW(plan.execute(slice, results));
}

} // namespace
} // namespace glim
