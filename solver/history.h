#pragma once
// Where the driver (solver/driver.h) puts its evaluations: the caller's histories, each
// optional, and the caller's callback; and the stopping test on them. Only the initial gap is
// kept here, so a solve without histories holds no storage that grows with the iteration budget.

#include "solver/solve.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace glim {

class EvaluationLog {
public:
    EvaluationLog() = default;
    EvaluationLog(const Results& r, std::int32_t budget,
                  const std::function<void(const Evaluation&)>& onEvaluation)
        : gap_(r.gapHistory), primal_(r.primalHistory), dual_(r.dualHistory), budget_(budget),
          onEvaluation_(onEvaluation ? &onEvaluation : nullptr) {}

    // The given histories all zero, before the set-up writes entry 0.
    void clear() {
        for (double* h : {gap_, primal_, dual_}) {
            if (h != nullptr) {
                for (std::int32_t k = 0; k < budget_; ++k) {
                    h[k] = 0.0;
                }
            }
        }
    }

    // The set-up's values; with a budget of 2 or more, entry 1 of the gap is the placeholder.
    void initial(double primal, double dual) {
        initialGap_ = primal - dual;
        store(0, primal, dual, initialGap_);
        if (budget_ >= 2 && gap_ != nullptr) {
            gap_[1] = 100000.0;
        }
    }

    // Iteration k's values; true when the gap falls below precision times the initial one
    // (strictly).
    bool record(std::int32_t k, double primal, double dual, double precision) {
        const double gap = primal - dual;
        store(k, primal, dual, gap);
        return gap < precision * initialGap_;
    }

private:
    void store(std::int32_t k, double primal, double dual, double gap) {
        const std::size_t at = static_cast<std::size_t>(k);
        if (gap_ != nullptr) {
            gap_[at] = gap;
        }
        if (primal_ != nullptr) {
            primal_[at] = primal;
        }
        if (dual_ != nullptr) {
            dual_[at] = dual;
        }
        if (onEvaluation_ != nullptr) {
            (*onEvaluation_)(Evaluation{k, gap, primal, dual});
        }
    }

    double* gap_ = nullptr;
    double* primal_ = nullptr;
    double* dual_ = nullptr;
    std::int32_t budget_ = 0;
    const std::function<void(const Evaluation&)>* onEvaluation_ = nullptr;
    double initialGap_ = 0.0;
};

} // namespace glim
