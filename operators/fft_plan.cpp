#include "operators/fft_plan.h"

#include "host/error.h"

#include <mutex>
#include <string>

namespace glim {
namespace {
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}
} // namespace

FftPlan FftPlan::complex2d(std::int32_t rows, std::int32_t columns, Complex* input, Complex* output,
                           int sign, unsigned flags) {
    fftw_plan plan;
    {
        std::lock_guard lock(plannerMutex());
        plan = fftw_plan_dft_2d(columns, rows, input, output, sign, flags);
    }
    if (plan == nullptr) {
        throw Error("GLIM_c:fftPlan", "FFTW could not plan a " + std::to_string(rows) + " x " +
                                          std::to_string(columns) + " transform");
    }
    return FftPlan(plan);
}

FftPlan& FftPlan::operator=(FftPlan&& other) noexcept {
    if (this != &other) {
        this->~FftPlan();
        plan_ = other.plan_;
        other.plan_ = nullptr;
    }
    return *this;
}

FftPlan::~FftPlan() {
    if (plan_ != nullptr) {
        std::lock_guard lock(plannerMutex());
        fftw_destroy_plan(plan_);
    }
}

} // namespace glim
