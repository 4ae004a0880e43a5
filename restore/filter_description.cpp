/*
 * Turns a one-line filter description into an M x N array of filter values, and back into text.
 * parseFilterSpec starts from the defaults of the named kind and lets each key=value pair
 * overwrite a field; describeFilter writes a spec back in the same grammar. buildFilter then sends
 * the spec to a generator in filters, to an image reader, or to profileFilter, which samples a
 * spectrum and inverts it. Errors in the text surface as std::invalid_argument through bad, and
 * buildFilter rewraps filters::FilterError the same way, so both quote the description at fault.
 * The functions share no mutable state; the spec carries everything between them.
 */
#include "restore/filter_description.h"

#include "filters/defaults.h"
#include "filters/filters.h"
#include "io/image_io.h"
#include "kernels/storage.h"
#include "operators/real_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace glim::restore {
namespace {

// Marked noreturn because callers such as penaltyCode and buildFilter end on a call to it with no
// return statement after it; it must keep throwing on every path.
[[noreturn]] void bad(const std::string& text, const std::string& why) {
    throw std::invalid_argument("--filter '" + text + "': " + why);
}

// `text` is the whole description and serves the message alone; `value` is the piece that is read.
double number(const std::string& text, const std::string& key, const std::string& value) {
    // strtod's ERANGE also flags an underflow, whose subnormal or zero result is still the
    // nearest double to the text: only an overflow (an infinity) is refused.
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // The empty test is needed on its own: for "" strtod leaves end at the start, which is also
    // the end, so the second test would pass and yield 0. That second test refuses trailing
    // characters such as "3px", and isfinite refuses "nan" and "inf", which strtod itself accepts.
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v)) {
        bad(text, key + "=" + value + " is not a finite number");
    }
    return v;
}

// Zero is refused as well, including a value that underflows to it: "1e-400" passes number as 0
// and stops here.
double positive(const std::string& text, const std::string& key, const std::string& value) {
    const double v = number(text, key, value);
    if (!(v > 0.0)) {
        bad(text, key + " must be positive; it is " + value);
    }
    return v;
}

// A line's length as read: positive, or inf for a line constant along its whole direction.
double lengthValue(const std::string& text, const std::string& key, const std::string& value) {
    // Only this exact spelling gives an infinite length. strtod would also take "infinity", or
    // turn "1e999" into an infinity, but both fail the isfinite test below, so an overflow cannot
    // pass for a full-length line.
    if (value == "inf") {
        return std::numeric_limits<double>::infinity();
    }
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size() || !(v > 0.0) || !std::isfinite(v)) {
        bad(text, key + " must be a positive finite number or inf; it is " + value);
    }
    return v;
}

// An angle as read: a pattern and its half turn are one filter (filters/filters.h), so any
// finite angle is kept as fmod(angle, 180) - exact, in (-180, 180), -0 made 0 - and angles a
// multiple of 180 degrees apart read as the same number.
double angleValue(const std::string& text, const std::string& key, const std::string& value) {
    // The result takes the sign of the input: 190 gives 10 and -190 gives -10. For -180 fmod gives
    // -0, and adding +0.0 makes it +0, so that shortest prints "0" and not "-0".
    return std::fmod(number(text, key, value), 180.0) + 0.0;
}

int penaltyCode(const std::string& text, const std::string& value) {
    if (value == "1" || value == "abs" || value == "absolute") {
        return 1;
    }
    if (value == "2" || value == "quadratic") {
        return 2;
    }
    if (value == "3" || value == "bound") {
        return 3;
    }
    bad(text, "penalty=" + value + " is not one of 1/abs, 2/quadratic, 3/bound");
}

// A profile's values: profilePoints non-negative numbers separated by '/', not all zero.
std::vector<double> profileValues(const std::string& text, const std::string& key,
                                  const std::string& value) {
    std::vector<double> values;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = value.find('/', start);
        // On the last piece slash is npos, and the huge count npos - start is clipped to the end
        // of the string. Empty pieces, as in "1//2", after a trailing '/' or from an empty value,
        // reach number as "" and are refused there.
        values.push_back(number(text, key, value.substr(start, slash - start)));
        if (values.back() < 0.0) {
            // The value has already been pushed, so size() is its position counted from 1.
            bad(text, key + " value " + std::to_string(values.size()) + " is negative");
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    if (values.size() != std::size_t(filters::profilePoints)) {
        bad(text, key + " must hold " + std::to_string(filters::profilePoints) +
                      " values separated by '/'; it holds " + std::to_string(values.size()));
    }
    if (std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0; })) {
        bad(text, key + " is all zero");
    }
    return values;
}

// The shortest text strtod reads back to v, in %g or, where shorter, fixed notation (90, not
// 9e+01).
std::string shortest(double v) {
    // Precision rises until the text reads back to v, so each format gives its own shortest form
    // and the shorter of the two wins. For 90, %g stops at "9e+01" and %f at "90", which replaces
    // it; on a tie the %g form stays.
    std::string best;
    // Large enough for %f of the largest double: 309 digits before the point, up to 17 after it,
    // the sign, the point and the terminator.
    char buffer[400];
    for (const char* format : {"%.*g", "%.*f"}) {
        for (int precision = format[3] == 'g' ? 1 : 0; precision <= 17; ++precision) {
            std::snprintf(buffer, sizeof buffer, format, precision, v);
            if (std::strtod(buffer, nullptr) == v) {
                if (best.empty() || std::string_view(buffer).size() < best.size()) {
                    best = buffer;
                }
                break;
            }
        }
    }
    // 17 significant digits in %g read back to any finite double, so best stays empty only for a
    // NaN, which equals nothing. unitOrder can pass one in for its message, and the last buffer
    // then holds its printed form.
    return best.empty() ? std::string(buffer) : best;
}

// A profile's values times 2^-e, e the even exponent that brings the largest into [1, 4): the
// filter is normalised, so only their ratios count, and a power of two of even exponent passes
// exactly through the product, its square root, the transform and the norm. Values of any
// finite size then neither overflow nor underflow in A B, and the filter's bytes are those of
// the values as given wherever those did not.
std::vector<double> unitOrder(const std::vector<double>& values, const char* name) {
    const std::string what = "the profile's " + std::string(name);
    // The checks of profileValues are made again here because a FilterSpec can also be filled in
    // directly, without going through the parser.
    if (values.size() != std::size_t(filters::profilePoints)) {
        throw filters::FilterError(what + " must hold " + std::to_string(filters::profilePoints) +
                                   " values; it holds " + std::to_string(values.size()));
    }
    double largest = 0.0;
    for (const double v : values) {
        // Written as !(v >= 0.0) so that a NaN, for which every comparison is false, is refused
        // too.
        if (!(v >= 0.0) || !std::isfinite(v)) {
            throw filters::FilterError(what + " must be finite and non-negative; it holds " +
                                       shortest(v));
        }
        largest = std::max(largest, v);
    }
    // Must come before ilogb, which has no usable exponent to return for zero.
    if (largest == 0.0) {
        throw filters::FilterError(what + " is all zero");
    }
    // ilogb gives the exponent rounded down, and clearing its low bit makes it even, downwards for
    // negative exponents too. A largest value of 10 has exponent 3, so e = 2 and it becomes 2.5;
    // 0.2 has exponent -3, so e = -4 and it becomes 3.2.
    int e = std::ilogb(largest);
    e -= e & 1;
    std::vector<double> scaled(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        scaled[k] = std::ldexp(values[k], -e);
    }
    return scaled;
}

// The real, even inverse DFT of sqrt(A(k_a) B(k_b)), unit norm.
std::vector<double> profileFilter(const FilterSpec& spec, std::int32_t rows, std::int32_t columns) {
    if (rows <= 0 || columns <= 0) {
        throw filters::FilterError("the image size must be positive");
    }
    double s;
    double c;
    filters::sinCosDegrees(spec.angle, s, c);
    // The two sets are scaled separately, each by its own power of two; this multiplies the whole
    // spectrum by one constant, which the final normalisation removes.
    const std::vector<double> along = unitOrder(spec.along, "along");
    const std::vector<double> across = unitOrder(spec.across, "across");
    const std::size_t M = std::size_t(rows), N = std::size_t(columns), n = M * N;
    // Half spectrum of a real image: the row frequency, along the contiguous direction of the
    // column-major image, runs over 0..M/2 and the rest follows by symmetry. Here q varies
    // fastest, so the layout is q + N * p, unlike that of the image.
    ComplexArray spectrum((M / 2 + 1) * N);
    Storage<double, detail::FftwAllocator> image(n);
    // The plan is made before the spectrum is filled. FFTW_ESTIMATE leaves the arrays alone while
    // planning, but heavier planning flags overwrite them, so keep this order.
    RealTransform2d transform(rows, columns, image.data(), spectrum.data(), FFTW_ESTIMATE);
    // Rotates the frequency (fr, fc) into the axes of the stripes. With s = 0 and c = 1, `along`
    // is read at fc and `across` at fr, which gives vertical stripes. The square root turns the
    // power A B into an amplitude.
    const auto root = [&](double fr, double fc) {
        return std::sqrt(filters::profileValue(along, -fr * s + fc * c) *
                         filters::profileValue(across, fr * c + fc * s));
    };
    for (std::size_t p = 0; p <= M / 2; ++p) {
        const double fr = double(p) / double(M);
        const bool rowNyquist = 2 * p == M;
        for (std::size_t q = 0; q < N; ++q) {
            // Bins above N/2 stand for negative frequencies: N = 4 gives 0, 1/4, 1/2, -1/4. The
            // strict comparison leaves the middle bin at +1/2, and the mean below brings in -1/2.
            const double fc = (2 * q > N ? double(q) - double(N) : double(q)) / double(N);
            // At the Nyquist frequency of an even side, +1/2 and -1/2 are one bin: the mean of
            // both keeps the spectrum even, so that the filter is real and even.
            double value = root(fr, fc);
            if (rowNyquist) {
                value = 0.5 * (value + root(-fr, fc));
            }
            // Where both sides are at Nyquist, value already holds the mean over +-fr at +fc, so
            // averaging it with the same mean at -fc weights the four sign combinations by 1/4
            // each.
            if (2 * q == N) {
                value = 0.5 * (value + (rowNyquist ? 0.5 * (root(fr, -fc) + root(-fr, -fc))
                                                   : root(fr, -fc)));
            }
            spectrum[q + N * p][0] = value;
            spectrum[q + N * p][1] = 0.0;
        }
    }
    transform.backward(spectrum.data(), image.data());
    std::vector<double> out(image.data(), image.data() + n);
    // Checked before normalise because an all-zero filter has no norm that could be scaled to one.
    // It can happen with a non-zero profile, when its power lies between the frequencies this
    // image size samples.
    if (std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; })) {
        throw filters::FilterError("the profile has no power at this image's frequencies");
    }
    filters::normalise(out);
    return out;
}

} // namespace

// Fields that a case does not set keep the initialisers of FilterSpec, such as angle 0 and penalty
// 2.
FilterSpec defaultSpec(FilterSpec::Kind kind) {
    FilterSpec s;
    s.kind = kind;
    switch (kind) {
    case FilterSpec::Kind::dirac:
        s.alpha = glim::defaults::diracAlpha;
        break;
    case FilterSpec::Kind::line:
        s.width = glim::defaults::lineWidth;
        s.length = glim::defaults::lineLength;
        s.alpha = glim::defaults::lineAlpha;
        break;
    case FilterSpec::Kind::gabor:
        s.width = glim::defaults::gaborWidth;
        s.length = glim::defaults::gaborLength;
        s.period = glim::defaults::gaborPeriod;
        s.alpha = glim::defaults::gaborAlpha;
        break;
    case FilterSpec::Kind::file:
        s.alpha = glim::defaults::lineAlpha;
        break;
    case FilterSpec::Kind::profile:
        // Stripes of every width and full length: white across them, constant along them.
        s.along.assign(filters::profilePoints, 1.0);
        s.across.assign(filters::profilePoints, 0.0);
        s.across[0] = 1.0;
        s.alpha = glim::defaults::lineAlpha;
        break;
    }
    return s;
}

FilterSpec parseFilterSpec(const std::string& text) {
    // Only the first colon separates the kind, so later ones stay in the values, as in a path.
    // Without a colon, substr takes the whole text and the defaults stand: "line" and "line:" give
    // the same filter.
    const std::size_t colon = text.find(':');
    const std::string kindName = text.substr(0, colon);
    FilterSpec spec;
    if (kindName == "dirac") {
        spec = defaultSpec(FilterSpec::Kind::dirac);
    } else if (kindName == "line") {
        spec = defaultSpec(FilterSpec::Kind::line);
    } else if (kindName == "gabor") {
        spec = defaultSpec(FilterSpec::Kind::gabor);
    } else if (kindName == "file") {
        spec = defaultSpec(FilterSpec::Kind::file);
    } else if (kindName == "profile") {
        spec = defaultSpec(FilterSpec::Kind::profile);
    } else {
        bad(text, "unknown kind '" + kindName + "' (dirac, line, gabor, file, profile)");
    }
    // Set after the branches above, since each of them replaces the whole spec.
    spec.text = text;

    // A view into the caller's string, which outlives the loop; key and value are copied out of
    // it.
    std::string_view rest =
        colon == std::string::npos ? std::string_view{} : std::string_view(text).substr(colon + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // A trailing comma leaves rest empty and simply ends the loop, while an empty item before
        // another one has no '=' and is refused.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            bad(text, "expected key=value, found '" + std::string(item) + "'");
        }
        const std::string key(item.substr(0, equals));
        const std::string value(item.substr(equals + 1));
        const bool line = spec.kind == FilterSpec::Kind::line;
        const bool gabor = spec.kind == FilterSpec::Kind::gabor;
        const bool profile = spec.kind == FilterSpec::Kind::profile;
        // Each key is tied to the kinds that use it, so "period" on a line falls through to the
        // error at the end instead of being ignored. A repeated key overwrites the earlier value.
        if (key == "alpha") {
            spec.alpha = positive(text, key, value);
        } else if (key == "penalty") {
            spec.penalty = penaltyCode(text, value);
        } else if (key == "angle" && (line || gabor || profile)) {
            spec.angle = angleValue(text, key, value);
        } else if (key == "width" && (line || gabor)) {
            spec.width = positive(text, key, value);
        } else if (key == "length" && (line || gabor)) {
            spec.length = line ? lengthValue(text, key, value) : positive(text, key, value);
        } else if (key == "period" && gabor) {
            spec.period = positive(text, key, value);
        } else if ((key == "along" || key == "across") && profile) {
            (key == "along" ? spec.along : spec.across) = profileValues(text, key, value);
        } else if (key == "path" && spec.kind == FilterSpec::Kind::file) {
            if (value.empty()) {
                bad(text, "path= is empty");
            }
            spec.path = value;
        } else {
            bad(text, "'" + key + "' is not a parameter of " + kindName);
        }
    }
    // Tested after the loop because the keys may come in any order.
    if (spec.kind == FilterSpec::Kind::file && spec.path.empty()) {
        bad(text, "a file filter needs path=FILE");
    }
    return spec;
}

std::vector<FilterSpec> defaultFilterSet() {
    std::vector<FilterSpec> set;
    // These lines keep angle 0, hence vertical, and follow the order of the table; the white-noise
    // filter comes last.
    for (const glim::defaults::Line& l : glim::defaults::lines) {
        FilterSpec line = defaultSpec(FilterSpec::Kind::line);
        line.width = l.width;
        line.length = l.length;
        line.alpha = l.alpha;
        line.text = "line (default)";
        set.push_back(line);
    }
    FilterSpec dirac = defaultSpec(FilterSpec::Kind::dirac);
    dirac.text = "dirac (default)";
    set.push_back(dirac);
    return set;
}

bool isFullLengthLine(const FilterSpec& spec) {
    // fmod and fabs are applied here too, so that -90 or 270 counts as 90 even in a spec whose
    // angle did not pass through angleValue.
    const double a = std::fabs(std::fmod(spec.angle, 180.0));
    return spec.kind == FilterSpec::Kind::line &&
           spec.length == std::numeric_limits<double>::infinity() && (a == 0.0 || a == 90.0);
}

// A key written here must be one that parseFilterSpec accepts for the same kind, so a new
// parameter has to be added in both. An infinite length prints as "inf", the spelling lengthValue
// expects.
std::string describeFilter(const FilterSpec& spec) {
    const auto num = shortest;
    // The reverse of profileValues: the values joined by '/', with none after the last.
    const auto values = [](const std::vector<double>& v) {
        std::string out;
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (k > 0) {
                out += '/';
            }
            out += shortest(v[k]);
        }
        return out;
    };
    const std::string tail =
        "alpha=" + num(spec.alpha) + ",penalty=" + std::to_string(spec.penalty);
    switch (spec.kind) {
    case FilterSpec::Kind::dirac:
        return "dirac:" + tail;
    case FilterSpec::Kind::line:
        return "line:angle=" + num(spec.angle) + ",width=" + num(spec.width) +
               ",length=" + num(spec.length) + "," + tail;
    case FilterSpec::Kind::gabor:
        return "gabor:angle=" + num(spec.angle) + ",period=" + num(spec.period) +
               ",width=" + num(spec.width) + ",length=" + num(spec.length) + "," + tail;
    case FilterSpec::Kind::file:
        return "file:path=" + spec.path + "," + tail;
    case FilterSpec::Kind::profile:
        return "profile:angle=" + num(spec.angle) + ",along=" + values(spec.along) +
               ",across=" + values(spec.across) + "," + tail;
    }
    return spec.text;
}

std::vector<double> buildFilter(const FilterSpec& spec, std::int32_t rows, std::int32_t columns) {
    try {
        switch (spec.kind) {
        case FilterSpec::Kind::dirac:
            return filters::dirac(rows, columns);
        case FilterSpec::Kind::line:
            return filters::line(rows, columns, spec.angle, spec.width, spec.length);
        case FilterSpec::Kind::gabor:
            return filters::gabor(rows, columns, spec.angle, spec.period, spec.width, spec.length);
        case FilterSpec::Kind::file: {
            auto reader = io::ImageReader::open(spec.path, 0);
            const io::ImageInfo& info = reader->info();
            // Before the page is read: a small compressed file can claim a huge one.
            filters::checkPatternSize(info.rows, info.columns, rows, columns);
            // Each side is widened before the product, which could exceed 32 bits.
            std::vector<double> pattern(std::size_t(info.rows) * std::size_t(info.columns));
            reader->readPage(0, pattern.data());
            return filters::fromPattern(pattern.data(), info.rows, info.columns, rows, columns);
        }
        case FilterSpec::Kind::profile:
            return profileFilter(spec, rows, columns);
        }
    } catch (const filters::FilterError& e) {
        bad(spec.text, e.what());
    }
    // Reached only when kind holds none of the enumerators, since each case returns or throws.
    bad(spec.text, "unknown kind");
}

} // namespace glim::restore
