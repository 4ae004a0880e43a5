/*
 * Splits the input into a grid size, description lines and pattern bytes, then takes each line
 * through a parse, a range check, its canonical text, a second parse and two builds compared byte
 * for byte. A refusal while parsing ends that line quietly; one while building gives an empty
 * filter, so both builds must refuse alike. Problems travel as text, the first non-empty one
 * ending the run. A single in-memory file serves every line and has to outlive them, since a
 * description holds only its path.
 */
#include "filter_description_input.h"

#include "memory_file.h"

#include "filters/filters.h"
#include "io/image_io.h"
#include "restore/filter_description.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace glim::fuzz {
namespace {

// Together with maxSide this bounds a run: 8 lines, two builds each, of at most 1024 values.
constexpr std::size_t maxLines = 8;
constexpr int maxSide = 32;

bool positiveFinite(double v) {
    return std::isfinite(v) && v > 0.0;
}

// What is wrong with the values of a parsed description, "" when nothing.
std::string badValues(const restore::FilterSpec& s) {
    using Kind = restore::FilterSpec::Kind;
    if (!positiveFinite(s.alpha)) {
        return "alpha";
    }
    if (s.penalty < 1 || s.penalty > 3) {
        return "penalty";
    }
    if (s.kind == Kind::line || s.kind == Kind::gabor || s.kind == Kind::profile) {
        // The negated comparison also catches a NaN angle, and signbit is needed because -0.0 ==
        // 0.0 holds.
        if (!(std::fabs(s.angle) < 180.0) || (s.angle == 0.0 && std::signbit(s.angle))) {
            return "angle";
        }
    }
    // A line may be constant along its whole length (inf); a gabor's envelope is finite.
    const bool wholeLine =
        s.kind == Kind::line && s.length == std::numeric_limits<double>::infinity();
    if ((s.kind == Kind::line || s.kind == Kind::gabor) &&
        (!positiveFinite(s.width) || (!positiveFinite(s.length) && !wholeLine))) {
        return "width or length";
    }
    if (s.kind == Kind::gabor && !positiveFinite(s.period)) {
        return "period";
    }
    if (s.kind == Kind::profile) {
        // Zeros may occur among the values, but not alone: 19 zeros and a single 1 pass.
        for (const std::vector<double>* values : {&s.along, &s.across}) {
            if (values->size() != std::size_t(filters::profilePoints) ||
                std::any_of(values->begin(), values->end(),
                            [](double v) { return !std::isfinite(v) || v < 0.0; }) ||
                std::all_of(values->begin(), values->end(), [](double v) { return v == 0.0; })) {
                return "along or across";
            }
        }
    }
    if (s.kind == Kind::file && s.path.empty()) {
        return "path";
    }
    return {};
}

// The filter of `spec`, or an empty vector when it is refused as the harness allows; `problem`
// says what went wrong otherwise.
std::vector<double> built(const restore::FilterSpec& spec, std::int32_t rows, std::int32_t columns,
                          std::string& problem) {
    // FilterError is an invalid_argument, so it lands in the first handler. The two empty handlers
    // leave `problem` untouched, which is how the caller tells a refusal from a failure; the
    // general one must come last or it would take both.
    try {
        std::vector<double> f = restore::buildFilter(spec, rows, columns);
        if (f.size() != std::size_t(rows) * std::size_t(columns)) {
            problem = "the filter holds " + std::to_string(f.size()) + " values";
            return {};
        }
        double sum = 0.0;
        for (const double v : f) {
            if (!std::isfinite(v)) {
                problem = "the filter holds a non-finite value";
                return {};
            }
            sum += v * v;
        }
        // Rounding over at most 1024 values stays near 1e-13, far inside the tolerance. An
        // infinite sum fails too.
        if (!(std::fabs(sum - 1.0) <= 1e-9)) {
            problem = "the filter's sum of squares is " + std::to_string(sum);
            return {};
        }
        return f;
    } catch (const std::invalid_argument&) {
    } catch (const io::IoError&) {
    } catch (const std::exception& e) {
        problem =
            std::string("building threw an exception other than invalid_argument: ") + e.what();
    }
    return {};
}

std::string runLine(const std::string& line, const MemoryFile& file, std::int32_t rows,
                    std::int32_t columns) {
    restore::FilterSpec spec;
    try {
        spec = restore::parseFilterSpec(line);
    } catch (const std::invalid_argument&) {
        return {};
    } catch (const std::exception& e) {
        return std::string("parsing threw an exception other than invalid_argument: ") + e.what();
    }
    if (spec.text != line) {
        return "the description read back is not the line";
    }
    if (const std::string bad = badValues(spec); !bad.empty()) {
        return "the description's " + bad + " is out of its range";
    }
    // Replaced before the canonical text is made, so that `again` carries the in-memory file's
    // path as well and both builds read the same bytes.
    if (spec.kind == restore::FilterSpec::Kind::file) {
        spec.path = file.path();
    }
    const std::string canonical = restore::describeFilter(spec);
    restore::FilterSpec again;
    // Even invalid_argument is a failure here: the text comes from a description already accepted.
    try {
        again = restore::parseFilterSpec(canonical);
    } catch (const std::exception& e) {
        return "the canonical text '" + canonical + "' does not read back: " + e.what();
    }
    if (restore::describeFilter(again) != canonical) {
        return "the canonical text '" + canonical + "' reads back as '" +
               restore::describeFilter(again) + "'";
    }
    std::string problem;
    const std::vector<double> f = built(spec, rows, columns, problem);
    if (!problem.empty()) {
        return problem;
    }
    const std::vector<double> g = built(again, rows, columns, problem);
    if (!problem.empty()) {
        return "the canonical text '" + canonical + "': " + problem;
    }
    // When both builds were refused, both are empty and agree; when only one was, the sizes
    // differ. memcmp tells 0.0 from -0.0, which == would not.
    if (f.size() != g.size() ||
        (!f.empty() && std::memcmp(f.data(), g.data(), f.size() * sizeof(double)) != 0)) {
        return "the canonical text '" + canonical + "' builds another filter";
    }
    return {};
}

} // namespace

std::string runFilterDescriptionInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return {};
    }
    const std::int32_t rows = 1 + data[0] % maxSide;
    const std::int32_t columns = 1 + data[1] % maxSide;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t zero = bytes.find('\0');
    const std::string_view text = bytes.substr(0, zero);
    const std::string_view pattern =
        zero == std::string_view::npos ? std::string_view{} : bytes.substr(zero + 1);
    const MemoryFile file(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size());
    if (!file.ok()) {
        return std::string("cannot make the in-memory file: ") + std::strerror(errno);
    }
    std::size_t start = 0;
    // With <=, an empty text still runs one empty line, and "a\n" runs "a" and then "". The min
    // turns npos into the text's end for a last line without a newline.
    for (std::size_t n = 0; n < maxLines && start <= text.size(); ++n) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line(text.substr(start, end - start));
        if (const std::string problem = runLine(line, file, rows, columns); !problem.empty()) {
            // The opening quote is added at the return; the cut at 200 characters keeps the
            // message short.
            std::string where = line.substr(0, 200);
            where += "' on " + std::to_string(rows) + " x " + std::to_string(columns) + ": ";
            return '\'' + where + problem;
        }
        start = end + 1;
    }
    return {};
}

} // namespace glim::fuzz
