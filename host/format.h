#pragma once
// printf-style formatting shared by the host layers: the text is built on the stack when it is
// short, on the heap otherwise, and handed to `emit` as one string.

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

namespace glim::host {

template <typename Emit> void emitFormatted(const char* format, std::va_list args, Emit&& emit) {
    char small[512];
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        emit(std::string_view(small, static_cast<std::size_t>(length)), small);
    } else if (length >= 0) {
        std::vector<char> large(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        emit(std::string_view(large.data(), static_cast<std::size_t>(length)), large.data());
    }
    va_end(again);
}

} // namespace glim::host
