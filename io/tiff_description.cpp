/*
 * Picks the kind of an image description from its opening text and edits it, keeps it or drops it,
 * so that it suits pages with one sample per pixel. ImageJ-style text is split into lines, its
 * counts are compared with the layout, and it is put together again without the lines that no
 * longer hold. JSON is parsed, its shape is matched dimension by dimension against the layout, and
 * one axis is removed. An empty result means no description. The functions share no state and work
 * only from the text and the layout passed in.
 */
#include "io/tiff_description.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

namespace glim::io::detail {
namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// An ImageJ description's "key=value" lines, in order.
struct ImageJLine {
    // text holds the whole line, so that a line that is kept goes out exactly as it came in.
    std::string text, key, value;
};

// A final newline adds no empty last line, but a blank line in the middle gives an entry with an
// empty key. Only the first '=' splits, so a value may contain more of them.
std::vector<ImageJLine> imageJLines(const std::string& description) {
    std::vector<ImageJLine> lines;
    std::size_t at = 0;
    while (at < description.size()) {
        std::size_t end = description.find('\n', at);
        if (end == std::string::npos) {
            end = description.size();
        }
        const std::string line = description.substr(at, end - at);
        const std::size_t equals = line.find('=');
        lines.push_back(equals == std::string::npos
                            ? ImageJLine{line, line, ""}
                            : ImageJLine{line, line.substr(0, equals), line.substr(equals + 1)});
        at = end + 1;
    }
    return lines;
}

// The count `key` holds (1, ImageJ's default, when it is absent or not a count).
std::uint64_t imageJCount(const std::vector<ImageJLine>& lines, const char* key) {
    for (const ImageJLine& line : lines) {
        std::uint64_t n = 0;
        const char* end = line.value.data() + line.value.size();
        // The whole value must be digits. An empty value also ends at `end`, and an overflowing
        // one leaves n at 0, so n > 0 is what refuses both. Of repeated keys, the first with a
        // usable count wins.
        if (line.key == key && std::from_chars(line.value.data(), end, n).ptr == end && n > 0) {
            return n;
        }
    }
    return 1;
}

std::string imageJOneChannel(const std::string& description, const SampledLayout& layout) {
    std::vector<ImageJLine> lines = imageJLines(description);
    const std::uint64_t channels = imageJCount(lines, "channels");
    const std::uint64_t slices = imageJCount(lines, "slices");
    const std::uint64_t frames = imageJCount(lines, "frames");
    const std::uint64_t images = imageJCount(lines, "images");
    // With 3 contiguous samples, channels=3, slices=5 and images=5 match (5 = 5 x 1), while
    // images=15 means that the channels are pages of their own and the text stays.
    const bool samplesAreChannels = channels > 1 && channels == layout.samples &&
                                    (layout.separate || images == slices * frames);
    if (!samplesAreChannels) {
        return description;
    }
    const bool stackKept = slices * frames == layout.pages;
    std::string out;
    for (const ImageJLine& line : lines) {
        const bool stackField =
            line.key == "slices" || line.key == "frames" || line.key == "hyperstack";
        if (line.key == "channels" || line.key == "mode" || (stackField && !stackKept)) {
            continue;
        }
        out += line.key == "images" ? "images=" + std::to_string(layout.pages) : line.text;
        out += '\n';
    }
    // The last line keeps its ending as it was.
    if (description.back() != '\n' && !out.empty()) {
        out.pop_back();
    }
    return out;
}

std::string shapedOneChannel(const std::string& description, const SampledLayout& layout) {
    // Copying and writing a value recurse through its nesting, so one nested deeper than
    // tifffile's few levels, which a file can hold by the hundred thousand, is not kept: the
    // description is dropped.
    constexpr int deepest = 32;
    bool tooDeep = false;
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(
        description,
        [&tooDeep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
            // Once raised, the flag stays set, and the partly filtered result is thrown away
            // below.
            tooDeep = tooDeep || depth > deepest;
            return !tooDeep;
        },
        false);
    // Exceptions are off in the parse, so invalid JSON arrives here as a discarded value, which is
    // not an object.
    if (tooDeep || !parsed.is_object() || !parsed.contains("shape") ||
        !parsed["shape"].is_array()) {
        return "";
    }
    std::vector<std::uint64_t> shape;
    for (const auto& n : parsed["shape"]) {
        if (!n.is_number_unsigned()) {
            return "";
        }
        shape.push_back(n.get<std::uint64_t>());
    }
    const std::size_t n = shape.size();
    // Also keeps the n - 3 below from wrapping round.
    if (n < 3) {
        return "";
    }
    // Where the samples' axis is, and the rows and columns beside it.
    const std::size_t axis = layout.separate ? n - 3 : n - 1;
    const std::size_t rows = layout.separate ? n - 2 : n - 3;
    // Contiguous [5, 100, 200, 3] gives axis 3 and rows 1; separate [5, 3, 100, 200] gives axis 1
    // and rows 2. Columns always follow rows.
    if (shape[axis] != layout.samples || shape[rows] != layout.rows ||
        shape[rows + 1] != layout.columns) {
        return "";
    }
    // A shape of just three dimensions leaves the product at 1, a single page.
    std::uint64_t pages = 1;
    for (std::size_t k = 0; k < n - 3; ++k) {
        pages *= shape[k];
    }
    if (pages != layout.pages) {
        return "";
    }
    nlohmann::ordered_json rewritten = parsed;
    rewritten["shape"].erase(axis);
    if (parsed.contains("axes")) {
        const nlohmann::ordered_json& axes = parsed["axes"];
        // One letter per dimension is required, so that the same index removes the matching
        // letter: "ZYXS" without index 3 is "ZYX".
        if (!axes.is_string() || axes.get<std::string>().size() != n) {
            return "";
        }
        rewritten["axes"] = axes.get<std::string>().erase(axis, 1);
    }
    // ASCII, as a TIFF text must be: anything beyond it as JSON's \u escapes.
    return rewritten.dump(-1, ' ', true);
}

} // namespace

std::string oneChannelDescription(const std::string& description, const SampledLayout& layout) {
    if (startsWith(description, "ImageJ=") || startsWith(description, "SCIFIO=")) {
        return imageJOneChannel(description, layout);
    }
    if (startsWith(description, "shape=")) {
        return "";
    }
    // JSON without a "shape" key counts as ordinary text and is kept, whereas JSON with one that
    // does not fit the layout is dropped.
    if (startsWith(description, "{") && description.find("\"shape\":") != std::string::npos) {
        return shapedOneChannel(description, layout);
    }
    // The opening is tested too, so that plain text merely mentioning <OME is kept.
    if (description.find("<OME") != std::string::npos &&
        (startsWith(description, "<?xml") || startsWith(description, "<OME"))) {
        return "";
    }
    return description;
}

} // namespace glim::io::detail
