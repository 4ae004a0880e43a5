#pragma once
// The compiled part of the Python package, glim._core: thin wrappers over the solve, the filter
// library and the tool's filter descriptions. Arrays cross as NumPy arrays of float64 in Fortran
// order, so an (M, N) array is the solver's column-major M x N image without a copy; the Python
// layer (python/glim) converts and checks user input first, and these functions check again so
// that a direct call can fail but never crash.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace glim::python {

namespace py = pybind11;

// A float64 array of `ndim` dimensions, Fortran-contiguous; TypeError / ValueError naming `name`
// otherwise.
const double* checkedData(const py::array& a, const char* name, py::ssize_t ndim);

// A dimension of an array as the solver's 32-bit count; InputError "GLIM_c:tooLarge" beyond it.
std::int32_t dimension(py::ssize_t value, const char* what);

// An (M, N) or (M, N, k) Fortran-ordered float64 array; shape entries beyond the second may be 0.
py::array_t<double> fortranArray(std::vector<py::ssize_t> shape);

// Moves `values` (M*N*k doubles, column-major) into a Fortran-ordered NumPy array of that shape
// without copying them.
py::array_t<double> adopt(std::vector<double>&& values, std::vector<py::ssize_t> shape);

// What a solve throws when the process-wide cancellation count changed while it ran: the last
// iteration it completed. Python sees glim.Cancelled.
struct Cancelled {
    std::int32_t iteration;
};

// Bumps the cancellation count: every solve running now, on any thread, stops after its current
// iteration. Solves that start later run normally.
void cancelSolves();

void addSolve(py::module_& m);
void addFilters(py::module_& m);

} // namespace glim::python
