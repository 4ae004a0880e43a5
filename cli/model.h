#pragma once
// `glim model IN [--page K] [--mask M] [--nodata V]`: the noise model estimated from one slice,
// one filter description a line, to pass back with --filter: the model `glim denoise` restores
// that slice with under --filter auto (one slice a model), missing data left out as it leaves it.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace glim::cli {

struct ModelSettings {
    std::string input;
    int page = 1;                 // from 1
    std::string weights;          // study only: the weight rule's constants, S,P,W,L[,const]
    std::string mask;             // as denoise's --mask
    std::optional<double> nodata; // as denoise's --nodata
};

// The subcommand and its options, on `app`.
CLI::App* addModelCommand(CLI::App& app, ModelSettings& s);

// Prints the model; an empty one prints one line on stderr. Returns the exit status; failures
// throw as the tool's other commands do (std::invalid_argument for a bad command line).
int model(const ModelSettings& s);

} // namespace glim::cli
