#pragma once
// Failures inside the core are exceptions of these types. Each front end translates them once,
// at its top: the MEX gateway into a host error with the identifier, the tool into a message and
// an exit code, Python into ValueError / RuntimeError.

#include <stdexcept>
#include <string>

namespace glim {

// Base of every failure the core reports. `id()` is a message identifier such as
// "GLIM_c:badFilters"; `what()` is the human-readable message.
class Error : public std::runtime_error {
public:
    Error(std::string id, const std::string& message)
        : std::runtime_error(message), id_(std::move(id)) {}
    const std::string& id() const noexcept { return id_; }

private:
    std::string id_;
};

// The caller passed something the solve cannot work on.
class InputError : public Error {
public:
    using Error::Error;
};

// Working storage could not be obtained.
class AllocationError : public Error {
public:
    using Error::Error;
};

} // namespace glim
