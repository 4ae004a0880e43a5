/*
 * Estimates the noise model of one slice and prints its filter descriptions on stdout, with notes
 * going to stderr so that the output can be passed on as it is. addModelCommand() ties the options
 * to a ModelSettings, which model() reads once the command line is parsed. model() settles the
 * weights before it opens the image, then checks the page number and the missing data before it
 * reads the slice.
 */
#include "cli/model.h"

#include "cli/missing_data.h"
#include "io/image_io.h"
#include "restore/model_restore.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace glim::cli {

// The options write straight into `s`, which must outlive the parse; the command returned belongs
// to `app`.
CLI::App* addModelCommand(CLI::App& app, ModelSettings& s) {
    CLI::App* command = app.add_subcommand(
        "model", "Print the noise model estimated from a slice, one --filter description a line");
    command->footer("The descriptions are what --filter auto solves with: pass them back with "
                    "-f to restore the same way,\nor edit them. No output (and a note on stderr) "
                    "when no noise was found.");
    command->add_option("input", s.input, "Image file: TIFF (pages = slices) or PNG")
        ->required()
        ->check(CLI::ExistingFile);
    // The lower bound keeps `page - 1` from going negative; the input's own page count is checked
    // in model(), once the file is open.
    command->add_option("--page", s.page, "The slice to estimate from, from 1 (default: 1)")
        ->check(CLI::Range(1, 1 << 30));
    addMissingDataOptions(*command, s.mask, s.nodata);
    // An empty group name hides the option from the help, though it still parses.
    command->add_option("--weights", s.weights)->group(""); // studies of the weight rule
    return command;
}

int model(const ModelSettings& s) {
    restore::ModelWeights weights = restore::defaultModelWeights();
    if (!s.weights.empty()) {
        // In the order the numbers are written: S, P, W, L.
        double* fields[] = {&weights.stripe, &weights.periodic, &weights.white, &weights.line};
        const char* text = s.weights.c_str();
        for (double* field : fields) {
            char* end = nullptr;
            *field = std::strtod(text, &end);
            // Written as !(x > 0) so that NaN is refused along with zero and negatives.
            if (end == text || !(*field > 0.0)) {
                throw std::invalid_argument("--weights '" + s.weights +
                                            "': expected four positive numbers S,P,W,L[,const]");
            }
            // Steps over one comma. For "1,2" the third pass starts at the end of the text, reads
            // no number and is refused.
            text = *end == ',' ? end + 1 : end;
        }
        // "1,2,3,4,const" leaves "const" here and turns gradientScale off.
        weights.gradientScale = std::string(text) != "const";
    }
    auto reader = io::ImageReader::open(s.input);
    const io::ImageInfo& info = reader->info();
    if (s.page > info.pages) {
        throw std::invalid_argument("--page " + std::to_string(s.page) + ": " + s.input + " has " +
                                    std::to_string(info.pages) + " page(s)");
    }
    const MissingDataPages missing(s.input, info, s.mask, s.nodata);
    std::vector<double> slice(std::size_t(info.rows) * std::size_t(info.columns));
    reader->readPage(s.page - 1, slice.data());
    const std::string subject = s.input + " page " + std::to_string(s.page);
    // Holds pointers into `slice` and `missing`, so both must live until sliceModel() returns.
    const restore::SliceInput in{
        info.rows, info.columns, slice.data(), subject, missing.valid(s.page - 1), missing.nodata};
    const restore::NoiseModel m = restore::sliceModel(in, restore::RestoreOptions(), weights);
    // Finding no noise is not a failure: stdout stays empty and the status is still 0.
    if (m.filters.empty()) {
        std::fprintf(stderr, "glim: no noise found in %s\n", subject.c_str());
    } else if (m.axisPrior) {
        std::fprintf(stderr, "glim: no stripe family found in %s: the axis prior was used\n",
                     subject.c_str());
    }
    for (const restore::FilterSpec& f : m.filters) {
        std::printf("%s\n", f.text.c_str());
    }
    return 0;
}

} // namespace glim::cli
