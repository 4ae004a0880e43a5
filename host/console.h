#pragma once
// Console capture, in both hosts. Console text of the core goes to the sink installed on the
// calling thread, or to the host's console (standard output, mexPrintf) when none is. Each thread
// has its own sink, so solves running on several threads keep their console lines apart.

#include <functional>
#include <string_view>

namespace glim::host {

using ConsoleSink = std::function<void(std::string_view text)>;

// Installs `sink` for the calling thread for the lifetime of this object, then restores the sink
// that was there before.
class ScopedConsole {
public:
    explicit ScopedConsole(ConsoleSink sink);
    ~ScopedConsole();
    ScopedConsole(const ScopedConsole&) = delete;
    ScopedConsole& operator=(const ScopedConsole&) = delete;

private:
    ConsoleSink previous_;
};

// For the hosts' print: hands `text` to the calling thread's sink; false when there is none.
bool toConsoleSink(std::string_view text);

} // namespace glim::host
