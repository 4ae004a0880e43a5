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
// are not counted, so a run killed at any point leaves a usable partial. Each page's line holds
// the CRC-32 of its samples, and the first line the device and inode of both files: a page is
// taken over only when its samples are the ones kept, and the files are used - read, cut back,
// written, removed once done - only when they are the regular files this tool made there, never
// through a link. Just before the output is put in place one more line names the file that is
// to become it: a run killed after the rename and before the partial is removed leaves a partial
// that says the output beside it is the finished one (which, for a stack restored in place, no
// longer matches the partial's input).

#include "cli/outputs.h"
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
    // to; `reads` are the files the run reads, which the partial's names must never be. Touches
    // no file.
    PartialStack(const std::string& output, nlohmann::json identity, std::size_t pageBytes,
                 const std::vector<NamedFile>& reads);

    // Whether either file of a partial - a regular file or a link, what a partial may be - is
    // beside `output`: then an `output` that exists is not the finished one (a finished run removes
    // its partial), unless removeIfCommitted() finds the run was stopped just before it did.
    static bool besides(const std::string& output);
    // Whether the partial beside `output` is what a run left that put `output` in place and was
    // stopped before it removed the partial: its sidecar ends with the mark of markCommitting(),
    // and the file at `output` (its links followed, as the writer follows them) is the one
    // marked. Then the partial is removed where it can be (through no link) and `output` is the
    // finished one. False, touching nothing, for no partial, one without the mark or a file of
    // it this tool did not make. Never throws.
    static bool removeIfCommitted(const std::string& output);

    // One line naming a name of the partial that holds what this tool never makes there - a
    // directory, a device, pipe or socket - "" when neither does. Such a thing is never removed,
    // read or written: call discard(), resume() or keep() only when this is "".
    std::string stray() const;

    // The pages an earlier run with the same identity kept: their records into `records` (the
    // first kept() of them), the files cut back to what is counted and opened to go on. Returns
    // the number kept, with `why` empty when all were taken over or there is no partial. `why`
    // is one line naming a file of the partial and saying why not all of it was used: 0 kept
    // when it was made for another input or other settings, is not a file this tool made, or
    // cannot be read; the pages before the first whose samples do not match their checksum,
    // when one does not. Throws std::runtime_error when a partial's name is one of the files the
    // run reads (see discard()), and when a file of it cannot be read or cut back for want of
    // the machine (no permission, an I/O error; std::bad_alloc for memory): that partial may be
    // good, and is to be left as it is.
    std::int32_t resume(std::vector<SliceRecord>& records, std::string& why);
    // Removes any partial: the run starts from its first page. Throws std::runtime_error,
    // removing nothing, when a partial's name is one of the files the run reads.
    void discard();
    // Page kept() + 1's samples and record, on disk before it returns. Throws std::runtime_error.
    void keep(const void* samples, const SliceRecord& record);
    // Marks the partial, on disk before it returns, as that of a run putting `output` - the
    // finished temporary file of its output - in place (see removeIfCommitted()); nothing when
    // no page was kept. A run resumed from a marked partial drops the mark. Throws
    // std::runtime_error.
    void markCommitting(const io::detail::TempFile& output);
    // Page `page` (below kept()) into `samples`. Throws std::runtime_error.
    void read(std::int32_t page, void* samples) const;

    std::int32_t kept() const { return kept_; }
    const std::string& dataPath() const { return data_; }

    PartialStack(const PartialStack&) = delete;
    PartialStack& operator=(const PartialStack&) = delete;

private:
    struct ReadFile {
        dev_t device;
        ino_t inode;
        std::string role;
    };
    void create();
    void refuseReads() const;

    std::string data_, sidecar_;
    nlohmann::json identity_;
    std::size_t pageBytes_;
    std::vector<ReadFile> reads_;
    std::int32_t kept_ = 0;
    std::vector<std::uint32_t> checksums_;    // of the pages kept
    io::detail::UniqueFd dataFd_, sidecarFd_; // open for appending once the run keeps pages
};

// One slice record as a line of the sidecar, and back; every field kept exactly (non-finite
// numbers as the strings "nan", "inf", "-inf"). recordFromJson throws on a malformed line.
nlohmann::json recordJson(const SliceRecord& r);
SliceRecord recordFromJson(const nlohmann::json& j);

} // namespace glim::cli
