// glim._core: the module definition, the shared array helpers and the one translation of the
// core's exceptions into Python's.

#include "python/core/bindings.h"

#include "host/available_cores.h"
#include "host/error.h"
#include "io/image_io.h"
#include "restore/filter_description.h"
#include "restore/options.h"

#include <Python.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace glim::python {
namespace {

// Created once per process and never released: the interpreter may outlive the module's statics.
PyObject* inputErrorType = nullptr;
// Null until the module body below creates the type; the translator is registered only after all
// three pointers are checked, so it never sees a null one.
PyObject* solverErrorType = nullptr;
PyObject* cancelledType = nullptr;

// Raises `type`(message) with the core's identifier as the attribute `id`.
void raiseWithId(PyObject* type, const glim::Error& e) {
    // Calling the type builds the instance first, so that the identifier can be attached before
    // the error is raised. The borrow leaves the global pointer's own reference untouched.
    py::object instance = py::reinterpret_borrow<py::object>(type)(e.what());
    instance.attr("id") = e.id();
    // PyErr_SetObject takes its own reference, so `instance` may go out of scope here.
    PyErr_SetObject(type, instance.ptr());
}

// Rethrows the failure to sort it by type. The handlers run top to bottom and an InputError is
// also a glim::Error, so its handler must stay above the general one or Python would see
// SolverError. An exception that matches none leaves this function, and pybind11 hands it to the
// next translator.
void translate(std::exception_ptr failure) {
    try {
        // Rethrowing a null exception_ptr is undefined, hence the test.
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const Cancelled& c) {
        py::object instance = py::reinterpret_borrow<py::object>(cancelledType)(
            "the solve was cancelled after iteration " + std::to_string(c.iteration) +
            " (glim.cancel() or Ctrl-C)");
        instance.attr("iteration") = c.iteration;
        PyErr_SetObject(cancelledType, instance.ptr());
    } catch (const glim::AllocationError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const glim::InputError& e) {
        raiseWithId(inputErrorType, e);
    } catch (const glim::Error& e) {
        raiseWithId(solverErrorType, e);
    } catch (const glim::io::IoError& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    }
}

} // namespace

const double* checkedData(const py::array& a, const char* name, py::ssize_t ndim) {
    // This tests the dtype without converting, so a float32 or integer array is refused, not
    // silently copied.
    if (!py::isinstance<py::array_t<double>>(a)) {
        throw py::type_error(std::string(name) +
                             " must be a float64 array in native byte order; "
                             "it is " +
                             std::string(py::str(a.dtype())));
    }
    if (a.ndim() != ndim) {
        throw py::value_error(std::string(name) + " must have " + std::to_string(ndim) +
                              " dimension(s); it has " + std::to_string(a.ndim()));
    }
    // A contiguous one-dimensional array carries this flag too; a C-ordered (3, 4) array or a
    // strided slice such as a[::2] of a longer vector does not.
    if (!(a.flags() & py::array::f_style)) {
        throw py::value_error(std::string(name) + " must be Fortran-contiguous");
    }
    // A buffer at an odd offset (np.frombuffer, a field of a packed record) is contiguous too,
    // but reading doubles from it is undefined behaviour.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) != 0) {
        throw py::value_error(std::string(name) + " must be aligned to 8 bytes");
    }
    // The pointer borrows the array's buffer, so the caller must keep the array alive while using
    // it.
    return static_cast<const double*>(a.data());
}

std::int32_t dimension(py::ssize_t value, const char* what) {
    // Tested before the narrowing cast, which would otherwise change the value: 2147483647 passes,
    // 2147483648 throws.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        throw glim::InputError("GLIM_c:tooLarge", std::string(what) + " of " +
                                                      std::to_string(value) +
                                                      " exceeds the supported 2147483647");
    }
    return static_cast<std::int32_t>(value);
}

// The f_style flag gives column-major strides; without it pybind11 would lay the shape out in C
// order. The elements are uninitialised, so the caller has to fill them.
py::array_t<double> fortranArray(std::vector<py::ssize_t> shape) {
    return py::array_t<double, py::array::f_style>(std::move(shape));
}

// The product of `shape` must equal values.size(); it is not checked here.
py::array_t<double> adopt(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    // Moving the vector to the heap keeps its buffer, and from here it has an address the capsule
    // can delete later.
    auto owner = std::make_unique<std::vector<double>>(std::move(values));
    double* data = owner->data();
    py::capsule base(owner.get(), [](void* p) { delete static_cast<std::vector<double>*>(p); });
    // Ownership is given up only once the capsule exists: if making it throws, the unique_ptr
    // still frees the vector, and afterwards only the capsule does.
    owner.release();
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = sizeof(double);
    // Column-major strides in bytes, the first dimension fastest: shape (3, 4, 2) gives 8, 24, 96.
    for (std::size_t d = 0; d < shape.size(); ++d) {
        strides[d] = stride;
        stride *= shape[d];
    }
    // Passing `base` makes NumPy use `data` in place and hold the capsule, so the vector lives as
    // long as the array; without a base pybind11 would copy.
    return py::array_t<double>(std::move(shape), std::move(strides), data, base);
}

} // namespace glim::python

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    namespace gp = glim::python;
    namespace r = glim::restore;
    m.doc() = "The compiled part of glim: the solve, the filter library and filter descriptions.";
    m.attr("__version__") = GLIM_VERSION;

    gp::inputErrorType = PyErr_NewExceptionWithDoc(
        "glim.InputError",
        "A problem the solve refuses; a ValueError whose `id` names the refusal "
        "(e.g. 'GLIM_c:badMaxIterations').",
        PyExc_ValueError, nullptr);
    gp::solverErrorType = PyErr_NewExceptionWithDoc(
        "glim.SolverError", "A failure inside the solve; `id` names it (e.g. 'GLIM_c:fftPlan').",
        PyExc_RuntimeError, nullptr);
    gp::cancelledType = PyErr_NewExceptionWithDoc(
        "glim.Cancelled",
        "A solve stopped by glim.cancel(), or by Ctrl-C while it ran off the main thread; "
        "`iteration` is the last iteration it completed.",
        PyExc_RuntimeError, nullptr);
    // A null result comes with a Python error already set; error_already_set carries it out, so
    // the import fails with that error.
    if (gp::inputErrorType == nullptr || gp::solverErrorType == nullptr ||
        gp::cancelledType == nullptr) {
        throw py::error_already_set();
    }
    m.attr("InputError") = py::handle(gp::inputErrorType);
    m.attr("SolverError") = py::handle(gp::solverErrorType);
    m.attr("Cancelled") = py::handle(gp::cancelledType);
    // Registered after the types exist, because the translator reads their pointers.
    py::register_exception_translator(gp::translate);

    // glim.DEFAULTS: the option table's defaults under their Python names (a named default as
    // its name: the scale "auto", the engine "fast"), and the filters'.
    py::dict defaults;
    for (const r::OptionInfo& o : r::optionTable()) {
        if (o.flag) {
            defaults[o.python] = py::bool_(o.defaultValue != 0.0);
        } else if (o.names.empty()) {
            // Both branches are wrapped in py::object because the conditional operator needs one
            // common type.
            defaults[o.python] = o.integer ? py::object(py::int_(static_cast<long>(o.defaultValue)))
                                           : py::object(py::float_(o.defaultValue));
        } else {
            // For a named option the default value is an index into its names: 1.0 selects
            // names[1].
            defaults[o.python] = o.names[static_cast<std::size_t>(o.defaultValue)];
        }
    }
    // The options' names in the tool and their help, for Python's own command lines.
    py::list options;
    for (const r::OptionInfo& o : r::optionTable()) {
        options.append(py::make_tuple(o.tool, o.python, o.help));
    }
    m.attr("options") = options;
    using Kind = r::FilterSpec::Kind;
    const r::FilterSpec line = r::defaultSpec(Kind::line), gabor = r::defaultSpec(Kind::gabor);
    defaults["line_width"] = line.width;
    defaults["line_length"] = line.length;
    defaults["line_alpha"] = line.alpha;
    defaults["dirac_alpha"] = r::defaultSpec(Kind::dirac).alpha;
    defaults["gabor_width"] = gabor.width;
    defaults["gabor_length"] = gabor.length;
    defaults["gabor_period"] = gabor.period;
    defaults["gabor_alpha"] = gabor.alpha;
    py::list lines;
    for (const r::FilterSpec& f : r::defaultFilterSet()) {
        // Other kinds in the default set are skipped, since the tuple holds only a line's three
        // values.
        if (f.kind == Kind::line) {
            lines.append(py::make_tuple(f.width, f.length, f.alpha));
        }
    }
    defaults["lines"] = lines; // the default set's vertical lines: (width, length, alpha)
    defaults["filters"] = r::autoFilters;
    m.attr("defaults") = defaults;

    m.def("available_cores", &glim::host::availableCores,
          "The cores this process may keep busy: its CPU affinity within its control groups' "
          "CPU quotas; at least 1.");

    gp::addSolve(m);
    gp::addFilters(m);
}
