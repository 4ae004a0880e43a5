#pragma once
// The entry of every MEX module: the module's work run under one catch table, whatever it throws
// handed to the host's error exit with an identifier and a message, once every C++ object of the
// call has been destroyed.
//
// Identifiers: a glim::Error keeps its own (the refusals, named where they are made); everything
// else is named under the module's prefix: out of memory (std::bad_alloc, glim::AllocationError)
// `<prefix>:outOfMemory`, the module's own exception types the names it gives them, any other
// exception `<prefix>:internalError` with its what(), and one of no standard type the same with
// a message saying so. The host's own unwinding - its error exit and Ctrl-C, which Octave raises
// as C++ exceptions of its namespace `octave` (the host double's live in glim::mexhost) - passes
// on untouched, as it would without the module's frames.

#include "host/error.h"

#include "mex.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>
#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace glim::gateway {

// A module's own exception types: the name (after "<prefix>:") of the identifier `e` goes out
// with, or null for none of them.
using OwnIdentifier = const char* (*)(const std::exception& e);

namespace detail {

// Whether the exception being handled is the host's own unwinding, told by its type's (mangled)
// name: a type of namespace octave, or of the host double's glim::mexhost. Where the type is not
// known, it is taken for the module's.
inline bool hostUnwinding() {
#if defined(__GNUC__)
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        return false;
    }
    const char* name = type->name();
    return std::strncmp(name, "N6octave", 8) == 0 || std::strncmp(name, "N4glim7mexhost", 14) == 0;
#else
    return false;
#endif
}

} // namespace detail

// Runs `work()`; on failure raises the host's error exit, which does not return, with the
// identifier and message above. `prefix` is the module's ("GLIM_c", "glim_filter",
// "glim_destripe"). The texts wait in buffers of this frame, which need no releasing, and the
// error is raised after the try block, once everything `work` made has been destroyed.
template <class Work> void mexEntry(const char* prefix, Work&& work, OwnIdentifier own = nullptr) {
    char id[64] = "";
    char message[1024] = "";
    const auto keep = [&](const char* name, const char* text) {
        std::snprintf(id, sizeof id, "%s:%s", prefix, name);
        std::snprintf(message, sizeof message, "%s", text);
    };
    try {
        work();
    } catch (const AllocationError& e) {
        keep("outOfMemory", e.what());
    } catch (const Error& e) {
        std::snprintf(id, sizeof id, "%s", e.id().c_str());
        std::snprintf(message, sizeof message, "%s", e.what());
    } catch (const std::bad_alloc&) {
        keep("outOfMemory", "out of memory");
    } catch (const std::exception& e) {
        if (detail::hostUnwinding()) {
            throw;
        }
        const char* name = own != nullptr ? own(e) : nullptr;
        keep(name != nullptr ? name : "internalError", e.what());
    } catch (...) {
        if (detail::hostUnwinding()) {
            throw;
        }
        keep("internalError", "failed with an exception of no standard type");
    }
    if (id[0] != '\0') {
        mexErrMsgIdAndTxt(id, "%s", message);
    }
}

} // namespace glim::gateway
