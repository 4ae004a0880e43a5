/*
 * Finds the control group directories that hold this process by joining the paths in
 * /proc/self/cgroup to the mounts under /sys/fs/cgroup, and reads the small figures kept in them.
 * controlGroups picks the membership lines that concern one controller, and addLevels turns each
 * path into directories from the process's own group up to the mount. Callers append a file name
 * to a directory and pass what readSmallFile returns to parseCount. An unreadable file or a text
 * that is no count comes back as nullopt, which callers take as no limit.
 */
#include "host/control_groups.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace glim::host {
namespace {

namespace fs = std::filesystem;

bool isDirectory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// `base` + each ancestor of `path` ("/a/b" gives base/a/b, base/a, base) that exists.
void addLevels(const std::string& base, std::string path, bool unified,
               std::vector<ControlGroup>& groups) {
    // The root group's "/" becomes empty here, so base is listed once; left alone it would be
    // listed as "base/" and again as "base".
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    for (;;) {
        const std::string directory = base + path;
        // A missing level is skipped and the climb goes on, since its ancestors may still exist
        // and set limits.
        if (isDirectory(directory)) {
            groups.push_back({directory, unified});
        }
        if (path.empty()) {
            return;
        }
        // Needs a leading '/', which controlGroups checks: without one rfind finds nothing and
        // erase throws. "/a/b" becomes "/a", then empty.
        path.erase(path.rfind('/'));
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

} // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    std::size_t got;
    // Reads until nothing more comes, as /proc files report no size. A file past 1 MiB is cut
    // short, not refused.
    while (text.size() < (std::size_t{1} << 20) &&
           (got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, got);
    }
    const bool failed = std::ferror(f) != 0; // a directory opens, then fails to read
    std::fclose(f);
    if (failed) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::uint64_t> parseCount(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    if (begin == end) {
        return std::nullopt;
    }
    // strtoull alone would accept "-1" and wrap it to a huge count; the digit check turns it, like
    // "max", into nullopt.
    for (std::size_t k = begin; k < end; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) {
            return std::nullopt;
        }
    }
    // strtoull sets errno only on failure, so an old ERANGE would otherwise reject a good value.
    errno = 0;
    const unsigned long long value =
        std::strtoull(text.substr(begin, end - begin).c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return std::uint64_t(value);
}

std::vector<ControlGroup> controlGroups(const std::string& root, const std::string& controller) {
    std::vector<ControlGroup> groups;
    const std::optional<std::string> membership = readSmallFile(root + "/proc/self/cgroup");
    if (!membership) {
        return groups;
    }
    const std::string mounts = root + "/sys/fs/cgroup";
    for (const std::string& line : split(*membership, '\n')) {
        // "<hierarchy id>:<controllers>:<path>"; the path may itself hold ':'.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos || second + 1 >= line.size() || line[second + 1] != '/') {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // The cgroup v2 entry, such as "0::/a": no controllers are named, so it serves whichever
        // controller was asked for.
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            for (const std::string& base : {mounts, mounts + "/unified"}) {
                if (exists(base + "/cgroup.controllers")) {
                    addLevels(base, path, true, groups);
                    break;
                }
            }
            continue;
        }
        const std::vector<std::string> names = split(controllers, ',');
        bool listed = false;
        for (const std::string& name : names) {
            // Whole names are compared, so "cpu" does not match "cpuset".
            listed = listed || name == controller;
        }
        if (!listed) {
            continue;
        }
        // For "4:cpu,cpuacct:/a" the joint directory "cpu,cpuacct" is tried before "cpu"; stopping
        // at the first keeps a group from being listed twice when both exist.
        for (const std::string& base : {mounts + "/" + controllers, mounts + "/" + controller}) {
            if (isDirectory(base)) {
                addLevels(base, path, false, groups);
                break;
            }
        }
    }
    return groups;
}

} // namespace glim::host
