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
    // Why a folder of the inputs could not be listed, naming it ("" for a file to restore): it
    // counts as a file that failed, `input` names it and `output` is empty.
    std::string failure;
};

// The files of a batch, and what the walk of its folders passed over and why, for -v.
struct BatchListing {
    std::vector<BatchFile> files;
    std::vector<std::string> passedOver; // "<path>: passed over, <why>"
};

// Whether `path` is an OME-Zarr store, which the Python package restores, not a file or a folder
// of slices: a name whose extension is .zarr (any case, io/file_name.h), or a folder holding
// .zattrs or .zgroup.
bool isZarr(const std::string& path);

// What the tool says of a .zarr input or output.
inline constexpr const char* zarrAdvice = "OME-Zarr is read and written by the Python package: "
                                          "python3 -m glim.dask in.zarr out.zarr (see README)";

// Whether `paths` make a batch: more than one, or a folder. Then -o names a folder.
bool isBatch(const std::vector<std::string>& paths);

// The files of `paths` and where each is written under `outputFolder`: a file given by name
// goes to its name in the folder, a folder's files to their path below it. Files whose name
// matches `pattern` (a shell glob, case-insensitive; empty: *.tif, *.tiff, *.png) are taken,
// hidden files and folders and OME-Zarr stores left out, in name order. Links to files are
// followed, links to folders are not. An entry that matches but whose kind cannot be told (a
// link that leads nowhere, a folder on the way that cannot be searched) is taken, for its run to
// say why it fails; a folder that cannot be listed is an entry that failed, and the walk goes on
// with the rest. FIFOs, sockets and devices are passed over. Throws std::runtime_error for an
// output folder inside an input folder, an output that is an input, two inputs written to one
// file, or nothing found (naming `paths`).
BatchListing listBatch(const std::vector<std::string>& paths, const std::string& pattern,
                       const std::string& outputFolder);

// Runs `settings` on each input of `paths`: one file with -o a file as denoise() does, else
// every file of listBatch(): single-page files up to -j at once (as many as memory holds, each
// file's need counted whole), a multi-page stack alone with its slices at once, in the files'
// order; each file's messages are printed together, in that order. With `resume`, an output that
// exists is left as it is - outputs are put in place whole, so one that exists is complete -
// unless a partial is beside it (PartialStack::besides), which a finished run removes; the
// temporary files killed runs left beside the outputs are removed, each said. -v names what the
// walk passed over. Returns the exit status: 0 done, 1 some file or folder failed (each named,
// then "glim: F of N files failed", a folder that could not be listed one of them), 130
// interrupted. For the tests, the environment variable GLIM_TEST_STOP_AFTER_FILES=K stops the run
// as an interrupt does once K single-page files are done.
int denoiseAll(const DenoiseSettings& settings, const std::vector<std::string>& paths,
               const std::string& pattern, bool resume);

} // namespace glim::cli
