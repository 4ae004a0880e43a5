#include "io/file_name.h"

namespace glim::io {

std::string extensionOf(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return "";
    }
    std::string extension(name.substr(dot));
    // ASCII only: a locale's case rules must not make two names of one extension differ.
    for (char& ch : extension) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return extension;
}

bool hasExtension(std::string_view path, std::string_view extension) {
    return extensionOf(path) == extension;
}

} // namespace glim::io
