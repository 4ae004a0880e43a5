// glim: remove stripes and other stationary noise from images and image stacks.

#include "cli/batch.h"
#include "cli/denoise.h"
#include "cli/filter_view.h"
#include "cli/memory_limit.h"
#include "cli/missing_data.h"
#include "cli/model.h"
#include "cli/option_checks.h"
#include "cli/outputs.h"
#include "cli/progress.h"
#include "io/image_io.h"
#include "restore/filter_description.h"
#include "restore/options.h"
#include "restore/restore.h"
#include "solver/memory.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

// Turns the command line into one of three commands, denoise, model or filter, and the outcome
// into the exit status. main first installs the signal handlers, then binds the options to local
// settings that CLI11 fills while parsing. Options from the restoration's table stay text until
// parsing is over: optionValue checks each given text during the parse and reads it again
// afterwards, so help, limits and values come from the same row. denoise and model then hand their
// settings to functions of their own, while filter builds and writes its pages here. A signal only
// records a request to stop, which the filter loop polls before anything is committed.
constexpr const char* scalingHelp =
    R"(Intensities: every slice is divided by its robust range - the 99.9th minus the 0.1th
percentile of its values - before the solve and multiplied back after it, so the weights
alpha, epsilon and the bound are in units of that range and behave the same for 8-bit, 16-bit
or float data, whatever the exposure. --scale VALUE divides by VALUE instead.
Output: the input's sample type and size. Integer types are rounded to nearest and values
outside the type's range are clipped to it; float types are written as computed.
Filters (repeat --filter). Default: auto, the noise model estimated from each slice (with
--model-slices K, from each block of K slices together), printed per slice by -v. A slice
without noise found is written as it is read. Where no stripe family stands out, the stripes
are taken to run down the columns (the axis prior: the default set's lines, weighted 3 times).
With any filter, dead columns and rows (one value end to end) are filled from their
neighbours before the solve. --filter default is the
fixed set of three vertical lines and a dirac:%DEFAULTS%
  dirac[:alpha=A,penalty=P]                         white noise
  line[:angle=DEG,width=PX,length=PX,alpha=A,penalty=P]
                                                    straight stripes; angle 0 = vertical,
                                                    width/length = full width at half maximum
  gabor[:angle=DEG,period=PX,width=PX,length=PX,alpha=A,penalty=P]
                                                    periodic stripes of the given period
  file:path=IMAGE[,alpha=A,penalty=P]               a pattern from an image, centred
  profile[:angle=DEG,along=A1/../A20,across=B1/../B20,alpha=A,penalty=P]
                                                    stripes of a measured spectrum (what
                                                    `glim model` prints): power A(f) across
                                                    the stripes times B(f) along them, at
                                                    0 and 2^(-k/2)/2 cycles/pixel, k=18..0
  angle: degrees from vertical, rows counted downwards: angle=20: stripes running down and
  to the right, 20 degrees from vertical (top left to bottom right); -20 down and to the
  left; 90 horizontal. `glim filter line:angle=20 --size 64x64 -o f.png` shows one.
  penalty: 1 (abs), 2 (quadratic, default), 3 (bound)
Many inputs: `glim denoise data/ -o out/` restores every image below data/ into out/, the
same tree and file names; a file that fails is named and the others go on. Single-page files
run -j at once (as many as memory holds), a stack alone with its slices -j at once; the
outputs are those of -j 1, each file's messages printed together in the files' order.
Exit status: 0 done, 1 failed (nothing written; of many files, some failed), 2 bad command
line, 130 interrupted (a stack keeps its finished pages for --resume).)";

// Put in front of the shared footer for `glim filter`. Rows and columns count from 1 here, from 0
// in filterView: with 64 rows the centre is row 33 here and row 32 there. The grey limits follow
// from 128 + 127 v / max|v|, which gives 255 at the largest positive value and 1 at an equally
// large negative one.
constexpr const char* filterPictureHelp =
    R"(A .png is the filters to look at, 8-bit grey, side by side in the order given, each
centred - its (0, 0) at row ROWS/2 + 1, column COLUMNS/2 + 1, rounded down - and scaled on
its own: 0 is grey 128, the largest |value| 255, or 1 where it is negative.
)";

// The help text with the default filter set spelled out.
std::string helpText() {
    using glim::restore::FilterSpec;
    // Each entry added below starts with its own line break, because the set is spliced in
    // directly after the colon that ends the sentence in scalingHelp.
    std::string set;
    for (const FilterSpec& f : glim::restore::defaultFilterSet()) {
        // %g writes at most six significant digits, so four numbers and the fixed text stay well
        // within 128 bytes; snprintf would cut a longer line short instead of overrunning the
        // buffer.
        char line[128];
        if (f.kind == FilterSpec::Kind::line) {
            std::snprintf(line, sizeof line, "\n    line:angle=%g,width=%g,length=%g,alpha=%g",
                          f.angle, f.width, f.length, f.alpha);
        } else {
            // Every kind other than a line is printed as a dirac, so a default set that gains a
            // third kind needs a branch of its own here.
            std::snprintf(line, sizeof line, "\n    dirac:alpha=%g", f.alpha);
        }
        set += line;
    }
    // These specs supply the numbers for the closing lines of the list, so the help follows a
    // change of the defaults without being edited.
    const FilterSpec line = glim::restore::defaultSpec(FilterSpec::Kind::line);
    const FilterSpec gabor = glim::restore::defaultSpec(FilterSpec::Kind::gabor);
    const FilterSpec dirac = glim::restore::defaultSpec(FilterSpec::Kind::dirac);
    char kinds[256];
    std::snprintf(kinds, sizeof kinds,
                  "\n  what a line leaves out: width=%g, length=%g, alpha=%g; a gabor: width=%g,"
                  "\n  length=%g, period=%g, alpha=%g; a dirac: alpha=%g",
                  line.width, line.length, line.alpha, gabor.width, gabor.length, gabor.period,
                  gabor.alpha, dirac.alpha);
    set += kinds;
    std::string text = scalingHelp;
    // The 10 is the length of the marker %DEFAULTS%, which has to stay in scalingHelp: without it
    // find returns npos and replace throws std::out_of_range, and helpText runs before main's try
    // blocks.
    text.replace(text.find("%DEFAULTS%"), 10, set);
    return text;
}

// A value of a row of the option table, as the tool reads it: one of the row's names, or a
// number within its limits. CLI11's ranges let NaN through (every comparison with it is false),
// so the row's own check decides.
double optionValue(const glim::restore::OptionInfo& info, const std::string& text) {
    namespace r = glim::restore;
    // A row that takes names alone goes to namedValue whatever the text is, so an unknown name is
    // dealt with there. A numeric row accepts its first name besides numbers. For the scale that
    // name becomes 0.0 and bypasses checkedValue, so the row's limits are not applied to it.
    if (r::namedOnly(info) || (!info.names.empty() && text == info.names[0])) {
        return info.field == r::OptionField::scale ? 0.0
                                                   : r::namedValue(info, text, r::FrontEnd::tool);
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5x" leaves end before the x and is
    // refused. Empty text needs its own test: there end equals both the start and the end of the
    // string, which would look like a number read in full.
    if (text.empty() || end != text.c_str() + text.size()) {
        throw r::OptionError(r::optionName(info, r::FrontEnd::tool) + " must be " +
                             r::expectedValue(info) + "; it is '" + text + "'");
    }
    return r::checkedValue(info, v, r::FrontEnd::tool);
}

// The limits as the help shows them: "INT in [1 - 2147483647]", "FINITE > 0 or auto".
std::string shownLimits(const glim::restore::OptionInfo& info) {
    namespace r = glim::restore;
    if (r::namedOnly(info)) {
        std::string text;
        for (const char* name : info.names) {
            // The bar goes in front of every name but the first, so the list neither begins nor
            // ends with one.
            text += (text.empty() ? "" : "|") + std::string(name);
        }
        return text;
    }
    char text[64];
    if (info.integer) {
        // %.0f prints the limits, which are doubles, in full: %g would show 2147483647 as
        // 2.14748e+09.
        std::snprintf(text, sizeof text, "INT in [%.0f - %.0f]", info.low, info.high);
    } else {
        // Only the lower limit is shown for a row that is not an integer. The word auto is fixed
        // text, so the name a numeric row accepts must be auto for the help to be right.
        std::snprintf(text, sizeof text, "FINITE %s %g%s", info.lowIncluded ? ">=" : ">", info.low,
                      info.names.empty() ? "" : " or auto");
    }
    return text;
}

// The default as the help shows it: the name it stands for, or the number.
std::string defaultText(const glim::restore::OptionInfo& info) {
    // Where a row has names, its default is an index into them, even if the row takes numbers too:
    // a default of 0 shows names[0]. The index must therefore lie within the list.
    if (!info.names.empty()) {
        return info.names[static_cast<std::size_t>(info.defaultValue)];
    }
    char text[32];
    // This text is more than help: main stores it as the option's value and optionValue reads it
    // back when the option is not given. A default therefore has to survive six significant
    // digits; 0.05 does, 1234567 would come back as 1234570.
    std::snprintf(text, sizeof text, "%g", info.defaultValue);
    return text;
}

// --progress-interval: seconds from 0 to a day. NaN passes CLI11's own comparisons, and strtod
// alone would take "5x" as 5.
std::string progressIntervalError(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // isfinite turns away NaN and infinity, which strtod reads as valid numbers. Zero passes, as
    // it has a meaning of its own: one line per finished slice.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0) {
        return "must be a finite number of seconds, 0 or more";
    }
    if (v > glim::cli::longestProgressInterval) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", glim::cli::longestProgressInterval);
        return "must be at most " + std::string(limit) + " seconds (a day); it is " + text;
    }
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error
    // to show.
    return {};
}

// Runs in signal context, where only async-signal-safe work is allowed, so it does nothing beyond
// passing the request on. Whatever requestStop does is bound by the same rule.
void onSignal(int) {
    glim::cli::requestStop();
}

// Interrupt, termination, a closed terminal or ssh session (hang-up), quit and a CPU-time limit
// stop the run like Ctrl-C: its temporary files are removed and it exits with 130. A signal the
// tool was started with ignored (nohup, a background job) stays ignored. A write to a closed
// pipe (EPIPE) and past a file-size limit (EFBIG) fails as a write, instead of killing the
// process with a temporary file left behind.
void setUpSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) {
        // With a null new action, sigaction only reports the current one. It has to be asked
        // before ours is installed, since afterwards an inherited SIG_IGN could no longer be told
        // apart.
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets a read or write that a signal interrupts carry on where the system can
        // restart it, instead of failing with EINTR. The stop then takes effect at the next poll
        // and not as a false I/O error.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// Keeps the order given and expands the default set in place, so one text can yield several specs:
// a dirac followed by default gives that dirac and then the whole set. For `glim filter` this
// order is the order of the pages. The name auto has no case here; denoise deals with it before
// calling.
std::vector<glim::restore::FilterSpec> parseFilters(const std::vector<std::string>& texts) {
    namespace r = glim::restore;
    std::vector<r::FilterSpec> specs;
    for (const std::string& t : texts) {
        if (t == r::defaultFilters) {
            const std::vector<r::FilterSpec> set = r::defaultFilterSet();
            specs.insert(specs.end(), set.begin(), set.end());
        } else {
            specs.push_back(r::parseFilterSpec(t));
        }
    }
    return specs;
}

// ROWSxCOLUMNS, digits alone on either side. Each side is read in full and checked against the
// int it becomes (scanf's %d would have taken a sign or spaces, and wrapped 4294967297 into 1).
std::pair<int, int> parseSize(const std::string& text) {
    // Never returns normally, so the code after each call can rely on the test having passed. main
    // turns std::invalid_argument into exit status 2.
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("--size '" + text + "': " + why);
    };
    const std::string expected = "expected ROWSxCOLUMNS, e.g. 512x512";
    const auto side = [&](const char* from, char** end) {
        // Asking for a digit first shuts out the signs and leading spaces strtoll would accept.
        // The cast is needed because isdigit is undefined for a negative char.
        if (!std::isdigit(static_cast<unsigned char>(*from))) {
            refuse(expected);
        }
        // strtoll sets errno on failure but does not clear it on success, so a leftover ERANGE
        // would make a good number look too large.
        errno = 0;
        const long long v = std::strtoll(from, end, 10);
        if (v <= 0) {
            refuse(expected);
        }
        // The comparison is made in long long, before the cast, so 4294967297 is refused here
        // instead of wrapping to 1. A number too long even for long long comes back as the largest
        // one with ERANGE and ends here too.
        if (errno == ERANGE || v > std::numeric_limits<int>::max()) {
            refuse("ROWS and COLUMNS must be at most " +
                   std::to_string(std::numeric_limits<int>::max()));
        }
        return static_cast<int>(v);
    };
    char* end = nullptr;
    const int rows = side(text.c_str(), &end);
    // For "64x32" the first call stops at the x and the second starts one past it. For "64" alone,
    // end is at the terminating zero and the text is refused, so end + 1 is never read beyond the
    // string.
    if (*end != 'x' && *end != 'X') {
        refuse(expected);
    }
    const int columns = side(end + 1, &end);
    // Anything after the second number is refused: "64x32x3" stops at the second x.
    if (*end != '\0') {
        refuse(expected);
    }
    return {rows, columns};
}

} // namespace

// CLI11 keeps references to the variables its options fill, so the settings and text lists
// declared here must stay alive, and must not move, until app.parse has returned.
int main(int argc, char** argv) {
    setUpSignals();
    namespace r = glim::restore;
    CLI::App app{"glim removes stripes, scan lines and other stationary noise from grey images."};
    // Exactly one subcommand must be given. The code after parsing counts on it: what is neither
    // denoise nor model must be filter.
    app.require_subcommand(1);
    app.set_version_flag("--version", "glim " GLIM_VERSION);

    glim::cli::DenoiseSettings s;
    std::vector<std::string> filterTexts;
    // Counts from 1 as the user does, with 0 for not given; it is converted to the 0-based
    // s.pictureSlice after parsing.
    int pictureSlice = 0;

    CLI::App* denoise = app.add_subcommand("denoise", "Restore an image or every page of a stack");
    const std::string footer = helpText();
    denoise->footer(footer);
    std::vector<std::string> inputs;
    std::string pattern;
    bool resume = false;
    denoise
        ->add_option("input", inputs,
                     "Image files - TIFF (pages = slices) or PNG - or folders, searched "
                     "recursively; OME-Zarr (.zarr): python3 -m glim.dask IN OUT")
        ->required()
        ->check(CLI::ExistingPath);
    denoise
        ->add_option("-o,--output", s.output,
                     "Restored image (.tif, .tiff or .png); with several inputs or a folder, the "
                     "output folder, mirroring the inputs' tree")
        ->required()
        ->check(glim::cli::nonEmpty("a file or folder name"));
    denoise
        ->add_option("--pattern", pattern,
                     "Files taken from folders, a glob in any case (default: *.tif, *.tiff, "
                     "*.png)")
        ->check(glim::cli::nonEmpty("a glob such as *.tif"));
    denoise->add_flag("--resume", resume,
                      "Leave outputs that exist as they are (they are written whole); -v names "
                      "them. An output with OUTPUT.glim-partial beside it is a stack stopped "
                      "mid-way: it goes on from the pages kept there, if made from the same "
                      "input and settings");
    // One description per -f, so that "-f auto in.tif" does not take the input for a filter.
    denoise
        ->add_option("-f,--filter", filterTexts,
                     "Noise pattern, repeatable (see below); default auto")
        ->allow_extra_args(false);
    // The restoration's options, from their table; the threads per slice have the tool's own
    // default (see DenoiseSettings).
    const auto table = r::optionTable();
    // Runs parallel to the table, entry k belonging to row k. It gets its full size before any
    // option is bound, because growing it later would move the strings CLI11 refers to.
    std::vector<std::string> optionTexts(table.size());
    // A deque because add_flag needs a real bool to refer to; std::vector<bool> packs its elements
    // into bits and cannot give a bool&.
    std::deque<bool> flags(table.size()); // of the rows that are flags, whether given
    for (std::size_t k = 0; k < table.size(); ++k) {
        // The validator below holds this reference until parsing is over, so it must refer to the
        // row in the table and not to a copy local to the loop.
        const r::OptionInfo& info = table[k];
        if (info.flag) {
            denoise->add_flag(std::string("--") + info.tool, flags[k], info.help);
            continue;
        }
        // The threads row alone keeps an empty text when not given. That emptiness is read after
        // parsing as 0, the tool's own choice of threads, so the table's default must not be
        // filled in or shown for it.
        const bool threads = info.field == r::OptionField::threads;
        if (!threads) {
            optionTexts[k] = defaultText(info);
        }
        CLI::Option* option =
            denoise->add_option(std::string("--") + info.tool, optionTexts[k],
                                threads ? std::string(info.help) +
                                              " (default: up to 8 for one large image, 1 otherwise)"
                                        : std::string(info.help));
        if (!threads) {
            option->capture_default_str();
        }
        // Only the error matters here: the number is thrown away and read again after parsing.
        // Checking during the parse makes a bad value a CLI11 error that names the option and ends
        // with status 2. The exception has to become text because a validator reports through the
        // string it returns.
        option->check(CLI::Validator(
            [&info](std::string& text) -> std::string {
                try {
                    optionValue(info, text);
                } catch (const r::OptionError& e) {
                    return e.what();
                }
                return {};
            },
            shownLimits(info)));
    }
    denoise
        ->add_option(
            "-j,--jobs", s.jobs,
            "Slices, or a folder's single-page files, restored at once (default: every core, "
            "or as many as --memory holds)")
        ->check(CLI::Range(1, 4096));
    // The pointer is kept so that count() can tell later whether the option was given; the text
    // itself is not checked during parsing.
    CLI::Option* memory =
        denoise->add_option("--memory", s.memoryText,
                            "Working memory to keep within: bytes, or with K, M, G or T (powers "
                            "of 1024), e.g. 8G, 512M, 1.5G; a -j it cannot hold is refused");
    glim::cli::addMissingDataOptions(*denoise, s.mask, s.nodata);
    denoise->add_option("--channel", s.channel, "Take this channel (0-based) of a colour image")
        ->check(CLI::Range(0, 65535));
    denoise->add_flag("-q,--quiet", s.quiet, "No progress and no summary");
    denoise
        ->add_option("--progress-interval", s.progressInterval,
                     "Seconds between progress lines when standard error is not a terminal "
                     "(default 5, at most 86400: a day; 0: one per finished slice)")
        ->check(CLI::Validator(progressIntervalError, "SECONDS"));
    denoise->add_flag("-v,--verbose", s.verbose, "Print the solver's console lines per slice");
    denoise
        ->add_option("--compression", s.compression,
                     "TIFF output's compression: none, deflate, lzw or zstd (default: the "
                     "input's, or none where glim cannot write it); a PNG is unaffected. "
                     "ImageJ 1.53t reads none, deflate and lzw, not zstd")
        ->check(CLI::IsMember({"none", "deflate", "lzw", "zstd"}));
    denoise
        ->add_option("--predictor", s.predictor,
                     "Compressed TIFF output's predictor: none, horizontal (for float samples "
                     "the floating-point predictor) or input (default: the input's). ImageJ "
                     "1.53t ignores a predictor on deflate data and on float samples and shows "
                     "wrong values: keep none there")
        ->check(CLI::IsMember({"none", "horizontal", "input"}));
    denoise->add_flag("--overwrite-input", s.overwriteInput, "Allow the output to be the input");
    denoise
        ->add_option("--record", s.record,
                     "Write the gap, primal and dual histories per slice (.json or .csv)")
        ->check(glim::cli::nonEmpty("a file name"));
    denoise
        ->add_option("--picture", s.picture,
                     "Write input | restored | removed noise and the gap history (.png)")
        ->check(glim::cli::nonEmpty("a file name"));
    // The lower bound of 1 keeps 0 free to mean not given, and 1 << 30 fits the 32-bit slice index
    // it is converted to.
    denoise
        ->add_option("--picture-slice", pictureSlice,
                     "Slice shown in the picture, from 1 (default: the middle one)")
        ->check(CLI::Range(1, 1 << 30));

    std::vector<std::string> shapeTexts;
    std::string sizeText, filterOutput;
    CLI::App* filter = app.add_subcommand(
        "filter", "Write filters as a float TIFF, one per page, or as a PNG to look at");
    filter->footer(filterPictureHelp + footer);
    filter->add_option("spec", shapeTexts, "Filter descriptions (as for denoise --filter)")
        ->required();
    filter->add_option("--size", sizeText, "ROWSxCOLUMNS of the image the filters are for")
        ->required();
    filter
        ->add_option("-o,--output", filterOutput,
                     "Output file: .tif (exact values, one filter per page) or .png (to look at)")
        ->required()
        ->check(glim::cli::nonEmpty("a file name"));

    glim::cli::ModelSettings modelSettings;
    CLI::App* model = glim::cli::addModelCommand(app, modelSettings);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help, the version or the error and returns 0 for the first two. CLI11
        // has a code of its own for each kind of error; all become 2, the documented status for a
        // bad command line.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    try {
        // A subcommand converts to true when it was given. The test covers the output and every
        // input, and comes before any other setting is worked out, so the advice is shown ahead of
        // complaints about filters or options.
        if (*denoise && (glim::cli::isZarr(s.output) ||
                         std::any_of(inputs.begin(), inputs.end(), glim::cli::isZarr))) {
            throw std::invalid_argument(glim::cli::zarrAdvice);
        }
        if (*denoise) {
            const bool estimated = std::find(filterTexts.begin(), filterTexts.end(),
                                             r::autoFilters) != filterTexts.end();
            // auto has to stand alone: with two or more filters it is refused wherever it comes in
            // the list, even when repeated. A single auto does the same as no --filter at all.
            if (estimated && filterTexts.size() > 1) {
                throw r::OptionError("--filter auto estimates every filter; it cannot be "
                                     "combined with other filters");
            }
            // Only an explicit list switches the estimation off; otherwise s.restore keeps the
            // setting it was constructed with.
            if (!filterTexts.empty() && !estimated) {
                s.restore.estimated = false;
                s.restore.filters = parseFilters(filterTexts);
            }
            // Every row is applied, given or not. Rows left out carry the default text stored
            // above, so the table's defaults replace whatever RestoreOptions starts with.
            for (std::size_t k = 0; k < table.size(); ++k) {
                if (table[k].flag) {
                    r::setOption(s.restore, table[k].field, flags[k] ? 1.0 : 0.0);
                } else if (table[k].field == r::OptionField::threads) {
                    // Goes to s.threads and not to s.restore, whose own thread count denoise
                    // replaces.
                    s.threads = optionTexts[k].empty()
                                    ? 0
                                    : static_cast<int>(optionValue(table[k], optionTexts[k]));
                } else {
                    r::setOption(s.restore, table[k].field, optionValue(table[k], optionTexts[k]));
                }
            }
            // Under auto the filters are each slice's: only the engine is known beforehand.
            if (s.restore.estimated) {
                // Has to follow the loop above, which sets the method and the engine it looks at.
                // The empty braces stand for filters not known yet.
                r::checkMethod(s.restore.method, s.restore.engine, {}, r::FrontEnd::tool);
            } else {
                r::checkMethod(s.restore, r::FrontEnd::tool);
            }
            // From counting from 1 to counting from 0: slice 3 becomes 2, and 0, not given,
            // becomes -1 for the middle slice.
            s.pictureSlice = pictureSlice > 0 ? pictureSlice - 1 : -1;
            // Without the option s.memory stays 0, no limit, and the empty text is never parsed.
            if (memory->count() > 0) {
                s.memory = glim::cli::parseMemoryLimit(s.memoryText);
            }
            s.resume = resume;
            return glim::cli::denoiseAll(s, inputs, pattern, resume);
        }
        if (*model) {
            return glim::cli::model(modelSettings);
        }
        const auto [rows, columns] = parseSize(sizeText);
        const std::vector<glim::restore::FilterSpec> specs = parseFilters(shapeTexts);
        // Lists the images that file: filters are read from, so that checkOutputs sees them next
        // to the output's name before the writer is created.
        std::vector<glim::cli::NamedFile> patterns;
        for (const auto& spec : specs) {
            if (spec.kind == glim::restore::FilterSpec::Kind::file) {
                patterns.push_back({spec.path, "the pattern of " + spec.text});
            }
        }
        glim::cli::checkOutputs(patterns, {{filterOutput, "-o"}}, false);
        // A PNG is for looking at: the filters side by side, centred, in 8-bit grey. A TIFF
        // holds their exact values, one page each.
        const bool view = glim::io::imageFormatOf(filterOutput) == glim::io::ImageFormat::png;
        // Widened before multiplying, because the product of two int sides can exceed an int:
        // 65536x65536 is 4294967296 pixels. Two sides of at most 2147483647 always fit in 64 bits.
        const std::uint64_t pixels = std::uint64_t(rows) * std::uint64_t(columns);
        const std::uint64_t viewColumns = std::uint64_t(columns) * specs.size();
        // Must come before the cast to int32 below: three filters of 1000000000 columns make
        // 3000000000, more than the 2147483647 a column count can hold. A TIFF keeps each filter's
        // own width, so the limit is not applied to it.
        if (view && viewColumns > std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
            throw std::invalid_argument("--size " + sizeText + ": " + std::to_string(specs.size()) +
                                        " filters side by side are too wide for a PNG; write a "
                                        ".tif file");
        }
        // Three filters at 64x64 make one 8-bit page of 64 rows and 192 columns for a PNG, or
        // three float64 pages of 64x64 for a TIFF.
        glim::io::ImageInfo info;
        info.rows = rows;
        info.columns = view ? static_cast<std::int32_t>(viewColumns) : columns;
        info.pages = view ? 1 : static_cast<std::int32_t>(specs.size());
        info.channels = 1;
        info.type = view ? glim::io::SampleType::uint8 : glim::io::SampleType::float64;
        auto writer = glim::io::ImageWriter::create(filterOutput, info); // refuses huge pages
        // A TIFF takes one filter at a time: the filter and the page the writer converts it
        // into; a PNG, besides the filter, the whole picture and its page.
        if (view) {
            // In units of one filter's doubles: n for the picture, n for its page and 1 for the
            // filter being built. Three filters at 64x64 need 8 * 4096 * 7 = 229376 bytes. It is
            // asked before the vector below is allocated, so that a refusal names --size.
            glim::requireMemory(sizeof(double) * pixels * (2 * specs.size() + 1),
                                "--size " + sizeText + ": the picture of the filters");
        } else {
            glim::requireMemory(2 * sizeof(double) * pixels,
                                "--size " + sizeText + ": each filter");
        }
        // Stays empty for a TIFF, whose pages are written as they are built.
        std::vector<double> shown(view ? pixels * specs.size() : 0);
        for (std::size_t k = 0; k < specs.size(); ++k) {
            const std::vector<double> f = glim::restore::buildFilter(specs[k], rows, columns);
            if (view) {
                // Pixels are column-major, so whole filters laid end to end stand side by side: at
                // 64x64, filter 1 starts at element 4096, which is row 0 of column 64. Each call
                // scales by its own filter's largest value, so greys cannot be compared between
                // filters.
                glim::cli::filterView(f.data(), rows, columns, shown.data() + k * pixels);
            } else {
                writer->writePage(f.data());
            }
            // Polled after every filter, the last included, so a stop takes effect once the filter
            // in hand is done. Returning here skips commit, which is what the message relies on.
            if (glim::cli::stopWasRequested()) {
                std::fprintf(stderr, "glim: interrupted; nothing written\n");
                return 130;
            }
        }
        if (view) {
            writer->writePage(shown.data());
        }
        // Must come after the last page and the last poll for a stop; every earlier way out leaves
        // the writer uncommitted.
        writer->commit();
        return 0;
    } catch (const std::invalid_argument& e) {
        // This handler must stand before the one for std::exception, the base class, which would
        // otherwise take these too and return 1 instead of 2.
        std::fprintf(stderr, "glim: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glim: %s\n", e.what());
        return 1;
    } catch (...) {
        // An exception that left main would end in std::terminate, possibly without running
        // destructors; catching it here unwinds the stack and gives the documented status 1.
        std::fprintf(stderr, "glim: failed with an exception of no standard type\n");
        return 1;
    }
}
