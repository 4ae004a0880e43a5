// GLIM_c, the MEX entry point:
//
//   [restored, gapHistory, primalHistory, dualHistory, lambdas, dualField] =
//       GLIM_c(image, epsilon, penaltyTypes, filters, alphas, maxIterations, precision, bound)
//
// m is the column count of penaltyTypes; filter i is the M x N block at i*M*N of filters. The
// scalars are the first elements of their arrays; maxIterations is truncated toward zero. Every
// input must be a real, full double array holding at least the elements it is read for; anything
// else is refused with an identified error before any storage is taken.

#include "gateway/mex_entry.h"
#include "host/error.h"
#include "host/host.h"
#include "solver/memory.h"
#include "solver/solve.h"

#include "mex.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

const char* const inputNames[8] = {"image",  "epsilon",       "penaltyTypes", "filters",
                                   "alphas", "maxIterations", "precision",    "bound"};

[[noreturn]] void refuse(const char* id, const std::string& message) {
    throw glim::InputError(id, message);
}

void checkRealDouble(const mxArray* a, int position) {
    const char* name = inputNames[position - 1];
    if (a == nullptr || !mxIsDouble(a)) {
        refuse("GLIM_c:badType", "input " + std::to_string(position) + " ('" + name +
                                     "') must be a real double array; it is of class " +
                                     (a == nullptr ? "none" : mxGetClassName(a)));
    }
    if (mxIsComplex(a)) {
        refuse("GLIM_c:complexInput",
               "input " + std::to_string(position) + " ('" + name + "') must be real, not complex");
    }
    if (mxIsSparse(a)) {
        refuse("GLIM_c:sparseInput", "input " + std::to_string(position) + " ('" + name +
                                         "') must be a full array, not sparse");
    }
}

// The image is read as M x N, so an array of more dimensions would be taken as M x (N*K...) and
// answered in a shape it does not have. Trailing singleton dimensions (which MATLAB and Octave
// drop anyway) are no third dimension.
void checkImageIs2D(const mxArray* image) {
    const mwSize count = mxGetNumberOfDimensions(image);
    const mwSize* dims = mxGetDimensions(image);
    bool flat = true;
    std::string size = std::to_string(dims[0]);
    for (mwSize k = 1; k < count; ++k) {
        flat = flat && (k < 2 || dims[k] == 1);
        size += 'x';
        size += std::to_string(dims[k]);
    }
    if (!flat) {
        refuse("GLIM_c:imageNot2D", "input 1 ('image') must be a 2-D M x N array; it is " + size);
    }
}

std::int32_t dimension(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        refuse("GLIM_c:tooLarge", std::string(what) + " of " + std::to_string(value) +
                                      " exceeds the supported 2147483647");
    }
    return static_cast<std::int32_t>(value);
}

// `what` names the count, as in "M*N*m = 131072 doubles", or is empty for a scalar.
void checkHolds(const mxArray* a, int position, std::uint64_t needed, const std::string& what) {
    const std::uint64_t holds = mxGetNumberOfElements(a);
    if (holds >= needed) {
        return;
    }
    const std::string name = std::string("'") + inputNames[position - 1] + "'";
    if (what.empty()) {
        refuse("GLIM_c:emptyScalar", name + " must hold a value; it is empty");
    }
    refuse(position == 4   ? "GLIM_c:badFilters"
           : position == 5 ? "GLIM_c:badAlphas"
                           : "GLIM_c:badPenaltyTypes",
           name + " must hold at least " + what + " = " + std::to_string(needed) +
               " doubles; it holds " + std::to_string(holds));
}

mxArray* createMatrix(std::size_t rows, std::size_t columns) {
    return mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), mxREAL);
}

void run(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
    for (int position = 1; position <= 8; ++position) {
        checkRealDouble(prhs[position - 1], position);
    }
    checkImageIs2D(prhs[0]);
    for (int position : {2, 6, 7, 8}) {
        checkHolds(prhs[position - 1], position, 1, "");
    }

    glim::Problem p;
    p.rows = dimension(mxGetM(prhs[0]), "the row count of 'image'");
    p.columns = dimension(mxGetN(prhs[0]), "the column count of 'image'");
    p.filterCount = dimension(mxGetN(prhs[2]), "the column count of 'penaltyTypes'");
    const std::uint64_t pixels = std::uint64_t(p.rows) * std::uint64_t(p.columns);
    const std::uint64_t m = std::uint64_t(p.filterCount);
    checkHolds(prhs[2], 3, m, "m");
    checkHolds(prhs[3], 4, pixels * m, "M*N*m");
    checkHolds(prhs[4], 5, m, "m");

    p.image = mxGetPr(prhs[0]);
    p.epsilon = mxGetPr(prhs[1])[0];
    p.penaltyTypes = mxGetPr(prhs[2]);
    p.filters = mxGetPr(prhs[3]);
    p.alphas = mxGetPr(prhs[4]);
    p.maxIterations = glim::iterationBudget(mxGetPr(prhs[5])[0]);
    p.precision = mxGetPr(prhs[6])[0];
    p.bound = mxGetPr(prhs[7])[0];
    glim::checkProblem(p);

    // Outputs in slot order, as far as they have slots; the host always provides slot 1.
    // Histories without a slot are not kept. Everything is checked against the memory left before
    // the first output exists; the outputs count twice, as a host may copy them when it takes
    // them back (Octave does).
    const int slots = nlhs < 1 ? 1 : nlhs;
    const std::size_t nit = static_cast<std::size_t>(p.maxIterations);
    const std::uint64_t outputs =
        sizeof(double) * (pixels + nit * std::uint64_t(slots < 4 ? slots - 1 : 3) +
                          (slots >= 5 ? pixels * m : 0) + (slots >= 6 ? pixels * 2 : 0));
    glim::requireMemory(2 * outputs + glim::solveStorageBytes(p.rows, p.columns, p.filterCount,
                                                              glim::Engine::fast, 1),
                        "this call (its outputs and working storage)");
    glim::Results r;
    plhs[0] = createMatrix(p.rows, p.columns);
    r.restored = mxGetPr(plhs[0]);
    double** histories[3] = {&r.gapHistory, &r.primalHistory, &r.dualHistory};
    for (int k = 1; k <= 3 && k < slots; ++k) {
        plhs[k] = createMatrix(nit, 1);
        *histories[k - 1] = mxGetPr(plhs[k]);
    }
    if (slots >= 5) {
        const mwSize dims[3] = {mwSize(p.rows), mwSize(p.columns), mwSize(p.filterCount)};
        plhs[4] = mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
        r.lambdas = mxGetPr(plhs[4]);
    }
    if (slots >= 6) {
        const mwSize dims[3] = {mwSize(p.rows), mwSize(p.columns), 2};
        plhs[5] = mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
        r.dualField = mxGetPr(plhs[5]);
    }

    // Ctrl-C ends the call between two iterations: the host's interrupt unwinds through the
    // solve, which releases its storage on the way.
    glim::SolveOptions options;
    options.onIteration = [](std::int32_t) { glim::host::pollInterrupt(); };
    glim::solve(p, r, options);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 8) {
        mexErrMsgIdAndTxt("GLIM_c:badInputCount", "%s", "Bad number of inputs.\n");
    }
    if (nlhs > 6) {
        mexErrMsgIdAndTxt("GLIM_c:tooManyOutputs", "%s", "Too many outputs.\n");
    }

    glim::gateway::mexEntry("GLIM_c", [&] { run(nlhs, plhs, prhs); });
}
