#pragma once
// `glim denoise` on many inputs: files and folders, searched recursively, restored into an output
// folder that mirrors their tree, single-page files several at once. One file's failure is
// reported and the others go on.

#include "cli/denoise.h"

#include <string>
#include <vector>

namespace glim::cli {

struct BatchFile {
    std::string input, output;
};

// Whether `path` is an OME-Zarr store, which the Python package restores, not a file or a folder
// of slices: a name ending in .zarr (any case), or a folder holding .zattrs or .zgroup.
bool isZarr(const std::string& path);

// What the tool says of a .zarr input or output.
inline constexpr const char* zarrAdvice = "OME-Zarr is read and written by the Python package: "
                                          "python3 -m glim.dask in.zarr out.zarr (see README)";

// Whether `paths` make a batch: more than one, or a folder. Then -o names a folder.
bool isBatch(const std::vector<std::string>& paths);

// The files of `paths` and where each is written under `outputFolder`: a file given by name
// goes to its name in the folder, a folder's files to their path below it. Files whose name
// matches `pattern` (a shell glob, case-insensitive; empty: *.tif, *.tiff, *.png) are taken,
// hidden files and folders and OME-Zarr stores left out, in name order. Throws std::runtime_error
// for an output folder inside an input folder, an output that is an input, two inputs written to
// one file, or no file found (naming `paths`).
std::vector<BatchFile> listBatch(const std::vector<std::string>& paths, const std::string& pattern,
                                 const std::string& outputFolder);

// Runs `settings` on each input of `paths`: one file with -o a file as denoise() does, else
// every file of listBatch(): single-page files up to -j at once (as many as memory holds, each
// file's need counted whole), a multi-page stack alone with its slices at once, in the files'
// order; each file's messages are printed together, in that order. With `resume`, an output that
// exists is left as it is - outputs are put in place whole, so one that exists is complete -
// unless a partial is beside it (PartialStack::besides), which a finished run removes; the
// temporary files killed runs left beside the outputs are removed, each said. Returns
// the exit status: 0 done, 1 some file failed (each named, then "glim: F of N files failed"), 130
// interrupted. For the tests, the environment variable GLIM_TEST_STOP_AFTER_FILES=K stops the run
// as an interrupt does once K single-page files are done.
int denoiseAll(const DenoiseSettings& settings, const std::vector<std::string>& paths,
               const std::string& pattern, bool resume);

} // namespace glim::cli
