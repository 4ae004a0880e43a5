#include "host/console.h"
#include "host/error.h"
#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace glim::host {
namespace {
thread_local ConsoleSink currentSink;
} // namespace

ScopedConsole::ScopedConsole(ConsoleSink sink) : previous_(std::move(currentSink)) {
    currentSink = std::move(sink);
}

ScopedConsole::~ScopedConsole() {
    currentSink = std::move(previous_);
}

void print(const char* format, ...) {
    char small[512];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string_view text;
    std::vector<char> large;
    if (static_cast<std::size_t>(length) < sizeof small) {
        text = std::string_view(small, static_cast<std::size_t>(length));
    } else {
        large.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = std::string_view(large.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
    if (currentSink) {
        currentSink(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
}

void* allocate(std::size_t bytes) {
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void release(void* pointer) {
    std::free(pointer);
}

void fail(const char* id, const char* message) {
    throw Error(id, message);
}

} // namespace glim::host
