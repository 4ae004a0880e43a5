#pragma once
// Collects the console text the core prints on this thread while the object lives.

#include "host/console.h"

#include <string>

namespace glim::test {

class ConsoleCapture {
public:
    ConsoleCapture() : scope_([this](std::string_view text) { text_.append(text); }) {}
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

private:
    std::string text_;
    host::ScopedConsole scope_;
};

} // namespace glim::test
