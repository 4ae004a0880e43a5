#pragma once
// RAII ownership of an FFTW plan.
//
// Size convention: image arrays are column-major with M contiguous rows, so FFTW, which takes its
// sizes slowest-first, is given (N, M): the column count first, the row count second. Transforms
// are unnormalised in both directions: forward then backward multiplies by M*N.
//
// FFTW's planner is not re-entrant; plan creation and destruction are serialised here so that
// solves may run on several threads. Executing a plan needs no lock.
//
// Threads: a plan runs on `threads` threads (1, the default, is the calling thread alone). The
// planner's thread setting is process-wide and a host such as Octave sets its own, so every plan
// is made with the count asked for here and the host's setting is put back afterwards.

#include "kernels/arrays.h"

namespace glim {

class FftPlan {
public:
    // Two-dimensional complex DFT of an M x N image: fftw_plan_dft_2d(N, M, ...). `sign` is
    // FFTW_FORWARD or FFTW_BACKWARD. With FFTW_ESTIMATE the planner leaves the arrays alone.
    static FftPlan complex2d(std::int32_t rows, std::int32_t columns, Complex* input,
                             Complex* output, int sign, unsigned flags, int threads = 1);
    // Real-to-complex forward DFT of an M x N real image onto its half spectrum: the
    // frequencies (p, q) with 0 <= p <= M/2, stored at p + (M/2 + 1) q; the others are the
    // complex conjugates of these (X(M-p, N-q) = conj X(p, q)).
    static FftPlan realForward2d(std::int32_t rows, std::int32_t columns, double* input,
                                 Complex* output, unsigned flags, int threads = 1);
    // Complex-to-real backward DFT from such a half spectrum; it overwrites its input.
    static FftPlan realBackward2d(std::int32_t rows, std::int32_t columns, Complex* input,
                                  double* output, unsigned flags, int threads = 1);

    // Batches of one-dimensional transforms, for transforms made of stages. FFTW's "many"
    // plans: `count` transforms of `length` points, element k of transform t at
    // k * stride + t * distance on both sides.
    // Real-to-complex: each transform maps `length` reals (stride 1, distance `length`) onto
    // its length / 2 + 1 non-redundant frequencies (stride 1, distance length / 2 + 1).
    static FftPlan realForwardMany(std::int32_t length, std::int32_t count, double* input,
                                   Complex* output, unsigned flags, int threads = 1);
    // Complex-to-real, the reverse layout; it overwrites its input unless `flags` hold
    // FFTW_PRESERVE_INPUT.
    static FftPlan realBackwardMany(std::int32_t length, std::int32_t count, Complex* input,
                                    double* output, unsigned flags, int threads = 1);
    struct Batch {
        std::int32_t stride, distance;
    };
    static FftPlan complexMany(std::int32_t length, std::int32_t count, Complex* input, Batch in,
                               Complex* output, Batch out, int sign, unsigned flags,
                               int threads = 1);

    FftPlan(FftPlan&& other) noexcept : plan_(other.plan_) { other.plan_ = nullptr; }
    FftPlan& operator=(FftPlan&& other) noexcept;
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;
    ~FftPlan();

    // Runs the plan on the arrays it was made for.
    void execute() const { fftw_execute(plan_); }
    // Runs the plan on other arrays of the same size and alignment (FFTW's new-array execute).
    void execute(Complex* input, Complex* output) const { fftw_execute_dft(plan_, input, output); }
    void execute(double* input, Complex* output) const {
        fftw_execute_dft_r2c(plan_, input, output);
    }
    void execute(Complex* input, double* output) const {
        fftw_execute_dft_c2r(plan_, input, output);
    }

private:
    explicit FftPlan(fftw_plan plan) : plan_(plan) {}
    static FftPlan checked(fftw_plan plan, std::int32_t rows, std::int32_t columns);
    fftw_plan plan_ = nullptr;
};

// The batches of FftPlan in single precision (FFTW's fftwf_ library), with the same layouts,
// scaling, serialised planner and thread handling.
class FftPlanSingle {
public:
    using Batch = FftPlan::Batch;
    static FftPlanSingle realForwardMany(std::int32_t length, std::int32_t count, float* input,
                                         ComplexSingle* output, unsigned flags, int threads = 1);
    static FftPlanSingle realBackwardMany(std::int32_t length, std::int32_t count,
                                          ComplexSingle* input, float* output, unsigned flags,
                                          int threads = 1);
    static FftPlanSingle complexMany(std::int32_t length, std::int32_t count, ComplexSingle* input,
                                     Batch in, ComplexSingle* output, Batch out, int sign,
                                     unsigned flags, int threads = 1);

    FftPlanSingle(FftPlanSingle&& other) noexcept : plan_(other.plan_) { other.plan_ = nullptr; }
    FftPlanSingle& operator=(FftPlanSingle&&) = delete;
    FftPlanSingle(const FftPlanSingle&) = delete;
    FftPlanSingle& operator=(const FftPlanSingle&) = delete;
    ~FftPlanSingle();

    void execute(ComplexSingle* input, ComplexSingle* output) const {
        fftwf_execute_dft(plan_, input, output);
    }
    void execute(float* input, ComplexSingle* output) const {
        fftwf_execute_dft_r2c(plan_, input, output);
    }
    void execute(ComplexSingle* input, float* output) const {
        fftwf_execute_dft_c2r(plan_, input, output);
    }

private:
    explicit FftPlanSingle(fftwf_plan plan) : plan_(plan) {}
    static FftPlanSingle checked(fftwf_plan plan, std::int32_t rows, std::int32_t columns);
    fftwf_plan plan_ = nullptr;
};

} // namespace glim
