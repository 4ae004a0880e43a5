#pragma once
// `glim model IN [--page K]`: the noise model estimated from one slice, one filter description
// a line, to pass back with --filter.

#include <CLI/CLI.hpp>

#include <string>

namespace glim::cli {

struct ModelSettings {
    std::string input;
    int page = 1;        // from 1
    std::string weights; // study only: the weight rule's constants, S,P,W,L[,const]
};

// The subcommand and its options, on `app`.
CLI::App* addModelCommand(CLI::App& app, ModelSettings& s);

// Prints the model; an empty one prints one line on stderr. Returns the exit status; failures
// throw as the tool's other commands do (std::invalid_argument for a bad command line).
int model(const ModelSettings& s);

} // namespace glim::cli
