// The cores and the memory this process may take, read from a machine laid out in a temporary
// folder: /proc/meminfo, /proc/self/cgroup and the control groups' files of either cgroup
// version, with limits that are set, not set, nested, exceeded, missing or unreadable.

#include "host/available_cores.h"
#include "host/available_memory.h"
#include "host/control_groups.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace glim {
namespace {

namespace fs = std::filesystem;

// 64-bit like the counts under test, so that products such as 64 * GiB in the tables do not
// overflow an int.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
// Stands for "nothing sets a bound": the memory expected of a machine with no files at all. It is
// also the largest value parseCount has to accept.
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// A file of the machine, by its absolute path; "<directory>" puts a directory in its place, which
// opens but cannot be read.
struct File {
    // Starts with "/", which layOut cuts off to place the file below the test's root.
    std::string path;
    // Written as it stands, final newline included, unless it equals `unreadable`.
    std::string contents;
};

// A directory fails on read whoever runs the test, whereas permission bits would not stop root. It
// is matched against the whole contents, so no file of a machine can hold just this text.
const std::string unreadable = "<directory>";

// 8 GiB available, and free swap that must not count.
const File meminfo{"/proc/meminfo", "MemTotal:       33554432 kB\n"
                                    "MemFree:         1048576 kB\n"
                                    "MemAvailable:    8388608 kB\n"
                                    "SwapTotal:      16777216 kB\n"
                                    "SwapFree:       16777216 kB\n"};

// A count as the kernel's files give it: decimal digits and a newline, so bytes(GiB) is
// "1073741824\n". The parser therefore has to cope with the line end in nearly every case.
std::string bytes(std::uint64_t count) {
    return std::to_string(count) + "\n";
}

// Lays out small fake machines on disk and hands their root to the functions under test, which
// look for /proc and /sys below it. The machine that runs the tests thus has no say in the
// expected figures.
class AvailableResources : public test::FolderTest {
protected:
    // The machine of `files` under a fresh root, the test's folder `name`; its path.
    std::string layOut(int name, const std::vector<File>& files) {
        // One folder for each number: a caller that reused a number would mix the files of two
        // machines, and a leftover limit could decide the later case.
        const fs::path root = dir / std::to_string(name);
        // Needed on its own for a machine without files, for which the loop below creates nothing.
        fs::create_directories(root);
        for (const File& f : files) {
            // The leading slash has to go: joining a path with an absolute one drops the left
            // side, and the file would be aimed at the real /proc or /sys.
            const fs::path at = root / f.path.substr(1);
            // Several files share parents, such as memory.max and memory.current of one group; a
            // directory that exists already is no error here.
            fs::create_directories(at.parent_path());
            if (f.contents == unreadable) {
                fs::create_directories(at);
            } else {
                test::writeBytes(at, f.contents);
            }
        }
        return root.string();
    }
};

// Each group from the process's own up to the root can lower the result. With 8 GiB available, a
// job limited to 1 GiB that uses 256 MiB, and a step below it with no limit, the least is 1024 -
// 256 = 768 MiB. A group whose limit or use is missing, unreadable or not a number is left out
// rather than read as 0.
TEST_F(AvailableResources, MemoryIsTheLeastOfMemAvailableAndEachGroupsLimitLessItsUse) {
    // `v2` is the root of the unified hierarchy, `v1` the mount of the version 1 memory controller
    // below the same directory.
    const std::string v2 = "/sys/fs/cgroup", v1 = "/sys/fs/cgroup/memory";
    // cgroup.controllers at the root marks a version 2 machine. The version 1 cases leave it out,
    // and the hybrid case has it under /unified instead.
    const File unified{v2 + "/cgroup.controllers", "cpu memory pids\n"};
    // Inactive page cache counts as free. In the v2 case 1 GiB of use less 256 MiB of
    // inactive_file is 768 MiB, which leaves 1280 MiB of the 2 GiB limit; active_file is not taken
    // off. In the v1 case total_inactive_file, which includes the groups below, is used and not
    // the smaller inactive_file: 2 GiB - (2 GiB - 512 MiB) = 512 MiB.
    const struct {
        const char* name;
        std::vector<File> files;
        // In bytes. Where use exceeds the limit this is 0: the unsigned difference would otherwise
        // wrap round to a huge figure.
        std::uint64_t expected;
    } cases[] = {
        {"MemAvailable alone, swap left out", {meminfo}, 8 * GiB},
        {"no figure at all", {}, unbounded},
        {"v2, no limit",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", "max\n"},
          {v2 + "/job/memory.current", bytes(GiB)}},
         8 * GiB},
        {"v2 limit less use",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes(2 * GiB)},
          {v2 + "/job/memory.current", bytes(512 * MiB)}},
         1536 * MiB},
        {"v2 limit above MemAvailable",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes(64 * GiB)},
          {v2 + "/job/memory.current", bytes(GiB)}},
         8 * GiB},
        {"v2 limit without /proc/meminfo",
         {unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes(2 * GiB)},
          {v2 + "/job/memory.current", bytes(GiB)}},
         GiB},
        {"v2 limit of the job above the step the process runs in",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job/step\n"},
          {v2 + "/job/memory.max", bytes(GiB)},
          {v2 + "/job/memory.current", bytes(256 * MiB)},
          {v2 + "/job/step/memory.max", "max\n"},
          {v2 + "/job/step/memory.current", bytes(128 * MiB)}},
         768 * MiB},
        {"v2 the step's own limit the smaller",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job/step\n"},
          {v2 + "/job/memory.max", bytes(4 * GiB)},
          {v2 + "/job/memory.current", bytes(GiB)},
          {v2 + "/job/step/memory.max", bytes(GiB)},
          {v2 + "/job/step/memory.current", bytes(768 * MiB)}},
         256 * MiB},
        {"v2 use above the limit",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes(GiB)},
          {v2 + "/job/memory.current", bytes(GiB + 4096)}},
         0},
        {"v2 inactive page cache reclaimed",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes(2 * GiB)},
          {v2 + "/job/memory.current", bytes(GiB)},
          {v2 + "/job/memory.stat",
           "anon 536870912\nfile 536870912\nactive_file 268435456\ninactive_file 268435456\n"}},
         2 * GiB - 768 * MiB},
        {"v2 use missing",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes(GiB)}},
         8 * GiB},
        {"v2 limit unreadable",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", unreadable},
          {v2 + "/job/memory.current", bytes(GiB)}},
         8 * GiB},
        {"v2 limit not a number",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", "lots\n"},
          {v2 + "/job/memory.current", bytes(GiB)}},
         8 * GiB},
        {"v2 a container's own group, seen as the root",
         {meminfo,
          unified,
          {"/proc/self/cgroup", "0::/\n"},
          {v2 + "/memory.max", bytes(GiB)},
          {v2 + "/memory.current", bytes(256 * MiB)}},
         768 * MiB},
        {"v2 /proc/self/cgroup unreadable",
         {meminfo,
          unified,
          {"/proc/self/cgroup", unreadable},
          {v2 + "/memory.max", bytes(GiB)},
          {v2 + "/memory.current", bytes(0)}},
         8 * GiB},
        {"v2 in the hybrid layout's unified hierarchy",
         {meminfo,
          {v2 + "/unified/cgroup.controllers", "memory\n"},
          {"/proc/self/cgroup", "1:cpu:/\n0::/job\n"},
          {v2 + "/unified/job/memory.max", bytes(3 * GiB)},
          {v2 + "/unified/job/memory.current", bytes(GiB)}},
         2 * GiB},
        {"v1 limit less use",
         {meminfo,
          {"/proc/self/cgroup", "5:cpuset:/\n4:memory:/slurm/uid_1000/job_42\n0::/\n"},
          {v1 + "/slurm/uid_1000/job_42/memory.limit_in_bytes", bytes(3 * GiB)},
          {v1 + "/slurm/uid_1000/job_42/memory.usage_in_bytes", bytes(GiB)}},
         2 * GiB},
        {"v1 no limit",
         {meminfo,
          {"/proc/self/cgroup", "4:memory:/job\n"},
          {v1 + "/job/memory.limit_in_bytes", "9223372036854771712\n"},
          {v1 + "/job/memory.usage_in_bytes", bytes(GiB)}},
         8 * GiB},
        {"v1 inactive page cache of the group and those below it reclaimed",
         {meminfo,
          {"/proc/self/cgroup", "4:memory:/job\n"},
          {v1 + "/job/memory.limit_in_bytes", bytes(2 * GiB)},
          {v1 + "/job/memory.usage_in_bytes", bytes(2 * GiB)},
          {v1 + "/job/memory.stat", "inactive_file 1048576\ntotal_inactive_file 536870912\n"}},
         512 * MiB},
        {"v1 a container that sees its group as the root",
         {meminfo,
          {"/proc/self/cgroup", "4:memory:/docker/0123abcd\n"},
          {v1 + "/memory.limit_in_bytes", bytes(GiB)},
          {v1 + "/memory.usage_in_bytes", bytes(256 * MiB)}},
         768 * MiB},
        {"v1 use above the limit",
         {meminfo,
          {"/proc/self/cgroup", "4:memory:/job\n"},
          {v1 + "/job/memory.limit_in_bytes", bytes(GiB)},
          {v1 + "/job/memory.usage_in_bytes", bytes(2 * GiB)}},
         0},
        {"v1 use unreadable",
         {meminfo,
          {"/proc/self/cgroup", "4:memory:/job\n"},
          {v1 + "/job/memory.limit_in_bytes", bytes(GiB)},
          {v1 + "/job/memory.usage_in_bytes", unreadable}},
         8 * GiB},
        {"v1 the memory hierarchy's group, not another controller's",
         {meminfo,
          {"/proc/self/cgroup", "3:cpu:/other\n4:memory:/job\n"},
          {"/sys/fs/cgroup/cpu/other/memory.limit_in_bytes", bytes(GiB)},
          {"/sys/fs/cgroup/cpu/other/memory.usage_in_bytes", bytes(0)},
          {v1 + "/job/memory.limit_in_bytes", bytes(4 * GiB)},
          {v1 + "/job/memory.usage_in_bytes", bytes(GiB)}},
         3 * GiB},
    };
    // Numbers the machines, so that each case gets a fresh root.
    int k = 0;
    for (const auto& c : cases) {
        // Names the case in a failure, since all of them share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::availableMemoryUnder(layOut(k++, c.files)), c.expected);
    }
}

// A quota is CPU time per period, and their quotient is rounded up to whole cores: 150000 / 100000
// = 1.5 gives 2, and 20000 / 100000 = 0.2 gives 1. The smallest quota on the way up to the root
// counts, so a job's 250000 / 100000 bounds a step without a quota to 3. The affinity then caps
// the result: 12 cores of quota with an affinity of 4 give 4.
TEST_F(AvailableResources, CoresAreTheAffinitysWithinEachGroupsQuota) {
    // Also the parent of the version 1 mounts, whose directory may bear the joint name
    // "cpu,cpuacct" or just "cpu" whatever order /proc/self/cgroup lists the controllers in.
    const std::string v2 = "/sys/fs/cgroup";
    const File unified{v2 + "/cgroup.controllers", "cpu memory pids\n"};
    const struct {
        const char* name;
        std::vector<File> files;
        // Handed in rather than read from the system, so the cases hold on a machine with any
        // number of CPUs. A value of 0 still has to give one core.
        int affinity;
        // A quota that is absent, unreadable, malformed, -1 or over a period of zero leaves the
        // affinity as it is, so those cases expect 8.
        int expected;
    } cases[] = {
        {"affinity alone", {}, 6, 6},
        {"an affinity of none read as one", {}, 0, 1},
        {"v2 no quota",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", "max 100000\n"}},
         8,
         8},
        {"v2 quota rounded up",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", "150000 100000\n"}},
         8,
         2},
        {"v2 quota of whole cores",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", "300000 100000\n"}},
         8,
         3},
        {"v2 quota below one core",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", "20000 100000\n"}},
         8,
         1},
        {"v2 quota above the affinity",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", "1200000 100000\n"}},
         4,
         4},
        {"v2 quota of the job above the step",
         {unified,
          {"/proc/self/cgroup", "0::/job/step\n"},
          {v2 + "/job/cpu.max", "250000 100000\n"},
          {v2 + "/job/step/cpu.max", "max 100000\n"}},
         8,
         3},
        {"v2 quota unreadable",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", unreadable}},
         8,
         8},
        {"v2 quota not a number",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", "two cores\n"}},
         8,
         8},
        {"v2 period of zero",
         {unified, {"/proc/self/cgroup", "0::/job\n"}, {v2 + "/job/cpu.max", "100000 0\n"}},
         8,
         8},
        {"v1 quota over period",
         {{"/proc/self/cgroup", "2:cpu,cpuacct:/job\n1:memory:/job\n"},
          {v2 + "/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
          {v2 + "/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         8,
         3},
        {"v1 mounted under the controller's own name",
         {{"/proc/self/cgroup", "2:cpuacct,cpu:/job\n"},
          {v2 + "/cpu/job/cpu.cfs_quota_us", "100000\n"},
          {v2 + "/cpu/job/cpu.cfs_period_us", "100000\n"}},
         8,
         1},
        {"v1 no quota",
         {{"/proc/self/cgroup", "2:cpu:/job\n"},
          {v2 + "/cpu/job/cpu.cfs_quota_us", "-1\n"},
          {v2 + "/cpu/job/cpu.cfs_period_us", "100000\n"}},
         8,
         8},
        {"v1 period missing",
         {{"/proc/self/cgroup", "2:cpu:/job\n"}, {v2 + "/cpu/job/cpu.cfs_quota_us", "200000\n"}},
         8,
         8},
        {"v1 a container that sees its group as the root",
         {{"/proc/self/cgroup", "2:cpu:/docker/0123abcd\n"},
          {v2 + "/cpu/cpu.cfs_quota_us", "200000\n"},
          {v2 + "/cpu/cpu.cfs_period_us", "100000\n"}},
         8,
         2},
        {"v1 the cpuacct hierarchy alone sets no quota",
         {{"/proc/self/cgroup", "2:cpuacct:/job\n"},
          {v2 + "/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
          {v2 + "/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         8,
         8},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // k++ gives this case its own root.
        EXPECT_EQ(host::availableCoresUnder(layOut(k++, c.files), c.affinity), c.expected);
    }
}

// The text has to be one number as a whole: a leading space and a final newline are accepted, but
// "12 34" and "1e9" are refused and not read as 12 and 1. The two long values lie on either side
// of the 64-bit limit: 2^64 - 1 is a count, 2^64 is none and must not wrap to 0.
TEST(ControlGroupFiles, CountsAreDecimalNumbersAlone) {
    const struct {
        const char* text;
        // No value means "not a count", which differs from a count of 0: callers can then tell a
        // limit of zero from "max".
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0\n", 0},
        {"4096", 4096},
        {" 12\n", 12},
        {"18446744073709551615\n", unbounded},
        {"18446744073709551616\n", std::nullopt},
        {"max\n", std::nullopt},
        {"-1\n", std::nullopt},
        {"", std::nullopt},
        {"12 34", std::nullopt},
        {"1e9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(host::parseCount(c.text), c.expected);
    }
}

// On this machine: the CPUs of a narrowed affinity mask bound the count, as taskset does.
TEST(AvailableCoresDeathTest, FollowTheAffinityMask) {
    // The child starts the test binary afresh and runs this body again up to EXPECT_EXIT, instead
    // of going on from a fork of a process that may have threads. It therefore reads `mask` anew,
    // before narrowing anything.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // Narrowing to two CPUs needs two to begin with. The call can also fail where the kernel's
    // mask is larger than cpu_set_t.
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < 2) {
        GTEST_SKIP() << "the affinity mask cannot be read here, or holds a single CPU";
    }
    EXPECT_EQ(host::affinityCores(), CPU_COUNT(&mask));
    // At most, not equal: a control group's quota on this machine may allow fewer cores than the
    // mask.
    EXPECT_LE(host::availableCores(), CPU_COUNT(&mask));
    // Runs in the child alone and ends it on every path, so the narrowed mask never reaches the
    // tests that follow.
    const auto narrowed = [&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        // Takes the two lowest CPUs of the mask as it stands, since their numbers need not start
        // at 0 or be consecutive: from {2, 5, 7} it keeps {2, 5}. CPUs outside the mask might not
        // be allowed to this process.
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        }
        if (::sched_setaffinity(0, sizeof two, &two) != 0) {
            std::fprintf(stderr, "cannot narrow\n");
            // A status of its own, apart from the 1 of a wrong count, so that a failure tells
            // which of the two happened.
            std::exit(2);
        }
        // The child's standard error is shown when the assertion fails, which makes the two counts
        // visible.
        std::fprintf(stderr, "%d of %d\n", host::affinityCores(), host::availableCores());
        // The affinity has to be exactly the two CPUs kept; the available cores may be fewer under
        // a quota.
        std::exit(host::affinityCores() == 2 && host::availableCores() <= 2 ? 0 : 1);
    };
    EXPECT_EXIT(narrowed(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace glim
