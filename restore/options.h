#pragma once
// The options of a restoration, read by every front end. Each scalar option has one row in
// optionTable(): its name in the tool, in Python and in Octave, its default, its limits and its
// help text. The tool's help, Python's glim.DEFAULTS and Octave's glim_filter('defaults') are
// produced from that table; a new option is a new row there and a field of RestoreOptions, and
// each front end's reading of it (cli/main.cpp, python/core/solve.cpp, gateway/glim_restore.cpp).

#include "restore/filter_description.h"
#include "solver/fourier_method.h"
#include "solver/solve.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace glim::restore {

enum class FrontEnd { tool, python, octave };

// How a slice is solved. automatic: in the image alone where every penalty is quadratic or an
// absolute one on a full-length line (solver/fourier_method.h) and the engine fast, else on the
// fields; fourier: in the image alone (solver/fourier_method.h), on the
// fields only when the recovered fields exceed the bound; primalDual: on the fields.
enum class Method { automatic, fourier, primalDual };

// What the filters option takes for filters estimated from each slice (restore/model_restore.h),
// its default in every front end; "default" names the fixed set of defaultFilterSet().
inline constexpr const char* autoFilters = "auto";
inline constexpr const char* defaultFilters = "default";

// The options of one restoration; their defaults are the table's.
struct RestoreOptions {
    bool estimated = true;                                // the filters of each slice's noise model
    std::vector<FilterSpec> filters = defaultFilterSet(); // read when not `estimated`
    double epsilon;
    std::int32_t iterations;
    double precision;
    double bound;
    double scale; // intensity units per solver unit; 0 = the slice's robust range
    Engine engine;
    Method method;
    Arithmetic arithmetic;    // of the solve in the image alone
    int threads;              // per slice
    std::int32_t modelSlices; // under `estimated`: slices pooled into one model, in fixed blocks
    // The components of the dirac filters (white noise, whiteNoiseFilters of restore/restore.h)
    // stay in the output: only the other components are taken out of the image.
    bool keepWhiteNoise;

    RestoreOptions(); // every field at the table's default
};

enum class OptionField {
    epsilon,
    iterations,
    precision,
    bound,
    scale,
    engine,
    method,
    arithmetic,
    threads,
    modelSlices,
    keepWhiteNoise
};

struct OptionInfo {
    OptionField field;
    const char* tool;   // without the leading "--"
    const char* python; // keyword of glim.destripe and key of glim.DEFAULTS
    const char* octave; // field of glim_destripe's options and of glim_filter('defaults')
    double defaultValue;
    double low, high; // limits; a value must be finite
    bool lowIncluded; // low itself is allowed
    bool integer;     // an integer from low to high
    const char* help;
    // Named values instead of a number: "auto" for the scale (0), the engines and methods by
    // their index.
    std::span<const char* const> names;
    // On or off, stored as 1 or 0: a flag without a value in the tool, True or False in Python,
    // true or false in Octave.
    bool flag = false;
};

// An option that takes only its names (the engine, the method), stored as the name's index.
bool namedOnly(const OptionInfo& info);

// Every scalar option, in the order the front ends list them.
std::span<const OptionInfo> optionTable();
const OptionInfo& optionInfo(OptionField field);

// The option's name as `front` spells it: "--epsilon", "epsilon", "options.epsilon".
std::string optionName(const OptionInfo& info, FrontEnd front);

// What the option takes, for messages: "a finite number >= 0", "an integer from 1 to
// 2147483647", "a finite number > 0 or auto", "one of fast, reference", "true or false".
std::string expectedValue(const OptionInfo& info);

class OptionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A number given for the option, checked against its limits: OptionError "epsilon must be a
// finite number >= 0; it is nan" (named as `front` names it) otherwise. The scale's auto is its
// name alone: the number 0 is refused, as every other number outside its limits.
double checkedValue(const OptionInfo& info, double value, FrontEnd front);

// A field's value as RestoreOptions holds it: checkedValue's check, where the scale's 0 stands
// for auto.
double checkedField(const OptionInfo& info, double value, FrontEnd front);

// The index of `name` among the option's names; OptionError otherwise.
int namedValue(const OptionInfo& info, const std::string& name, FrontEnd front);

// Sets one field from a value checkedValue accepted (the engine and method by their index).
void setOption(RestoreOptions& options, OptionField field, double value);
double optionValue(const RestoreOptions& options, OptionField field);

// Every field within its limits, at least one filter; OptionError otherwise. Whether the
// filters allow the method is checkMethod's (restore/restore.h).
void validate(const RestoreOptions& options, FrontEnd front);

// The method's name: "auto", "fourier", "primal-dual".
const char* methodName(Method method);

} // namespace glim::restore
