#pragma once
// The MEX / MX operations the glim gateways call, as an in-process host double for tests and
// fuzzing (tests/mexhost/mex_host.h drives it). Written from what the gateways rely on: arrays
// with a class, complexity, sparsity and dimensions; host-managed storage; console text; an error
// exit that does not return. Only what the gateways use is declared.

#include <cstddef>

typedef std::size_t mwSize;
typedef std::size_t mwIndex;

typedef struct glim_mexhost_array mxArray;

// In the order whose codes the MEX interface documents (double is 6).
typedef enum {
    mxUNKNOWN_CLASS,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL, mxCOMPLEX } mxComplexity;

extern "C" {

// The module's entry point, defined by the gateway.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

typedef bool mxLogical;

bool mxIsDouble(const mxArray* a);
bool mxIsComplex(const mxArray* a);
bool mxIsSparse(const mxArray* a);
bool mxIsChar(const mxArray* a);
const char* mxGetClassName(const mxArray* a);

// Rows; columns (the product of every dimension after the first); elements; dimensions (>= 2);
// the dimensions themselves, valid while the array lives.
std::size_t mxGetM(const mxArray* a);
std::size_t mxGetN(const mxArray* a);
std::size_t mxGetNumberOfElements(const mxArray* a);
mwSize mxGetNumberOfDimensions(const mxArray* a);
const mwSize* mxGetDimensions(const mxArray* a);

// The real double data, column-major; null for an empty array. Only for double arrays.
double* mxGetPr(const mxArray* a);

// Zero-filled arrays owned by the host; created during a call, they are the call's until
// returned through an output slot.
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid,
                              mxComplexity complexity);
mxArray* mxCreateDoubleScalar(double value);
// A 1 x strlen(text) char row.
mxArray* mxCreateString(const char* text);
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames);
// The struct takes `value` over, releasing what the field held.
void mxSetField(mxArray* s, mwIndex index, const char* fieldname, mxArray* value);

mxClassID mxGetClassID(const mxArray* a);
bool mxIsEmpty(const mxArray* a);
bool mxIsStruct(const mxArray* a);
bool mxIsLogical(const mxArray* a);
bool mxIsNumeric(const mxArray* a);
// The samples of a numeric or logical array (a double array's real data); null when empty.
void* mxGetData(const mxArray* a);
mxLogical* mxGetLogicals(const mxArray* a);
// The first element of a double or logical array; 0 for an empty one.
double mxGetScalar(const mxArray* a);
int mxGetNumberOfFields(const mxArray* a);
const char* mxGetFieldNameByNumber(const mxArray* a, int number);
mxArray* mxGetFieldByNumber(const mxArray* a, mwIndex index, int number);
// Null when the struct has no such field.
mxArray* mxGetField(const mxArray* a, mwIndex index, const char* fieldname);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity);
mxArray* mxCreateLogicalScalar(bool value);
// An m x n cell array of empty elements; the cell takes `value` over as mxSetField does.
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
void mxSetCell(mxArray* cell, mwIndex index, mxArray* value);
// Releases an array the module created and has not placed in a struct or cell.
void mxDestroyArray(mxArray* a);

// A char array's text into buf, NUL-terminated: 0 when it fits, 1 when cut short or not char.
int mxGetString(const mxArray* a, char* buf, mwSize buflen);

void* mxMalloc(std::size_t n);
void mxFree(void* p);

int mexPrintf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Evaluates `command` in the caller's workspace; 0 when it succeeds. The double evaluates
// nothing; a host acts on a pending interrupt here, which the double models on request
// (CallOptions::interruptAtEvaluation) by unwinding the module's frames as the error exit does.
int mexEvalString(const char* command);

// Ends the call with an error; never returns to the module.
void mexErrMsgIdAndTxt(const char* id, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

} // extern "C"
