/*
 * Obtains the working arrays of a solve and writes their addresses into the state, then gives them
 * back through the same state. Since the Workspace keeps no pointers of its own, the state must
 * outlive it, and its sizes and array pointers must stay as they were until release. Allocation
 * and release walk the same sets of fields, and storageBytes counts them, so a new array has to be
 * added in all three places.
 */
#include "solver/reference/workspace.h"

#include "host/host.h"
#include "kernels/storage.h"

namespace glim {
namespace {

template <typename T> T* fftwArray(std::size_t count) {
    return allocateFftw<T>(count);
}

template <typename T> T* hostArray(std::size_t count) {
    return allocateHost<T>(count);
}

// Takes the pointer by reference and nulls it, which makes a repeated release harmless and lets a
// partly filled state be released.
template <typename T> void fftwRelease(T*& p) {
    if (p != nullptr) {
        fftw_free(p);
        p = nullptr;
    }
}

template <typename T> void hostRelease(T*& p) {
    if (p != nullptr) {
        host::release(p);
        p = nullptr;
    }
}

} // namespace

Workspace::Workspace(SolverState& state)
    : s_(state), n_(static_cast<std::size_t>(state.M) * static_cast<std::size_t>(state.N)) {
    // A destructor does not run for an object whose constructor threw, so the arrays already
    // obtained are released here before the exception goes on. This needs the array pointers to be
    // null on entry, as in a fresh SolverState; otherwise release would free addresses it did not
    // obtain.
    try {
        allocate();
    } catch (...) {
        release();
        throw;
    }
}

Workspace::~Workspace() {
    release();
}

void Workspace::allocate() {
    const std::size_t m = static_cast<std::size_t>(s_.m);

    s_.u0Complex = fftwArray<Complex>(n_);
    s_.spatialWork = fftwArray<Complex>(n_);
    s_.spectralWork = fftwArray<Complex>(n_);
    s_.productWork = fftwArray<Complex>(n_);

    // Pointer arrays, cleared at once so that a later failure releases only what exists.
    Complex*** fields[6] = {&s_.filterComplex, &s_.lambda,    &s_.filterSpectrum,
                            &s_.correlation,   &s_.lambdaBar, &s_.lambdaNew};
    for (Complex*** field : fields) {
        *field = fftwArray<Complex*>(m);
        for (std::size_t i = 0; i < m; ++i) {
            (*field)[i] = nullptr;
        }
    }
    // The weights' pointer array comes from the other allocator, so it is handled apart from the
    // six above, but it is cleared for the same reason.
    s_.filterWeights = hostArray<double*>(m);
    for (std::size_t i = 0; i < m; ++i) {
        s_.filterWeights[i] = nullptr;
    }

    for (std::size_t i = 0; i < m; ++i) {
        for (Complex*** field : fields) {
            (*field)[i] = fftwArray<Complex>(n_);
        }
        s_.filterWeights[i] = hostArray<double>(n_);
    }

    double** reals[14] = {&s_.d1u,       &s_.d2u,       &s_.d1u0,     &s_.d2u0,     &s_.filterSum,
                          &s_.dualWork1, &s_.dualWork2, &s_.scratchA, &s_.scratchB, &s_.qTilde1,
                          &s_.qTilde2,   &s_.q1,        &s_.q2,       &s_.omega};
    for (double** real : reals) {
        *real = hostArray<double>(n_);
    }
}

void Workspace::release() noexcept {
    double** reals[14] = {&s_.d1u,       &s_.d2u,       &s_.d1u0,     &s_.d2u0,     &s_.filterSum,
                          &s_.dualWork1, &s_.dualWork2, &s_.scratchA, &s_.scratchB, &s_.qTilde1,
                          &s_.qTilde2,   &s_.q1,        &s_.q2,       &s_.omega};
    for (double** real : reals) {
        hostRelease(*real);
    }

    fftwRelease(s_.u0Complex);
    fftwRelease(s_.spatialWork);
    fftwRelease(s_.spectralWork);
    fftwRelease(s_.productWork);

    Complex*** fields[6] = {&s_.filterComplex, &s_.lambda,    &s_.filterSpectrum,
                            &s_.correlation,   &s_.lambdaBar, &s_.lambdaNew};
    const std::size_t m = static_cast<std::size_t>(s_.m);
    for (std::size_t i = 0; i < m; ++i) {
        for (Complex*** field : fields) {
            // The pointer array itself may be missing when allocation stopped early, so it is
            // tested before its entries are reached.
            if (*field != nullptr) {
                fftwRelease((*field)[i]);
            }
        }
        if (s_.filterWeights != nullptr) {
            hostRelease(s_.filterWeights[i]);
        }
    }
    // The pointer arrays go last, because the loop above reads the image arrays' addresses from
    // them. The image, the filters and the restored array belong to the caller and are not
    // touched.
    for (Complex*** field : fields) {
        fftwRelease(*field);
    }
    hostRelease(s_.filterWeights);
}

std::uint64_t Workspace::storageBytes(std::int32_t rows, std::int32_t columns,
                                      std::int32_t filterCount) {
    // Widened first, so the products are formed in 64 bits. For 2 x 3 pixels and one filter, with
    // 16-byte complex numbers and 8-byte doubles and pointers, the arrays take 6 * (160 + 120) +
    // 56 = 1736 bytes, and the transform buffer brings this to 1832.
    const std::uint64_t n = std::uint64_t(rows) * std::uint64_t(columns);
    const std::uint64_t m = std::uint64_t(filterCount);
    // What allocate() takes: 4 + 6m complex and 14 + m real image arrays, 7 pointer arrays.
    const std::uint64_t arrays =
        n * ((4 + 6 * m) * sizeof(Complex) + (14 + m) * sizeof(double)) + 7 * m * sizeof(void*);
    // Each complex transform, planned just before it runs, may take a buffer of its own size.
    return arrays + n * sizeof(Complex);
}

} // namespace glim
