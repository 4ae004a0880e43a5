#pragma once
// Checks of the tool's option values that more than one command declares.

#include <CLI/CLI.hpp>

#include <string>

namespace glim::cli {

// An empty value - a shell variable not set - is refused, not taken for the option left out.
inline CLI::Validator nonEmpty(const std::string& expected) {
    return CLI::Validator(
        [expected](std::string& text) {
            return text.empty() ? "must be " + expected + "; it is empty" : std::string();
        },
        "");
}

} // namespace glim::cli
