#pragma once
// `glim denoise`: restores every page of an image file and writes the result in the input's
// sample type and size.

#include "cli/outputs.h"
#include "io/image_io.h"
#include "restore/model_restore.h"
#include "restore/options.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glim::cli {

class Progress;

struct DenoiseSettings {
    std::string input, output;
    restore::RestoreOptions restore; // its threads are replaced by `threads`
    int jobs = 0;                    // 0 = every core, or as many as `memory` holds
    std::uint64_t memory = 0;        // bytes of working memory to plan for; 0 = no limit
    std::string memoryText;          // as given, for the messages
    int threads = 0;  // per slice; 0 = the cores the slices at once leave over (splitCores)
    int channel = -1; // -1: grey images only
    bool quiet = false;
    double progressInterval = 5.0; // seconds between the lines written when not on a terminal
    bool verbose = false;
    bool overwriteInput = false;
    bool nameInput = false;         // one of many files: its messages start with its name
    std::string record;             // .json or .csv, or empty
    std::string picture;            // .png, or empty
    std::string compression;        // a TIFF output's: none, deflate, lzw, zstd; "": the input's
    std::string predictor;          // a TIFF output's: none, horizontal, input; "": the input's
    std::int32_t pictureSlice = -1; // -1: the middle slice
    std::string mask;               // one page for every slice or one per slice; non-zero = data
    std::optional<double> nodata;   // the samples that hold no data, as read
    // A multi-page output's pages kept by an interrupted run of the same input and settings are
    // taken over instead of solved again (see partial_stack.h); without it they are dropped.
    bool resume = false;
};

// What a folder's worker keeps from file to file: the plan of its files' size, the folder's
// (restore::SizePlans), and under a fixed filter set its restorer on it, so that the next file of
// that size makes neither.
struct KeptPlans {
    std::shared_ptr<const restore::SizePlan> plan;
    std::unique_ptr<restore::Restorer> fixed;
};

// A single-page file restored beside others (a folder's files in parallel): its messages are
// kept here, whole lines, for the batch to print in its own order, an interruption is left for
// the batch to report, and its slice counts on the batch's progress as `worker`. With `plans`,
// its plan is the folder's of its size, taken through the worker's `kept`.
struct Beside {
    Progress* progress = nullptr;
    int worker = 0;
    std::string messages;
    restore::SizePlans* plans = nullptr;
    KeptPlans* kept = nullptr;
};

// Runs the job. Returns the exit status: 0 done, 1 failed (with a message on standard error, or
// in beside->messages), 130 interrupted; nothing is left under the output's name unless every
// page was written. An interrupted multi-page output keeps its finished leading pages beside it
// for `resume`. For the tests, the environment variable GLIM_TEST_STOP_AFTER=K stops a
// multi-page run as an interrupt does once K of its pages are kept.
int denoise(const DenoiseSettings& settings, Beside* beside = nullptr);

// The files the job reads: the input, the patterns of its file: filters, the mask.
std::vector<NamedFile> filesRead(const DenoiseSettings& settings);

// What one slice of `info` at a time takes, as denoise() plans it: its working memory, of which
// `plan` is what the files of one size share (a fixed filter set's plan and stack; under auto
// none: each slice's model has its own), and the threads of its solve.
struct SliceNeed {
    std::uint64_t bytes = 0;
    std::uint64_t plan = 0;
    int threads = 1;
};
SliceNeed oneSliceNeed(const DenoiseSettings& settings, const io::ImageInfo& info);

// Called from the tool's signal handler (interrupt, termination, hang-up, quit, a CPU-time
// limit): the run stops at the next iteration, or before its outputs are put in place, and
// writes nothing.
void requestStop();
bool stopWasRequested();

} // namespace glim::cli
