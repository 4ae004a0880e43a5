#pragma once
// The solve in the image alone of a model whose filters are quadratic or full-length absolute
// lines. When every penalty is quadratic,
// phi_i = (alpha_i/2) ||lambda_i||^2, the fields can be eliminated: the least penalty of a noise
// b = sum_i psi_i (*) lambda_i is, per frequency k of the unnormalised DFT (H_ik the spectrum of
// psi_i),
//
//     (1/2MN) |b^_k|^2 / w_k,   w_k = sum_i |H_ik|^2 / alpha_i,
//
// attained at lambda^_ik = conj(H_ik) b^_k / (alpha_i w_k) (b^_k = 0 where w_k = 0). The model
// becomes  min_u  H_eps(grad u) + G(u),  G(u) = (1/2MN) sum_k |u^_k - u0^_k|^2 / w_k, with the
// same minimiser u as long as the bound C does not bind on the recovered fields.
//
// The primal-dual iteration on (u, q) keeps u as its spectrum and moves it by a step per
// frequency, T = F* diag(tau p_k) F with p_k = 8 / s_k, s_k the symbol of the periodic
// grad^T grad (p = 0 at k = 0, which the adjoint gradient never reaches): the data prox stays
// diagonal, u^_k = (w_k v^_k + t_k u0^_k) / (w_k + t_k), and ||grad P^{1/2}||^2 <= 8, since the
// gradient with its zero last row and column is the periodic one followed by a projection; the
// steps keep sigma tau L^2 = 1 with L^2 a little above 8. In that metric G is strongly convex
// with modulus gamma = min p_k / w_k; with eps > 0 so is H* (modulus eps), and the steps are the
// fixed ones of the linear rate mu = 2 sqrt(gamma eps) / L: tau = mu / (2 gamma),
// sigma = mu / (2 eps), theta = 1 / (1 + mu). When that rate is very small (eps near 0), the
// accelerated rule theta = 1/sqrt(1 + 2 gamma tau), tau <- theta tau, sigma <- sigma/theta from
// tau = sigma = 1/L. Each iteration makes one forward and one backward real transform and two
// passes (the dual step with the adjoint gradient, the spectral step with the extrapolation);
// every 10th also transforms u back for the primal value.
//
// Full-length lines with the absolute penalty join the model without a field of their own. A
// filter constant along its columns, psi(r, c) = h(c), gives psi (*) lambda = B (h (*) s), the
// circular convolution of the row vectors h and s_c = sum_r lambda(r, c) broadcast down the
// columns by B. Given s the least alpha sum |lambda| is alpha ||s||_1 (the triangle inequality,
// attained by lambda = s / M down each column), and |lambda| <= C allows exactly |s_c| <= M C. So
// the line is the vector s with the penalty alpha ||s||_1 + the box |s| <= M C, whose prox is the
// soft threshold then the clip, and whose conjugate sum_c M C max(|z_c| - alpha, 0) at
// z = h corr (B^T y) is the fields' phi* of that filter at psi corr y (that correlation is z
// down every column). A filter constant along its rows is the same with t in R^M. The model is
// then min over (x, s, t) of H_eps(grad(u0 + x + B_c(h (*) s) + B_r(h (*) t))) + G(x) + the
// lines' penalties, x the quadratic filters' noise of G above (w_k over those filters alone), and
// the bound binds on the quadratic part only: the lines' box is exact. Its primal-dual
// iteration keeps the step profile on x and a scalar step per line, tau_l = tau share / n_l with
// n_l = ||grad B H_l||^2 = (the length across) max_k 4 sin^2(pi k / length) |H_lk|^2, so that
// ||K T^{1/2}||^2 <= tau (8 + sum_l share) (the norm of a row of blocks is at most the root of
// the sum of the blocks' squares); the steps keep sigma tau L^2 = 1 for that L. The lines'
// penalty is not strongly convex, so the linear rate does not hold; the steps are fixed
// (as measured, fourier_method.cpp). The dual value is taken at the best t q,
// t in [0, 1], as feasible as q: the box makes a line's phi* steep. A line costs a column or row
// sum of grad^T q and a 1-D correlation per iteration, no transform.
//
// As with SolvePlan (solver/plan.h), what does not depend on the slice - the weights w, the step
// profile and the transform plans - is made once in a FourierPlan; a FourierWorker holds one
// solve's storage.
//
//   FourierPlan plan(filters, threads);      // filters as for SolvePlan, all quadratic
//   FourierWorker worker(plan);              // one per thread that executes slices
//   for (...) report = worker.execute(slice, restored, fields, callbacks);

#include "solver/plan.h"
#include "solver/solve.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace glim {

// How the solve in the image alone takes filter i of a set: its field eliminated (penalty type
// exactly 2 with a finite alpha > 0), as a line (type 1 with a finite alpha > 0 on a filter
// constant along its columns - a column line, checked first - or along its rows; known only when
// the set's filters are given), or not at all.
enum class FourierRole { eliminated, columnLine, rowLine, none };
FourierRole fourierRole(const FilterSet& filters, std::int32_t i);

// True when every filter has a role other than none: the fields can be eliminated or reduced to
// lines. Otherwise the caller solves for the fields (SolvePlan).
bool fourierMethodApplies(const FilterSet& filters);
// The same, and eps >= 0.
bool fourierMethodApplies(const Problem& problem);

// The arithmetic of the iteration: in single precision u's spectrum, q, the image, the weights
// and the transforms are floats, while every sum that feeds the gap, the objectives or the stop
// test is accumulated in double and the results are returned in double.
enum class Arithmetic { doublePrecision, singlePrecision };

struct FourierReport {
    std::int32_t lastIteration = 0; // the last iteration run; 0 when nit == 1
    bool converged = false;         // gap < precision * gap0 at lastIteration
    double gap = 0.0;               // the gap at the last evaluation
    double largestField = 0.0;      // max |lambda_i| over every recovered field, lines' too
    bool withinBound = false; // the eliminated fields within C: the eliminated model is the model
};

struct FourierPlanData;
struct FourierWorkspace;

class FourierPlan {
public:
    // Throws InputError for filters checkFilterSet refuses or fourierMethodApplies rejects.
    // `threads` are the threads of each worker's transforms and element-wise passes. The filters'
    // values are read only here (the plan keeps their spectra); their penalty types and weights
    // while the plan lives.
    explicit FourierPlan(const FilterSet& filters, int threads = 1,
                         Arithmetic arithmetic = Arithmetic::doublePrecision);
    ~FourierPlan();
    FourierPlan(const FourierPlan&) = delete;
    FourierPlan& operator=(const FourierPlan&) = delete;

    const FilterSet& filters() const { return filters_; }
    int threads() const { return threads_; }
    Arithmetic arithmetic() const { return arithmetic_; }

private:
    friend class FourierWorker;
    FilterSet filters_;
    int threads_;
    Arithmetic arithmetic_;
    std::unique_ptr<FourierPlanData> data_;
};

class FourierWorker {
public:
    explicit FourierWorker(const FourierPlan& plan); // allocates the working storage
    ~FourierWorker();
    FourierWorker(const FourierWorker&) = delete;
    FourierWorker& operator=(const FourierWorker&) = delete;

    // Solves the eliminated model of `slice` (checked as checkSlice does) into `restored` (M*N
    // doubles) and, when `lambdas` is given, the recovered fields (M*N*m). Every 10th iteration,
    // and at iteration 0, hands the objectives of the eliminated model to onEvaluation and tests
    // gap < precision * gap0; onIteration follows every iteration, and what it throws ends the
    // solve. Runs at most nit - 1 iterations. The largest field is measured whether or not
    // `lambdas` is given. `keptComponents`, as Results::keptComponents: the components of the
    // filters it flags stay in `restored`.
    FourierReport execute(const Slice& slice, double* restored, double* lambdas = nullptr,
                          const SliceCallbacks& callbacks = {},
                          const std::uint8_t* keptComponents = nullptr);

private:
    const FourierPlan& plan_;
    std::unique_ptr<FourierWorkspace> work_;
};

// One solve through a plan made for it: `problem` must pass checkProblem and
// fourierMethodApplies (InputError otherwise).
FourierReport solveFourier(const Problem& problem, double* restored, double* lambdas = nullptr,
                           const std::function<void(const Evaluation&)>& onEvaluation = {},
                           Arithmetic arithmetic = Arithmetic::doublePrecision);

namespace detail {
// The step profile p_k = 8 / s_k on the half spectrum (frequency (p, q) at q + N p, as
// RealTransform2d orders it), s_k = 4 sin^2(pi p / M) + 4 sin^2(pi q / N); 0 where s_k = 0.
void fourierStepProfile(std::int32_t rows, std::int32_t columns, double* profile);
} // namespace detail

// The bytes of a plan and of each worker, for an M x N image and m filters, any of which may be
// a line.
PlanStorage fourierStorageBytes(std::int32_t rows, std::int32_t columns, std::int32_t filterCount,
                                int threads, Arithmetic arithmetic = Arithmetic::doublePrecision);

} // namespace glim
