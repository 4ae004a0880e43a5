#pragma once
// `glim denoise`: restores every page of an image file and writes the result in the input's
// sample type and size.

#include "restore/options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace glim::cli {

struct DenoiseSettings {
    std::string input, output;
    restore::RestoreOptions restore; // its threads are replaced by `threads`
    int jobs = 0;                    // 0 = every core, or as many as `memory` holds
    std::uint64_t memory = 0;        // bytes of working memory to plan for; 0 = no limit
    std::string memoryText;          // as given, for the messages
    int threads = 0;  // per slice; 0 = up to 8 for one image of 1024 x 1024 or more, else 1
    int channel = -1; // -1: grey images only
    bool quiet = false;
    double progressInterval = 5.0; // seconds between the lines written when not on a terminal
    bool verbose = false;
    bool overwriteInput = false;
    bool nameInput = false;         // one of many files: its messages start with its name
    std::string record;             // .json or .csv, or empty
    std::string picture;            // .png, or empty
    std::string compression;        // a TIFF output's: none, deflate, lzw, zstd; "": the input's
    std::int32_t pictureSlice = -1; // -1: the middle slice
    // A multi-page output's pages kept by an interrupted run of the same input and settings are
    // taken over instead of solved again (see partial_stack.h); without it they are dropped.
    bool resume = false;
};

// Runs the job. Returns the exit status: 0 done, 1 failed (with a message on standard error),
// 130 interrupted; nothing is left under the output's name unless every page was written. An
// interrupted multi-page output keeps its finished leading pages beside it for `resume`.
// For the tests, the environment variable GLIM_TEST_STOP_AFTER=K stops a multi-page run as an
// interrupt does once K of its pages are kept.
int denoise(const DenoiseSettings& settings);

// Called from the tool's signal handler (interrupt, termination, hang-up, quit, a CPU-time
// limit): the run stops at the next iteration, or before its outputs are put in place, and
// writes nothing.
void requestStop();
bool stopWasRequested();

} // namespace glim::cli
