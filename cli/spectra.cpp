#include "cli/spectra.h"

#include "kernels/storage.h"
#include "operators/fft_plan.h"
#include "restore/model/noise_model.h"

#include <cmath>
#include <limits>

namespace glim::cli {
namespace {

// |X(p, q)|^2 of the real M x N image `a` at every frequency, centred: X(p, q) at row
// (p + M / 2) mod M, column (q + N / 2) mod N; the half spectrum's conjugates fill the rest.
std::vector<double> centredPower(const double* a, std::int32_t rows, std::int32_t columns) {
    const std::size_t half = std::size_t(rows / 2 + 1);
    RealArray input(std::size_t(rows) * std::size_t(columns));
    ComplexArray spectrum(half * std::size_t(columns));
    std::copy(a, a + input.size(), input.data());
    const FftPlan plan =
        FftPlan::realForward2d(rows, columns, input.data(), spectrum.data(), FFTW_ESTIMATE);
    plan.execute();
    std::vector<double> power(input.size());
    for (std::int32_t q = 0; q < columns; ++q) {
        for (std::int32_t p = 0; p < rows; ++p) {
            // X(p, q) = conj X(M - p, N - q) for the rows the half spectrum leaves out.
            const bool stored = p <= rows / 2;
            const std::int32_t hp = stored ? p : rows - p;
            const std::int32_t hq = stored ? q : (columns - q) % columns;
            const Complex& x = spectrum[std::size_t(hp) + half * std::size_t(hq)];
            const std::size_t r = std::size_t((p + rows / 2) % rows);
            const std::size_t c = std::size_t((q + columns / 2) % columns);
            power[r + std::size_t(rows) * c] = x[0] * x[0] + x[1] * x[1];
        }
    }
    return power;
}

} // namespace

Spectra pictureSpectra(const double* observed, std::int32_t rows, std::int32_t columns,
                       double scale, const std::vector<restore::FilterSpec>& model) {
    const std::size_t n = std::size_t(rows) * std::size_t(columns);
    std::vector<double> scaled(n);
    for (std::size_t j = 0; j < n; ++j) {
        scaled[j] = observed[j] / scale;
    }
    restore::periodicComponent(scaled.data(), rows, columns, scaled.data());
    Spectra s;
    s.image = centredPower(scaled.data(), rows, columns);
    s.model.assign(n, 0.0);
    for (const restore::FilterSpec& f : model) {
        const std::vector<double> psi = restore::buildFilter(f, rows, columns);
        const std::vector<double> power = centredPower(psi.data(), rows, columns);
        for (std::size_t j = 0; j < n; ++j) {
            s.model[j] += power[j] / f.alpha;
        }
    }
    for (std::size_t j = 0; j < n; ++j) {
        s.image[j] = std::log10(s.image[j]);
        s.model[j] = std::log10(s.model[j]);
    }
    return s;
}

} // namespace glim::cli
