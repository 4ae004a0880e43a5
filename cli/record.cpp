#include "cli/record.h"

#include "io/file_name.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

namespace glim::cli {
namespace {

// One slice's object, its keys in the order written. JSON has no infinities or NaN: the library
// writes them as null. Bytes of the console text that are not UTF-8 become U+FFFD, so the file
// stays valid JSON.
std::string sliceJson(const SliceRecord& r) {
    nlohmann::ordered_json slice = {{"slice", r.slice},
                                    {"lastIteration", r.lastIteration},
                                    {"converged", r.converged},
                                    {"method", r.method},
                                    {"fellBack", r.fellBack},
                                    {"scale", r.scale},
                                    {"seconds", r.seconds},
                                    {"iterations", r.iterations},
                                    {"gap", r.gap},
                                    {"primal", r.primal},
                                    {"dual", r.dual},
                                    {"console", r.console},
                                    {"deadColumns", r.deadColumns},
                                    {"deadRows", r.deadRows}};
    if (r.model) {
        slice["model"] = *r.model;
        slice["axisPrior"] = r.axisPrior;
    }
    if (r.whiteNoiseKept) {
        slice["whiteNoiseKept"] = *r.whiteNoiseKept;
    }
    return slice.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// {"slices":[...]}, one slice a line, so a large record is written slice by slice.
void writeJson(std::FILE* f, const std::vector<SliceRecord>& records) {
    std::fputs("{\"slices\":[\n", f);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string line = sliceJson(records[i]);
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputs(i + 1 < records.size() ? ",\n" : "\n", f);
    }
    std::fputs("]}\n", f);
}

// A CSV field: quoted, its quotes doubled, since descriptions hold commas.
std::string quoted(const std::string& text) {
    std::string field(1, '"');
    for (const char c : text) {
        if (c == '"') {
            field.push_back('"');
        }
        field.push_back(c);
    }
    field.push_back('"');
    return field;
}

// With estimated models, a model column (the descriptions joined by "; ", "none" for an empty
// model) and one row without an iteration for a slice that was not solved; under
// --keep-white-noise, a whiteNoiseKept column after them.
void writeCsv(std::FILE* f, const std::vector<SliceRecord>& records) {
    const bool models = !records.empty() && records.front().model.has_value();
    const bool kept = !records.empty() && records.front().whiteNoiseKept.has_value();
    std::fputs(models ? "slice,iteration,gap,primal,dual,method,model"
                      : "slice,iteration,gap,primal,dual,method",
               f);
    std::fputs(kept ? ",whiteNoiseKept\n" : "\n", f);
    for (const SliceRecord& r : records) {
        std::string model;
        if (models) {
            std::string joined;
            for (const std::string& d : *r.model) {
                joined.append(joined.empty() ? "" : "; ").append(d);
            }
            model.assign(1, ',').append(quoted(joined.empty() ? "none" : joined));
        }
        if (kept) {
            model.append(1, ',').append(std::to_string(r.whiteNoiseKept.value_or(0)));
        }
        for (std::size_t k = 0; k < r.iterations.size(); ++k) {
            std::fprintf(f, "%d,%d,%.17g,%.17g,%.17g,%s%s\n", r.slice, r.iterations[k], r.gap[k],
                         r.primal[k], r.dual[k], r.method.c_str(), model.c_str());
        }
        if (models && r.iterations.empty()) {
            std::fprintf(f, "%d,,,,,%s%s\n", r.slice, r.method.c_str(), model.c_str());
        }
    }
}

} // namespace

RecordFormat recordFormatOf(const std::string& path) {
    if (io::hasExtension(path, ".json")) {
        return RecordFormat::json;
    }
    if (io::hasExtension(path, ".csv")) {
        return RecordFormat::csv;
    }
    throw std::runtime_error(path + ": a record is written as .json or .csv");
}

std::unique_ptr<AtomicFile> stageRecord(const std::string& path,
                                        const std::vector<SliceRecord>& records) {
    const bool json = recordFormatOf(path) == RecordFormat::json;
    auto file = std::make_unique<AtomicFile>(path);
    if (json) {
        writeJson(file->stream(), records);
    } else {
        writeCsv(file->stream(), records);
    }
    file->finish();
    return file;
}

} // namespace glim::cli
