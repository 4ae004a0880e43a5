#pragma once
// The convergence record of a run: per slice, the method that solved it and the gap, primal and
// dual values at the iterations where it evaluated them (0, 10, 20, ...), written as JSON or CSV.

#include "cli/atomic_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glim::cli {

struct SliceRecord {
    std::int32_t slice = 0; // from 1, as the tool's messages and --picture-slice count
    std::int32_t lastIteration = 0;
    bool converged = false;
    std::string method;    // what solved the slice: "fourier" or "primal-dual"
    bool fellBack = false; // solved in the image alone first, its fields beyond the bound
    double scale = 1.0;
    double seconds = 0.0;
    std::vector<std::int32_t> iterations; // 0, 10, 20, ... up to the last evaluation
    std::vector<double> gap, primal, dual;
    std::string console; // the solver's console lines
    // Under --filter auto, the descriptions of the slice's noise model (empty: none found, the
    // slice not solved, its method "none").
    std::optional<std::vector<std::string>> model;
    // Under --filter auto, whether no stripe family stood out and the axis prior was taken.
    bool axisPrior = false;
    // The dead columns and rows, from 1, filled from their neighbours (restore/dead_lines.h).
    std::vector<std::int32_t> deadColumns, deadRows;
    // Under --keep-white-noise, the white-noise components the slice's output kept (0: none of
    // its filters is a dirac).
    std::optional<std::int32_t> whiteNoiseKept;
};

enum class RecordFormat { json, csv };

// The format of a record written to `path`: its extension, .json or .csv in any case. Throws
// std::runtime_error naming the file for any other name.
RecordFormat recordFormatOf(const std::string& path);

// Writes `records` for `path`, JSON when it ends in .json ({"slices":[...]}, one object a line,
// every double as a JSON float, NaN and infinities as null), CSV when in .csv (one row per slice
// and evaluation: slice,iteration,gap,primal,dual,method, model under --filter auto and
// whiteNoiseKept under --keep-white-noise), into a temporary file that the caller commits: put
// in place with the run's other outputs. Throws std::runtime_error naming the file.
std::unique_ptr<AtomicFile> stageRecord(const std::string& path,
                                        const std::vector<SliceRecord>& records);

} // namespace glim::cli
