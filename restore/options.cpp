/*
 * Drives the scalar options of a restoration from one table: defaults, limits, spellings and
 * messages are all read from its rows. Values travel as doubles, named ones as the index of their
 * name, so a single check covers every row. A name goes through namedValue and a number through
 * checkedValue before setOption converts it to the typed field; optionValue is the way back, which
 * validate uses to check a filled RestoreOptions row by row.
 */
#include "restore/options.h"

#include "filters/defaults.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace glim::restore {
namespace {

namespace d = glim::defaults;

// 2147483647, which a double holds exactly. As the upper limit of the count options it keeps
// setOption's cast to std::int32_t in range.
constexpr double largestCount = std::numeric_limits<std::int32_t>::max();
constexpr const char* autoName[] = {"auto"};
// A name's position is the number stored for it, so the order here must agree with the comparisons
// in setOption and optionValue: "reference" is 1.
constexpr const char* engineNames[] = {"fast", "reference"};
// This order must also be that of the Method enumerators, since methodName indexes the array with
// the enumerator itself.
constexpr const char* methodNames[] = {"auto", "fourier", "primal-dual"};
constexpr const char* arithmeticNames[] = {"double", "single"};

// Each scalar field of RestoreOptions needs a row: the struct gives these fields no initialiser,
// so one without a row would stay indeterminate after construction. The scale's default 0 lies
// outside its own limits (low is excluded) because there 0 stands for auto; checkedField lets it
// through.
const OptionInfo table[] = {
    {OptionField::epsilon,
     "epsilon",
     "epsilon",
     "epsilon",
     d::epsilon,
     0.0,
     std::numeric_limits<double>::max(),
     true,
     false,
     "Huber parameter (0: plain total variation)",
     {}},
    {OptionField::iterations,
     "iterations",
     "max_iterations",
     "maxIterations",
     d::iterations,
     1.0,
     largestCount,
     true,
     true,
     "Iteration budget per slice",
     {}},
    {OptionField::precision,
     "precision",
     "precision",
     "precision",
     d::precision,
     0.0,
     std::numeric_limits<double>::max(),
     true,
     false,
     "Stop when the duality gap falls below this fraction of its start",
     {}},
    {OptionField::bound,
     "bound",
     "bound",
     "bound",
     d::bound,
     0.0,
     std::numeric_limits<double>::max(),
     false,
     false,
     "Bound on every noise coefficient",
     {}},
    {OptionField::scale, "scale", "scale", "scale", 0.0, 0.0, std::numeric_limits<double>::max(),
     false, false, "auto, or the intensity that counts as 1", autoName},
    {OptionField::engine, "engine", "engine", "engine", 0.0, 0.0, 1.0, true, true,
     "fast, or reference: the literal operation-by-operation engine", engineNames},
    {OptionField::method, "method", "method", "method", 0.0, 0.0, 2.0, true, true,
     "auto: the solve in the image alone where every penalty is quadratic or an absolute one "
     "on a full-length line, else primal-dual; fourier; primal-dual: the fields' own scheme "
     "(with full-length lines it stops farther from the minimiser, which some sinograms gain by)",
     methodNames},
    // Single by default: on the defaults study it restores every image as double does (within
    // 1e-4 dB; studies/method_study.py), its solve in about two thirds of the time.
    {OptionField::arithmetic, "arithmetic", "arithmetic", "arithmetic", 1.0, 0.0, 1.0, true, true,
     "single or double: the arithmetic of the solve in the image alone (the scheme on the fields "
     "is always double)",
     arithmeticNames},
    {OptionField::threads,
     "threads",
     "threads",
     "threads",
     1.0,
     1.0,
     4096.0,
     true,
     true,
     "Threads per slice",
     {}},
    {OptionField::modelSlices,
     "model-slices",
     "model_slices",
     "modelSlices",
     1.0,
     1.0,
     largestCount,
     true,
     true,
     "Under filter auto: slices 1..K, K+1..2K, ... share the model estimated from them together",
     {}},
    // Off by default: the output stays the restoration of every component, as callers have it.
    {OptionField::keepWhiteNoise,
     "keep-white-noise",
     "keep_white_noise",
     "keepWhiteNoise",
     0.0,
     0.0,
     1.0,
     true,
     true,
     "Remove the stripes only: the white noise (the components of the dirac filters) stays in "
     "the output as it was; filters without a dirac restore as without it",
     {},
     true},
};

// Seventeen significant digits tell any two doubles apart, so a refused value just outside a limit
// does not print as the limit itself; 0.1 appears as 0.10000000000000001. The longest text, with
// sign, point and exponent, takes 24 characters and fits the buffer.
std::string show(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

} // namespace

RestoreOptions::RestoreOptions() {
    for (const OptionInfo& o : table) {
        setOption(*this, o.field, o.defaultValue);
    }
}

std::span<const OptionInfo> optionTable() {
    return table;
}

const OptionInfo& optionInfo(OptionField field) {
    for (const OptionInfo& o : table) {
        if (o.field == field) {
            return o;
        }
    }
    // A logic_error and not an OptionError: an enumerator without a row is a mistake in the
    // program, not in what the user typed.
    throw std::logic_error("an option without a row in the table");
}

std::string optionName(const OptionInfo& info, FrontEnd front) {
    switch (front) {
    case FrontEnd::tool:
        return std::string("--") + info.tool;
    case FrontEnd::python:
        return info.python;
    case FrontEnd::octave:
        return std::string("options.") + info.octave;
    }
    return info.tool;
}

bool namedOnly(const OptionInfo& info) {
    // The scale is the one option whose name stands beside numbers.
    return !info.names.empty() && info.field != OptionField::scale;
}

std::string expectedValue(const OptionInfo& info) {
    // The order of the tests matters: flags and named options are integer rows too, and would
    // otherwise be described as "an integer from 0 to 1".
    if (info.flag) {
        return "true or false";
    }
    if (namedOnly(info)) {
        std::string text = "one of";
        for (std::size_t k = 0; k < info.names.size(); ++k) {
            text += (k == 0 ? " " : ", ") + std::string(info.names[k]);
        }
        return text;
    }
    // Of the options that get this far only the scale has a name, which gives "a finite number > 0
    // or auto".
    const std::string alternative = info.names.empty() ? "" : std::string(" or ") + info.names[0];
    if (info.integer) {
        return "an integer from " + show(info.low) + " to " + show(info.high) + alternative;
    }
    // The upper limit is left out because the rows that are not integers have the largest double
    // there, so "finite" already says it.
    return "a finite number " + std::string(info.lowIncluded ? ">= " : "> ") + show(info.low) +
           alternative;
}

double checkedValue(const OptionInfo& info, double value, FrontEnd front) {
    // isfinite refuses NaN and the infinities. For the iterations, 2.5 lies between the limits but
    // floor gives 2, so it is refused; for the scale, 0 fails because its low is excluded.
    const bool within = std::isfinite(value) && value <= info.high &&
                        (info.lowIncluded ? value >= info.low : value > info.low) &&
                        (!info.integer || std::floor(value) == value);
    if (!within) {
        throw OptionError(optionName(info, front) + " must be " + expectedValue(info) + "; it is " +
                          show(value));
    }
    return value;
}

double checkedField(const OptionInfo& info, double value, FrontEnd front) {
    const bool automatic = info.field == OptionField::scale && value == 0.0;
    return automatic ? value : checkedValue(info, value, front);
}

int namedValue(const OptionInfo& info, const std::string& name, FrontEnd front) {
    // The comparison is exact, case included. "primal-dual" for the method gives 2; an option
    // without names refuses every text.
    for (std::size_t k = 0; k < info.names.size(); ++k) {
        if (name == info.names[k]) {
            return static_cast<int>(k);
        }
    }
    throw OptionError(optionName(info, front) + " must be " + expectedValue(info) + "; it is '" +
                      name + "'");
}

// Nothing is checked here: the value must have passed checkedField or come from namedValue, since
// casting a double outside the integer's range is undefined behaviour.
void setOption(RestoreOptions& o, OptionField field, double value) {
    switch (field) {
    case OptionField::epsilon:
        o.epsilon = value;
        return;
    case OptionField::iterations:
        o.iterations = static_cast<std::int32_t>(value);
        return;
    case OptionField::precision:
        o.precision = value;
        return;
    case OptionField::bound:
        o.bound = value;
        return;
    case OptionField::scale:
        o.scale = value;
        return;
    case OptionField::engine:
        o.engine = value == 1.0 ? Engine::reference : Engine::fast;
        return;
    case OptionField::method:
        // Anything but 1 and 2 becomes automatic, so a new method needs its own comparison here
        // besides its name and enumerator.
        o.method = value == 1.0   ? Method::fourier
                   : value == 2.0 ? Method::primalDual
                                  : Method::automatic;
        return;
    case OptionField::arithmetic:
        o.arithmetic = value == 1.0 ? Arithmetic::singlePrecision : Arithmetic::doublePrecision;
        return;
    case OptionField::threads:
        o.threads = static_cast<int>(value);
        return;
    case OptionField::modelSlices:
        o.modelSlices = static_cast<std::int32_t>(value);
        return;
    case OptionField::keepWhiteNoise:
        o.keepWhiteNoise = value != 0.0;
        return;
    }
}

double optionValue(const RestoreOptions& o, OptionField field) {
    switch (field) {
    case OptionField::epsilon:
        return o.epsilon;
    case OptionField::iterations:
        return o.iterations;
    case OptionField::precision:
        return o.precision;
    case OptionField::bound:
        return o.bound;
    case OptionField::scale:
        return o.scale;
    case OptionField::engine:
        return o.engine == Engine::reference ? 1.0 : 0.0;
    case OptionField::method:
        // The enumerator's own number is the name's index, so Method must keep automatic, fourier,
        // primalDual as 0, 1, 2.
        return static_cast<double>(o.method);
    case OptionField::arithmetic:
        return o.arithmetic == Arithmetic::singlePrecision ? 1.0 : 0.0;
    case OptionField::threads:
        return o.threads;
    case OptionField::modelSlices:
        return o.modelSlices;
    case OptionField::keepWhiteNoise:
        return o.keepWhiteNoise ? 1.0 : 0.0;
    }
    return 0.0;
}

void validate(const RestoreOptions& options, FrontEnd front) {
    for (const OptionInfo& o : table) {
        // Called for its exception alone; the first row in table order that fails is the one
        // reported.
        checkedField(o, optionValue(options, o.field), front);
    }
    // The filters are read only when they are not estimated, so an empty list is accepted under
    // `estimated`.
    if (!options.estimated && options.filters.empty()) {
        throw OptionError("a restoration needs at least one filter");
    }
}

const char* methodName(Method method) {
    return methodNames[static_cast<std::size_t>(method)];
}

} // namespace glim::restore
