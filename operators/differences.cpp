#include "operators/differences.h"

#include <cstddef>

namespace glim {
namespace {

// 64-bit so that r + M*c cannot overflow even when M*N approaches 2^31.
using Index = std::ptrdiff_t;

// The operators act on real data: a complex input contributes its real part only, and a complex
// output is real-valued, its imaginary part cleared whatever it held.
inline double load(const double& x) {
    return x;
}
inline double load(const Complex& x) {
    return x[re];
}
inline void store(double& y, double v) {
    y = v;
}
inline void store(Complex& y, double v) {
    y[re] = v;
    y[im] = 0.0;
}

// In place (input == output): each output is written once, and every input value is read no
// later than the write of its own position. D1 and D1T walk each column: upwards, resp. last
// element, downwards, first element. D2 and D2T apply the same patterns to whole columns instead of
// walking each row with stride M, which keeps the sweep contiguous: column c is read only for the
// outputs of column c and of the neighbour that is written before it. Each output is a single
// subtraction of the same two input values whichever traversal is used, so the results are
// identical.

struct Forward1 {
    template <class In, class Out> static void run(const In* s, Index M, Index N, Out* d) {
        for (Index c = 0; c < N; ++c) {
            const In* sc = s + M * c;
            Out* dc = d + M * c;
            for (Index r = 0; r < M - 1; ++r)
                store(dc[r], load(sc[r + 1]) - load(sc[r]));
            store(dc[M - 1], 0.0);
        }
    }
};

struct Forward2 {
    template <class In, class Out> static void run(const In* s, Index M, Index N, Out* d) {
        for (Index c = 0; c < N - 1; ++c) {
            const In* sc = s + M * c;
            Out* dc = d + M * c;
            for (Index r = 0; r < M; ++r)
                store(dc[r], load(sc[r + M]) - load(sc[r]));
        }
        Out* last = d + M * (N - 1);
        for (Index r = 0; r < M; ++r)
            store(last[r], 0.0);
    }
};

struct Adjoint1 {
    template <class In, class Out> static void run(const In* s, Index M, Index N, Out* d) {
        for (Index c = 0; c < N; ++c) {
            const In* sc = s + M * c;
            Out* dc = d + M * c;
            // A one-element column has no last element distinct from its first.
            if (M > 1) {
                store(dc[M - 1], load(sc[M - 2]));
                for (Index r = M - 2; r > 0; --r)
                    store(dc[r], load(sc[r - 1]) - load(sc[r]));
            }
            store(dc[0], -load(sc[0]));
        }
    }
};

struct Adjoint2 {
    template <class In, class Out> static void run(const In* s, Index M, Index N, Out* d) {
        if (N > 1) {
            const In* prev = s + M * (N - 2);
            Out* last = d + M * (N - 1);
            for (Index r = 0; r < M; ++r)
                store(last[r], load(prev[r]));
            for (Index c = N - 2; c > 0; --c) {
                const In* sc = s + M * c;
                Out* dc = d + M * c;
                for (Index r = 0; r < M; ++r)
                    store(dc[r], load(sc[r - M]) - load(sc[r]));
            }
        }
        for (Index r = 0; r < M; ++r)
            store(d[r], -load(s[r]));
    }
};

template <class Op, class In, class Out> void apply(const In* input, const Dims dims, Out* output) {
    const Index M = dims[0];
    const Index N = dims[1];
    if (M <= 0 || N <= 0)
        return;
    Op::run(input, M, N, output);
}

} // namespace

void drond1(const double* input, const Dims dims, double* output) {
    apply<Forward1>(input, dims, output);
}
void drond2(const double* input, const Dims dims, double* output) {
    apply<Forward2>(input, dims, output);
}
void drond1T(const double* input, const Dims dims, double* output) {
    apply<Adjoint1>(input, dims, output);
}
void drond2T(const double* input, const Dims dims, double* output) {
    apply<Adjoint2>(input, dims, output);
}

void drond1f(const Complex* input, const Dims dims, Complex* output) {
    apply<Forward1>(input, dims, output);
}
void drond2f(const Complex* input, const Dims dims, Complex* output) {
    apply<Forward2>(input, dims, output);
}
void drond1Tf(const Complex* input, const Dims dims, Complex* output) {
    apply<Adjoint1>(input, dims, output);
}
void drond2Tf(const Complex* input, const Dims dims, Complex* output) {
    apply<Adjoint2>(input, dims, output);
}

void drond1f2r(const Complex* input, const Dims dims, double* output) {
    apply<Forward1>(input, dims, output);
}
void drond2f2r(const Complex* input, const Dims dims, double* output) {
    apply<Forward2>(input, dims, output);
}
void drond1Tf2r(const Complex* input, const Dims dims, double* output) {
    apply<Adjoint1>(input, dims, output);
}
void drond2Tf2r(const Complex* input, const Dims dims, double* output) {
    apply<Adjoint2>(input, dims, output);
}

} // namespace glim
