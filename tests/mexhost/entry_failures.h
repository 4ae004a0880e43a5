#pragma once
// What every module's entry (gateway/mex_entry.h) makes of an exception raised inside its frames,
// checked on the host double: the exception is thrown from a host allocation of a valid call -
// the first, one in the middle, the last - and must reach the host as its error exit with the
// identifier and message of the entry's rule, the call leaving nothing behind.

#include "host/error.h"
#include "mex_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace glim::mexhost {

// `call(options)` makes one valid call of the module whose own identifiers start with `prefix`.
inline void
expectThrownFailuresReachTheErrorExit(const std::string& prefix,
                                      const std::function<CallResult(const CallOptions&)>& call) {
    const CallResult valid = call({});
    ASSERT_FALSE(valid.failed) << valid.id << ": " << valid.message;
    ASSERT_GT(valid.hostAllocations, 0u);
    struct NotStandard {};
    const std::system_error threadStart(
        std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
    const std::string needs = "the solve needs 2.1 GB of memory; 1.0 GB are available";
    const struct {
        const char* name;
        std::function<void()> raise;
        std::string id, message;
    } cases[] = {
        {"std::length_error", [] { throw std::length_error("vector::_M_default_append"); },
         prefix + ":internalError", "vector::_M_default_append"},
        {"std::system_error", [threadStart] { throw threadStart; }, prefix + ":internalError",
         threadStart.what()},
        {"a type of no standard kind", [] { throw NotStandard{}; }, prefix + ":internalError",
         "failed with an exception of no standard type"},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, prefix + ":outOfMemory",
         "out of memory"},
        {"glim::AllocationError", [needs] { throw AllocationError("GLIM_c:outOfMemory", needs); },
         prefix + ":outOfMemory", needs},
        {"glim::InputError", [] { throw InputError("glim:someRefusal", "a refusal"); },
         "glim:someRefusal", "a refusal"},
    };
    for (const std::size_t k :
         {std::size_t{1}, valid.hostAllocations / 2 + 1, valid.hostAllocations}) {
        for (const auto& c : cases) {
            CallOptions options;
            options.failHostAllocation = k;
            options.throwAtFailure = c.raise;
            const CallResult r = call(options);
            const std::string label = std::string(c.name) + " at host allocation " +
                                      std::to_string(k) + " of " +
                                      std::to_string(valid.hostAllocations);
            EXPECT_TRUE(r.failed) << label;
            EXPECT_EQ(r.id, c.id) << label << ": " << r.message;
            EXPECT_EQ(r.message, c.message) << label;
            EXPECT_TRUE(r.clean())
                << label << ": " << r.leakedHostBlocks << " host blocks, " << r.strayArrays
                << " arrays, " << r.leakedFftwBlocks << " FFTW blocks";
        }
    }
    EXPECT_EQ(liveHostBlocks(), 0u);
}

} // namespace glim::mexhost
