// How the tool splits the cores it may use between files (or a stack's pages) at once and the
// threads of each one's solve, and what -v says of it.

#include "cli/threads.h"
#include "host/available_cores.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace glim {
namespace {

constexpr std::int64_t large = 2048 * 2048, small = 512 * 512, threshold = 1024 * 1024;

TEST(CoreSplit, EveryCoreASolveOfItsOwnAndTheCoresLeftOverAsThreads) {
    const struct {
        int cores;
        std::int64_t units, pixels;
        int jobs, threads; // -j and --threads, 0: not given
        cli::CoreSplit expected;
    } cases[] = {
        // Units enough: one thread each, as many at once as the cores.
        {1, 1, large, 0, 0, {1, 1}},
        {1, 3, large, 0, 0, {1, 1}},
        {1, 200, large, 0, 0, {1, 1}},
        {6, 200, large, 0, 0, {6, 1}},
        {15, 200, large, 0, 0, {15, 1}},
        {6, 6, large, 0, 0, {6, 1}},
        // Fewer units than cores: the cores left over go to threads within each, up to 8.
        {6, 1, large, 0, 0, {1, 6}},
        {6, 3, large, 0, 0, {3, 2}},
        {6, 4, large, 0, 0, {4, 1}},
        {15, 1, large, 0, 0, {1, 8}},
        {15, 3, large, 0, 0, {3, 5}},
        {15, 3, threshold, 0, 0, {3, 5}},
        // Below 1024 x 1024 threads within one gain next to nothing.
        {6, 1, small, 0, 0, {1, 1}},
        {15, 3, small, 0, 0, {3, 1}},
        {15, 3, threshold - 1, 0, 0, {3, 1}},
        // -j is the units at once, at most the units; their threads are the cores left over.
        {6, 200, large, 2, 0, {2, 3}},
        {6, 200, small, 2, 0, {2, 1}},
        {6, 3, large, 8, 0, {3, 2}},
        {1, 200, large, 4, 0, {4, 1}},
        // --threads is the threads each; alone, as many units at once as the cores hold.
        {6, 200, large, 0, 2, {3, 2}},
        {6, 200, small, 0, 4, {1, 4}},
        {15, 200, large, 0, 4, {3, 4}},
        {6, 200, large, 0, 12, {1, 12}},
        {6, 2, large, 0, 1, {2, 1}},
        // Both given: both kept.
        {6, 200, large, 4, 3, {4, 3}},
        {6, 1, small, 4, 3, {1, 3}},
    };
    for (const auto& c : cases) {
        const cli::CoreSplit split = cli::splitCores(c.cores, c.units, c.pixels, c.jobs, c.threads);
        EXPECT_EQ(split.atOnce, c.expected.atOnce)
            << c.cores << " cores, " << c.units << " units, " << c.pixels << " pixels, -j "
            << c.jobs << " --threads " << c.threads;
        EXPECT_EQ(split.threadsEach, c.expected.threadsEach)
            << c.cores << " cores, " << c.units << " units, " << c.pixels << " pixels, -j "
            << c.jobs << " --threads " << c.threads;
    }
}

// Memory holding fewer at once than the split chose: the cores those leave over go to each,
// --threads kept.
TEST(CoreSplit, FewerAtOnceTakeTheCoresLeftOver) {
    const struct {
        int cores, atOnce;
        std::int64_t pixels;
        int threads, expected;
    } cases[] = {
        {6, 6, large, 0, 1}, {6, 2, large, 0, 3}, {6, 1, large, 0, 6}, {15, 1, large, 0, 8},
        {6, 2, small, 0, 1}, {6, 1, large, 2, 2}, {1, 1, large, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::threadsEach(c.cores, c.atOnce, c.pixels, c.threads), c.expected)
            << c.cores << " cores, " << c.atOnce << " at once, --threads " << c.threads;
    }
}

// Cores limited by a control group's CPU quota, not the affinity: the split is of the quota's.
class CoreSplitUnderQuota : public test::FolderTest {};

TEST_F(CoreSplitUnderQuota, SplitsTheCoresTheQuotaGrants) {
    std::filesystem::create_directories(dir / "proc/self");
    std::filesystem::create_directories(dir / "sys/fs/cgroup/job");
    test::writeBytes(dir / "proc/self/cgroup", "0::/job\n");
    test::writeBytes(dir / "sys/fs/cgroup/cgroup.controllers", "cpu memory pids\n");
    test::writeBytes(dir / "sys/fs/cgroup/job/cpu.max", "600000 100000\n");
    const int cores = host::availableCoresUnder(dir.string(), 15);
    ASSERT_EQ(cores, 6);
    const cli::CoreSplit many = cli::splitCores(cores, 200, large, 0, 0);
    EXPECT_EQ(many.atOnce, 6);
    EXPECT_EQ(many.threadsEach, 1);
    const cli::CoreSplit one = cli::splitCores(cores, 1, large, 0, 0);
    EXPECT_EQ(one.atOnce, 1);
    EXPECT_EQ(one.threadsEach, 6);
}

TEST(CoreSplit, VerboseSaysTheSplit) {
    const struct {
        cli::CoreSplit split;
        int cores;
        const char *unit, *units, *expected;
    } cases[] = {
        {{6, 1}, 6, "file", "files", "6 files at once, 1 thread each, on 6 cores"},
        {{1, 8}, 15, "file", "files", "1 file at once, 8 threads each, on 15 cores"},
        {{3, 5}, 15, "slice", "slices", "3 slices at once, 5 threads each, on 15 cores"},
        {{1, 1}, 1, "slice", "slices", "1 slice at once, 1 thread each, on 1 core"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::coreSplitText(c.split, c.cores, c.unit, c.units), c.expected);
    }
}

} // namespace
} // namespace glim
