#pragma once
// The files a run writes, checked against the files it reads and against each other before
// anything is read or solved: two of them naming one file would lose one silently.

#include <string>
#include <vector>

namespace glim::cli {

struct NamedFile {
    std::string path;
    std::string role; // for messages: "-o", "--record", "the input", ...
};

// Throws std::runtime_error, naming both roles, for an output that is one of the inputs or an
// earlier output: the same file by device and inode when it exists, else by its path once links
// are followed (io::detail::sameFile). `firstMayBeInput`: outputs[0] may be inputs[0], the
// caller having allowed it (denoise -o with --overwrite-input).
void checkOutputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                  bool firstMayBeInput);

// For --resume: the temporary files that runs killed while writing `targets` (empty ones left
// out) left beside them, removed (io::detail::removeLeftTemporaries) - never one of the files the
// run `reads`. Returns a line for each, saying it was removed or why it could not be, to be said
// as the run's other messages are.
std::string removeLeftTemporaries(const std::vector<std::string>& targets,
                                  const std::vector<NamedFile>& reads);

} // namespace glim::cli
