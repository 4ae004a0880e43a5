#pragma once
// The finished leading pages of a multi-page output, kept beside it while the run goes on, so
// that a run stopped mid-way can be continued with --resume instead of solved again.
//
// Two visible files next to the output - seen by whoever lists the folder, and removed once the
// output is in place: `<output>.glim-partial`, the pages' samples one after another in the
// output's sample type (native byte order), and `<output>.glim-partial.jsonl`, JSON Lines: first
// what the pages belong to (the input file, its size and time, the output, every setting that
// changes the restored samples), then one slice record per kept page. A page counts as kept once
// its samples and then its line are on disk; a line cut short, or samples without their line,
// are not counted, so a run killed at any point leaves a usable partial.

#include "cli/record.h"
#include "io/posix_file.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace glim::cli {

class PartialStack {
public:
    // For `output`, whose pages hold `pageBytes` bytes each; `identity` says what they belong
    // to. Touches no file.
    PartialStack(const std::string& output, nlohmann::json identity, std::size_t pageBytes);

    // The pages an earlier run with the same identity kept: their records into `records` (the
    // first kept() of them), the files cut back to what is counted and opened to go on. Returns
    // the number kept; 0 with `why` set when a partial exists but cannot be used (made for
    // another input or other settings, or unreadable), 0 with `why` empty when there is none.
    // Never throws for a partial that cannot be read.
    std::int32_t resume(std::vector<SliceRecord>& records, std::string& why);
    // Removes any partial: the run starts from its first page.
    void discard();
    // Page kept() + 1's samples and record, on disk before it returns. Throws std::runtime_error.
    void keep(const void* samples, const SliceRecord& record);
    // Page `page` (below kept()) into `samples`. Throws std::runtime_error.
    void read(std::int32_t page, void* samples) const;

    std::int32_t kept() const { return kept_; }
    const std::string& dataPath() const { return data_; }

    PartialStack(const PartialStack&) = delete;
    PartialStack& operator=(const PartialStack&) = delete;

private:
    void open(bool create);

    std::string data_, sidecar_;
    nlohmann::json identity_;
    std::size_t pageBytes_;
    std::int32_t kept_ = 0;
    io::detail::UniqueFd dataFd_, sidecarFd_; // open for appending once the run keeps pages
};

// One slice record as a line of the sidecar, and back; every field kept exactly (non-finite
// numbers as the strings "nan", "inf", "-inf"). recordFromJson throws on a malformed line.
nlohmann::json recordJson(const SliceRecord& r);
SliceRecord recordFromJson(const nlohmann::json& j);

} // namespace glim::cli
