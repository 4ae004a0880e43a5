#include "cli/record.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace glim::cli {
namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// JSON has no infinities or NaN: they are written as null.
void jsonNumber(std::FILE* f, double v) {
    if (std::isfinite(v)) {
        std::fprintf(f, "%.17g", v);
    } else {
        std::fputs("null", f);
    }
}

void jsonArray(std::FILE* f, const std::vector<double>& values) {
    std::fputc('[', f);
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k > 0) {
            std::fputc(',', f);
        }
        jsonNumber(f, values[k]);
    }
    std::fputc(']', f);
}

void jsonString(std::FILE* f, const std::string& s) {
    std::fputc('"', f);
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            std::fprintf(f, "\\%c", ch);
        } else if (ch == '\n') {
            std::fputs("\\n", f);
        } else if (ch < 0x20) {
            std::fprintf(f, "\\u%04x", ch);
        } else {
            std::fputc(ch, f);
        }
    }
    std::fputc('"', f);
}

void writeJson(std::FILE* f, const std::vector<SliceRecord>& records) {
    std::fputs("{\"slices\":[\n", f);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const SliceRecord& r = records[i];
        std::fprintf(f, "{\"slice\":%d,\"lastIteration\":%d,\"converged\":%s,\"scale\":", r.slice,
                     r.lastIteration, r.converged ? "true" : "false");
        jsonNumber(f, r.scale);
        std::fputs(",\"seconds\":", f);
        jsonNumber(f, r.seconds);
        std::fputs(",\"iterations\":[", f);
        for (std::size_t k = 0; k < r.iterations.size(); ++k) {
            std::fprintf(f, "%s%d", k > 0 ? "," : "", r.iterations[k]);
        }
        std::fputs("],\"gap\":", f);
        jsonArray(f, r.gap);
        std::fputs(",\"primal\":", f);
        jsonArray(f, r.primal);
        std::fputs(",\"dual\":", f);
        jsonArray(f, r.dual);
        std::fputs(",\"console\":", f);
        jsonString(f, r.console);
        std::fprintf(f, "}%s\n", i + 1 < records.size() ? "," : "");
    }
    std::fputs("]}\n", f);
}

void writeCsv(std::FILE* f, const std::vector<SliceRecord>& records) {
    std::fputs("slice,iteration,gap,primal,dual\n", f);
    for (const SliceRecord& r : records) {
        for (std::size_t k = 0; k < r.iterations.size(); ++k) {
            std::fprintf(f, "%d,%d,%.17g,%.17g,%.17g\n", r.slice, r.iterations[k], r.gap[k],
                         r.primal[k], r.dual[k]);
        }
    }
}

} // namespace

std::unique_ptr<AtomicFile> stageRecord(const std::string& path,
                                        const std::vector<SliceRecord>& records) {
    const bool json = endsWith(path, ".json");
    if (!json && !endsWith(path, ".csv")) {
        throw std::runtime_error(path + ": a record is written as .json or .csv");
    }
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
