/*
 * Runs the driver's operations for the literal engine by forwarding each one to a free function on
 * a single SolverState. The driver passes sigma, tau and theta as arguments, and the methods write
 * them into the state, where the kernels read them. Within an iteration the dual step must come
 * before the primal step, which works from the adjoint gradient the dual step leaves behind. A
 * worker owns the state and its storage and rebuilds both for each slice.
 */
#include "solver/reference/engine.h"

#include "operators/convolution.h"
#include "operators/differences.h"
#include "solver/reference/iteration.h"
#include "solver/reference/objectives.h"
#include "solver/reference/setup.h"
#include "solver/reference/workspace.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace glim {

InitialTerms ReferenceOperations::setUp() {
    return prepareState(s_);
}

double ReferenceOperations::operatorNorm() {
    return operatorNormOf(s_);
}

void ReferenceOperations::synthesise() {
    // The qualifier is needed: inside the class the bare name finds this member, which hides the
    // free function.
    glim::synthesise(s_);
}

void ReferenceOperations::dualStep(double sigma) {
    s_.sigma = sigma;
    glim::dualStep(s_);
    // Leaves the DFT of gradT(omega q) in spectralWork for primalStep, so nothing may reuse that
    // array in between.
    adjointGradientSpectrum(s_);
}

void ReferenceOperations::primalStep(double tau, double theta, double* conjugates) {
    s_.tau = tau;
    glim::primalStep(s_);
    s_.theta = theta;
    // Extrapolation reads theta from the state, so theta is stored first; it also moves lambdaNew
    // into lambda.
    extrapolate(s_);
    if (conjugates != nullptr) {
        *conjugates = conjugateSum(s_);
    }
}

double ReferenceOperations::imageTerm() {
    // The gradient is taken afresh on each call because the term below overwrites both arrays.
    drond1(s_.restored, s_.dims, s_.d1u);
    drond2(s_.restored, s_.dims, s_.d2u);
    return glim::imageTerm(s_.d1u, s_.d2u, s_.epsilon, s_.n);
}

double ReferenceOperations::penaltySum() {
    return glim::penaltySum(s_);
}

double ReferenceOperations::dualFieldTerm() {
    return glim::dualFieldTerm(s_);
}

// The kept components out of u, the real parts of the fields, then q1 and q2.
void ReferenceOperations::handBack(const Results& results) {
    const std::size_t n = static_cast<std::size_t>(s_.n);
    if (results.keptComponents != nullptr) {
        for (std::int32_t i = 0; i < s_.m; ++i) {
            if (results.keptComponents[i] == 0) {
                continue;
            }
            // The component lands in spatialWork, overwritten for each kept filter, and the loop
            // below takes its real part out of u.
            convolution(s_.M, s_.N, s_.lambda[i], s_.filterSpectrum[i], s_.spatialWork,
                        s_.spectralWork, s_.productWork);
            for (std::size_t j = 0; j < n; ++j) {
                s_.restored[j] -= s_.spatialWork[j][re];
            }
        }
    }
    if (results.lambdas != nullptr) {
        for (std::int32_t i = 0; i < s_.m; ++i) {
            double* out = results.lambdas + static_cast<std::size_t>(i) * n;
            for (std::size_t j = 0; j < n; ++j) {
                out[j] = s_.lambda[i][j][re];
            }
        }
    }
    if (results.dualField != nullptr) {
        for (std::size_t j = 0; j < n; ++j) {
            results.dualField[j] = s_.q1[j];
            // q2 follows q1 in one array of 2n doubles: for a 2 x 3 image, q1 fills 0 to 5 and q2
            // fills 6 to 11.
            results.dualField[n + j] = s_.q2[j];
        }
    }
}

DriverParameters driverParameters(const SolverState& s) {
    return {s.m, s.penaltyTypes, s.alphas, s.epsilon, s.maxIterations, s.precision};
}

Steps loadSteps(const SolverState& s) {
    // Positional, so the order must match the fields of Steps.
    return {s.quadraticCount, s.opNorm, s.alphaMin, s.tau, s.sigma, s.theta};
}

void storeSteps(SolverState& s, const Steps& steps) {
    s.quadraticCount = steps.quadraticCount;
    s.opNorm = steps.opNorm;
    s.alphaMin = steps.alphaMin;
    s.tau = steps.tau;
    s.sigma = steps.sigma;
    s.theta = steps.theta;
}

namespace {

// The literal engine plans nothing ahead: its plan is the filter set, and each slice gets a
// fresh working storage, released when the next slice or the worker's end comes.
class ReferenceWorker final : public EngineWorker {
public:
    explicit ReferenceWorker(const FilterSet& f) : filters_(f) {}

    EngineOperations& load(const Slice& slice, double* restored) override {
        // The last slice's arrays go before the state pointing at them is blanked and new ones are
        // allocated.
        workspace_.reset();
        s_ = SolverState{};
        s_.M = filters_.rows;
        s_.N = filters_.columns;
        s_.m = filters_.filterCount;
        s_.dims[0] = s_.M;
        s_.dims[1] = s_.N;
        s_.n = s_.M * s_.N;
        s_.image = slice.image;
        s_.epsilon = slice.epsilon;
        s_.penaltyTypes = filters_.penaltyTypes;
        s_.filters = filters_.filters;
        s_.alphas = filters_.alphas;
        s_.maxIterations = slice.maxIterations;
        s_.precision = slice.precision;
        s_.bound = slice.bound;
        s_.restored = restored;
        // Comes last, since the storage is sized from the state filled in above.
        workspace_.emplace(s_);
        return operations_;
    }

private:
    FilterSet filters_;
    SolverState s_;
    std::optional<Workspace> workspace_;
    // Refers to s_, so one object serves every slice, and load's result is valid only while this
    // worker lives.
    ReferenceOperations operations_{s_};
};

class ReferencePlan final : public EnginePlan {
public:
    explicit ReferencePlan(const FilterSet& f) : filters_(f) {}
    std::unique_ptr<EngineWorker> makeWorker() const override {
        return std::make_unique<ReferenceWorker>(filters_);
    }

private:
    // Copies the sizes and pointers only; the caller's arrays must outlive the plan and its
    // workers.
    FilterSet filters_;
};

} // namespace

std::unique_ptr<EnginePlan> makeReferencePlan(const FilterSet& filters) {
    return std::make_unique<ReferencePlan>(filters);
}

} // namespace glim
