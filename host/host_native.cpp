/*
 * Backs the host services with the C library: text goes to the thread's sink or stdout, storage to
 * malloc, errors to a thrown Error.
 */
#include "host/console.h"
#include "host/error.h"
#include "host/format.h"
#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace glim::host {
void print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    emitFormatted(format, args, [](std::string_view text, const char*) {
        if (!toConsoleSink(text)) {
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    });
    va_end(args);
}

void* allocate(std::size_t bytes) {
    // malloc(0) may return null, which a caller would read as out of memory.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void release(void* pointer) {
    std::free(pointer);
}

void pollInterrupt() {}

void fail(const char* id, const char* message) {
    throw Error(id, message);
}

} // namespace glim::host
