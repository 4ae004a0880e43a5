// glim_restore, the MEX entry point under glim_destripe: the restoration of one slice that every
// front end runs (restore/restore.h), on an image and the stack glim_filters built:
//
//   [restored, info] = glim_restore(image, filters, penaltyTypes, alphas, options)
//   [restored, info] = glim_restore(image, 'auto', options)
//   descriptions     = glim_restore(image, 'model', options)
//
// image is a non-empty real full M x N matrix of class uint8, int8, uint16, int16, uint32, int32,
// single or double; filters, penaltyTypes and alphas are as GLIM_c takes them; options a scalar
// struct whose fields (missing or empty: the default) are the option table's Octave names -
// epsilon, maxIterations, precision, bound, scale ('auto' or a positive number), engine
// ('fast', 'reference'), method ('auto', 'fourier', 'primal-dual'), arithmetic ('double',
// 'single'), threads, keepWhiteNoise (true or false: the components of the dirac filters stay
// in restored) - and class, the output's class (default: the image's), mask and nodata
// (the missing data, below). restored is the
// result in that class: integers rounded half away from zero and clipped to the class's range. info
// holds scale, lastIteration, converged, the evaluated iterations (evaluated: 0, 10, 20, ...) with
// gapHistory, primalHistory and dualHistory at them (units of the scale), console, the solve's
// console text, which is also printed, method, what solved the image ('fourier' or 'primal-dual'),
// fellBack, whether the fields the solve in the image alone recovered exceeded the bound, and
// whiteNoiseKept, the white-noise components left in restored (0 without keepWhiteNoise).
// 'auto' restores with the filters of the image's own noise model (restore/model_restore.h),
// estimated from the image divided by the scale; info.model then holds the model's descriptions
// as a 1 x m cell array of character rows (1 x 0 when no noise was found: the image comes back
// as it is, its method 'none'), and is [] otherwise. 'model' returns those descriptions alone;
// options.modelSlices has no effect on one image.
//
// Missing data: options.mask, a logical or numeric M x N array whose zero pixels are missing;
// options.nodata, a real scalar, the sample value of missing pixels (for an integer image one of
// its class's values; a single image's nearest single); and NaN pixels of a float image. They do
// not count in the image term, are filled smoothly for the scale, the model and the solve, and
// come back exactly as they were.
//
// Refusals, each before the output is created: glim_destripe:badInputCount, :badImage,
// :badOption, :badMask, :badNodata, :nonFinite (Inf pixels), :overflow (a result that cannot be
// represented), :badFilters (the stack's shape), :outOfMemory; GLIM_c's identifiers for the
// problems the solve refuses.

#include "gateway/mex_entry.h"
#include "host/error.h"
#include "host/host.h"
#include "io/image_io.h"
#include "restore/intensity.h"
#include "restore/missing_data.h"
#include "restore/model_restore.h"
#include "restore/options.h"
#include "restore/prepared_slice.h"
#include "restore/restore.h"
#include "solver/memory.h"

#include "mex.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace r = glim::restore;
using glim::io::SampleType;

[[noreturn]] void refuse(const char* id, const std::string& message) {
    throw glim::InputError(id, message);
}

struct ClassInfo {
    mxClassID id;
    const char* name;
    SampleType type;
};

const ClassInfo classes[] = {
    {mxUINT8_CLASS, "uint8", SampleType::uint8},
    {mxINT8_CLASS, "int8", SampleType::int8},
    {mxUINT16_CLASS, "uint16", SampleType::uint16},
    {mxINT16_CLASS, "int16", SampleType::int16},
    {mxUINT32_CLASS, "uint32", SampleType::uint32},
    {mxINT32_CLASS, "int32", SampleType::int32},
    {mxSINGLE_CLASS, "single", SampleType::float32},
    {mxDOUBLE_CLASS, "double", SampleType::float64},
};

const char* const classList = "uint8, int8, uint16, int16, uint32, int32, single or double";

const ClassInfo* classOf(mxClassID id) {
    for (const ClassInfo& c : classes) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

std::string text(const mxArray* a) {
    if (a == nullptr || !mxIsChar(a) || mxGetM(a) > 1) {
        return {};
    }
    char buffer[64] = "";
    mxGetString(a, buffer, sizeof buffer);
    return buffer;
}

// A numeric option: a real scalar of any numeric class, or a name the option takes.
double optionValue(const r::OptionInfo& info, const mxArray* v) {
    const std::string name = r::optionName(info, r::FrontEnd::octave);
    if (mxIsChar(v) && !info.names.empty()) {
        const int k = r::namedValue(info, text(v), r::FrontEnd::octave);
        return info.field == r::OptionField::scale ? 0.0 : double(k);
    }
    if (!(mxIsNumeric(v) || mxIsLogical(v)) || mxIsComplex(v) || mxIsSparse(v) ||
        mxGetNumberOfElements(v) != 1) {
        throw r::OptionError(name + " must be " + r::expectedValue(info) +
                             " (a real scalar); it is a " + std::to_string(mxGetM(v)) + " x " +
                             std::to_string(mxGetN(v)) + " " + mxGetClassName(v));
    }
    return r::checkedValue(info, mxGetScalar(v), r::FrontEnd::octave);
}

// The options struct read through the option table; `type` becomes options.class when given.
r::RestoreOptions readOptions(const mxArray* s, SampleType& type) {
    if (!mxIsStruct(s) || mxGetNumberOfElements(s) != 1) {
        refuse("glim_destripe:badOption", "options must be a scalar struct");
    }
    r::RestoreOptions options;
    std::string known = "class, mask, nodata";
    for (const r::OptionInfo& info : r::optionTable()) {
        known += std::string(", ") + info.octave;
    }
    for (int f = 0; f < mxGetNumberOfFields(s); ++f) {
        const std::string field = mxGetFieldNameByNumber(s, f);
        const mxArray* v = mxGetFieldByNumber(s, 0, f);
        // The missing data is read with the image (missingOf).
        bool found = field == "class" || field == "mask" || field == "nodata";
        if (field == "class" && v != nullptr && !mxIsEmpty(v)) {
            const std::string name = text(v);
            const ClassInfo* c = nullptr;
            for (const ClassInfo& k : classes) {
                c = name == k.name ? &k : c;
            }
            if (c == nullptr) {
                refuse("glim_destripe:badOption",
                       std::string("options.class must be one of ") + classList);
            }
            type = c->type;
        }
        for (const r::OptionInfo& info : r::optionTable()) {
            if (field == info.octave) {
                found = true;
                if (v != nullptr && !mxIsEmpty(v)) {
                    r::setOption(options, info.field, optionValue(info, v));
                }
            }
        }
        if (!found) {
            refuse("glim_destripe:badOption", "unknown option '" + field + "' (" + known + ")");
        }
    }
    return options;
}

const double* doubles(const mxArray* a, const char* name) {
    if (!mxIsDouble(a) || mxIsComplex(a) || mxIsSparse(a)) {
        refuse("glim_destripe:badFilters",
               std::string(name) + " must be a real full double array, as glim_filters builds it");
    }
    return mxGetPr(a);
}

// The missing data that options.mask and options.nodata give an M x N image of `type`.
struct Missing {
    std::vector<std::uint8_t> valid; // empty: no mask
    std::optional<double> nodata;    // as the samples hold it

    const std::uint8_t* mask() const { return valid.empty() ? nullptr : valid.data(); }
};

Missing missingOf(const mxArray* options, std::int32_t rows, std::int32_t columns,
                  SampleType type) {
    Missing missing;
    const mxArray* mask = mxGetField(options, 0, "mask");
    if (mask != nullptr && !mxIsEmpty(mask)) {
        const ClassInfo* c = classOf(mxGetClassID(mask));
        if ((c == nullptr && !mxIsLogical(mask)) || mxIsComplex(mask) || mxIsSparse(mask)) {
            refuse("glim_destripe:badMask",
                   std::string("mask must be a real logical array or one of class ") + classList +
                       "; it is " + mxGetClassName(mask));
        }
        if (mxGetNumberOfDimensions(mask) != 2 || mxGetM(mask) != std::size_t(rows) ||
            mxGetN(mask) != std::size_t(columns)) {
            const mwSize* d = mxGetDimensions(mask);
            std::string size = std::to_string(d[0]);
            for (mwSize k = 1; k < mxGetNumberOfDimensions(mask); ++k) {
                size += " x " + std::to_string(d[k]);
            }
            refuse("glim_destripe:badMask", "the image is " + std::to_string(rows) + " x " +
                                                std::to_string(columns) + "; the mask is " + size);
        }
        const std::size_t n = std::size_t(rows) * std::size_t(columns);
        missing.valid.resize(n);
        if (mxIsLogical(mask)) {
            const mxLogical* v = mxGetLogicals(mask);
            std::transform(v, v + n, missing.valid.begin(), [](mxLogical b) { return b ? 1 : 0; });
        } else {
            std::vector<double> v(n);
            glim::io::loadSamples(c->type, mxGetData(mask), n, v.data());
            std::transform(v.begin(), v.end(), missing.valid.begin(),
                           [](double x) { return x != 0.0 ? 1 : 0; });
        }
    }
    const mxArray* nodata = mxGetField(options, 0, "nodata");
    if (nodata != nullptr && !mxIsEmpty(nodata)) {
        if (!(mxIsNumeric(nodata) || mxIsLogical(nodata)) || mxIsComplex(nodata) ||
            mxGetNumberOfElements(nodata) != 1) {
            refuse("glim_destripe:badNodata", "nodata must be a real scalar");
        }
        const double v = mxGetScalar(nodata);
        missing.nodata = r::nodataSample(v, type);
        if (!missing.nodata) {
            char value[32];
            std::snprintf(value, sizeof value, "%.17g", v);
            refuse("glim_destripe:badNodata", std::string("nodata ") + value +
                                                  " is not a value of its " + glim::io::name(type) +
                                                  " samples");
        }
    }
    return missing;
}

mxArray* row(const std::vector<double>& v) {
    mxArray* a = mxCreateDoubleMatrix(1, v.size(), mxREAL);
    std::copy(v.begin(), v.end(), mxGetPr(a));
    return a;
}

mxArray* descriptionCells(const std::vector<std::string>& texts) {
    mxArray* cells = mxCreateCellMatrix(1, texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        mxSetCell(cells, i, mxCreateString(texts[i].c_str()));
    }
    return cells;
}

// The image's class and its values as doubles.
struct Image {
    const ClassInfo* input = nullptr;
    std::int32_t rows = 0, columns = 0;
    const mxArray* array = nullptr;
};

Image imageOf(const mxArray* image) {
    const ClassInfo* input = classOf(mxGetClassID(image));
    if (input == nullptr || mxIsComplex(image) || mxIsSparse(image) ||
        mxGetNumberOfDimensions(image) != 2 || mxIsEmpty(image)) {
        refuse("glim_destripe:badImage",
               std::string("image must be a non-empty real 2-D matrix of class ") + classList);
    }
    constexpr std::size_t largest = std::numeric_limits<std::int32_t>::max();
    if (mxGetM(image) > largest || mxGetN(image) > largest) {
        refuse("GLIM_c:tooLarge", "image: a side of more than 2147483647 pixels");
    }
    return {input, static_cast<std::int32_t>(mxGetM(image)),
            static_cast<std::int32_t>(mxGetN(image)), image};
}

std::vector<double> valuesOf(const Image& image) {
    std::vector<double> observed(std::size_t(image.rows) * std::size_t(image.columns));
    glim::io::loadSamples(image.input->type, mxGetData(image.array), observed.size(),
                          observed.data());
    return observed;
}

void output(mxArray* plhs[], const r::SliceResult& result, SampleType type,
            const std::vector<unsigned char>& samples, const Image& image, bool modelled) {
    mexPrintf("%s", result.console.c_str());
    const ClassInfo* out = nullptr;
    for (const ClassInfo& c : classes) {
        out = c.type == type ? &c : out;
    }
    plhs[0] = mxCreateNumericMatrix(image.rows, image.columns, out->id, mxREAL);
    std::memcpy(mxGetData(plhs[0]), samples.data(), samples.size());
    std::vector<double> evaluated, gap, primal, dual;
    for (const glim::Evaluation& e : result.evaluations) {
        evaluated.push_back(e.iteration);
        gap.push_back(e.gap);
        primal.push_back(e.primal);
        dual.push_back(e.dual);
    }
    const char* names[] = {"scale",      "lastIteration", "converged",   "evaluated",
                           "gapHistory", "primalHistory", "dualHistory", "console",
                           "method",     "fellBack",      "model",       "whiteNoiseKept"};
    mxArray* info = mxCreateStructMatrix(1, 1, 12, names);
    const bool unsolved = modelled && result.model.empty();
    mxSetField(info, 0, "scale", mxCreateDoubleScalar(result.scale));
    mxSetField(info, 0, "lastIteration", mxCreateDoubleScalar(result.report.lastIteration));
    mxSetField(info, 0, "converged", mxCreateLogicalScalar(result.report.converged));
    mxSetField(info, 0, "evaluated", row(evaluated));
    mxSetField(info, 0, "gapHistory", row(gap));
    mxSetField(info, 0, "primalHistory", row(primal));
    mxSetField(info, 0, "dualHistory", row(dual));
    mxSetField(info, 0, "console", mxCreateString(result.console.c_str()));
    mxSetField(info, 0, "method", mxCreateString(unsolved ? "none" : r::methodName(result.method)));
    mxSetField(info, 0, "fellBack", mxCreateLogicalScalar(result.fellBack));
    mxSetField(info, 0, "whiteNoiseKept", mxCreateDoubleScalar(result.whiteNoiseKept));
    mxSetField(info, 0, "model",
               modelled ? descriptionCells(result.model) : mxCreateDoubleMatrix(0, 0, mxREAL));
    plhs[1] = info;
}

// glim_restore(image, 'auto' or 'model', options).
void runModelled(const std::string& mode, mxArray* plhs[], const mxArray* prhs[]) {
    const Image image = imageOf(prhs[0]);
    SampleType type = image.input->type;
    const r::RestoreOptions options = readOptions(prhs[2], type);
    const Missing missing = missingOf(prhs[2], image.rows, image.columns, image.input->type);
    const std::size_t n = std::size_t(image.rows) * std::size_t(image.columns);
    r::checkMethod(options.method, options.engine, {}, r::FrontEnd::octave);
    // The model's plan may hold maxModelFilters filters and either method: the solve on the
    // fields is the larger.
    glim::requireMemory(
        r::restoreSliceBytes(image.rows, image.columns, r::maxModelFilters, options.engine,
                             options.threads, false, options.arithmetic) +
            n * (sizeof(double) * (1 + r::maxModelFilters) + glim::io::sampleBytes(type)),
        "this restoration");
    const std::vector<double> observed = valuesOf(image);
    const r::SliceInput in{image.rows, image.columns,  observed.data(),
                           "image",    missing.mask(), missing.nodata};
    // The slice's mask, fill and scale, made once for its model and its solve.
    const r::PreparedSlice prepared(in, options.scale);
    const r::NoiseModel model = r::sliceModel(prepared);
    if (mode == "model") {
        plhs[0] = descriptionCells(r::modelDescriptions(model));
        plhs[1] = mxCreateDoubleMatrix(0, 0, mxREAL);
        return;
    }
    r::ModelPlans plans(image.rows, image.columns, options.engine, options.threads, options.method,
                        options.arithmetic);
    r::ModelRestorer restorer(plans);
    std::vector<unsigned char> samples(n * glim::io::sampleBytes(type));
    const r::SliceResult result =
        restorer.restore(prepared, model, options, type, samples.data(),
                         [](std::int32_t) { glim::host::pollInterrupt(); });
    output(plhs, result, type, samples, image, true);
}

void run(int nrhs, mxArray* plhs[], const mxArray* prhs[]) {
    const std::string mode = nrhs == 3 ? text(prhs[1]) : std::string();
    if (nrhs == 3 && (mode == r::autoFilters || mode == "model")) {
        return runModelled(mode, plhs, prhs);
    }
    if (nrhs != 5) {
        refuse("glim_destripe:badInputCount",
               "glim_restore(image, filters, penaltyTypes, alphas, options) takes 5 inputs, "
               "glim_restore(image, 'auto' or 'model', options) 3; it was given " +
                   std::to_string(nrhs));
    }
    const Image image = imageOf(prhs[0]);
    SampleType type = image.input->type;
    r::RestoreOptions options = readOptions(prhs[4], type);
    const Missing missing = missingOf(prhs[4], image.rows, image.columns, image.input->type);

    const std::size_t M = std::size_t(image.rows), N = std::size_t(image.columns);
    const double* filters = doubles(prhs[1], "filters");
    const double* penaltyTypes = doubles(prhs[2], "penaltyTypes");
    const double* alphas = doubles(prhs[3], "alphas");
    const std::size_t m = mxGetNumberOfElements(prhs[2]);
    if (mxGetNumberOfElements(prhs[3]) != m || mxGetNumberOfElements(prhs[1]) != M * N * m ||
        m > std::size_t(std::numeric_limits<std::int32_t>::max())) {
        refuse("glim_destripe:badFilters",
               "filters must be M x N x m and penaltyTypes and alphas hold m values each");
    }
    const r::FilterStackView stack{
        static_cast<std::int32_t>(m), filters, penaltyTypes, alphas, image.rows, image.columns};

    const std::size_t n = M * N;
    r::checkMethod(options.method, options.engine, stack, r::FrontEnd::octave);
    glim::requireMemory(r::restoreSliceBytes(
                            image.rows, image.columns, stack.count, options.engine, options.threads,
                            r::solvesInImage(options.method, options.engine, stack),
                            options.arithmetic) +
                            n * (sizeof(double) + glim::io::sampleBytes(type)),
                        "this restoration");
    const std::vector<double> observed = valuesOf(image);

    std::vector<unsigned char> samples(n * glim::io::sampleBytes(type));
    const r::SliceResult result = r::restoreSlice(
        {image.rows, image.columns, observed.data(), "image", missing.mask(), missing.nodata},
        options, stack, type, samples.data(), [](std::int32_t) { glim::host::pollInterrupt(); });
    output(plhs, result, type, samples, image, false);
}

// The restoration's refusals: Inf pixels, a result that cannot be represented, an option, the
// filter stack's shape.
const char* ownIdentifier(const std::exception& e) {
    if (dynamic_cast<const r::NonFiniteError*>(&e) != nullptr) {
        return "nonFinite";
    }
    if (dynamic_cast<const r::ScaleError*>(&e) != nullptr) {
        return "overflow";
    }
    if (dynamic_cast<const r::OptionError*>(&e) != nullptr) {
        return "badOption";
    }
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
        return "badFilters";
    }
    return nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    glim::gateway::mexEntry(
        "glim_destripe",
        [&] {
            if (nlhs > 2) {
                refuse("glim_destripe:badInputCount", "glim_restore has two outputs");
            }
            mxArray* outputs[2] = {nullptr, nullptr};
            run(nrhs, outputs, prhs);
            plhs[0] = outputs[0];
            if (nlhs > 1) {
                plhs[1] = outputs[1];
            } else {
                mxDestroyArray(outputs[1]);
            }
        },
        ownIdentifier);
}
