// The solve of all-quadratic models in the image alone, against the solve on the fields.

#include "host/error.h"
#include "operators/differences.h"
#include "solver/fourier_method.h"
#include "solver/solve.h"

#include "support/console_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace glim {
namespace {

enum class Shape { vertical, horizontal, dirac };

struct Filter {
    Shape shape;
    int length;
    double alpha;
};

struct ModelCase {
    std::string name;
    int M, N;
    double epsilon;
    std::vector<Filter> filters;
};

// A smooth scene with a disc, at (x, y) in [0, 1)^2.
double scene(double x, double y) {
    const double disc = (x - 0.5) * (x - 0.5) + (y - 0.4) * (y - 0.4) < 0.08 ? 1.0 : 0.0;
    return std::sin(3.0 * x) + y + disc;
}

// A problem with its own arrays: the scene, vertical stripes and white noise.
struct Model {
    int M, N;
    std::vector<double> image, types, filters, alphas;
    double epsilon;

    explicit Model(const ModelCase& c)
        : M(c.M), N(c.N), image(std::size_t(c.M) * c.N), epsilon(c.epsilon) {
        std::mt19937 random(std::uint32_t(c.M * 1000 + c.N));
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> stripes(N);
        for (double& s : stripes) {
            s = 0.3 * normal(random);
        }
        for (int col = 0; col < N; ++col) {
            for (int r = 0; r < M; ++r) {
                image[r + std::size_t(M) * col] =
                    scene(double(r) / M, double(col) / N) + stripes[col] + 0.05 * normal(random);
            }
        }
        const std::size_t n = image.size();
        for (const Filter& f : c.filters) {
            std::vector<double> psi(n, 0.0);
            const int length = f.shape == Shape::dirac ? 1 : f.length;
            for (int t = 0; t < length; ++t) {
                const int r = f.shape == Shape::vertical ? (t - length / 2 + M) % M : 0;
                const int col = f.shape == Shape::horizontal ? (t - length / 2 + N) % N : 0;
                psi[r + std::size_t(M) * col] = 1.0 / length;
            }
            filters.insert(filters.end(), psi.begin(), psi.end());
            types.push_back(2.0);
            alphas.push_back(f.alpha);
        }
    }

    Problem problem(double precision, int iterations, double bound = 1e6) const {
        Problem p;
        p.rows = M;
        p.columns = N;
        p.filterCount = int(types.size());
        p.image = image.data();
        p.epsilon = epsilon;
        p.penaltyTypes = types.data();
        p.filters = filters.data();
        p.alphas = alphas.data();
        p.maxIterations = iterations;
        p.precision = precision;
        p.bound = bound;
        return p;
    }
};

double distance(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        s += (a[j] - b[j]) * (a[j] - b[j]);
    }
    return std::sqrt(s);
}

const std::vector<ModelCase> cases = {
    {"OneLinePlainTv", 12, 17, 0.0, {{Shape::vertical, 5, 2.0}}},
    {"OneLineHuber", 17, 12, 0.1, {{Shape::vertical, 7, 1.0}}},
    {"LineAndDiracOdd", 15, 9, 0.05, {{Shape::vertical, 4, 3.0}, {Shape::dirac, 1, 5.0}}},
    // An eps so small that the accelerated rule takes over from the linear rate (mu < 0.01).
    {"TinyHuberEven", 14, 16, 5e-5, {{Shape::horizontal, 5, 2.0}, {Shape::dirac, 1, 4.0}}},
    {"ThreeFiltersPlainTv",
     16,
     21,
     0.0,
     {{Shape::vertical, 6, 2.0}, {Shape::horizontal, 3, 4.0}, {Shape::dirac, 1, 8.0}}},
};

void PrintTo(const ModelCase& c, std::ostream* out) {
    *out << c.name;
}

class FourierMethod : public ::testing::TestWithParam<ModelCase> {};

// The solve on the fields runs its whole budget (a negative precision never stops it: with
// eps > 0 its gap can turn negative and stop it early); the method stops at 1e-10 of its gap.
// Both then fix u to some 2e-5 to 3e-5 of the removed noise ||u - u0|| on these cases, hence the
// tolerance 1e-4 of it, measured against the noise and not against u, which the image dominates.
TEST_P(FourierMethod, ReachesTheMinimiserOfTheSolveOnTheFields) {
    const Model model(GetParam());
    const std::size_t n = model.image.size(), m = model.types.size();
    Problem p = model.problem(-1.0, 40001);
    ASSERT_TRUE(fourierMethodApplies(p));

    std::vector<double> expected(n), expectedFields(n * m);
    Results results;
    results.restored = expected.data();
    results.lambdas = expectedFields.data();
    {
        test::ConsoleCapture quiet;
        solve(p, results);
    }
    std::vector<double> restored(n), fields(n * m);
    p.precision = 1e-10;
    const FourierReport report = solveFourier(p, restored.data(), fields.data());
    EXPECT_TRUE(report.converged);
    EXPECT_TRUE(report.withinBound);
    const double noise = distance(expected, model.image);
    ASSERT_GT(noise, 1e-3 * distance(model.image, std::vector<double>(n, 0.0)));
    EXPECT_LE(distance(restored, expected), 1e-4 * noise);
    EXPECT_LE(distance(fields, expectedFields),
              1e-4 * distance(expectedFields, std::vector<double>(n * m, 0.0)));
}

// In single precision the iteration reaches the double one's minimiser to float accuracy: its
// stop test is still met at 1e-7 of the gap (near its floor), where u and the fields lie within
// 0.6e-4 to 1.5e-4 of the removed noise on these cases, hence 3e-4.
TEST_P(FourierMethod, SinglePrecisionReachesTheMinimiserOfTheDouble) {
    const Model model(GetParam());
    const std::size_t n = model.image.size(), m = model.types.size();
    std::vector<double> expected(n), expectedFields(n * m), restored(n), fields(n * m);
    solveFourier(model.problem(1e-10, 40001), expected.data(), expectedFields.data());
    const FourierReport report = solveFourier(model.problem(1e-7, 40001), restored.data(),
                                              fields.data(), {}, Arithmetic::singlePrecision);
    EXPECT_TRUE(report.converged);
    const double noise = distance(expected, model.image);
    ASSERT_GT(noise, 1e-3 * distance(model.image, std::vector<double>(n, 0.0)));
    EXPECT_LE(distance(restored, expected), 3e-4 * noise);
    EXPECT_LE(distance(fields, expectedFields),
              3e-4 * distance(expectedFields, std::vector<double>(n * m, 0.0)));
}

// sum of psi_i (*) lambda_i over the filters `selected` flags (null: every one), by the direct
// circular sum.
std::vector<double> components(int M, int N, const std::vector<double>& filters,
                               const std::vector<double>& fields,
                               const std::uint8_t* selected = nullptr) {
    const std::size_t n = std::size_t(M) * N, m = filters.size() / n;
    std::vector<double> synthesis(n, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        if (selected != nullptr && selected[i] == 0) {
            continue;
        }
        const double* psi = filters.data() + i * n;
        const double* lambda = fields.data() + i * n;
        for (int c = 0; c < N; ++c) {
            for (int r = 0; r < M; ++r) {
                double s = 0.0;
                for (int c2 = 0; c2 < N; ++c2) {
                    for (int r2 = 0; r2 < M; ++r2) {
                        s += psi[r2 + M * c2] * lambda[(r - r2 + M) % M + M * ((c - c2 + N) % N)];
                    }
                }
                synthesis[r + std::size_t(M) * c] += s;
            }
        }
    }
    return synthesis;
}

// sum_i psi_i (*) lambda_i by the direct circular sum reproduces u - u0.
TEST_P(FourierMethod, FieldsReproduceTheRemovedNoise) {
    const Model model(GetParam());
    const std::size_t n = model.image.size(), m = model.types.size();
    std::vector<double> restored(n), fields(n * m);
    solveFourier(model.problem(1e-3, 201), restored.data(), fields.data());

    const std::vector<double> synthesis = components(model.M, model.N, model.filters, fields);
    std::vector<double> removed(n);
    for (std::size_t j = 0; j < n; ++j) {
        removed[j] = restored[j] - model.image[j];
    }
    const double size = distance(removed, std::vector<double>(n, 0.0));
    ASSERT_GT(size, 1e-6);
    EXPECT_LE(distance(synthesis, removed), 1e-12 * size);
}

// A kept component stays in the image: restored without the flag minus restored with it is
// psi_i (*) lambda_i of the flagged filter, by the direct sum of the fields handed back, and the
// solve itself does not change (the same fields, bit for bit), in each solve: in the image alone
// in double and single arithmetic, and on the fields with either engine. The last filter is
// flagged (the dirac of the cases that have one), and on the cases of several filters the
// first as well.
TEST_P(FourierMethod, KeptComponentsStayInTheImage) {
    const Model model(GetParam());
    const std::size_t n = model.image.size(), m = model.types.size();
    std::vector<std::uint8_t> kept(m, 0);
    kept[0] = 1;
    kept[m - 1] = 1;
    const struct {
        const char* name;
        bool inImage;
        Arithmetic arithmetic;
        Engine engine;
        double tolerance; // of the kept components' size
    } solves[] = {
        {"image alone, double", true, Arithmetic::doublePrecision, Engine::fast, 1e-12},
        {"image alone, single", true, Arithmetic::singlePrecision, Engine::fast, 1e-5},
        {"fields, fast", false, Arithmetic::doublePrecision, Engine::fast, 1e-12},
        {"fields, reference", false, Arithmetic::doublePrecision, Engine::reference, 1e-12},
    };
    const Problem p = model.problem(1e-3, 201);
    for (const auto& c : solves) {
        SCOPED_TRACE(c.name);
        std::vector<double> restored[2] = {std::vector<double>(n), std::vector<double>(n)};
        std::vector<double> fields[2] = {std::vector<double>(n * m), std::vector<double>(n * m)};
        for (int k = 0; k < 2; ++k) {
            const std::uint8_t* flags = k == 1 ? kept.data() : nullptr;
            if (c.inImage) {
                const FilterSet filters{p.rows,    p.columns,      p.filterCount,
                                        p.filters, p.penaltyTypes, p.alphas};
                const FourierPlan plan(filters, 1, c.arithmetic);
                FourierWorker worker(plan);
                worker.execute({p.image, p.epsilon, p.maxIterations, p.precision, p.bound},
                               restored[k].data(), fields[k].data(), {}, flags);
            } else {
                Results r;
                r.restored = restored[k].data();
                r.lambdas = fields[k].data();
                r.keptComponents = flags;
                SolveOptions options;
                options.engine = c.engine;
                test::ConsoleCapture quiet;
                solve(p, r, options);
            }
        }
        EXPECT_EQ(fields[1], fields[0]);
        const std::vector<double> expected =
            components(model.M, model.N, model.filters, fields[0], kept.data());
        std::vector<double> difference(n);
        for (std::size_t j = 0; j < n; ++j) {
            difference[j] = restored[0][j] - restored[1][j];
        }
        const double size = distance(expected, std::vector<double>(n, 0.0));
        ASSERT_GT(size, 1e-6);
        EXPECT_LE(distance(difference, expected), c.tolerance * size);
    }
}

// The gap of every evaluation is non-negative and ends far below where it started.
TEST_P(FourierMethod, GapIsNonNegativeAndShrinks) {
    const Model model(GetParam());
    std::vector<double> restored(model.image.size());
    std::vector<Evaluation> evaluations;
    const FourierReport report =
        solveFourier(model.problem(1e-6, 5001), restored.data(), nullptr,
                     [&](const Evaluation& e) { evaluations.push_back(e); });
    ASSERT_GE(evaluations.size(), 3u);
    for (const Evaluation& e : evaluations) {
        EXPECT_GE(e.gap, 0.0) << "iteration " << e.iteration;
        EXPECT_NEAR(e.gap, e.primal - e.dual, 1e-12 * std::fabs(e.primal));
    }
    EXPECT_GT(evaluations.front().gap, 0.0);
    EXPECT_TRUE(report.converged);
    EXPECT_LT(evaluations.back().gap, 1e-6 * evaluations.front().gap);
    EXPECT_EQ(report.gap, evaluations.back().gap);
}

INSTANTIATE_TEST_SUITE_P(Cases, FourierMethod, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

// The iterates do not depend on how the passes are split over threads: blocks of columns whose
// first column needs q of another block, rows of the spectrum, partial sums of the evaluations.
TEST_P(FourierMethod, ThreadCountChangesOnlyTheRounding) {
    const Model model(GetParam());
    const Problem p = model.problem(1e-8, 3001);
    const FilterSet filters{p.rows, p.columns, p.filterCount, p.filters, p.penaltyTypes, p.alphas};
    const Slice slice{p.image, p.epsilon, p.maxIterations, p.precision, p.bound};
    std::vector<double> one(model.image.size());
    std::vector<Evaluation> oneEvaluations;
    const FourierPlan onePlan(filters, 1);
    FourierWorker oneWorker(onePlan);
    SliceCallbacks callbacks;
    callbacks.onEvaluation = [&](const Evaluation& e) { oneEvaluations.push_back(e); };
    const FourierReport oneReport = oneWorker.execute(slice, one.data(), nullptr, callbacks);
    ASSERT_TRUE(oneReport.converged);
    for (const int threads : {2, 3, 5}) {
        const FourierPlan plan(filters, threads);
        FourierWorker worker(plan);
        std::vector<double> restored(model.image.size());
        std::vector<Evaluation> evaluations;
        callbacks.onEvaluation = [&](const Evaluation& e) { evaluations.push_back(e); };
        const FourierReport report = worker.execute(slice, restored.data(), nullptr, callbacks);
        EXPECT_EQ(report.lastIteration, oneReport.lastIteration) << threads << " threads";
        EXPECT_LE(distance(restored, one), 1e-12 * distance(one, std::vector<double>(one.size())))
            << threads << " threads";
        ASSERT_EQ(evaluations.size(), oneEvaluations.size());
        for (std::size_t e = 0; e < evaluations.size(); ++e) {
            EXPECT_NEAR(evaluations[e].primal, oneEvaluations[e].primal,
                        1e-12 * std::fabs(oneEvaluations[e].primal));
        }
    }
}

TEST(FourierMethodScope, NotApplicableUnlessEveryPenaltyIsQuadratic) {
    Model model({"", 8, 10, 0.1, {{Shape::vertical, 3, 2.0}, {Shape::dirac, 1, 5.0}}});
    EXPECT_TRUE(fourierMethodApplies(model.problem(1e-3, 11)));
    struct Change {
        double type, alpha, epsilon;
    };
    for (const Change change : {Change{1.0, 5.0, 0.1}, Change{3.0, 5.0, 0.1}, Change{2.5, 5.0, 0.1},
                                Change{2.0, 0.0, 0.1}, Change{2.0, 5.0, -1.0}}) {
        Model changed = model;
        changed.types[1] = change.type;
        changed.alphas[1] = change.alpha;
        changed.epsilon = change.epsilon;
        std::vector<double> restored(changed.image.size());
        const Problem p = changed.problem(1e-3, 11);
        EXPECT_FALSE(fourierMethodApplies(p)) << change.type << " " << change.alpha;
        EXPECT_THROW(solveFourier(p, restored.data()), InputError);
    }
}

TEST(FourierMethodScope, ReportsWhetherTheFieldsAreWithinTheBound) {
    const Model model({"", 11, 14, 0.05, {{Shape::vertical, 4, 1.0}}});
    std::vector<double> restored(model.image.size());
    const FourierReport loose = solveFourier(model.problem(1e-4, 2001), restored.data());
    ASSERT_GT(loose.largestField, 0.0);
    EXPECT_TRUE(loose.withinBound);
    const FourierReport tight =
        solveFourier(model.problem(1e-4, 2001, 0.5 * loose.largestField), restored.data());
    EXPECT_FALSE(tight.withinBound);
    EXPECT_EQ(tight.largestField, loose.largestField);
}

// The steps per frequency keep sigma tau ||grad P^{1/2}||^2 <= 1 with sigma tau = 1/8: the largest
// eigenvalue of P^{1/2} grad^T grad P^{1/2}, by power iteration with P^{1/2} applied through a
// direct DFT, is at most 8 (and not far below it, or the steps would be needlessly short).
TEST(FourierStepProfile, BoundsTheGradientInItsMetric) {
    struct Size {
        int M, N;
    };
    for (const Size size : {Size{8, 8}, Size{9, 6}, Size{5, 11}, Size{1, 12}, Size{10, 1}}) {
        const int M = size.M, N = size.N;
        const std::size_t n = std::size_t(M) * N;
        std::vector<double> profile(std::size_t(M / 2 + 1) * N);
        detail::fourierStepProfile(M, N, profile.data());
        // p of frequency (a, b) of the full spectrum, from its half (p(-k) = p(k)).
        const auto at = [&](int a, int b) {
            return 2 * a <= M ? profile[std::size_t(b + N * a)]
                              : profile[std::size_t((N - b) % N + N * (M - a))];
        };
        const double pi = std::numbers::pi;
        const auto rootP = [&](const std::vector<double>& x) {
            std::vector<std::complex<double>> spectrum(n);
            for (int a = 0; a < M; ++a) {
                for (int b = 0; b < N; ++b) {
                    std::complex<double> s = 0.0;
                    for (int c = 0; c < N; ++c) {
                        for (int r = 0; r < M; ++r) {
                            s += x[r + std::size_t(M) * c] *
                                 std::polar(1.0,
                                            -2.0 * pi * (double(a * r) / M + double(b * c) / N));
                        }
                    }
                    spectrum[a + std::size_t(M) * b] = std::sqrt(at(a, b)) * s;
                }
            }
            std::vector<double> y(n, 0.0);
            for (int c = 0; c < N; ++c) {
                for (int r = 0; r < M; ++r) {
                    std::complex<double> s = 0.0;
                    for (int b = 0; b < N; ++b) {
                        for (int a = 0; a < M; ++a) {
                            s +=
                                spectrum[a + std::size_t(M) * b] *
                                std::polar(1.0, 2.0 * pi * (double(a * r) / M + double(b * c) / N));
                        }
                    }
                    y[r + std::size_t(M) * c] = s.real() / double(n);
                }
            }
            return y;
        };
        const Dims dims = {M, N};
        std::mt19937 random(std::uint32_t(M * 100 + N));
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> x(n), g1(n), g2(n), t1(n), t2(n);
        for (double& v : x) {
            v = normal(random);
        }
        // ||x|| = 1 at each step; ||A x|| tends to the largest eigenvalue of A from below.
        const double start = distance(x, std::vector<double>(n, 0.0));
        for (double& v : x) {
            v /= start;
        }
        double eigenvalue = 0.0;
        for (int k = 0; k < 300; ++k) {
            const std::vector<double> y = rootP(x);
            drond1(y.data(), dims, g1.data());
            drond2(y.data(), dims, g2.data());
            drond1T(g1.data(), dims, t1.data());
            drond2T(g2.data(), dims, t2.data());
            for (std::size_t j = 0; j < n; ++j) {
                t1[j] += t2[j];
            }
            x = rootP(t1);
            eigenvalue = distance(x, std::vector<double>(n, 0.0));
            ASSERT_GT(eigenvalue, 0.0);
            for (double& v : x) {
                v /= eigenvalue;
            }
        }
        EXPECT_LE(eigenvalue, 8.0 * (1.0 + 1e-9)) << M << " x " << N;
        EXPECT_GE(eigenvalue, 3.0) << M << " x " << N;
    }
}

} // namespace
} // namespace glim

namespace glim {
namespace {

// Models with full-length absolute lines: filters constant down their columns (column lines) or
// along their rows (row lines), beside quadratic filters or alone.
enum class Part { columnLine, rowLine, verticalQuadratic, diracQuadratic };

struct LineCase {
    std::string name;
    int M, N;
    double epsilon;
    std::vector<std::pair<Part, double>> filters; // each with its alpha
    bool masked = false;                          // a gradient mask with a hole
    double bound = 1e6;
    double precision = 1e-9; // where the solve in the image alone stops
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

// A scene with offset columns and rows (what the lines model), stripes and white noise.
struct LineModel {
    int M, N;
    std::vector<double> image, types, filters, alphas;
    std::vector<std::uint8_t> mask;
    double epsilon, bound;

    explicit LineModel(const LineCase& c)
        : M(c.M), N(c.N), image(std::size_t(c.M) * c.N), epsilon(c.epsilon), bound(c.bound) {
        std::mt19937 random(std::uint32_t(c.M * 1000 + c.N + 7));
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> columns(N), rows(M);
        for (double& v : columns) {
            v = normal(random) > 1.0 ? 0.5 : 0.0;
        }
        for (double& v : rows) {
            v = normal(random) > 1.2 ? -0.4 : 0.0;
        }
        for (int col = 0; col < N; ++col) {
            for (int r = 0; r < M; ++r) {
                image[r + std::size_t(M) * col] = scene(double(r) / M, double(col) / N) +
                                                  columns[col] + rows[r] + 0.05 * normal(random);
            }
        }
        const std::size_t n = image.size();
        for (const auto& [part, alpha] : c.filters) {
            std::vector<double> psi(n, 0.0);
            for (int col = 0; col < N; ++col) {
                for (int r = 0; r < M; ++r) {
                    double v = 0.0;
                    // Three taps across the line, so that h is no dirac; every value exact.
                    const int dc = std::min(col, N - col), dr = std::min(r, M - r);
                    if (part == Part::columnLine) {
                        v = dc == 0 ? 0.5 : (dc == 1 ? 0.25 : 0.0);
                    } else if (part == Part::rowLine) {
                        v = dr == 0 ? 0.5 : (dr == 1 ? 0.25 : 0.0);
                    } else if (part == Part::verticalQuadratic) {
                        v = col == 0 && dr <= 2 ? 0.2 : 0.0;
                    } else {
                        v = r == 0 && col == 0 ? 1.0 : 0.0;
                    }
                    psi[r + std::size_t(M) * col] = v;
                }
            }
            filters.insert(filters.end(), psi.begin(), psi.end());
            types.push_back(part == Part::columnLine || part == Part::rowLine ? 1.0 : 2.0);
            alphas.push_back(alpha);
        }
        if (c.masked) {
            mask.assign(n, 1);
            for (int col = N / 3; col < N / 3 + 3; ++col) {
                for (int r = M / 4; r < M / 4 + 2; ++r) {
                    mask[r + std::size_t(M) * col] = 0;
                }
            }
        }
    }

    FilterSet filterSet() const {
        return {M, N, int(types.size()), filters.data(), types.data(), alphas.data()};
    }
    Slice slice(double precision, int iterations) const {
        return {image.data(), epsilon, iterations,
                precision,    bound,   mask.empty() ? nullptr : mask.data()};
    }
};

const std::vector<LineCase> lineCases = {
    // Plain TV: the fixed steps reach 1e-6 of the gap in some 60000 iterations.
    {"ColumnLineAndDiracTv",
     12,
     17,
     0.0,
     {{Part::columnLine, 0.3}, {Part::diracQuadratic, 4.0}},
     false,
     1e6,
     1e-6},
    {"RowLineAndDiracHuberOdd", 15, 11, 0.05, {{Part::rowLine, 0.2}, {Part::diracQuadratic, 5.0}}},
    {"BothLinesAndTwoQuadratic",
     14,
     13,
     0.02,
     {{Part::columnLine, 0.3},
      {Part::rowLine, 0.25},
      {Part::verticalQuadratic, 2.0},
      {Part::diracQuadratic, 6.0}}},
    {"LinesAloneHuber", 13, 16, 0.05, {{Part::columnLine, 0.2}, {Part::rowLine, 0.2}}},
    {"ColumnLineMasked",
     16,
     12,
     0.02,
     {{Part::columnLine, 0.3}, {Part::diracQuadratic, 4.0}},
     true},
    // A bound the line reaches: |lambda| <= C binds on t, |t| <= N C. (A quadratic filter's
    // field beyond the bound is not the eliminated model: its solve falls back.)
    {"RowLineBindingBox", 12, 15, 0.05, {{Part::rowLine, 0.05}}, false, 0.01},
};

class FourierLines : public ::testing::TestWithParam<LineCase> {};

// The fields' scheme (fast engine) runs its whole budget, to a gap below 1e-8 of its start
// (plain TV: some 2e-3); the solve in the image alone stops at `precision` of its gap. Both reach
// the same objective, and the same u up to a constant over the pixels the image term sees:
// where no quadratic filter pins the noise's mean, the lines' vectors may trade a constant
// (||s + a||_1 is flat in a between medians), and pixels outside the mask are not the model's.
// u agrees within 1e-3 of the removed noise (measured: 1e-4 for plain TV, whose fields' scheme
// stops short, 2e-6 and less elsewhere).
TEST_P(FourierLines, ReachesTheMinimiserOfTheSolveOnTheFields) {
    const LineCase& c = GetParam();
    const LineModel model(c);
    const std::size_t n = model.image.size();
    const FilterSet filters = model.filterSet();
    for (std::int32_t i = 0; i < filters.filterCount; ++i) {
        const bool line = model.types[std::size_t(i)] == 1.0;
        EXPECT_EQ(fourierRole(filters, i) == FourierRole::columnLine ||
                      fourierRole(filters, i) == FourierRole::rowLine,
                  line);
    }
    ASSERT_TRUE(fourierMethodApplies(filters));

    std::vector<double> expected(n);
    double expectedPrimal = 0.0;
    {
        Results results;
        results.restored = expected.data();
        const SolvePlan plan(filters, Engine::fast);
        PlanWorker worker(plan);
        SliceCallbacks callbacks;
        callbacks.onEvaluation = [&](const Evaluation& e) { expectedPrimal = e.primal; };
        worker.execute(model.slice(-1.0, 60001), results, callbacks);
    }
    std::vector<double> restored(n), fields(n * model.types.size());
    const FourierPlan plan(filters);
    FourierWorker worker(plan);
    std::vector<Evaluation> evaluations;
    SliceCallbacks callbacks;
    callbacks.onEvaluation = [&](const Evaluation& e) { evaluations.push_back(e); };
    const FourierReport report =
        worker.execute(model.slice(c.precision, 200001), restored.data(), fields.data(), callbacks);
    EXPECT_TRUE(report.converged);
    EXPECT_TRUE(report.withinBound);
    EXPECT_NEAR(evaluations.back().primal, expectedPrimal, 1e-6 * expectedPrimal);
    // Pixels that enter the image term (as the solve decides: the pixel or its neighbour above or
    // before it counted).
    std::vector<double> a, b;
    for (int col = 0; col < model.N; ++col) {
        for (int r = 0; r < model.M; ++r) {
            const std::size_t j = std::size_t(r + model.M * col);
            const auto counted = [&](std::size_t k) {
                return model.mask.empty() || model.mask[k] != 0;
            };
            if (counted(j) || (r > 0 && counted(j - 1)) ||
                (col > 0 && counted(j - std::size_t(model.M)))) {
                a.push_back(restored[j]);
                b.push_back(expected[j]);
            }
        }
    }
    double shift = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        shift += (a[j] - b[j]) / double(a.size());
    }
    std::vector<double> removed(a.size());
    for (std::size_t j = 0; j < a.size(); ++j) {
        a[j] -= shift;
    }
    const double noise = distance(expected, model.image);
    ASSERT_GT(noise, 1e-3 * distance(model.image, std::vector<double>(n, 0.0)));
    EXPECT_LE(distance(a, b), 1e-3 * noise);
    if (c.bound < 1.0) {
        // The box binds: some field reaches C, none goes beyond it.
        EXPECT_LE(report.largestField, c.bound * (1.0 + 1e-12));
        EXPECT_GE(report.largestField, c.bound * (1.0 - 1e-12));
    }
    // A true gap: non-negative at every evaluation, and below the precision at the end.
    ASSERT_GE(evaluations.size(), 3u);
    for (const Evaluation& e : evaluations) {
        EXPECT_GE(e.gap, -1e-12 * std::fabs(e.primal)) << "iteration " << e.iteration;
        EXPECT_NEAR(e.gap, e.primal - e.dual, 1e-12 * std::fabs(e.primal));
    }
    EXPECT_LT(evaluations.back().gap, c.precision * evaluations.front().gap);
}

// The fields handed back reproduce the removed noise (a line's field: its vector spread evenly
// down its lines), and a kept component - a line's, the dirac's - stays in the image while the
// solve does not change.
TEST_P(FourierLines, FieldsReproduceTheNoiseAndKeptComponentsStay) {
    const LineModel model(GetParam());
    const std::size_t n = model.image.size(), m = model.types.size();
    const FourierPlan plan(model.filterSet());
    FourierWorker worker(plan);
    std::vector<std::uint8_t> kept(m, 0);
    kept[0] = 1;
    kept[m - 1] = 1;
    std::vector<double> restored[2] = {std::vector<double>(n), std::vector<double>(n)};
    std::vector<double> fields[2] = {std::vector<double>(n * m), std::vector<double>(n * m)};
    for (int k = 0; k < 2; ++k) {
        worker.execute(model.slice(1e-4, 2001), restored[k].data(), fields[k].data(), {},
                       k == 1 ? kept.data() : nullptr);
    }
    EXPECT_EQ(fields[1], fields[0]);
    const std::vector<double> synthesis = components(model.M, model.N, model.filters, fields[0]);
    std::vector<double> removed(n), difference(n);
    for (std::size_t j = 0; j < n; ++j) {
        removed[j] = restored[0][j] - model.image[j];
        difference[j] = restored[0][j] - restored[1][j];
    }
    const double size = distance(removed, std::vector<double>(n, 0.0));
    ASSERT_GT(size, 1e-6);
    if (model.mask.empty()) { // where the mask leaves a pixel out, u0 there is not the model's
        EXPECT_LE(distance(synthesis, removed), 1e-12 * size);
    }
    const std::vector<double> expected =
        components(model.M, model.N, model.filters, fields[0], kept.data());
    const double keptSize = distance(expected, std::vector<double>(n, 0.0));
    ASSERT_GT(keptSize, 1e-6);
    EXPECT_LE(distance(difference, expected), 1e-12 * keptSize);
}

// The lines' sums over strips of rows and their serial steps keep the iterates independent of
// the threads, as the quadratic part's passes are.
TEST_P(FourierLines, ThreadCountChangesOnlyTheRounding) {
    const LineModel model(GetParam());
    const std::size_t n = model.image.size();
    std::vector<double> one(n), three(n);
    const FourierPlan onePlan(model.filterSet(), 1), threePlan(model.filterSet(), 3);
    FourierWorker oneWorker(onePlan), threeWorker(threePlan);
    const FourierReport a = oneWorker.execute(model.slice(1e-6, 3001), one.data());
    const FourierReport b = threeWorker.execute(model.slice(1e-6, 3001), three.data());
    EXPECT_EQ(a.lastIteration, b.lastIteration);
    EXPECT_LE(distance(one, three), 1e-12 * distance(one, std::vector<double>(n, 0.0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FourierLines, ::testing::ValuesIn(lineCases),
                         [](const auto& info) { return info.param.name; });

// An absolute penalty on a filter that is not exactly constant along its line, or on a line
// with a bound penalty, leaves the solve to the fields; constant along both (M = 1) is a
// column line.
TEST(FourierLinesScope, OnlyExactLinesWithTheAbsolutePenalty) {
    const LineModel model({"", 9, 8, 0.05, {{Part::columnLine, 0.3}, {Part::rowLine, 0.3}}});
    ASSERT_TRUE(fourierMethodApplies(model.filterSet()));
    struct Change {
        const char* says;
        std::size_t filter, pixel;
        double factor, type;
    } changes[] = {
        {"a column line off by an ulp at one pixel", 0, 3 + 9 * 1, 1.0 + 1e-15, 1.0},
        {"a row line off at its last pixel", 1, 71, 1.5, 1.0},
        {"a column line with the bound penalty", 0, 0, 1.0, 3.0},
    };
    for (const Change& c : changes) {
        LineModel changed = model;
        changed.filters[c.filter * 72 + c.pixel] *= c.factor;
        changed.types[c.filter] = c.type;
        EXPECT_EQ(fourierRole(changed.filterSet(), std::int32_t(c.filter)), FourierRole::none)
            << c.says;
        EXPECT_FALSE(fourierMethodApplies(changed.filterSet())) << c.says;
        EXPECT_THROW(FourierPlan{changed.filterSet()}, InputError) << c.says;
    }
    const LineModel flat({"", 1, 8, 0.05, {{Part::columnLine, 0.3}}});
    EXPECT_EQ(fourierRole(flat.filterSet(), 0), FourierRole::columnLine);
    // The filters' arrays tell the lines: without them only quadratic filters have a role.
    FilterSet penaltiesOnly = model.filterSet();
    penaltiesOnly.filters = nullptr;
    EXPECT_EQ(fourierRole(penaltiesOnly, 0), FourierRole::none);
}

} // namespace
} // namespace glim
