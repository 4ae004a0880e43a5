#pragma once
// The literal engine, kept as the test oracle: every operation of the iteration as its own
// kernel call on complex arrays (kernels/, operators/, penalties/), in the documented order,
// with each complex transform planned just before it runs. The default path never runs it;
// tests compare the fast engine against it (tests/test_engines.cpp).

#include "solver/driver.h"
#include "solver/engine.h"
#include "solver/reference/state.h"

namespace glim {

// The driver's operations on a solver state whose storage is bound (solver/reference/workspace.h).
class ReferenceOperations final : public EngineOperations {
public:
    explicit ReferenceOperations(SolverState& s) : s_(s) {}

    InitialTerms setUp() override;
    double operatorNorm() override;
    void synthesise() override;
    void dualStep(double sigma) override;
    void primalStep(double tau, double theta, double* conjugates) override;
    double imageTerm() override;
    double penaltySum() override;
    double dualFieldTerm() override;
    void handBack(const Results& results) override;

private:
    SolverState& s_;
};

DriverParameters driverParameters(const SolverState& s);
// The step state between the driver's record and the state's fields.
Steps loadSteps(const SolverState& s);
void storeSteps(SolverState& s, const Steps& steps);

} // namespace glim

#include <memory>

namespace glim {

// A plan of the literal engine: the filter set alone (each transform is planned as it runs).
std::unique_ptr<EnginePlan> makeReferencePlan(const FilterSet& filters);

} // namespace glim
