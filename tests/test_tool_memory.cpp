// The tool's memory estimate against the memory its runs take: each case runs the built `glim`
// as a child process on generated images and reads the peak of its resident memory
// (getrusage of the child after it ends) and the estimate -v prints. The estimate is of the
// working memory beyond the binary: the peak of `glim --version`, the binary and its libraries
// loaded and nothing done, is taken off the peak. The estimate must not be below what a run
// takes (a machine planned by it would run short) nor more than half as much again (a stack or
// folder would run fewer slices at once than memory holds).

#include "io/image_io.h"
#include "support/files.h"
#include "support/image_files.h"
#include "support/striped_images.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if !defined(GLIM_EXECUTABLE)
#error "GLIM_EXECUTABLE must name the glim binary"
#endif

namespace glim {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;
    std::uint64_t peak = 0; // bytes of resident memory at the most
    std::string messages;   // standard error
};

// `glim arguments...` with its standard error in `log`, waited for. Forked, not spawned: a child
// made by vfork shares this process's memory until it runs the tool, and the peak the kernel
// reports for it would be this process's own; a forked child starts from this process's current
// resident memory, made small first.
ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<std::string> words{GLIM_EXECUTABLE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    ::malloc_trim(0);
    ToolRun run;
    const pid_t child = ::fork();
    if (child < 0) {
        return run;
    }
    if (child == 0) {
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out = ::open("/dev/null", O_WRONLY);
        if (err < 0 || out < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
            ::dup2(out, STDOUT_FILENO) < 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        return run;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak = std::uint64_t(usage.ru_maxrss) * 1024; // kilobytes on Linux
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.messages = text.str();
    return run;
}

// Striped scenes as uint16 samples: stripes along a profile near the columns, a grating (a
// spectral peak) and white noise over a smooth scene, each page its own seed.
std::vector<double> page(int M, int N, std::uint32_t seed) {
    std::vector<double> v = test::striped(M, N, 1.5, test::Drawing::profile, 0.6, seed);
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
            double& x = v[std::size_t(r) + std::size_t(M) * std::size_t(c)];
            x = std::round(20000.0 + 1500.0 * x + 400.0 * std::sin(0.9 * r + 0.35 * c));
        }
    }
    return v;
}

// A page whose model holds six filters: two stripe families (along the columns and 30 degrees
// off them), three gratings and white noise over a smooth scene.
std::vector<double> busyPage(int M, int N, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> columns(static_cast<std::size_t>(N));
    std::vector<double> across(static_cast<std::size_t>(M + N) * 2);
    for (double& v : columns) {
        v = 300.0 * gauss(random);
    }
    for (double& v : across) {
        v = 250.0 * gauss(random);
    }
    const double s = std::sin(30.0 * std::numbers::pi / 180.0);
    const double co = std::cos(30.0 * std::numbers::pi / 180.0);
    const double twoPi = 2.0 * std::numbers::pi;
    std::vector<double> v(std::size_t(M) * std::size_t(N));
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
            const double x = double(c), y = double(r);
            const auto b = std::size_t(std::lround(-y * s + x * co + double(M)));
            v[std::size_t(r) + std::size_t(M) * std::size_t(c)] = std::round(
                20000.0 + 6000.0 * std::sin(3.0 * x / N + 2.0 * y / M) + columns[std::size_t(c)] +
                across[b] + 200.0 * std::sin(twoPi * (x / 7.3 + y / 11.1)) +
                180.0 * std::sin(twoPi * (x / 5.1 - y / 9.7)) + 150.0 * std::sin(twoPi * y / 6.3) +
                80.0 * gauss(random));
        }
    }
    return v;
}

void writeImage(const fs::path& path, int M, int N, int pages, std::uint32_t seed,
                io::SampleType type = io::SampleType::uint16) {
    test::writePages(path, type, M, N, pages,
                     [&](int k) { return page(M, N, seed + std::uint32_t(k)); });
}

// A mask of M x N: a block of missing data and every 97th pixel.
void writeMask(const fs::path& path, int M, int N) {
    std::vector<double> valid(std::size_t(M) * std::size_t(N), 1.0);
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
            const std::size_t k = std::size_t(r) + std::size_t(M) * std::size_t(c);
            if ((r > M / 3 && r < M / 2 && c > N / 4 && c < N / 3) || k % 97 == 0) {
                valid[k] = 0.0;
            }
        }
    }
    test::writePages(path, io::SampleType::uint8, M, N, 1, [&](int) { return valid; });
}

// The count of bytes just before the first " bytes (" after `marker` in `messages`; 0 if none.
std::uint64_t bytesAfter(const std::string& messages, const std::string& marker) {
    const std::size_t at = messages.find(marker);
    const std::size_t end = at == std::string::npos ? at : messages.find(" bytes (", at);
    if (end == std::string::npos) {
        return 0;
    }
    std::size_t begin = end;
    while (begin > at && std::isdigit(static_cast<unsigned char>(messages[begin - 1]))) {
        --begin;
    }
    return begin < end ? std::stoull(messages.substr(begin, end - begin)) : 0;
}

// The bytes of the -v line "...: -j 2: 123 bytes (...) of working memory estimated", or of a
// folder's "glim: 2 files at once: 123 bytes ...", and of the line of a slice that fell back
// to the fields, "...: the solve on the fields: 123 bytes (...) ... beyond the run's".
std::uint64_t estimateIn(const std::string& messages, bool folder) {
    return bytesAfter(messages, folder ? " at once: " : ": -j ") +
           bytesAfter(messages, ": the solve on the fields: ");
}

class ToolMemory : public test::FolderTest {};

struct Case {
    const char* name;
    std::function<void(const fs::path&)> make; // the inputs, in the test's folder
    std::vector<std::string> arguments;
    bool folder = false;
    std::uint64_t mostPeak = 0; // what the process may take at the most, if not 0
};

TEST_F(ToolMemory, TheEstimateHoldsThePeakWithinHalfAsMuchAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the tool built with AddressSanitizer takes its shadow memory and quarantine";
#endif
    const ToolRun version = runTool({"--version"}, dir / "version.log");
    ASSERT_EQ(version.status, 0) << version.messages;
    const std::uint64_t baseline = version.peak;
    const auto one = [](int M, int N) {
        return [M, N](const fs::path& d) { writeImage(d / "in.tif", M, N, 1, 7); };
    };
    const std::vector<Case> cases{
        {"auto, 512 x 512", one(512, 512), {"in.tif", "-o", "out.tif", "--threads", "1"}},
        {"auto, 2048 x 2048, the default threads", one(2048, 2048), {"in.tif", "-o", "out.tif"}},
        {"auto, 2048 x 2048, a model of six filters",
         [](const fs::path& d) {
             test::writePages(d / "in.tif", io::SampleType::uint16, 2048, 2048, 1,
                              [](int) { return busyPage(2048, 2048, 4); });
         },
         {"in.tif", "-o", "out.tif"},
         false,
         std::uint64_t{400} << 20},
        {"auto, a stack of 8 pages, -j 2",
         [](const fs::path& d) { writeImage(d / "in.tif", 512, 512, 8, 11); },
         {"in.tif", "-o", "out.tif", "-j", "2", "--threads", "1"}},
        {"auto, a stack of 8 pages, -j 4",
         [](const fs::path& d) { writeImage(d / "in.tif", 512, 512, 8, 11); },
         {"in.tif", "-o", "out.tif", "-j", "4", "--threads", "1"}},
        {"auto, a stack of 6 pages pooled in blocks of 3",
         [](const fs::path& d) { writeImage(d / "in.tif", 512, 512, 6, 3); },
         {"in.tif", "-o", "out.tif", "-j", "1", "--threads", "1", "--model-slices", "3"}},
        {"auto, a folder of 4 files, 2 at once",
         [](const fs::path& d) {
             fs::create_directories(d / "in");
             std::uint32_t seed = 20;
             for (const char* name : {"f0.tif", "f1.tif", "f2.tif", "f3.tif"}) {
                 writeImage(d / "in" / name, 512, 512, 1, seed++);
             }
         },
         {"in", "-o", "out", "-j", "2", "--threads", "1"},
         true},
        {"auto, --method primal-dual",
         one(512, 512),
         {"in.tif", "-o", "out.tif", "--threads", "1", "--method", "primal-dual"}},
        {"auto, --mask",
         [](const fs::path& d) {
             writeImage(d / "in.tif", 512, 512, 1, 5);
             writeMask(d / "mask.tif", 512, 512);
         },
         {"in.tif", "-o", "out.tif", "--threads", "1", "--mask", "mask.tif"}},
        {"auto, float32 samples with --nodata",
         [](const fs::path& d) {
             writeImage(d / "in.tif", 512, 512, 1, 9, io::SampleType::float32);
         },
         {"in.tif", "-o", "out.tif", "--threads", "1", "--nodata", "20000"}},
        {"auto, a fallback to the fields (--bound 0.0001)",
         one(512, 512),
         {"in.tif", "-o", "out.tif", "--threads", "1", "--bound", "0.0001"}},
        {"given filters, in the image alone",
         one(512, 512),
         {"in.tif", "-o", "out.tif", "--threads", "1", "--filter", "line:angle=0", "--filter",
          "dirac", "--method", "fourier"}},
        {"given filters, on the fields",
         one(512, 512),
         {"in.tif", "-o", "out.tif", "--threads", "1", "--filter", "line:angle=0", "--filter",
          "dirac", "--method", "primal-dual"}},
        {"given filters, a stack, -j 3",
         [](const fs::path& d) { writeImage(d / "in.tif", 512, 512, 6, 30); },
         {"in.tif", "-o", "out.tif", "-j", "3", "--threads", "1", "--filter", "line:angle=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / ("case" + std::to_string(&c - cases.data()));
        fs::create_directories(here);
        c.make(here);
        std::vector<std::string> arguments{"denoise", "-v", "--iterations", "30"};
        for (const std::string& a : c.arguments) {
            const bool named =
                a == "in.tif" || a == "in" || a == "out.tif" || a == "out" || a == "mask.tif";
            arguments.push_back(named ? (here / a).string() : a);
        }
        const ToolRun run = runTool(arguments, here / "run.log");
        ASSERT_EQ(run.status, 0) << run.messages;
        const std::uint64_t estimate = estimateIn(run.messages, c.folder);
        ASSERT_GT(estimate, 0u) << run.messages;
        ASSERT_GT(run.peak, baseline);
        const std::uint64_t taken = run.peak - baseline;
        std::printf("%-55s estimate %7.1f MiB, taken %7.1f MiB (%.2fx)\n", c.name,
                    double(estimate) / 1048576.0, double(taken) / 1048576.0,
                    double(estimate) / double(taken));
        EXPECT_GE(estimate, taken) << "peak " << run.peak << ", baseline " << baseline;
        EXPECT_LE(double(estimate), 1.5 * double(taken))
            << "peak " << run.peak << ", baseline " << baseline;
        if (c.mostPeak > 0) {
            EXPECT_LE(run.peak, c.mostPeak) << run.messages;
        }
    }
}

} // namespace
} // namespace glim
