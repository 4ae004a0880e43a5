// glim._core's filter functions: the noise patterns of filters/filters.h and the filter
// descriptions of the restoration library (restore/filter_description.h), so Python accepts
// exactly the tool's strings, with their defaults and messages.

#include "python/core/bindings.h"

#include "filters/filters.h"
#include "restore/filter_description.h"
#include "solver/memory.h"

#include <pybind11/stl.h>

#include <limits>
#include <stdexcept>

namespace glim::python {
namespace {

// The count arrives in 64 bits, so a Python integer such as 3000000000 reaches this test and gets
// a message naming the argument, where a 32-bit parameter would be refused by pybind11 with a
// generic TypeError. Both ends, 1 and 2147483647, are accepted; 0 is not.
std::int32_t size(std::int64_t value, const char* name) {
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(std::string(name) + " must be between 1 and 2147483647; it is " +
                              std::to_string(value));
    }
    return static_cast<std::int32_t>(value);
}

// The tool's messages name its option ("--filter 'line:x=1': ..."); here there is no option.
[[noreturn]] void rethrowWithoutOption(const std::invalid_argument& e) {
    std::string message = e.what();
    const std::string option = "--filter ";
    // rfind with start position 0 can match only at the front, so this is a prefix test. "--filter
    // 'line:x=1': ..." becomes "filter 'line:x=1': ..."; a message without the prefix goes on
    // unchanged.
    if (message.rfind(option, 0) == 0) {
        message = "filter " + message.substr(option.size());
    }
    throw py::value_error(message);
}

restore::FilterSpec parsed(const std::string& text) {
    try {
        return restore::parseFilterSpec(text);
    } catch (const std::invalid_argument& e) {
        // Never returns, which is why the function needs no return statement after the handler.
        rethrowWithoutOption(e);
    }
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The final return only serves a value outside the enumerators listed.
const char* kindName(restore::FilterSpec::Kind kind) {
    switch (kind) {
    case restore::FilterSpec::Kind::dirac:
        return "dirac";
    case restore::FilterSpec::Kind::line:
        return "line";
    case restore::FilterSpec::Kind::gabor:
        return "gabor";
    case restore::FilterSpec::Kind::file:
        return "file";
    case restore::FilterSpec::Kind::profile:
        return "profile";
    }
    return "unknown";
}

// Every parameter the description's kind has, defaults filled in.
py::dict describe(const restore::FilterSpec& s) {
    using Kind = restore::FilterSpec::Kind;
    py::dict d;
    d["kind"] = kindName(s.kind);
    if (s.kind == Kind::line || s.kind == Kind::gabor) {
        d["angle"] = s.angle;
        // Line and gabor share angle, width and length; only gabor has a period, so the key is
        // absent for a line instead of holding a meaningless number.
        if (s.kind == Kind::gabor) {
            d["period"] = s.period;
        }
        d["width"] = s.width;
        d["length"] = s.length;
    }
    if (s.kind == Kind::profile) {
        d["angle"] = s.angle;
        d["along"] = s.along;
        d["across"] = s.across;
    }
    if (s.kind == Kind::file) {
        d["path"] = s.path;
    }
    d["alpha"] = s.alpha;
    d["penalty"] = s.penalty;
    return d;
}

std::vector<restore::FilterSpec> specsOf(const std::vector<std::string>& texts) {
    // No descriptions means the default set, not an empty stack: the filter count m in filterStack
    // is then the size of that set.
    if (texts.empty()) {
        return restore::defaultFilterSet();
    }
    std::vector<restore::FilterSpec> specs;
    for (const std::string& t : texts) {
        // The first description that fails to parse throws, so the caller hears about one bad text
        // at a time, in list order.
        specs.push_back(parsed(t));
    }
    return specs;
}

// The stack GLIM_c takes for these descriptions (the default set when there are none):
// filters (M, N, m), penalty types (m,) and alphas (m,).
py::tuple filterStack(const std::vector<std::string>& texts, std::int64_t rows,
                      std::int64_t columns) {
    // Sizes are checked before the descriptions are parsed, so a call with both wrong reports the
    // size.
    const std::int32_t M = size(rows, "rows"), N = size(columns, "columns");
    const std::vector<restore::FilterSpec> specs = specsOf(texts);
    const std::size_t n = std::size_t(M) * std::size_t(N), m = specs.size();
    // The limit holds for the whole stack, not for one filter: 20000 x 20000 with 5 filters is
    // 2000000000 values and passes, with 6 it is 2400000000 and is refused.
    if (n * m > std::size_t(std::numeric_limits<std::int32_t>::max())) {
        throw py::value_error("the filter stack would hold M*N*m = " + std::to_string(n * m) +
                              " doubles; at most 2147483647 are supported");
    }
    // The stack and the filter being built, refused at once when they cannot be had.
    requireMemory(sizeof(double) * std::uint64_t(n) * (std::uint64_t(m) + 2),
                  "the filter stack (M*N*m = " + std::to_string(n * m) + " doubles)");
    std::vector<double> stack;
    const auto count = static_cast<py::ssize_t>(m);
    // Creating NumPy arrays needs the GIL, so both are made before it is released below.
    py::array_t<double> penaltyTypes(count), alphas(count);
    {
        // No Python object may be touched until this block ends. The destructor takes the GIL back
        // on the normal path and also when an exception leaves the block.
        py::gil_scoped_release unlocked;
        // Reserving the full size keeps the appends from reallocating, which would hold the old
        // and the new buffer at once and exceed the memory asked for above.
        stack.reserve(n * m);
        for (const restore::FilterSpec& spec : specs) {
            std::vector<double> f;
            try {
                f = restore::buildFilter(spec, M, N);
            } catch (const std::invalid_argument& e) {
                // py::value_error is a plain C++ exception, so it can be thrown without the GIL;
                // unwinding takes the GIL back before pybind11 turns it into a Python error.
                rethrowWithoutOption(e);
            }
            // Filters are laid end to end, so filter i starts at i*n, as a column-major (M, N, m)
            // array requires. With M = 4 and N = 3, element (1, 2, 1) is at 1 + 4*2 + 12*1 = 21.
            stack.insert(stack.end(), f.begin(), f.end());
        }
    }
    for (std::size_t i = 0; i < m; ++i) {
        // Entry i belongs to slice i of the stack; all three results follow the order of `specs`.
        penaltyTypes.mutable_at(py::ssize_t(i)) = specs[i].penalty;
        alphas.mutable_at(py::ssize_t(i)) = specs[i].alpha;
    }
    return py::make_tuple(adopt(std::move(stack), {M, N, py::ssize_t(m)}), penaltyTypes, alphas);
}

// Runs a pattern constructor with the GIL released and hands its image over as an (M, N) array.
template <class Build> py::array_t<double> pattern(std::int32_t M, std::int32_t N, Build build) {
    // Declared outside the block because adopt() creates Python objects and so has to run after
    // the GIL is back.
    std::vector<double> f;
    {
        py::gil_scoped_release unlocked;
        // `build` runs without the GIL and must not use Python objects; the callers below capture
        // only plain numbers and, for from_pattern, a raw data pointer.
        f = build();
    }
    return adopt(std::move(f), {M, N});
}

} // namespace

void addFilters(py::module_& m) {
    using namespace pybind11::literals;
    m.def(
        "dirac",
        [](std::int64_t rows, std::int64_t columns) {
            const std::int32_t M = size(rows, "rows"), N = size(columns, "columns");
            return pattern(M, N, [=] { return filters::dirac(M, N); });
        },
        "rows"_a, "columns"_a);
    m.def(
        "line",
        [](std::int64_t rows, std::int64_t columns, double angle, double width, double length) {
            const std::int32_t M = size(rows, "rows"), N = size(columns, "columns");
            return pattern(M, N, [=] { return filters::line(M, N, angle, width, length); });
        },
        "rows"_a, "columns"_a, "angle"_a, "width"_a, "length"_a);
    m.def(
        "gabor",
        [](std::int64_t rows, std::int64_t columns, double angle, double period, double width,
           double length) {
            const std::int32_t M = size(rows, "rows"), N = size(columns, "columns");
            return pattern(M, N,
                           [=] { return filters::gabor(M, N, angle, period, width, length); });
        },
        "rows"_a, "columns"_a, "angle"_a, "period"_a, "width"_a, "length"_a);
    m.def(
        "from_pattern",
        [](const py::array& values, std::int64_t rows, std::int64_t columns) {
            // The pointer refers to the caller's own buffer, not a copy. `values` holds a
            // reference for the whole call, so the buffer stays allocated while the pattern is
            // built without the GIL.
            const double* v = checkedData(values, "pattern", 2);
            // dimension() refuses only extents that are too large, so a pattern extent of 0 is
            // passed on to fromPattern, while the image sizes must be at least 1. Its InputError
            // derives from ValueError in Python, so one except clause catches both kinds of
            // refusal.
            const std::int32_t h = dimension(values.shape(0), "the row count of 'pattern'");
            const std::int32_t w = dimension(values.shape(1), "the column count of 'pattern'");
            const std::int32_t M = size(rows, "rows"), N = size(columns, "columns");
            return pattern(M, N, [=] { return filters::fromPattern(v, h, w, M, N); });
        },
        "pattern"_a, "rows"_a, "columns"_a);
    m.def(
        "parse_filter", [](const std::string& text) { return describe(parsed(text)); }, "text"_a,
        "The parameters of a filter description as the glim tool reads it, defaults filled in.");
    m.def(
        "default_filters",
        [] {
            py::list set;
            // The list and its dictionaries are built anew on each call, so a caller may change
            // them without affecting later calls.
            for (const restore::FilterSpec& s : restore::defaultFilterSet()) {
                set.append(describe(s));
            }
            return set;
        },
        "The filter set of the glim tool when none is given.");
    // The conversion from a Python list of strings to the vector parameter comes from
    // pybind11/stl.h; without that include the module still builds but calls fail with a
    // TypeError.
    m.def("filter_stack", &filterStack, "descriptions"_a, "rows"_a, "columns"_a);
}

} // namespace glim::python
