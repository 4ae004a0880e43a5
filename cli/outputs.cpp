/*
 * Guards the files a run writes. checkOutputs() compares each output with the inputs and then with
 * the outputs before it, and throws at the first clash. removeLeftTemporaries() clears what
 * interrupted runs left beside the targets and gathers the messages into one string for the caller
 * to print.
 */
#include "cli/outputs.h"

#include "io/posix_file.h"

#include <stdexcept>

namespace glim::cli {

void checkOutputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                  bool firstMayBeInput) {
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const NamedFile& out = outputs[k];
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            // Only the pair outputs[0] and inputs[0] can be exempt: even with the flag set,
            // outputs[1] naming inputs[0] is refused.
            if ((k > 0 || j > 0 || !firstMayBeInput) &&
                io::detail::sameFile(out.path, inputs[j].path)) {
                throw std::runtime_error(out.path + ": " + out.role + " names " + inputs[j].role +
                                         ", which the run reads; write it to another file");
            }
        }
        // Stopping at k checks each pair once and never an output against itself.
        for (std::size_t j = 0; j < k; ++j) {
            if (io::detail::sameFile(out.path, outputs[j].path)) {
                throw std::runtime_error(out.path + ": " + out.role + " names the same file as " +
                                         outputs[j].role + "; give each output its own file");
            }
        }
    }
}

std::string removeLeftTemporaries(const std::vector<std::string>& targets,
                                  const std::vector<NamedFile>& reads) {
    std::vector<std::string> kept;
    for (const NamedFile& f : reads) {
        kept.push_back(f.path);
    }
    std::string lines;
    for (const std::string& target : targets) {
        if (target.empty()) {
            continue;
        }
        for (const io::detail::LeftTemporary& left :
             io::detail::removeLeftTemporaries(target, kept)) {
            // A file that cannot be removed only adds a line with the reason, and the loop goes
            // on.
            lines += left.error == 0 ? target + ": removed " + left.path +
                                           ", left by an interrupted run (--resume)\n"
                                     : "glim: " + left.path +
                                           ": left by an interrupted run; cannot be removed: " +
                                           io::detail::errnoText(left.error) + "\n";
        }
    }
    return lines;
}

} // namespace glim::cli
