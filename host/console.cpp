/*
 * Keeps one sink per thread; each ScopedConsole holds the sink it displaced, so nested objects
 * must be destroyed in reverse order of construction.
 */
#include "host/console.h"

#include <utility>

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

bool toConsoleSink(std::string_view text) {
    if (!currentSink) {
        return false;
    }
    currentSink(text);
    return true;
}

} // namespace glim::host
