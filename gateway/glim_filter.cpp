// glim_filter, the MEX entry point that builds one noise pattern for GLIM_c's filter stack:
//
//   psi = glim_filter('dirac', M, N)
//   psi = glim_filter('line', M, N, angle, width, length)
//   psi = glim_filter('gabor', M, N, angle, period, width, length)
//   psi = glim_filter('pattern', M, N, patternMatrix)
//   d   = glim_filter('defaults')
//
// psi is an M x N double matrix centred at (1, 1) with wrap-around and of unit Euclidean norm
// (filters/filters.h): 'dirac' is white noise; 'line' a Gaussian line with full widths at half
// maximum `length` along and `width` across, at `angle` degrees (0 = vertical, 90 = horizontal);
// 'gabor' that envelope times a cosine of `period` pixels across the orientation; 'pattern' the
// given matrix with its centre element (floor(h/2) + 1, floor(w/2) + 1) moved to (1, 1).
// 'defaults' returns the defaults the front ends share as a struct: the restoration options of
// the option table (restore/options.h) under their Octave names, what a filter of each kind
// leaves out, `filters`, the default of glim_destripe's description ('auto': each image's own
// noise model), and the former default set as a description glim_filters takes
// (`defaultFilters`, which glim_filters also reads as 'default').
//
// M and N are positive integer-valued scalars; every other scalar is a real double scalar; the
// pattern is a real full double matrix no larger than M x N. A call is refused with an identified
// error (glim_filter:badInputCount, :tooManyOutputs, :badKind, :badType, :complexInput,
// :sparseInput, :notScalar, :badSize, :badPattern, :badParameter, :outOfMemory) before the output
// is created.
//
// MATLAB (not tested here), from the repository root:
//   mex -R2017b -I. CXXFLAGS='$CXXFLAGS -std=c++20' gateway/glim_filter.cpp filters/filters.cpp

#include "filters/filters.h"
#include "gateway/mex_entry.h"
#include "host/error.h"
#include "restore/filter_description.h"
#include "restore/options.h"
#include "solver/memory.h"

#include "mex.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double maxDimension = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void refuse(const char* id, const std::string& message) {
    throw glim::InputError(id, message);
}

std::string argument(int position, const char* name) {
    return "input " + std::to_string(position) + " ('" + name + "')";
}

std::string show(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

void checkRealFullDouble(const mxArray* a, int position, const char* name, const char* what) {
    if (!mxIsDouble(a)) {
        refuse("glim_filter:badType", argument(position, name) + " must be " + what +
                                          "; it is of class " + mxGetClassName(a));
    }
    if (mxIsComplex(a)) {
        refuse("glim_filter:complexInput", argument(position, name) + " must be real, not complex");
    }
    if (mxIsSparse(a)) {
        refuse("glim_filter:sparseInput",
               argument(position, name) + " must be a full array, not sparse");
    }
}

double scalar(const mxArray* prhs[], int position, const char* name) {
    const mxArray* a = prhs[position - 1];
    checkRealFullDouble(a, position, name, "a real double scalar");
    if (mxGetNumberOfElements(a) != 1) {
        refuse("glim_filter:notScalar", argument(position, name) + " must be a scalar; it has " +
                                            std::to_string(mxGetNumberOfElements(a)) + " elements");
    }
    return mxGetPr(a)[0];
}

// An image size: integer-valued, 1 ... 2^31 - 1 (the product is checked by the library).
std::int32_t dimension(const mxArray* prhs[], int position, const char* name) {
    const double v = scalar(prhs, position, name);
    if (!(v >= 1.0 && v <= maxDimension && std::floor(v) == v)) {
        refuse("glim_filter:badSize", argument(position, name) +
                                          " must be a positive integer no greater than "
                                          "2147483647; it is " +
                                          show(v));
    }
    return static_cast<std::int32_t>(v);
}

enum class Kind { dirac, line, gabor, pattern, defaults };

struct KindInfo {
    const char* name;
    Kind kind;
    int inputs;
    const char* usage;
};

const KindInfo kinds[] = {
    {"dirac", Kind::dirac, 3, "glim_filter('dirac', M, N)"},
    {"line", Kind::line, 6, "glim_filter('line', M, N, angle, width, length)"},
    {"gabor", Kind::gabor, 7, "glim_filter('gabor', M, N, angle, period, width, length)"},
    {"pattern", Kind::pattern, 4, "glim_filter('pattern', M, N, patternMatrix)"},
    {"defaults", Kind::defaults, 1, "glim_filter('defaults')"},
};

// The default filter set as a 1 x m struct array of descriptions (kind, angle, width, length,
// alpha, penalty; [] where a kind has no such parameter).
mxArray* defaultFilterStruct() {
    using glim::restore::FilterSpec;
    const std::vector<FilterSpec> set = glim::restore::defaultFilterSet();
    const char* names[] = {"kind", "angle", "width", "length", "alpha", "penalty"};
    mxArray* s = mxCreateStructMatrix(1, set.size(), 6, names);
    for (std::size_t i = 0; i < set.size(); ++i) {
        const FilterSpec& f = set[i];
        const bool line = f.kind == FilterSpec::Kind::line;
        const auto number = [line](double v) {
            return line ? mxCreateDoubleScalar(v) : mxCreateDoubleMatrix(0, 0, mxREAL);
        };
        mxSetField(s, i, "kind", mxCreateString(line ? "line" : "dirac"));
        mxSetField(s, i, "angle", number(f.angle));
        mxSetField(s, i, "width", number(f.width));
        mxSetField(s, i, "length", number(f.length));
        mxSetField(s, i, "alpha", mxCreateDoubleScalar(f.alpha));
        mxSetField(s, i, "penalty", mxCreateDoubleScalar(f.penalty));
    }
    return s;
}

// The shared defaults as a scalar struct, in units of the image's robust intensity range: the
// option table's under their Octave names (a named default as its name), what a filter of each
// kind leaves out, `lines` (one row per vertical line of the default set: width, length, alpha),
// `filters` ('auto') and `defaultFilters`, the default set itself.
mxArray* defaultsStruct() {
    using glim::restore::FilterSpec;
    const auto table = glim::restore::optionTable();
    const FilterSpec line = glim::restore::defaultSpec(FilterSpec::Kind::line);
    const FilterSpec gabor = glim::restore::defaultSpec(FilterSpec::Kind::gabor);
    const std::pair<const char*, double> kinds[] = {
        {"lineWidth", line.width},
        {"lineLength", line.length},
        {"lineAlpha", line.alpha},
        {"diracAlpha", glim::restore::defaultSpec(FilterSpec::Kind::dirac).alpha},
        {"gaborWidth", gabor.width},
        {"gaborLength", gabor.length},
        {"gaborPeriod", gabor.period},
        {"gaborAlpha", gabor.alpha},
        {"penalty", line.penalty},
    };
    std::vector<const char*> names;
    for (const auto& o : table) {
        names.push_back(o.octave);
    }
    for (const auto& k : kinds) {
        names.push_back(k.first);
    }
    names.push_back("lines");
    names.push_back("filters");
    names.push_back("defaultFilters");
    mxArray* s = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
    for (const auto& o : table) {
        mxSetField(s, 0, o.octave,
                   o.flag ? mxCreateLogicalScalar(o.defaultValue != 0.0)
                   : o.names.empty()
                       ? mxCreateDoubleScalar(o.defaultValue)
                       : mxCreateString(o.names[static_cast<std::size_t>(o.defaultValue)]));
    }
    for (const auto& k : kinds) {
        mxSetField(s, 0, k.first, mxCreateDoubleScalar(k.second));
    }
    std::vector<FilterSpec> lineSet;
    for (const FilterSpec& f : glim::restore::defaultFilterSet()) {
        if (f.kind == FilterSpec::Kind::line) {
            lineSet.push_back(f);
        }
    }
    const mwSize lineCount = lineSet.size();
    mxArray* lines = mxCreateDoubleMatrix(lineCount, 3, mxREAL);
    double* l = mxGetPr(lines);
    for (mwSize k = 0; k < lineCount; ++k) {
        l[k] = lineSet[k].width;
        l[k + lineCount] = lineSet[k].length;
        l[k + 2 * lineCount] = lineSet[k].alpha;
    }
    mxSetField(s, 0, "lines", lines);
    mxSetField(s, 0, "filters", mxCreateString(glim::restore::autoFilters));
    mxSetField(s, 0, "defaultFilters", defaultFilterStruct());
    return s;
}

const KindInfo& kindOf(const mxArray* a) {
    const std::string expected = "'dirac', 'line', 'gabor', 'pattern' or 'defaults'";
    if (!mxIsChar(a) || mxGetM(a) != 1) {
        refuse("glim_filter:badKind",
               argument(1, "kind") + " must be a character row vector: " + expected);
    }
    char text[16] = "";
    if (mxGetString(a, text, sizeof text) == 0) {
        for (const KindInfo& k : kinds) {
            if (std::strcmp(text, k.name) == 0) {
                return k;
            }
        }
    }
    refuse("glim_filter:badKind", argument(1, "kind") + " must be " + expected);
}

void run(int nrhs, mxArray* plhs[], const mxArray* prhs[]) {
    const KindInfo& k = kindOf(prhs[0]);
    if (nrhs != k.inputs) {
        refuse("glim_filter:badInputCount", std::string(k.usage) + " takes " +
                                                std::to_string(k.inputs) +
                                                " inputs; it was given " + std::to_string(nrhs));
    }
    if (k.kind == Kind::defaults) {
        plhs[0] = defaultsStruct();
        return;
    }
    const std::int32_t rows = dimension(prhs, 2, "M");
    const std::int32_t columns = dimension(prhs, 3, "N");
    // The filter, its output matrix and the host's copy of it, refused at once when they cannot
    // be had rather than failing part-way (or the process being killed for memory). Sizes beyond
    // the filter library's pixel limit are left to its own refusal.
    const std::uint64_t pixels = std::uint64_t(rows) * std::uint64_t(columns);
    if (pixels <= std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
        glim::requireMemory(3 * sizeof(double) * pixels, "a " + std::to_string(rows) + " x " +
                                                             std::to_string(columns) + " filter");
    }

    std::vector<double> f;
    switch (k.kind) {
    case Kind::dirac:
        f = glim::filters::dirac(rows, columns);
        break;
    case Kind::line: {
        const double angle = scalar(prhs, 4, "angle");
        const double width = scalar(prhs, 5, "width");
        const double length = scalar(prhs, 6, "length");
        f = glim::filters::line(rows, columns, angle, width, length);
        break;
    }
    case Kind::gabor: {
        const double angle = scalar(prhs, 4, "angle");
        const double period = scalar(prhs, 5, "period");
        const double width = scalar(prhs, 6, "width");
        const double length = scalar(prhs, 7, "length");
        f = glim::filters::gabor(rows, columns, angle, period, width, length);
        break;
    }
    case Kind::defaults:
        return;
    case Kind::pattern: {
        const mxArray* p = prhs[3];
        checkRealFullDouble(p, 4, "patternMatrix", "a real double matrix");
        if (mxGetNumberOfDimensions(p) != 2) {
            refuse("glim_filter:badPattern",
                   argument(4, "patternMatrix") + " must be a matrix; it has " +
                       std::to_string(mxGetNumberOfDimensions(p)) + " dimensions");
        }
        const std::size_t h = mxGetM(p);
        const std::size_t w = mxGetN(p);
        if (h > std::size_t(rows) || w > std::size_t(columns)) {
            refuse("glim_filter:badPattern",
                   argument(4, "patternMatrix") + " (" + std::to_string(h) + " x " +
                       std::to_string(w) + ") is larger than the image (" + std::to_string(rows) +
                       " x " + std::to_string(columns) + ")");
        }
        f = glim::filters::fromPattern(mxGetPr(p), static_cast<std::int32_t>(h),
                                       static_cast<std::int32_t>(w), rows, columns);
        break;
    }
    }

    plhs[0] = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), mxREAL);
    std::memcpy(mxGetPr(plhs[0]), f.data(), sizeof(double) * f.size());
}

// The filter library's refusals of a parameter.
const char* ownIdentifier(const std::exception& e) {
    return dynamic_cast<const glim::filters::FilterError*>(&e) != nullptr ? "badParameter"
                                                                          : nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    glim::gateway::mexEntry(
        "glim_filter",
        [&] {
            if (nrhs < 1) {
                refuse("glim_filter:badInputCount", "glim_filter needs a kind ('dirac', 'line', "
                                                    "'gabor' or 'pattern') as input 1");
            }
            if (nlhs > 1) {
                refuse("glim_filter:tooManyOutputs", "glim_filter has one output");
            }
            run(nrhs, plhs, prhs);
        },
        ownIdentifier);
}
