// The algorithm around the engines, on an engine double that records what it is asked: the
// order of the operations, the steps it is given, the evaluation cadence and the stop test.

#include "solver/driver.h"

#include "support/console_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace glim {
namespace {

// Terms chosen so that the gap of iteration k is 100 / k, against 1000 at the set-up.
class RecordingEngine final : public EngineOperations {
public:
    double norm = 2.5;
    std::string calls;
    std::vector<double> sigmas, taus, thetas;
    std::vector<bool> conjugatesAsked;
    // Counts the calls of synthesise. The image term divides by it, so an evaluation needs at
    // least one synthesise before it or the gap would be infinite.
    int k = 0;

    InitialTerms setUp() override {
        calls += "S";
        return {900.0, 50.0, -30.0, -20.0}; // primal 950, dual 50
    }
    double operatorNorm() override {
        calls += "L";
        return norm;
    }
    void synthesise() override {
        ++k;
        calls += "u";
    }
    void dualStep(double sigma) override {
        calls += "q";
        sigmas.push_back(sigma);
    }
    // conjugates is non-null only when the driver wants this iteration evaluated. The dual value
    // subtracts the 4 written there from 5; without it the gap would no longer equal the image
    // term.
    void primalStep(double tau, double theta, double* conjugates) override {
        calls += "p";
        taus.push_back(tau);
        thetas.push_back(theta);
        conjugatesAsked.push_back(conjugates != nullptr);
        if (conjugates != nullptr)
            *conjugates = 4.0;
    }
    double imageTerm() override {
        calls += "T";
        return 100.0 / k;
    }
    double penaltySum() override {
        calls += "P";
        return 1.0;
    }
    double dualFieldTerm() override {
        calls += "G";
        return -5.0; // dual = 5 - 4 = 1 = P, so gap = T
    }
    void handBack(const Results&) override { calls += "H"; }
};

struct Recorded {
    RecordingEngine engine;
    std::vector<double> gap;
    std::vector<std::int32_t> iterations;
    std::string console;
    SolveReport report;
};

Recorded runWith(std::vector<double> types, double epsilon, std::int32_t nit, double precision) {
    Recorded r;
    // Filled with -1, so a 0 found later in an entry that had no evaluation, such as gap[11], was
    // put there by the code under test.
    r.gap.assign(nit, -1.0);
    const std::vector<double> alphas(types.size(), 0.5);
    const DriverParameters p{
        std::int32_t(types.size()), types.data(), alphas.data(), epsilon, nit, precision};
    Results results;
    results.gapHistory = r.gap.data();
    EvaluationLog history(results, nit, {});
    test::ConsoleCapture console;
    r.report = runSolve(r.engine, p, results, history,
                        [&r](std::int32_t k) { r.iterations.push_back(k); });
    r.console = console.text();
    return r;
}

TEST(Driver, RunsTheOperationsInOrderAndEvaluatesEveryTenthIteration) {
    // The budget of 24 counts the set-up as iteration 0, so iterations 1 to 23 run. Precision 0
    // keeps the stop test from succeeding, since the smallest evaluated gap is 100 / 20 = 5.
    const Recorded r = runWith({2, 1}, 0.1, 24, 0.0);
    std::string expected = "SL";
    for (int k = 1; k < 24; ++k)
        expected += k % 10 == 0 ? "uqpTPG" : "uqp";
    EXPECT_EQ(r.engine.calls, expected + "H");
    for (int k = 1; k < 24; ++k)
        EXPECT_EQ(r.engine.conjugatesAsked[k - 1], k % 10 == 0) << k;
    EXPECT_EQ(r.console, "Primal0 : 950.00000 -- Dual0 :50.00000\n");
    EXPECT_EQ(r.gap[0], 900.0);
    EXPECT_EQ(r.gap[1], 100000.0);
    EXPECT_EQ(r.gap[10], 10.0);
    EXPECT_EQ(r.gap[20], 5.0);
    EXPECT_EQ(r.gap[11], 0.0);
    EXPECT_EQ(r.iterations.size(), 23u);
    EXPECT_EQ(r.report.lastIteration, 23);
    EXPECT_FALSE(r.report.converged);
}

// gap[k] = 100/k against precision * 900: 100/30 < 4 strictly, 100/20 = 5 is not.
TEST(Driver, StopsAtTheFirstEvaluationBelowThePrecision) {
    // The threshold is about 5 - 9e-10. The small subtraction keeps rounding from letting the gap
    // of exactly 5 at iteration 20 pass; the next evaluation, 100 / 30 = 3.33, is the first below
    // it.
    const Recorded r = runWith({1}, 0.1, 100, 5.0 / 900.0 - 1e-12);
    EXPECT_EQ(r.report.lastIteration, 30);
    EXPECT_TRUE(r.report.converged);
    EXPECT_EQ(r.iterations.back(), 30);
    EXPECT_EQ(r.console, "Primal0 : 950.00000 -- Dual0 :50.00000\n"
                         "Stopping criterion satisfied after 30 iterations -- Successful\n");
    EXPECT_EQ(r.engine.calls.back(), 'H');
}

TEST(Driver, OneIterationBudgetSetsUpAndHandsBack) {
    // With a budget of 1 no iteration follows the set-up: there is no evaluation and one history
    // entry, and the results are still handed back.
    const Recorded r = runWith({2}, 0.1, 1, 0.5);
    EXPECT_EQ(r.engine.calls, "SLH");
    EXPECT_EQ(r.gap, std::vector<double>{900.0});
    EXPECT_EQ(r.report.lastIteration, 0);
}

// In every mode the dual step and the primal step of one iteration pair steps with
// tau sigma L^2 = 1; theta stays 1 unless every filter is exactly quadratic.
TEST(Driver, StepRulePerMode) {
    struct Mode {
        const char* name;
        std::vector<double> types;
        double epsilon;
    } modes[] = {{"mixed", {2, 1}, 0.1},
                 {"quadratic, nearly quadratic", {2, 2.0000001}, 0.1},
                 {"quadratic, eps > 0", {2, 2}, 0.1},
                 {"quadratic, eps = 0", {2, 2}, 0.0},
                 {"quadratic, eps < 0", {2, 2}, -1.0}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const Recorded r = runWith(mode.types, mode.epsilon, 8, 0.0);
        const double L = r.engine.norm;
        ASSERT_EQ(r.engine.sigmas.size(), 7u);
        // The comparison is exact, so the order of operations matters. With L = 2.5, tau starts at
        // 0.4 and sigma is 1 / (1 * 2.5) = 0.4; shortening the expression to 1 / L could change
        // the last bit.
        EXPECT_EQ(r.engine.sigmas[0], 1.0 / ((L * (1.0 / L)) * L));
        EXPECT_EQ(r.engine.taus[0], 1.0 / L);
        for (std::size_t k = 0; k < 7; ++k)
            EXPECT_NEAR(r.engine.taus[k] * r.engine.sigmas[k] * L * L, 1.0, 1e-14) << k;
        // An exact comparison, so 2.0000001 counts as not quadratic and that mode must keep theta
        // at 1 and tau at 1 / L.
        const bool quadratic = mode.types[1] == 2.0;
        for (std::size_t k = 0; k < 7; ++k) {
            if (!quadratic) {
                EXPECT_EQ(r.engine.thetas[k], 1.0);
                EXPECT_EQ(r.engine.taus[k], 1.0 / L);
            } else if (mode.epsilon > 0.0) {
                // With epsilon 0.1, alpha 0.5 and L = 2.5, mu is 2 * 0.2236 / 2.5 = 0.179 and
                // theta is 1 / 1.179 = 0.848 throughout. tau starts at 1 / L = 0.4 and is mu / 1 =
                // 0.179 from the second iteration on.
                const double mu = 2.0 * std::sqrt(mode.epsilon * 0.5) / L;
                EXPECT_DOUBLE_EQ(r.engine.thetas[k], 1.0 / (1.0 + mu));
                if (k > 0) {
                    EXPECT_DOUBLE_EQ(r.engine.taus[k], mu / (2.0 * 0.5));
                }
            } else {
                // theta = 1/sqrt(1 + 2 alphaMin tau) of the tau before, then tau shrinks by it.
                EXPECT_DOUBLE_EQ(r.engine.thetas[k],
                                 1.0 / std::sqrt(1.0 + 2.0 * 0.5 * r.engine.taus[k]));
                // From the first tau of 0.4, theta is 1 / sqrt(1.4) = 0.845 and the next tau 0.4 *
                // 0.845 = 0.338. A negative epsilon follows the same rule as zero.
                if (k > 0) {
                    EXPECT_DOUBLE_EQ(r.engine.taus[k],
                                     r.engine.taus[k - 1] * r.engine.thetas[k - 1]);
                }
            }
        }
    }
}

} // namespace
} // namespace glim
