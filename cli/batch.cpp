#include "cli/batch.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

namespace glim::cli {
namespace {

namespace fs = std::filesystem;

bool taken(const fs::path& file, const std::string& pattern) {
    const std::string name = file.filename().string();
    if (!pattern.empty()) {
        return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
    }
    for (const char* glob : {"*.tif", "*.tiff", "*.png"}) {
        if (::fnmatch(glob, name.c_str(), FNM_CASEFOLD) == 0) {
            return true;
        }
    }
    return false;
}

bool hidden(const fs::path& p) {
    const std::string name = p.filename().string();
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

// Whether `inner` is `outer` or below it, both as absolute paths with links followed.
bool within(const fs::path& inner, const fs::path& outer) {
    const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

bool skipExisting(const DenoiseSettings& s, const std::string& input, const std::string& output) {
    std::error_code ec;
    if (!fs::exists(output, ec)) {
        return false;
    }
    if (s.verbose) {
        std::fprintf(stderr, "%s: skipped, %s exists (--resume)\n", input.c_str(), output.c_str());
    }
    return true;
}

} // namespace

bool isBatch(const std::vector<std::string>& paths) {
    std::error_code ec;
    return paths.size() > 1 || (paths.size() == 1 && fs::is_directory(paths[0], ec));
}

std::vector<BatchFile> listBatch(const std::vector<std::string>& paths, const std::string& pattern,
                                 const std::string& outputFolder) {
    std::error_code ec;
    if (fs::exists(outputFolder, ec) && !fs::is_directory(outputFolder, ec)) {
        throw std::runtime_error(outputFolder + ": -o is a file; with several inputs or a folder, "
                                                "-o names the output folder");
    }
    const fs::path out = fs::weakly_canonical(fs::absolute(outputFolder));
    std::vector<BatchFile> files;
    std::map<fs::path, std::string> inputs; // every input file, by its path with links followed
    for (const std::string& path : paths) {
        if (!fs::is_directory(path, ec)) {
            files.push_back({path, (fs::path(outputFolder) / fs::path(path).filename()).string()});
            inputs.emplace(fs::weakly_canonical(fs::absolute(path)), path);
            continue;
        }
        if (within(out, fs::weakly_canonical(fs::absolute(path)))) {
            throw std::runtime_error(outputFolder + ": -o is inside the input folder " + path +
                                     "; name an output folder outside it");
        }
        std::vector<fs::path> found;
        fs::recursive_directory_iterator walk(path, ec), end;
        if (ec) {
            throw std::runtime_error(path + ": " + ec.message());
        }
        for (; walk != end; walk.increment(ec)) {
            if (ec) {
                throw std::runtime_error(path + ": " + ec.message());
            }
            if (hidden(walk->path())) {
                if (walk->is_directory(ec)) {
                    walk.disable_recursion_pending();
                }
                continue;
            }
            if (walk->is_regular_file(ec) && taken(walk->path(), pattern)) {
                found.push_back(walk->path());
            }
        }
        std::sort(found.begin(), found.end());
        for (const fs::path& f : found) {
            files.push_back(
                {f.string(), (fs::path(outputFolder) / f.lexically_relative(path)).string()});
            inputs.emplace(fs::weakly_canonical(fs::absolute(f)), f.string());
        }
    }
    if (files.empty()) {
        std::string named;
        for (const std::string& path : paths) {
            named += (named.empty() ? "" : ", ") + path;
        }
        throw std::runtime_error(
            named + ": no file matches " +
            (pattern.empty() ? std::string("*.tif, *.tiff or *.png") : pattern));
    }
    std::map<fs::path, std::string> outputs;
    for (const BatchFile& f : files) {
        const fs::path target = fs::weakly_canonical(fs::absolute(f.output));
        if (const auto read = inputs.find(target); read != inputs.end()) {
            throw std::runtime_error(f.output + ": would overwrite the input " + read->second +
                                     "; name another output folder");
        }
        if (const auto [earlier, added] = outputs.emplace(target, f.input); !added) {
            throw std::runtime_error(f.output + ": both " + earlier->second + " and " + f.input +
                                     " would be written there; restore them separately");
        }
    }
    return files;
}

int denoiseAll(const DenoiseSettings& settings, const std::vector<std::string>& paths,
               const std::string& pattern, bool resume) {
    if (!isBatch(paths)) {
        DenoiseSettings s = settings;
        s.input = paths.at(0);
        s.resume = resume;
        return resume && skipExisting(s, s.input, s.output) ? 0 : denoise(s);
    }
    std::vector<BatchFile> files;
    try {
        if (!settings.record.empty() || !settings.picture.empty()) {
            throw std::runtime_error(
                std::string(settings.record.empty() ? "--picture" : "--record") +
                " names one file; give it with a single input");
        }
        files = listBatch(paths, pattern, settings.output);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glim: %s\n", e.what());
        return 1;
    }
    std::size_t failed = 0;
    for (const BatchFile& f : files) {
        if (stopWasRequested()) {
            std::fprintf(stderr, "glim: interrupted\n");
            return 130;
        }
        if (resume && skipExisting(settings, f.input, f.output)) {
            continue;
        }
        DenoiseSettings s = settings;
        s.input = f.input;
        s.output = f.output;
        s.nameInput = true;
        s.resume = resume;
        std::error_code ec;
        fs::create_directories(fs::path(f.output).parent_path(), ec);
        const int status = ec ? (std::fprintf(stderr, "glim: %s: %s\n", f.input.c_str(),
                                              (f.output + ": " + ec.message()).c_str()),
                                 1)
                              : denoise(s);
        if (status == 130) {
            return 130;
        }
        failed += status != 0 ? 1 : 0;
    }
    if (failed > 0) {
        std::fprintf(stderr, "glim: %zu of %zu files failed\n", failed, files.size());
        return 1;
    }
    return 0;
}

} // namespace glim::cli
