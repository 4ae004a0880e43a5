/*
 * Creates and destroys FFTW plans in double and single precision. Each factory opens a
 * PlannerScope, which takes the lock and sets the thread count, calls the FFTW planner, and passes
 * the raw plan through checked, which throws on null or wraps it in its owner. The scope ends as
 * the factory returns or throws, so transforms execute outside the lock. The destructors take the
 * same mutex again before giving a plan back.
 */
#include "operators/fft_plan.h"

#include "host/error.h"

#include <mutex>
#include <string>

namespace glim {
namespace {
// One mutex serves both precisions. As a function-local static it is built on first use, with
// thread-safe initialisation. It is not recursive, so no plan may be destroyed while the same
// thread holds a PlannerScope.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

// The thread calls of FFTW's double and single libraries.
struct DoubleThreads {
    static void init() { fftw_init_threads(); }
    static int get() { return fftw_planner_nthreads(); }
    static void set(int threads) { fftw_plan_with_nthreads(threads); }
};
// The fftwf_ library keeps its own planner state, so its thread count must be read, set and
// restored through its own functions; the double setting is not affected.
struct SingleThreads {
    static void init() { fftwf_init_threads(); }
    static int get() { return fftwf_planner_nthreads(); }
    static void set(int threads) { fftwf_plan_with_nthreads(threads); }
};

// Holds the planner for one plan: the lock, and the thread count asked for, with the process's
// previous setting restored on the way out.
template <typename Library = DoubleThreads> class PlannerScope {
public:
    // The lock is taken in the initialiser list, before the process-wide setting is read, so no
    // other scope can change it between the read and the restore.
    explicit PlannerScope(int threads) : lock_(plannerMutex()) {
        Library::init(); // once per process; later calls do nothing
        previous_ = Library::get();
        // Zero and negative requests become 1, so threads = -3 plans for the calling thread alone.
        Library::set(threads < 1 ? 1 : threads);
    }
    // The body runs before lock_ is destroyed, so the old setting is back before another thread
    // can enter the planner. This also holds when checked throws.
    ~PlannerScope() { Library::set(previous_); }
    PlannerScope(const PlannerScope&) = delete;
    PlannerScope& operator=(const PlannerScope&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
    int previous_ = 1;
};
// The two sizes are printed in the order the factory received them: rows x columns for images,
// length x count for batches.
[[noreturn]] void planFailed(std::int32_t rows, std::int32_t columns) {
    throw Error("GLIM_c:fftPlan", "FFTW could not plan a " + std::to_string(rows) + " x " +
                                      std::to_string(columns) + " transform");
}
} // namespace

FftPlan FftPlan::complex2d(std::int32_t rows, std::int32_t columns, Complex* input, Complex* output,
                           int sign, unsigned flags, int threads) {
    const PlannerScope<> planner(threads);
    // The sizes are swapped for FFTW: a 3 x 5 column-major image is planned as (5, 3), its last
    // size being the contiguous one.
    return checked(fftw_plan_dft_2d(columns, rows, input, output, sign, flags), rows, columns);
}

FftPlan FftPlan::realForward2d(std::int32_t rows, std::int32_t columns, double* input,
                               Complex* output, unsigned flags, int threads) {
    const PlannerScope<> planner(threads);
    return checked(fftw_plan_dft_r2c_2d(columns, rows, input, output, flags), rows, columns);
}

FftPlan FftPlan::realBackward2d(std::int32_t rows, std::int32_t columns, Complex* input,
                                double* output, unsigned flags, int threads) {
    const PlannerScope<> planner(threads);
    return checked(fftw_plan_dft_c2r_2d(columns, rows, input, output, flags), rows, columns);
}

FftPlan FftPlan::realForwardMany(std::int32_t length, std::int32_t count, double* input,
                                 Complex* output, unsigned flags, int threads) {
    const PlannerScope<> planner(threads);
    const int n[1] = {length};
    // Transforms are packed end to end on both sides. For length 6, transform t reads from 6t and
    // writes its 4 frequencies from 4t. The null arguments tell FFTW that the arrays have no
    // padding beyond n.
    return checked(fftw_plan_many_dft_r2c(1, n, count, input, nullptr, 1, length, output, nullptr,
                                          1, length / 2 + 1, flags),
                   length, count);
}

FftPlan FftPlan::realBackwardMany(std::int32_t length, std::int32_t count, Complex* input,
                                  double* output, unsigned flags, int threads) {
    const PlannerScope<> planner(threads);
    // This is the real length, not the number of frequencies, which could not tell the two apart:
    // lengths 4 and 5 both have 3 frequencies.
    const int n[1] = {length};
    return checked(fftw_plan_many_dft_c2r(1, n, count, input, nullptr, 1, length / 2 + 1, output,
                                          nullptr, 1, length, flags),
                   length, count);
}

FftPlan FftPlan::complexMany(std::int32_t length, std::int32_t count, Complex* input, Batch in,
                             Complex* output, Batch out, int sign, unsigned flags, int threads) {
    const PlannerScope<> planner(threads);
    const int n[1] = {length};
    // The caller chooses both layouts, so one call can also transpose. With in = {3, 1}, element 2
    // of transform 1 is read at 2 * 3 + 1 = 7; with out = {1, 5} it lands at 2 + 5 = 7 as well,
    // but element 0 moves from 1 to 5.
    return checked(fftw_plan_many_dft(1, n, count, input, nullptr, in.stride, in.distance, output,
                                      nullptr, out.stride, out.distance, sign, flags),
                   length, count);
}

FftPlan FftPlan::checked(fftw_plan plan, std::int32_t rows, std::int32_t columns) {
    if (plan == nullptr) {
        planFailed(rows, columns);
    }
    // The result is built directly in the caller's object, so no temporary owner is destroyed, and
    // no second lock attempted, while the factory's scope is still open.
    return FftPlan(plan);
}

FftPlan& FftPlan::operator=(FftPlan&& other) noexcept {
    // Without this test, self-assignment would destroy the very plan it is meant to keep.
    if (this != &other) {
        this->~FftPlan();
        plan_ = other.plan_;
        // Clearing the source leaves one owner per plan; the source's destructor then finds null
        // and skips both the lock and the FFTW call.
        other.plan_ = nullptr;
    }
    return *this;
}

FftPlanSingle FftPlanSingle::realForwardMany(std::int32_t length, std::int32_t count, float* input,
                                             ComplexSingle* output, unsigned flags, int threads) {
    const PlannerScope<SingleThreads> planner(threads);
    const int n[1] = {length};
    return checked(fftwf_plan_many_dft_r2c(1, n, count, input, nullptr, 1, length, output, nullptr,
                                           1, length / 2 + 1, flags),
                   length, count);
}

FftPlanSingle FftPlanSingle::realBackwardMany(std::int32_t length, std::int32_t count,
                                              ComplexSingle* input, float* output, unsigned flags,
                                              int threads) {
    const PlannerScope<SingleThreads> planner(threads);
    const int n[1] = {length};
    return checked(fftwf_plan_many_dft_c2r(1, n, count, input, nullptr, 1, length / 2 + 1, output,
                                           nullptr, 1, length, flags),
                   length, count);
}

FftPlanSingle FftPlanSingle::complexMany(std::int32_t length, std::int32_t count,
                                         ComplexSingle* input, Batch in, ComplexSingle* output,
                                         Batch out, int sign, unsigned flags, int threads) {
    const PlannerScope<SingleThreads> planner(threads);
    const int n[1] = {length};
    return checked(fftwf_plan_many_dft(1, n, count, input, nullptr, in.stride, in.distance, output,
                                       nullptr, out.stride, out.distance, sign, flags),
                   length, count);
}

FftPlanSingle FftPlanSingle::checked(fftwf_plan plan, std::int32_t rows, std::int32_t columns) {
    if (plan == nullptr) {
        planFailed(rows, columns);
    }
    return FftPlanSingle(plan);
}

FftPlanSingle::~FftPlanSingle() {
    // A moved-from object holds null and returns without waiting for a planner that may be busy on
    // another thread.
    if (plan_ != nullptr) {
        std::lock_guard lock(plannerMutex());
        fftwf_destroy_plan(plan_);
    }
}

FftPlan::~FftPlan() {
    if (plan_ != nullptr) {
        std::lock_guard lock(plannerMutex());
        fftw_destroy_plan(plan_);
    }
}

} // namespace glim
