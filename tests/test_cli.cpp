// End-to-end runs of the glim tool on small generated files.

#include "host/available_cores.h"
#include "io/image_io.h"
#include "io/posix_file.h"
#include "restore/filter_description.h"
#include "restore/intensity.h"
#include "restore/model/noise_model.h"
#include "restore/restore.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(GLIM_EXECUTABLE) || !defined(GLIM_VERSION)
#error "GLIM_EXECUTABLE must name the glim binary and GLIM_VERSION the project's version"
#endif

namespace glim {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;

// `status` is the exit status, or -1 when the tool could not be started or did not exit by itself,
// for example when a signal ended it. No exit status is negative, so a comparison with an expected
// one then fails.
struct ToolRun {
    int status;
    std::string output; // standard error and standard output
};

// The tool run through the shell, after `launcher` ("taskset -c 0-1", setpriv, "timeout ...") when
// one is given.
ToolRun glim(const std::string& arguments, const std::string& launcher = "") {
    const std::string command =
        launcher + (launcher.empty() ? "" : " ") + GLIM_EXECUTABLE + " " + arguments + " 2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A smooth scene with a block, and the same scene with vertical stripes (white noise convolved
// with a vertical line of 15 rows) and a little white noise. Values span about `range`.
struct Scene {
    // M rows and N columns. Both images are column-major: row r of column c is at r + M * c, the
    // order the image writer and reader use below as well.
    int M, N;
    std::vector<double> clean, striped;
};

// Deterministic for a given seed: the white noise for all pixels is drawn first, then one more
// value per pixel in column order. Changing the order of the draws changes the images that the
// tests below depend on.
Scene scene(int M, int N, double range, unsigned seed) {
    Scene s{M, N, std::vector<double>(std::size_t(M) * N), std::vector<double>(std::size_t(M) * N)};
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> white(s.clean.size());
    for (double& v : white)
        v = gauss(rng);
    for (int c = 0; c < N; ++c)
        for (int r = 0; r < M; ++r) {
            // For M = 64 and N = 80 the block covers rows 17 to 31 and columns 27 to 52. The
            // comparisons are strict and the divisions round down.
            const bool block = r > M / 4 && r < M / 2 && c > N / 3 && c < 2 * N / 3;
            // Stays between 0.2 and about 0.72 of `range`: inside the block the row term is below
            // 0.15 and the column term below 0.07, on top of 0.2 + 0.3. That leaves room for the
            // noise on either side before an integer type would clip.
            const double clean = range * (0.2 + 0.3 * r / M + 0.1 * c / N + (block ? 0.3 : 0.0));
            double stripe = 0.0;
            // Sums 15 rows of white noise in one column, wrapping at the ends. The remainder of a
            // negative number is negative in C++, hence the second step: for r = 0, k = 7 and M =
            // 64, -7 % 64 is -7, and adding 64 gives row 57.
            for (int k = -7; k <= 7; ++k)
                stripe += white[std::size_t(((r - k) % M + M) % M) + std::size_t(M) * c];
            s.clean[r + std::size_t(M) * c] = clean;
            // The sum of 15 independent unit normals has standard deviation sqrt(15); dividing by
            // it makes the stripes 0.08 of `range` in standard deviation, against 0.005 for the
            // white noise.
            s.striped[r + std::size_t(M) * c] =
                clean + range * (0.08 * stripe / std::sqrt(15.0) + 0.005 * gauss(rng));
        }
    return s;
}

// Writes a single-channel file with one page for each pointer. Every vector has to hold M * N
// column-major values and stay alive during the call. The page count is fixed from the list before
// the writer is created, and commit() comes after the last page.
void write(const fs::path& path, io::SampleType type, int M, int N,
           const std::vector<const std::vector<double>*>& pages) {
    io::ImageInfo info;
    info.rows = M;
    info.columns = N;
    info.pages = int(pages.size());
    info.channels = 1;
    info.type = type;
    auto w = io::ImageWriter::create(path.string(), info);
    for (const auto* page : pages)
        w->writePage(page->data());
    w->commit();
}

// A stack of `pages` striped scenes of `range`, scene k seeded firstSeed + k, written to `path`;
// the scenes.
std::vector<Scene> writeStripedStack(const fs::path& path, io::SampleType type, int M, int N,
                                     double range, int pages, unsigned firstSeed) {
    std::vector<Scene> scenes;
    for (int k = 0; k < pages; ++k)
        scenes.push_back(scene(M, N, range, firstSeed + unsigned(k)));
    std::vector<const std::vector<double>*> striped;
    for (const Scene& s : scenes)
        striped.push_back(&s.striped);
    write(path, type, M, N, striped);
    return scenes;
}

struct Read {
    io::ImageInfo info;
    std::vector<std::vector<double>> pages;
};

// Returns every page as doubles whatever the sample type of the file, so the tests compare values
// with one piece of code and check info.type separately.
Read read(const fs::path& path) {
    auto r = io::ImageReader::open(path.string());
    Read out{r->info(), {}};
    for (int p = 0; p < out.info.pages; ++p) {
        out.pages.emplace_back(std::size_t(out.info.rows) * out.info.columns);
        r->readPage(p, out.pages.back().data());
    }
    return out;
}

// Peak signal-to-noise ratio in dB, 10 log10(peak^2 / mean squared error). With peak 1 and an
// error of 0.08 at every pixel, the mean square is 0.0064 and the result about 21.9 dB. Identical
// images divide by zero and give infinity.
double psnr(const std::vector<double>& u, const std::vector<double>& clean, double peak) {
    double s = 0.0;
    for (std::size_t j = 0; j < u.size(); ++j)
        s += (u[j] - clean[j]) * (u[j] - clean[j]);
    return 10.0 * std::log10(peak * peak / (s / u.size()));
}

// Adds nothing to the fixture but its name, which becomes the suite's and so part of each test's
// folder name.
class Tool : public test::FolderTest {};

// Each file kind the tool is for, restored with the defaults alone: same type and size, and the
// stripes reduced against the clean scene.
TEST_F(Tool, DefaultsRestoreEachFileKindInItsOwnType) {
    struct Kind {
        const char* name;
        io::SampleType type;
        double range;
        int pages;
    } kinds[] = {{"png8.png", io::SampleType::uint8, 200.0, 1},
                 {"tiff16.tif", io::SampleType::uint16, 4000.0, 1},
                 {"stack.tif", io::SampleType::float32, 1.0, 3}};
    for (const Kind& k : kinds) {
        const std::vector<Scene> scenes =
            writeStripedStack(dir / k.name, k.type, 64, 80, k.range, k.pages, 10u);
        const std::string out = at(std::string("out-") + k.name);
        const ToolRun run = glim("denoise -f default -q " + at(k.name) + " -o " + out);
        ASSERT_EQ(run.status, 0) << run.output;
        const Read restored = read(out);
        EXPECT_EQ(restored.info.type, k.type) << k.name;
        EXPECT_EQ(restored.info.rows, 64);
        EXPECT_EQ(restored.info.columns, 80);
        ASSERT_EQ(restored.info.pages, k.pages);
        const Read observed = read(dir / k.name);
        for (int p = 0; p < k.pages; ++p) {
            const double before = psnr(observed.pages[p], scenes[p].clean, k.range);
            const double after = psnr(restored.pages[p], scenes[p].clean, k.range);
            std::printf("%s page %d: PSNR %.2f -> %.2f dB\n", k.name, p + 1, before, after);
            EXPECT_GT(after, before + 3.0) << k.name << " page " << p + 1;
        }
    }
}

TEST_F(Tool, SameBytesWhateverTheNumberOfJobs) {
    writeStripedStack(dir / "in.tif", io::SampleType::uint16, 40, 36, 1000.0, 5, 30u);
    ASSERT_EQ(glim("denoise -f default -q -j 1 " + at("in.tif") + " -o " + at("one.tif")).status,
              0);
    ASSERT_EQ(glim("denoise -f default -q -j 3 " + at("in.tif") + " -o " + at("three.tif")).status,
              0);
    EXPECT_EQ(bytesOf(dir / "one.tif"), bytesOf(dir / "three.tif"));
    EXPECT_FALSE(bytesOf(dir / "one.tif").empty());
}

// Standard error is a pipe here: plain lines, one per finished slice at --progress-interval 0,
// then the summary; -q writes nothing.
TEST_F(Tool, ProgressOnAPipeIsPlainLines) {
    writeStripedStack(dir / "in.tif", io::SampleType::uint16, 32, 28, 1000.0, 3, 50u);
    struct Case {
        const char* options;
        int progressLines;
        std::vector<std::string> lines; // in this order
    } cases[] = {
        {"--progress-interval 0",
         3,
         {"glim: 1/3 slices, ", "glim: 2/3 slices, ", "glim: 3/3 slices, ", ", done in ",
          "glim: wrote " + at("out.tif") + ": 3 slices in "}},
        {"--progress-interval 1000", 1, {"glim: 3/3 slices, ", "glim: wrote "}},
        {"-q", 0, {}},
    };
    for (const Case& c : cases) {
        const ToolRun run = glim("denoise -f default -j 1 " + std::string(c.options) + " " +
                                 at("in.tif") + " -o " + at("out.tif"));
        ASSERT_EQ(run.status, 0) << run.output;
        std::size_t from = 0;
        for (const std::string& line : c.lines) {
            from = run.output.find(line, from);
            ASSERT_NE(from, std::string::npos) << c.options << ": " << line << " in\n"
                                               << run.output;
        }
        int progressLines = 0;
        for (std::size_t k = run.output.find("/3 slices"); k != std::string::npos;
             k = run.output.find("/3 slices", k + 1))
            ++progressLines;
        EXPECT_EQ(progressLines, c.progressLines) << c.options << "\n" << run.output;
        EXPECT_EQ(run.output.find_first_of("\r\033"), std::string::npos) << run.output;
        if (c.lines.empty()) {
            EXPECT_EQ(run.output, "");
        }
    }
}

TEST_F(Tool, RecordAndPictureOnRequest) {
    const Scene s = scene(48, 40, 4000.0, 3u);
    write(dir / "in.tif", io::SampleType::uint16, 48, 40, {&s.striped, &s.striped});
    const ToolRun run = glim("denoise -f default -q " + at("in.tif") + " -o " + at("out.tif") +
                             " --record " + at("rec.json") + " --picture " + at("pic.png"));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string json = bytesOf(dir / "rec.json");
    EXPECT_NE(json.find("\"slice\":1"), std::string::npos) << json.substr(0, 300);
    EXPECT_NE(json.find("\"slice\":2"), std::string::npos);
    EXPECT_EQ(json.find("\"slice\":0"), std::string::npos); // slices count from 1
    EXPECT_NE(json.find("\"gap\":["), std::string::npos);
    EXPECT_NE(json.find("Primal0 : "), std::string::npos);
    const Read picture = read(dir / "pic.png");
    EXPECT_EQ(picture.info.type, io::SampleType::uint8);
    // More than three image widths: the picture sets several panels side by side.
    EXPECT_GT(picture.info.columns, 3 * 40);

    // The same run with another extension: the ending of the --record name chooses between JSON
    // and CSV.
    ASSERT_EQ(glim("denoise -f default -q " + at("in.tif") + " -o " + at("out2.tif") +
                   " --record " + at("rec.csv"))
                  .status,
              0);
    std::ifstream csv(dir / "rec.csv");
    std::string header, first;
    std::getline(csv, header);
    std::getline(csv, first);
    EXPECT_EQ(header, "slice,iteration,gap,primal,dual,method");
    // rfind with position 0 can only match at the start, so this tests for a prefix: the first row
    // is slice 1 at iteration 0.
    EXPECT_EQ(first.rfind("1,0,", 0), 0u) << first;

    // Every file written has the permissions of any new file, as the images have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const char* name : {"rec.json", "rec.csv", "pic.png", "out.tif"}) {
        struct stat st {};
        ASSERT_EQ(::stat(at(name).c_str(), &st), 0) << name;
        // The mode a plain open() with 0666 would leave: under a umask of 022 that is 0644.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name;
    }
    std::set<std::string> names; // and no temporary file left beside them
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    // Compares the whole set of names, so anything extra in the folder fails the test as much as a
    // missing output does.
    EXPECT_EQ(names, (std::set<std::string>{"in.tif", "out.tif", "out2.tif", "rec.json", "rec.csv",
                                            "pic.png"}));
}

// The outputs' names in any case: each is written in the format its lower-case name says.
TEST_F(Tool, OutputNamesInAnyCase) {
    const Scene s = scene(24, 20, 200.0, 5u);
    write(dir / "in.tif", io::SampleType::uint8, 24, 20, {&s.striped});
    const ToolRun run =
        glim("denoise -f default -q --iterations 20 " + at("in.tif") + " -o " + at("OUT.PNG") +
             " --picture " + at("pic.PNG") + " --record " + at("rec.JSON"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(bytesOf(dir / "OUT.PNG").substr(1, 3), "PNG");
    EXPECT_EQ(read(dir / "pic.PNG").info.type, io::SampleType::uint8);
    EXPECT_TRUE(nlohmann::json::accept(bytesOf(dir / "rec.JSON")));
    const ToolRun csv = glim("denoise -f default -q --iterations 20 " + at("in.tif") + " -o " +
                             at("out.Tiff") + " --record " + at("rec.Csv"));
    ASSERT_EQ(csv.status, 0) << csv.output;
    EXPECT_EQ(bytesOf(dir / "out.Tiff").substr(0, 4), std::string("II*\0", 4));
    EXPECT_EQ(bytesOf(dir / "rec.Csv").rfind("slice,iteration,gap,primal,dual,method\n", 0), 0u);
}

// --filter auto is the default: each slice's model, printed by -v and kept in the record, JSON
// and CSV alike; pooled in blocks of --model-slices pages, the same whatever -j. The fixed set
// records no model and pictures no spectra.
TEST_F(Tool, AutoIsTheDefaultAndEverySliceCarriesItsModel) {
    const Scene a = scene(48, 40, 4000.0, 7u), b = scene(48, 40, 4000.0, 8u);
    write(dir / "in.tif", io::SampleType::uint16, 48, 40, {&a.striped, &b.striped, &a.clean});
    const std::string in = " " + at("in.tif") + " --iterations 30 --model-slices 2 --record ";
    const ToolRun byDefault = glim("denoise -q -v -j 1" + in + at("a.json") + " -o " + at("a.tif") +
                                   " --picture " + at("a.png"));
    const ToolRun named = glim("denoise -q -f auto -j 3" + in + at("b.csv") + " -o " + at("b.tif"));
    const ToolRun fixed = glim("denoise -q -f default" + in + at("c.json") + " -o " + at("c.tif") +
                               " --picture " + at("c.png"));
    ASSERT_EQ(byDefault.status, 0) << byDefault.output;
    ASSERT_EQ(named.status, 0) << named.output;
    ASSERT_EQ(fixed.status, 0) << fixed.output;
    EXPECT_EQ(bytesOf(dir / "a.tif"), bytesOf(dir / "b.tif"));

    const nlohmann::json slices = nlohmann::json::parse(bytesOf(dir / "a.json")).at("slices");
    ASSERT_EQ(slices.size(), 3u);
    std::vector<std::string> models;
    for (const nlohmann::json& slice : slices) {
        ASSERT_TRUE(slice.contains("model")) << slice.dump().substr(0, 300);
        std::string text;
        for (const nlohmann::json& d : slice.at("model")) {
            text += (text.empty() ? "" : "; ") + d.get<std::string>();
        }
        models.push_back(text.empty() ? "none" : text);
        const std::string line =
            at("in.tif") + ": page " + std::to_string(models.size()) + ": model: " + models.back() +
            (slice.at("axisPrior").get<bool>() ? " (no stripe family found: the axis prior)" : "") +
            "\n";
        EXPECT_NE(byDefault.output.find(line), std::string::npos) << line << byDefault.output;
    }
    EXPECT_EQ(models[0], models[1]); // one block of pages 1 and 2

    std::ifstream csv(dir / "b.csv");
    std::string row;
    std::getline(csv, row);
    EXPECT_EQ(row, "slice,iteration,gap,primal,dual,method,model");
    std::set<std::string> seen;
    while (std::getline(csv, row)) {
        const std::size_t quote = row.find('"');
        ASSERT_NE(quote, std::string::npos) << row;
        const std::size_t slice = std::stoul(row); // from 1
        ASSERT_GE(slice, 1u) << row;
        ASSERT_LE(slice, models.size()) << row;
        EXPECT_EQ(row.substr(quote), "\"" + models[slice - 1] + "\"") << row;
        seen.insert(row.substr(0, row.find(',')));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3"}));
    EXPECT_EQ(bytesOf(dir / "c.json").find("\"model\""), std::string::npos);
    // The picture holds the spectra only under auto: a row of panels more.
    EXPECT_GT(read(dir / "a.png").info.rows, read(dir / "c.png").info.rows + 40);
}

// The record of a run read back as JSON, against what the run said (its console lines with
// -v) and against the CSV record of the same run: every evaluation of every slice, 0, 10, 20, ...,
// the gap primal - dual, the initial values as printed, the stop where the console says it was.
TEST_F(Tool, RecordHoldsEachSlicesEvaluations) {
    const Scene a = scene(48, 40, 4000.0, 5u), b = scene(48, 40, 4000.0, 6u);
    write(dir / "in.tif", io::SampleType::uint16, 48, 40, {&a.striped, &b.striped, &a.clean});
    // A given --scale makes the recorded scale a known number. With a precision of 0.05 a slice
    // stops once its gap falls below a twentieth of the first one, or else at 200 iterations; the
    // checks below allow for either end.
    const std::string options =
        "denoise -f default -q -v -j 1 --scale 4000 --iterations 200 --precision "
        "0.05 " +
        at("in.tif");
    const ToolRun run = glim(options + " -o " + at("out.tif") + " --record " + at("rec.json"));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(glim(options + " -o " + at("out2.tif") + " --record " + at("rec.csv")).status, 0);

    const nlohmann::json slices = nlohmann::json::parse(bytesOf(dir / "rec.json")).at("slices");
    std::ifstream csv(dir / "rec.csv");
    std::string row;
    // The CSV stream is read on across the slices, one row for each JSON evaluation, so a row that
    // is missing or out of order shifts all that follow and fails at once.
    std::getline(csv, row); // the header
    ASSERT_EQ(slices.size(), 3u);
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const nlohmann::json& s = slices[i];
        const std::string label = "slice " + std::to_string(i + 1);
        EXPECT_EQ(s.at("slice").get<int>(), int(i + 1)) << label;
        EXPECT_EQ(s.at("scale").get<double>(), 4000.0) << label;
        EXPECT_GE(s.at("seconds").get<double>(), 0.0) << label;
        const auto iterations = s.at("iterations").get<std::vector<int>>();
        const auto gap = s.at("gap").get<std::vector<double>>();
        const auto primal = s.at("primal").get<std::vector<double>>();
        const auto dual = s.at("dual").get<std::vector<double>>();
        ASSERT_GE(iterations.size(), 2u) << label;
        ASSERT_EQ(gap.size(), iterations.size()) << label;
        ASSERT_EQ(primal.size(), iterations.size()) << label;
        ASSERT_EQ(dual.size(), iterations.size()) << label;
        const std::string console = s.at("console").get<std::string>();
        // The record keeps the solver's text without its label. On the console "slice 1: " stands
        // once in front of the whole text, which may run over several lines.
        EXPECT_NE(run.output.find("slice " + std::to_string(i + 1) + ": " + console),
                  std::string::npos)
            << label << " console: " << console << "\nrun: " << run.output;
        char initial[128];
        // Rebuilds the solver's first line from the recorded numbers, with the same five decimals
        // and spacing, so the record and the console must come from the same values.
        std::snprintf(initial, sizeof initial, "Primal0 : %1.5f -- Dual0 :%1.5f\n", primal[0],
                      dual[0]);
        EXPECT_EQ(console.rfind(initial, 0), 0u) << label << ": " << console;
        const int last = s.at("lastIteration").get<int>();
        const bool converged = s.at("converged").get<bool>();
        const std::string stop =
            "Stopping criterion satisfied after " + std::to_string(last) + " iterations";
        // Comparing the two truth values tests both ways: the sentence is there when the record
        // says converged, and absent when it does not.
        EXPECT_EQ(console.find(stop) != std::string::npos, converged) << label << ": " << console;
        if (converged) {
            EXPECT_EQ(iterations.back(), last) << label;
            EXPECT_LT(gap.back(), 0.05 * gap[0]) << label;
        }
        for (std::size_t k = 0; k < iterations.size(); ++k) {
            // Evaluations are ten iterations apart, so index k stands for iteration 10k: 0, 10,
            // 20. Together with the check above, a converged slice stops at a multiple of ten.
            EXPECT_EQ(iterations[k], int(10 * k)) << label;
            // Exact equality on purpose: the numbers have to be written with enough digits to come
            // back as the same doubles. The CSV columns below are held to the same standard.
            EXPECT_EQ(gap[k], primal[k] - dual[k]) << label << " evaluation " << k;
            // The CSV row of the same evaluation, from the second, identical run.
            ASSERT_TRUE(std::getline(csv, row)) << label << " evaluation " << k;
            double g, p, d;
            int slice, iteration;
            // Reads the five numeric columns and leaves the method after them unread; a result
            // below 5 means that a column was missing or not a number.
            ASSERT_EQ(std::sscanf(row.c_str(), "%d,%d,%lf,%lf,%lf", &slice, &iteration, &g, &p, &d),
                      5)
                << row;
            EXPECT_EQ(slice, int(i + 1)) << row;
            EXPECT_EQ(iteration, iterations[k]) << row;
            EXPECT_EQ(g, gap[k]) << row;
            EXPECT_EQ(p, primal[k]) << row;
            EXPECT_EQ(d, dual[k]) << row;
        }
    }
    // All evaluations of all slices have been matched by now, so the CSV must be at its end.
    EXPECT_FALSE(std::getline(csv, row)) << "an extra row: " << row;
}

// Each slice's method in the record, and with -v the line of a slice whose fields exceeded the
// bound: the same stack solved in the image alone, then with a bound it exceeds.
TEST_F(Tool, RecordAndVerboseSayWhichMethodSolvedEachSlice) {
    const Scene a = scene(48, 40, 4000.0, 5u), b = scene(48, 40, 4000.0, 6u);
    write(dir / "in.tif", io::SampleType::uint16, 48, 40, {&a.striped, &b.striped});
    // Three ways to a method: solved in the image alone with the bound respected, the same start
    // with a bound of 1e-4 that the fields exceed, and the fields asked for outright. The last
    // uses the same method as the second but is no fallback, so fellBack has to tell them apart.
    const struct {
        const char* options;
        const char* method;
        bool fellBack;
    } cases[] = {
        {"", "fourier", false},
        {" --bound 1e-4", "primal-dual", true},
        {" --method primal-dual", "primal-dual", false},
    };
    for (const auto& c : cases) {
        const ToolRun run =
            glim("denoise -f default -q -v -j 1 --iterations 41 " + at("in.tif") + " -o " +
                 at("out.tif") + " --record " + at("rec.json") + c.options);
        ASSERT_EQ(run.status, 0) << run.output;
        const nlohmann::json slices = nlohmann::json::parse(bytesOf(dir / "rec.json")).at("slices");
        ASSERT_EQ(slices.size(), 2u);
        for (std::size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].at("method").get<std::string>(), c.method) << c.options;
            EXPECT_EQ(slices[i].at("fellBack").get<bool>(), c.fellBack) << c.options;
            const std::string line = "slice " + std::to_string(i + 1) + ": " + at("in.tif") +
                                     ": page " + std::to_string(i + 1) +
                                     ": the fields exceed the bound (";
            // Both sides are truth values, so the line must appear in the falling-back case and
            // must not in the other two.
            EXPECT_EQ(run.output.find(line) != std::string::npos, c.fellBack) << c.options << "\n"
                                                                              << run.output;
        }
        EXPECT_EQ(run.output.find("> 0.0001); solved on the fields instead\n") != std::string::npos,
                  c.fellBack)
            << run.output;
    }
}

// --keep-white-noise is said where the run is told: each slice's record, -v and the summary;
// the help names it. A filter set without a dirac writes the bytes it writes without the option.
TEST_F(Tool, KeepWhiteNoiseIsSaidInTheRecordVerboseAndSummary) {
    const Scene a = scene(48, 40, 4000.0, 5u), b = scene(48, 40, 4000.0, 6u);
    write(dir / "in.tif", io::SampleType::uint16, 48, 40, {&a.striped, &b.striped});
    const std::string common = "denoise -j 1 --iterations 41 " + at("in.tif") + " ";
    ToolRun run = glim(common + "-f default -v --keep-white-noise -o " + at("kept.tif") +
                       " --record " + at("rec.json"));
    ASSERT_EQ(run.status, 0) << run.output;
    const nlohmann::json slices = nlohmann::json::parse(bytesOf(dir / "rec.json")).at("slices");
    ASSERT_EQ(slices.size(), 2u);
    for (std::size_t i = 0; i < slices.size(); ++i) {
        EXPECT_EQ(slices[i].at("whiteNoiseKept").get<int>(), 1) << i;
        EXPECT_NE(run.output.find("slice " + std::to_string(i + 1) +
                                  ": --keep-white-noise: 1 white-noise (dirac) component(s) left "
                                  "in the output\n"),
                  std::string::npos)
            << run.output;
    }
    EXPECT_NE(run.output.find("; white noise kept in 2 of 2 slices solved (--keep-white-noise)\n"),
              std::string::npos)
        << run.output;
    run = glim(common + "-f default -q -o " + at("whole.tif") + " --record " + at("whole.json"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(bytesOf(dir / "kept.tif"), bytesOf(dir / "whole.tif"));
    EXPECT_EQ(bytesOf(dir / "whole.json").find("whiteNoiseKept"), std::string::npos);
    // Under auto, each slice's model ends with its white noise.
    run = glim(common + "-q --keep-white-noise -o " + at("auto-kept.tif") + " --record " +
               at("auto.json"));
    ASSERT_EQ(run.status, 0) << run.output;
    const nlohmann::json modelled = nlohmann::json::parse(bytesOf(dir / "auto.json"));
    for (const auto& slice : modelled.at("slices")) {
        EXPECT_EQ(slice.at("model").back().get<std::string>().rfind("dirac:", 0), 0u) << slice;
        EXPECT_EQ(slice.at("whiteNoiseKept").get<int>(), 1) << slice;
    }
    ASSERT_EQ(glim(common + "-q -o " + at("auto.tif")).status, 0);
    EXPECT_NE(bytesOf(dir / "auto-kept.tif"), bytesOf(dir / "auto.tif"));

    run = glim(common + "-f line:angle=0 --keep-white-noise -o " + at("lines.tif") + " --record " +
               at("rec.csv"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("; white noise kept in 0 of 2 slices solved (--keep-white-noise), "
                              "the others without a dirac filter\n"),
              std::string::npos)
        << run.output;
    const std::string csv = bytesOf(dir / "rec.csv");
    EXPECT_EQ(csv.rfind("slice,iteration,gap,primal,dual,method,whiteNoiseKept\n", 0), 0u) << csv;
    EXPECT_NE(csv.find(",fourier,0\n"), std::string::npos) << csv;
    ASSERT_EQ(glim(common + "-f line:angle=0 -q -o " + at("lines-whole.tif")).status, 0);
    EXPECT_EQ(bytesOf(dir / "lines.tif"), bytesOf(dir / "lines-whole.tif"));

    const ToolRun help = glim("denoise --help");
    EXPECT_NE(help.output.find("--keep-white-noise"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("Remove the stripes only"), std::string::npos) << help.output;
}

// Outputs that replace files keep who may read them, and a link among them stays a link whose
// file is replaced (a dangling one gets its file).
TEST_F(Tool, ReplacedOutputsKeepTheirModeAndLinks) {
    const Scene s = scene(24, 20, 200.0, 6u);
    write(dir / "in.png", io::SampleType::uint8, 24, 20, {&s.striped});
    std::ofstream(dir / "private.png") << "an older image";
    std::ofstream(dir / "rec.json") << "an older record";
    // 0600 and 0640 both differ from the 0644 that a new file gets under the common umask of 022,
    // so a replacement that took the default mode would show.
    ASSERT_EQ(::chmod(at("private.png").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(at("rec.json").c_str(), 0640), 0);
    // The targets are relative, so they resolve in the folder of the link. private.png exists
    // already, while shown.png does not, which makes pic.png the dangling link.
    fs::create_symlink("private.png", dir / "out.png");
    fs::create_symlink("shown.png", dir / "pic.png");
    const ToolRun run = glim("denoise -f default -q " + at("in.png") + " -o " + at("out.png") +
                             " --record " + at("rec.json") + " --picture " + at("pic.png"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::is_symlink(dir / "out.png"));
    EXPECT_TRUE(fs::is_symlink(dir / "pic.png"));
    // Reads the target under its own name: the text written there before has become the 20-column
    // image, so the write went through the link.
    EXPECT_EQ(read(dir / "private.png").info.columns, 20);
    EXPECT_NE(bytesOf(dir / "rec.json").find("\"slice\":1"), std::string::npos);
    EXPECT_GT(read(dir / "shown.png").info.columns, 3 * 20);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. No file
    // may be created between the two calls.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const struct {
        const char* name;
        mode_t mode;
    } modes[] = {{"private.png", 0600}, {"rec.json", 0640}, {"shown.png", 0666 & ~mask}};
    for (const auto& m : modes) {
        struct stat st {};
        ASSERT_EQ(::stat(at(m.name).c_str(), &st), 0) << m.name;
        // 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of them may
        // turn up either. stat follows links, but the names listed are the real files.
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.name;
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"in.png", "out.png", "private.png", "rec.json",
                                            "pic.png", "shown.png"}));
}

// Each refusal: a one-line message naming the problem, exit status non-zero, nothing written.
TEST_F(Tool, RefusesWithAClearMessageAndWritesNothing) {
    const Scene s = scene(16, 16, 200.0, 4u);
    write(dir / "in.png", io::SampleType::uint8, 16, 16, {&s.striped});
    const Scene tiny = scene(5, 6, 200.0, 4u);
    write(dir / "tiny.png", io::SampleType::uint8, 5, 6, {&tiny.striped});
    std::ofstream(dir / "garbage.tif") << "this is not an image";
    const std::string in = at("in.png"), out = at("out.png");
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } cases[] = {
        {"denoise -f default " + at("missing.tif") + " -o " + out, 2, "missing.tif"},
        {"denoise -f default " + at("garbage.tif") + " -o " + out, 1, "not a TIFF or PNG"},
        {"denoise -f default " + in + " -o " + at("out.bmp"), 1, "out.bmp"},
        {"denoise " + in + " -o " + out + " --filter wave", 2, "unknown kind 'wave'"},
        {"denoise " + in + " -o " + out + " --filter line:length=-3", 2, "length"},
        {"denoise " + in + " -o " + out + " --filter line:alpha=0", 2, "alpha"},
        {"denoise " + in + " -o " + out + " --filter dirac:alpha=-1", 2, "alpha"},
        {"denoise " + in + " -o " + out + " --filter line:angle=x", 2, "angle"},
        {"denoise " + in + " -o " + out + " --filter line:colour=1", 2, "colour"},
        {"denoise " + in + " -o " + out + " --filter dirac:penalty=7", 2, "penalty"},
        {"denoise " + in + " -o " + out + " --iterations 0", 2, "iterations"},
        {"denoise " + in + " -o " + out + " --bound -1", 2, "bound"},
        {"denoise " + in + " -o " + out + " --scale zero", 2, "scale"},
        {"denoise " + in + " -o " + out + " --epsilon nan", 2, "--epsilon"},
        {"denoise " + in + " -o " + out + " --precision nan", 2, "--precision"},
        {"denoise " + in + " -o " + out + " --bound nan", 2, "--bound"},
        {"denoise " + in + " -o " + out + " --bound inf", 2, "--bound"},
        {"denoise " + in + " -o " + out + " --filter gabor:period=nan", 2, "period"},
        {"denoise " + in + " -o " + out + " --filter line:width=inf", 2, "width"},
        {"denoise " + in + " -o " + out + " -f auto -f dirac", 2,
         "--filter auto estimates every filter; it cannot be combined with other filters"},
        {"denoise " + in + " -o " + out + " --model-slices 0", 2, "--model-slices"},
        {"denoise " + in + " -o " + out + " --mask " + at("tiny.png"), 1,
         "in.png is 16 x 16 pixels; the mask " + at("tiny.png") + " is 6 x 5 pixels"},
        {"denoise " + in + " -o " + out + " --nodata -9999", 1,
         "--nodata -9999 is not a value of its uint8 samples"},
        {"denoise " + in + " -o " + out + " --nodata 0.5", 1,
         "--nodata 0.5 is not a value of its uint8 samples"},
        {"denoise " + at("tiny.png") + " -o " + out, 1,
         "page 1: the noise model needs at least 8 x 8 pixels; the slice is 5 x 6: give its "
         "filters with --filter"},
        {"denoise " + in + " -o " + out + " --scale 1e-307", 1, "page 1: the value"},
        {"denoise " + in + " -o " + out + " --scale 1e-200", 1,
         "page 1: the noise model's weight of '"},
        {"denoise -f default " + in + " -o " + out + " --method fast", 2,
         "--method must be one of auto, fourier, primal-dual; it is 'fast'"},
        {"denoise " + in + " -o " + out +
             " --method fourier --filter line --filter dirac:penalty=1",
         2,
         "--method fourier needs the fast engine and every penalty quadratic or absolute on a "
         "full-length line; filter 2 has penalty 1"},
        {"denoise -f default " + in + " -o " + out + " --method fourier --engine reference", 2,
         "--engine is reference"},
        {"denoise -f default " + in + " -o " + out + " --arithmetic half", 2,
         "--arithmetic must be one of double, single; it is 'half'"},
        // Finite options whose results cannot be represented: refused, naming the page.
        {"denoise -f default " + in + " -o " + out + " --scale 1e-307", 1, "page 1: the value"},
        {"denoise -f default " + in + " -o " + out + " --scale 1e-200", 1,
         "page 1: the solve overflowed"},
        {"denoise -f default " + in + " -o " + out + " --epsilon 1e308 --method primal-dual", 1,
         "page 1: the solve overflowed"},
        {"denoise -f default " + in + " -o " + out + " --record " + at("rec.txt"), 1, "rec.txt"},
        {"denoise -f default " + in + " -o " + in, 1, "--overwrite-input"},
        {"denoise -f default " + in + " -o " + at("no/such/dir/out.png"), 1, "out.png"},
        {"denoise -f default " + in + " -o " + out + " --record " + at("no/dir/rec.json"), 1,
         "rec.json"},
        {"denoise -f default " + in + " -o " + out + " --picture " + at("no/dir/pic.png"), 1,
         "pic.png"},
        {"filter line --size 0x5 -o " + at("f.tif"), 2, "--size"},
        // Sides beyond an int, which once wrapped into 1 x 2 and 3 x 8 filters.
        {"filter line --size 4294967297x2 -o " + at("f.tif"), 2,
         "--size '4294967297x2': ROWS and COLUMNS must be at most 2147483647"},
        {"filter line --size 3x4294967304 -o " + at("f.tif"), 2,
         "--size '3x4294967304': ROWS and COLUMNS must be at most 2147483647"},
        {"filter line --size 3x99999999999999999999 -o " + at("f.tif"), 2,
         "--size '3x99999999999999999999': ROWS and COLUMNS must be at most 2147483647"},
        {"filter line --size 5x5x5 -o " + at("f.tif"), 2,
         "--size '5x5x5': expected ROWSxCOLUMNS, e.g. 512x512"},
        {"filter line --size 5x -o " + at("f.tif"), 2,
         "--size '5x': expected ROWSxCOLUMNS, e.g. 512x512"},
        {"filter line dirac --size 1x1500000000 -o " + at("f.png"), 2,
         "--size 1x1500000000: 2 filters side by side are too wide for a PNG; write a .tif file"},
    };
    const std::string original = bytesOf(in);
    for (const Case& c : cases) {
        const ToolRun run = glim(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
        EXPECT_FALSE(fs::exists(out)) << c.arguments;
    }
    EXPECT_EQ(bytesOf(in), original);
    // Nothing else was left in the folder: no temporary files either.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 3);
}

// The mask is read as the input is: no output of the run may replace it.
TEST_F(Tool, NeverWritesOverTheMask) {
    const Scene s = scene(16, 16, 200.0, 4u);
    write(dir / "in.png", io::SampleType::uint8, 16, 16, {&s.striped});
    write(dir / "mask.png", io::SampleType::uint8, 16, 16, {&s.clean});
    const std::string mask = bytesOf(dir / "mask.png");
    const std::string run = "denoise -q -f default " + at("in.png") + " --mask " + at("mask.png");
    for (const auto& [options, role] :
         {std::pair{" -o " + at("mask.png"), "-o"},
          std::pair{" -o " + at("out.png") + " --picture " + at("mask.png"), "--picture"}}) {
        const ToolRun refused = glim(run + options);
        EXPECT_EQ(refused.status, 1) << options << "\n" << refused.output;
        EXPECT_EQ(refused.output, "glim: " + at("mask.png") + ": " + role +
                                      " names the mask, which the run reads; write it to another "
                                      "file\n")
            << options;
        EXPECT_TRUE(bytesOf(dir / "mask.png") == mask) << options;
        EXPECT_FALSE(fs::exists(dir / "out.png")) << options;
    }
}

// Within +-1.9 * 2^1023 the robust range exceeds the largest double and stands at it. The copy
// 2^1023 times smaller, given that scale over 2^1023, is the same solve: its output and picture
// are those of the large image scaled down exactly.
// Missing data through the tool: NaN in a float32 image, a nodata value in 16-bit images, and
// a --mask page for every slice; those pixels come back bit for bit, the others are restored.
TEST_F(Tool, MissingDataComesBackBitForBit) {
    const int M = 40, N = 48;
    const Scene s = scene(M, N, 3000.0, 9u);
    // In a mask 1 marks a pixel that is there and 0 one that is missing.
    std::vector<double> maskPage(s.striped.size(), 1.0);
    // Index j is column-major, so j % M is the row and j / M the column. The hole is rows 10 to 21
    // of columns 14 to 29: 12 * 16 = 192 of the 1920 pixels.
    const auto inHole = [M](std::size_t j) {
        const std::size_t r = j % M, c = j / M;
        return r >= 10 && r < 22 && c >= 14 && c < 30;
    };
    for (std::size_t j = 0; j < maskPage.size(); ++j) {
        maskPage[j] = inHole(j) ? 0.0 : 1.0;
    }
    write(dir / "mask.tif", io::SampleType::uint8, M, N, {&maskPage});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three ways to mark the hole: NaN in the samples themselves, a value named by --nodata, and a
    // mask file. In the mask case the pixels hold 0 and no --nodata is given, so only the mask
    // tells the tool that they are missing.
    const struct {
        const char* name;
        io::SampleType type;
        double hole; // the value the missing pixels hold
        std::string options;
    } cases[] = {
        {"float32 NaN", io::SampleType::float32, nan, ""},
        {"int16 -9999", io::SampleType::int16, -9999.0, " --nodata -9999"},
        {"uint16 65535", io::SampleType::uint16, 65535.0, " --nodata 65535"},
        {"uint16 0 and a mask", io::SampleType::uint16, 0.0, " --mask " + at("mask.tif")},
    };
    for (const auto& c : cases) {
        std::vector<double> page = s.striped;
        for (std::size_t j = 0; j < page.size(); ++j) {
            page[j] = inHole(j) ? c.hole : page[j];
        }
        // The second page keeps its values inside the hole. A one-page mask therefore meets a
        // two-page stack, and the stack has a page without the marker value. The comparison below
        // looks at the first page.
        write(dir / "in.tif", c.type, M, N, {&page, &s.striped});
        const ToolRun run = glim("denoise -q " + at("in.tif") + " -o " + at("out.tif") + c.options);
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.output;
        const Read in = read(dir / "in.tif"), out = read(dir / "out.tif");
        std::size_t restored = 0;
        for (std::size_t j = 0; j < page.size(); ++j) {
            const double a = in.pages[0][j], b = out.pages[0][j];
            if (inHole(j)) {
                // NaN never equals itself, so the float32 case needs the second test; in the other
                // cases the values have to be equal.
                EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << c.name << ": " << j;
            } else {
                EXPECT_TRUE(std::isfinite(b)) << c.name << ": " << j;
                restored += a != b ? 1 : 0;
            }
        }
        // At least a quarter of the page, 480 of 1920 pixels, must have changed; otherwise a tool
        // that copied its input would pass.
        EXPECT_GT(restored, page.size() / 4) << c.name;
    }
}

TEST_F(Tool, ValuesNearTheLargestDoubleRestoreAsTheirScaledDownCopy) {
    const Scene s = scene(40, 36, 1.0, 6u);
    double low = s.striped[0], high = s.striped[0];
    for (double v : s.striped) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    std::vector<double> small(s.striped.size()), huge(s.striped.size());
    for (std::size_t j = 0; j < small.size(); ++j) {
        // Centres the scene and stretches it to a span of 3.8, so `high` maps to 1.9 and `low` to
        // -1.9. Times 2^1023 that still fits, since the largest double is just under 2 * 2^1023,
        // but the span of 3.8 * 2^1023 does not.
        small[j] = (s.striped[j] - (low + high) / 2.0) * (3.8 / (high - low));
        // ldexp only moves the exponent, so each huge value is exactly 2^1023 times its small one.
        // The exact comparisons below depend on that.
        huge[j] = std::ldexp(small[j], 1023);
    }
    std::vector<double> sorted = huge; // the nearest-rank percentiles do overflow
    std::sort(sorted.begin(), sorted.end());
    const double last = double(sorted.size() - 1);
    // With 1440 values `last` is 1439, so the ranks are round(1437.561) = 1438 and round(1.439) =
    // 1. Their difference must be infinite, or the test would not reach the case it is about.
    ASSERT_TRUE(std::isinf(sorted[std::size_t(std::round(0.999 * last))] -
                           sorted[std::size_t(std::round(0.001 * last))]));

    fs::create_directories(dir / "small");
    fs::create_directories(dir / "huge");
    write(dir / "small" / "in.tif", io::SampleType::float64, 40, 36, {&small});
    write(dir / "huge" / "in.tif", io::SampleType::float64, 40, 36, {&huge});
    char scale[32];
    // 17 significant digits bring a double back unchanged. The number is the largest double
    // divided by 2^1023, a hair under 2.
    std::snprintf(scale, sizeof scale, "%.17g",
                  std::ldexp(std::numeric_limits<double>::max(), -1023));
    // Only the small image is given a scale; the huge one has to arrive at its own. Each run has
    // its own folder, so both use the same file names.
    for (const std::string which : {"small", "huge"}) {
        const std::string folder = at(which) + "/";
        const ToolRun run =
            glim("denoise -f default -q " + folder + "in.tif -o " + folder + "out.tif --picture " +
                 folder + "pic.png" + (which == "small" ? " --scale " + std::string(scale) : ""));
        ASSERT_EQ(run.status, 0) << which << ": " << run.output;
    }
    const Read a = read(dir / "small" / "out.tif"), b = read(dir / "huge" / "out.tif");
    ASSERT_EQ(b.pages.size(), 1u);
    std::size_t changed = 0;
    for (std::size_t j = 0; j < small.size(); ++j) {
        ASSERT_TRUE(std::isfinite(b.pages[0][j])) << j;
        // Exact equality, not a tolerance: scaling by a power of two must change nothing in the
        // solve but the exponents.
        EXPECT_EQ(b.pages[0][j], std::ldexp(a.pages[0][j], 1023)) << j;
        changed += b.pages[0][j] != huge[j] ? 1 : 0;
    }
    EXPECT_GT(changed, small.size() / 2); // the solve did restore
    // The pictures agree byte for byte as well, although the images behind them differ by a factor
    // of 2^1023.
    EXPECT_EQ(bytesOf(dir / "huge" / "pic.png"), bytesOf(dir / "small" / "pic.png"));
    EXPECT_FALSE(bytesOf(dir / "huge" / "pic.png").empty());
}

TEST_F(Tool, OverwritesTheInputOnlyWhenAsked) {
    const Scene s = scene(24, 20, 200.0, 5u);
    write(dir / "in.png", io::SampleType::uint8, 24, 20, {&s.striped});
    const std::string before = bytesOf(dir / "in.png");
    // Input and output are the same path, which the tool accepts only with this flag. The changed
    // bytes prove that the result really replaced the file.
    const ToolRun run =
        glim("denoise -f default -q --overwrite-input " + at("in.png") + " -o " + at("in.png"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(bytesOf(dir / "in.png"), before);
}

// The version CMake's project() holds, the one the Python package reports too.
TEST_F(Tool, VersionIsTheProjects) {
    const ToolRun run = glim("--version");
    EXPECT_EQ(run.status, 0);
    // GLIM_VERSION has to be a string literal, since it is joined here to the literals on either
    // side. The full comparison allows no further line on either stream.
    EXPECT_EQ(run.output, "glim " GLIM_VERSION "\n");
}

TEST_F(Tool, WritesTheFilterStack) {
    const ToolRun run =
        glim("filter line:angle=0 line:angle=90 dirac --size 12x12 -o " + at("f.tif"));
    ASSERT_EQ(run.status, 0) << run.output;
    const Read f = read(dir / "f.tif");
    ASSERT_EQ(f.info.pages, 3);
    // Every filter is written with a sum of squares of 1, whatever its kind. The tolerance only
    // covers rounding over the 144 values.
    for (const auto& page : f.pages) {
        double norm = 0.0;
        for (double v : page)
            norm += v * v;
        EXPECT_NEAR(norm, 1.0, 1e-12);
    }
    // The line at 90 degrees is the transpose of the one at 0 on a square image.
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 12; ++c)
            EXPECT_NEAR(f.pages[0][r + 12 * c], f.pages[1][c + 12 * r], 1e-15);
}

// A .png is the filters to look at: side by side, each shifted so (0, 0) is at (M/2, N/2) and
// scaled symmetrically, 128 + 127 v / max|v|, against the exact values the .tif holds. Odd and
// even sizes, since the shift rounds down.
TEST_F(Tool, WritesTheFiltersAsAPictureToLookAt) {
    const std::string specs = "line:angle=20 gabor:angle=0,period=4 dirac";
    for (const auto& [M, N] : {std::pair{12, 10}, std::pair{9, 7}}) {
        const std::string size = " --size " + std::to_string(M) + "x" + std::to_string(N) + " -o ";
        // The same filters go to two files. The .tif keeps the exact values to compare with, and
        // the capitals in f.PNG check that the extension is recognised whatever its case.
        ASSERT_EQ(glim("filter " + specs + size + at("f.tif")).status, 0);
        const ToolRun run = glim("filter " + specs + size + at("f.PNG"));
        ASSERT_EQ(run.status, 0) << run.output;
        const Read exact = read(dir / "f.tif");
        const Read shown = read(dir / "f.PNG");
        const std::string label = std::to_string(M) + "x" + std::to_string(N);
        ASSERT_EQ(shown.info.type, io::SampleType::uint8) << label;
        ASSERT_EQ(shown.info.pages, 1) << label;
        ASSERT_EQ(shown.info.rows, M) << label;
        ASSERT_EQ(shown.info.columns, 3 * N) << label;
        for (int k = 0; k < 3; ++k) {
            const std::vector<double>& f = exact.pages[std::size_t(k)];
            double peak = 0.0;
            for (double v : f)
                peak = std::max(peak, std::abs(v));
            int darker = 0;
            for (int c = 0; c < N; ++c)
                for (int r = 0; r < M; ++r) {
                    // Where value (r, c) of filter k lies in the picture: shifted by half the size
                    // with wrap-around, then k widths to the right. For 9 x 7 and k = 1, the
                    // origin (0, 0) lands in row 4, column 3 + 7 = 10.
                    const double v = shown.pages[0][std::size_t((r + M / 2) % M) +
                                                    std::size_t(M) * ((c + N / 2) % N + k * N)];
                    // Zero maps to 128, the peak to 255 and minus the peak to 1, so the sign can
                    // be read from the grey. `peak` is taken for each filter separately.
                    EXPECT_EQ(v, std::round(128.0 + 127.0 * f[std::size_t(r + M * c)] / peak))
                        << label << " filter " << k + 1 << " at " << r << ", " << c;
                    darker += v < 128.0 ? 1 : 0;
                }
            // Equality with k == 1 asks for both: some pixel darker than 128 in the gabor, and
            // none in the line and the dirac.
            EXPECT_EQ(darker > 0, k == 1) << label << ": only the gabor has negative lobes";
        }
        // The dirac: white in the middle, grey elsewhere.
        EXPECT_EQ(shown.pages[0][std::size_t(M / 2 + M * (N / 2 + 2 * N))], 255.0) << label;
    }
}

// The angle's sign as the help and README say it: angle=20 runs down and to the right, 20
// degrees from vertical, -20 down and to the left; seen in the centred picture, the pixel 12 rows
// below the centre and 12 tan 20 ~ 4 columns to that side is on the line, its mirror is not.
TEST_F(Tool, PositiveAnglesRunDownAndToTheRight) {
    const int M = 41, N = 41, below = 12, aside = 4;
    for (const auto& [angle, side] : {std::pair{20, 1}, std::pair{-20, -1}}) {
        const ToolRun run = glim("filter line:angle=" + std::to_string(angle) +
                                 ",width=1,length=60 --size 41x41 -o " + at("f.png"));
        ASSERT_EQ(run.status, 0) << run.output;
        const std::vector<double> f = read(dir / "f.png").pages[0];
        // Reads the picture by its offset from the centre, positive down and to the right. Inside
        // this loop the name hides the fixture's at(), which makes paths.
        const auto at = [&](int dy, int dx) {
            return f[std::size_t(M / 2 + dy) + std::size_t(M) * std::size_t(N / 2 + dx)];
        };
        EXPECT_GT(at(below, side * aside), at(below, -side * aside) + 50.0) << "angle " << angle;
        // The line passes through the centre, so its other half is the point reflection: up and to
        // the opposite side. The margin of 50 grey levels keeps a faint edge from counting as the
        // line.
        EXPECT_GT(at(-below, -side * aside), at(-below, side * aside) + 50.0) << "angle " << angle;
    }
    for (const char* command : {"denoise --help", "filter --help"}) {
        const ToolRun help = glim(command);
        EXPECT_EQ(help.status, 0) << command;
        // The sentence is matched with the line break and indent of the help text, so wrapping the
        // help differently means changing this string too.
        EXPECT_NE(help.output.find("angle=20: stripes running down and\n  to the right, 20 degrees "
                                   "from vertical"),
                  std::string::npos)
            << command << "\n"
            << help.output;
    }
}

// `glim model` prints the model the library estimates from the page, one description a line;
// passed back with -f they restore the bytes that model restores in the library. A constant image
// prints nothing on stdout and one line on stderr.
TEST_F(Tool, ModelPrintsTheEstimateThatRestoresAsTheLibraryDoes) {
    const int M = 64, N = 80;
    const Scene s = scene(M, N, 1.0, 31u);
    const std::vector<double> flat(std::size_t(M) * N, 0.25);
    // float64 samples keep the scene's bits, so the tool and the library calls below start from
    // the same numbers. The flat first page makes --page 2 matter: an estimate from page 1 would
    // find nothing.
    write(dir / "in.tif", io::SampleType::float64, M, N, {&flat, &s.striped});
    write(dir / "flat.tif", io::SampleType::float64, M, N, {&flat});
    // Does not use glim(), which merges the two streams: here the model on standard output and the
    // messages on standard error must be told apart. Each call truncates both files, so they hold
    // the last run only.
    const auto model = [&](const std::string& arguments) {
        const std::string command = std::string(GLIM_EXECUTABLE) + " model " + arguments + " >" +
                                    (dir / "out.txt").string() + " 2>" + (dir / "err.txt").string();
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(model((dir / "in.tif").string() + " --page 2"), 0) << bytesOf(dir / "err.txt");
    const restore::NoiseModel expected = restore::estimateNoiseModel(
        s.striped.data(), M, N, restore::robustRange(s.striped.data(), s.striped.size()));
    // Needed for the comparison further down: with no filters the denoise command would get no -f
    // at all and fall back on auto, and so no longer test the printed lines.
    ASSERT_FALSE(expected.filters.empty());
    std::string lines, filters;
    for (const restore::FilterSpec& f : expected.filters) {
        lines += f.text + "\n";
        // The quotes keep each description a single argument when the shell splits the command.
        filters += " -f '" + f.text + "'";
    }
    EXPECT_EQ(bytesOf(dir / "out.txt"), lines);

    restore::RestoreOptions options;
    options.filters = expected.filters;
    const restore::FilterStack stack = restore::buildFilterStack(expected.filters, M, N);
    std::vector<double> restored(s.striped.size());
    restore::restoreSlice({M, N, s.striped.data(), "image", nullptr, std::nullopt}, options,
                          stack.view(), io::SampleType::float64, restored.data());
    write(dir / "one.tif", io::SampleType::float64, M, N, {&s.striped});
    const ToolRun run = glim("denoise " + (dir / "one.tif").string() + " -o " +
                             (dir / "out.tif").string() + " -q -j 1" + filters);
    ASSERT_EQ(run.status, 0) << run.output;
    const Read out = read(dir / "out.tif");
    ASSERT_EQ(out.pages.size(), 1u);
    // Compares the bits, which is stricter than ==: it would also tell 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(out.pages[0].data(), restored.data(), restored.size() * sizeof(double)),
              0);

    // Finding no noise is a success with an empty answer, so a script reading standard output gets
    // no filters and status 0.
    EXPECT_EQ(model((dir / "flat.tif").string()), 0);
    EXPECT_EQ(bytesOf(dir / "out.txt"), "");
    EXPECT_EQ(bytesOf(dir / "err.txt"),
              "glim: no noise found in " + (dir / "flat.tif").string() + " page 1\n");
    // Pages count from 1, so page 2 of a one-page file does not exist. It is refused with status 2
    // and not answered like an image without noise.
    EXPECT_EQ(model((dir / "flat.tif").string() + " --page 2"), 2);
    EXPECT_NE(bytesOf(dir / "err.txt").find("has 1 page(s)"), std::string::npos);
}

// `glim model` leaves missing data out as denoise does (NaN in a float image, --nodata, --mask):
// it prints the model denoise restores the slice with under auto, as -v shows it; a mask that
// does not fit the input is refused in denoise's words.
TEST_F(Tool, ModelOfMissingDataIsTheOneDenoiseRestoresWith) {
    const int M = 48, N = 56;
    const Scene s = scene(M, N, 3000.0, 41u);
    const auto inHole = [M](std::size_t j) {
        const std::size_t r = j % M, c = j / M;
        return r >= 8 && r < 20 && c >= 12 && c < 30;
    };
    std::vector<double> maskPage(s.striped.size()), allData(s.striped.size(), 1.0),
        wide(std::size_t(M) * (N + 1), 1.0);
    for (std::size_t j = 0; j < maskPage.size(); ++j) {
        maskPage[j] = inHole(j) ? 0.0 : 1.0;
    }
    // One mask page per slice: the hole in the second alone.
    write(dir / "mask.tif", io::SampleType::uint8, M, N, {&allData, &maskPage});
    write(dir / "wide.tif", io::SampleType::uint8, M, N + 1, {&wide});
    const struct {
        const char* name;
        io::SampleType type;
        double hole;
        std::string options;
    } cases[] = {
        {"float32 NaN", io::SampleType::float32, std::numeric_limits<double>::quiet_NaN(), ""},
        {"int16 -9999", io::SampleType::int16, -9999.0, " --nodata -9999"},
        {"uint16 0 and a mask", io::SampleType::uint16, 0.0, " --mask " + at("mask.tif")},
    };
    for (const auto& c : cases) {
        std::vector<double> page = s.striped;
        for (std::size_t j = 0; j < page.size(); ++j) {
            page[j] = inHole(j) ? c.hole : page[j];
        }
        write(dir / "in.tif", c.type, M, N, {&s.striped, &page});
        const ToolRun denoised = glim("denoise -q -v -j 1 --iterations 10 " + at("in.tif") +
                                      " -o " + at("out.tif") + c.options);
        ASSERT_EQ(denoised.status, 0) << c.name << ": " << denoised.output;
        const std::string said = at("in.tif") + ": page 2: model: ";
        const std::size_t from = denoised.output.find(said);
        ASSERT_NE(from, std::string::npos) << c.name << ": " << denoised.output;
        const std::size_t end = denoised.output.find('\n', from);
        const std::string expected =
            denoised.output.substr(from + said.size(), end - from - said.size());
        ASSERT_NE(expected, "none") << c.name;

        const ToolRun printed = glim("model " + at("in.tif") + " --page 2" + c.options);
        ASSERT_EQ(printed.status, 0) << c.name << ": " << printed.output;
        std::string joined;
        std::istringstream lines(printed.output);
        for (std::string line; std::getline(lines, line);) {
            joined += (joined.empty() ? "" : "; ") + line;
        }
        EXPECT_EQ(joined, expected) << c.name;

        // The slice as data everywhere is another model: the missing pixels were left out.
        const ToolRun whole = glim("model " + at("in.tif") + " --page 1" + c.options);
        ASSERT_EQ(whole.status, 0) << c.name << ": " << whole.output;
        EXPECT_NE(whole.output, printed.output) << c.name;
    }
    const std::string refusal =
        at("in.tif") + " is 56 x 48 pixels; the mask " + at("wide.tif") + " is 57 x 48 pixels";
    for (const std::string& command :
         {"denoise -q " + at("in.tif") + " -o " + at("out.tif"), "model " + at("in.tif")}) {
        const ToolRun run = glim(command + " --mask " + at("wide.tif"));
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_EQ(run.output, "glim: " + refusal + "\n") << command;
    }
}

// Many inputs: a nested folder of small slices, the files below it named as they are found.
class Folders : public Tool {
protected:
    // Tool::SetUp() has to come first, since it creates `dir`. A run over data should take three
    // files: x.tif, b/y.TIF and z.png. The hidden file and the text file are there to be passed
    // over.
    void SetUp() override {
        Tool::SetUp();
        const Scene s = scene(16, 16, 200.0, 11u), t = scene(16, 12, 3000.0, 12u);
        fs::create_directories(dir / "data/b");
        write(dir / "data/x.tif", io::SampleType::uint8, 16, 16, {&s.striped});
        write(dir / "data/b/y.TIF", io::SampleType::uint16, 16, 12, {&t.striped});
        write(dir / "data/z.png", io::SampleType::uint8, 16, 16, {&s.striped});
        write(dir / "data/.hidden.tif", io::SampleType::uint8, 16, 16, {&s.striped});
        std::ofstream(dir / "data/notes.txt") << "not an image";
    }
    // Has a space at both ends, so it can be joined between the command and a path. Twenty
    // iterations are enough, as these tests compare runs with each other and not the quality of
    // the result.
    static constexpr const char* options = " -f default -q --iterations 20 ";
    // The files below `folder`, by their path in it.
    std::set<std::string> tree(const std::string& folder) const {
        // Walks all levels and leaves no file out, hidden or temporary ones included, so comparing
        // this set also finds leftovers. The iterator throws if the folder does not exist.
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir / folder))
            if (e.is_regular_file())
                names.insert(e.path().lexically_relative(dir / folder).string());
        return names;
    }
    // The file as restored alone, input file to output file.
    std::string alone(const std::string& name) {
        // Kept outside data, so a later run over that folder does not find these files as inputs.
        const fs::path out = dir / "alone" / name;
        fs::create_directories(out.parent_path());
        const ToolRun run =
            glim("denoise" + std::string(options) + at("data/" + name) + " -o " + out.string());
        EXPECT_EQ(run.status, 0) << run.output;
        return bytesOf(out);
    }
};

TEST_F(Folders, MirrorTheTreeWithTheBytesOfEachFileRestoredAlone) {
    // "*.tif" also takes y.TIF, so the case of letters does not count, and "y*" finds b/y.TIF, so
    // the pattern is held against the file name and not the path. No pattern takes every image
    // that is not hidden.
    const struct {
        std::string pattern;
        std::set<std::string> written;
    } cases[] = {
        {"*.tif", {"x.tif", "b/y.TIF"}},
        {"y*", {"b/y.TIF"}},
        {"", {"x.tif", "b/y.TIF", "z.png"}}, // last: its outputs are compared below
    };
    for (const auto& c : cases) {
        // Starts each pattern without outputs, so that the tree compared is its own and not what
        // an earlier one wrote.
        fs::remove_all(dir / "out");
        const std::string pattern = c.pattern.empty() ? "" : " --pattern '" + c.pattern + "'";
        const ToolRun run =
            glim("denoise" + std::string(options) + at("data") + pattern + " -o " + at("out"));
        ASSERT_EQ(run.status, 0) << c.pattern << "\n" << run.output;
        EXPECT_EQ(tree("out"), c.written) << c.pattern;
    }
    for (const std::string name : {"x.tif", "b/y.TIF"})
        EXPECT_EQ(bytesOf(dir / "out" / name), alone(name)) << name;
    // Files given by name go to their names in the folder, beside a folder's tree.
    const ToolRun run = glim("denoise" + std::string(options) + at("data/z.png") + " " +
                             at("data/b") + " -o " + at("named"));
    ASSERT_EQ(run.status, 0) << run.output;
    // y.TIF lands at the top and not under b: paths are kept relative to the folder named on the
    // command line, here data/b itself.
    EXPECT_EQ(tree("named"), (std::set<std::string>{"z.png", "y.TIF"}));
    EXPECT_EQ(bytesOf(dir / "named/z.png"), alone("z.png"));
}

TEST_F(Folders, AFileThatFailsIsNamedAndTheOthersGoOn) {
    std::ofstream(dir / "data/b/bad.tif") << "this is not an image";
    const ToolRun run = glim("denoise" + std::string(options) + at("data") + " -o " + at("out"));
    // One bad file makes the whole run end with 1, even though the other three are written. A
    // caller cannot take the status for "nothing was done".
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("glim: " + at("data/b/bad.tif") + ": not a TIFF or PNG"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("glim: 1 of 4 files failed\n"), std::string::npos) << run.output;
    EXPECT_EQ(tree("out"), (std::set<std::string>{"x.tif", "b/y.TIF", "z.png"}));
}

// Entries the walk finds but cannot open - a link that leads nowhere, a loop of links - fail as
// each would given by name, and the others go on.
TEST_F(Folders, AnEntryThatCannotBeOpenedIsAFileThatFailed) {
    fs::create_symlink("loop.tif", dir / "data/loop.tif");
    fs::create_symlink(dir / "nowhere.tif", dir / "data/b/gone.tif");
    const ToolRun run = glim("denoise" + std::string(options) + at("data") + " -o " + at("out"));
    EXPECT_EQ(run.status, 1) << run.output;
    for (const std::string& says :
         {"glim: " + at("data/loop.tif") + ": cannot open: Too many levels of symbolic links\n",
          "glim: " + at("data/b/gone.tif") + ": cannot open: No such file or directory\n",
          std::string("glim: 2 of 5 files failed\n")})
        EXPECT_NE(run.output.find(says), std::string::npos) << says << run.output;
    EXPECT_EQ(tree("out"), (std::set<std::string>{"x.tif", "b/y.TIF", "z.png"}));
}

// The prefix that runs the tool without root's power over permissions - root reads and lists
// whatever they say -: none for another user, for root setpriv to nobody with `dir` and all in it
// handed to nobody. Nothing when that cannot be done.
std::optional<std::string> unprivileged(const fs::path& dir) {
    if (::geteuid() != 0)
        return "";
    const std::string prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    EXPECT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    const std::string probe = prefix + "test -w " + dir.string() + " -a -x " + GLIM_EXECUTABLE;
    if (std::system((probe + " 2>/dev/null").c_str()) != 0)
        return std::nullopt;
    return prefix;
}

// A file the user cannot read and a folder they cannot list, in the walk and given by name: each
// named and counted as a file that failed, the walk going on past them.
TEST_F(Folders, UnreadableFilesAndFoldersFailAndTheWalkGoesOn) {
    const Scene s = scene(16, 16, 200.0, 13u);
    fs::create_directories(dir / "data/locked");
    write(dir / "data/locked/w.tif", io::SampleType::uint8, 16, 16, {&s.striped});
    const std::optional<std::string> as = unprivileged(dir);
    if (!as)
        GTEST_SKIP() << "root, and setpriv cannot run the tool as nobody on " << dir;
    // The owner's rights come back whatever fails, so that the folder can be removed.
    struct Locked {
        fs::path folder, file;
        ~Locked() {
            fs::permissions(folder, fs::perms::owner_all);
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        }
    } locked{dir / "data/locked", dir / "data/z.png"};
    fs::permissions(locked.folder, fs::perms::none);
    fs::permissions(locked.file, fs::perms::none);
    const std::string file = "glim: " + at("data/z.png") + ": cannot open: Permission denied\n";
    const std::string folder = "glim: " + at("data/locked") + ": cannot list: Permission denied\n";
    const struct {
        std::string inputs;
        std::vector<std::string> says;
        std::set<std::string> written;
    } cases[] = {
        {at("data"), {file, folder, "glim: 2 of 4 files failed\n"}, {"x.tif", "b/y.TIF"}},
        {at("data/locked") + " " + at("data/x.tif") + " " + at("data/z.png"),
         {file, folder, "glim: 2 of 3 files failed\n"},
         {"x.tif"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "out");
        const ToolRun run =
            glim("denoise" + std::string(options) + c.inputs + " -o " + at("out"), *as);
        EXPECT_EQ(run.status, 1) << c.inputs << "\n" << run.output;
        for (const std::string& says : c.says)
            EXPECT_NE(run.output.find(says), std::string::npos) << says << run.output;
        EXPECT_EQ(tree("out"), c.written) << c.inputs;
    }
}

// What the walk passes over besides names --pattern does not take, one line each under -v:
// hidden entries, stores, links to folders (not followed) and files that are not regular files.
// A link to a file is followed, wherever it leads.
TEST_F(Folders, VerboseNamesWhatTheWalkPassesOver) {
    ASSERT_EQ(::mkfifo(at("data/f.tif").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "data/b/s.png"); // in the test's folder, short whatever it is
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    fs::create_symlink("/dev/null", dir / "data/null.tif");
    fs::create_symlink(dir / "data/b", dir / "data/linked");
    fs::create_directories(dir / "data/.cache");
    fs::create_directories(dir / "data/c.zarr/0");
    fs::copy_file(dir / "data/x.tif", dir / "data/c.zarr/0/w.tif");
    fs::copy_file(dir / "data/x.tif", dir / "elsewhere.tif");
    fs::create_symlink(dir / "elsewhere.tif", dir / "data/b/outside.tif");

    const std::string run = "denoise" + std::string(options) + at("data") + " -o ";
    const ToolRun verbose = glim(run + at("out") + " -v");
    ASSERT_EQ(verbose.status, 0) << verbose.output;
    const std::string lines[] = {
        at("data/.cache") + ": passed over, a hidden folder\n",
        at("data/.hidden.tif") + ": passed over, hidden\n",
        at("data/b/s.png") + ": passed over, a socket (not a regular file)\n",
        at("data/c.zarr") + ": passed over, an OME-Zarr store (python3 -m glim.dask restores it)\n",
        at("data/f.tif") + ": passed over, a FIFO (not a regular file)\n",
        at("data/linked") +
            ": passed over, a link to a folder (links to folders are not followed)\n",
        at("data/null.tif") + ": passed over, a device (not a regular file)\n",
    };
    std::string expected;
    for (const std::string& line : lines)
        expected += line;
    EXPECT_EQ(verbose.output.substr(0, expected.size()), expected) << verbose.output;
    EXPECT_EQ(tree("out"), (std::set<std::string>{"x.tif", "b/y.TIF", "b/outside.tif", "z.png"}));
    const ToolRun quiet = glim(run + at("quiet"));
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(quiet.output.find("passed over"), std::string::npos) << quiet.output;
}

TEST_F(Folders, ResumeKeepsTheOutputsThatExistAndWritesTheRest) {
    const std::string run = "denoise" + std::string(options) + at("data") + " -o ";
    // Two complete runs: one stays as the reference, the other is cut down to look like a run that
    // stopped early.
    ASSERT_EQ(glim(run + at("full")).status, 0);
    ASSERT_EQ(glim(run + at("out")).status, 0);
    // Stopped before y.TIF and z.png were written; x.tif kept from an earlier hour.
    fs::remove(dir / "out/b/y.TIF");
    fs::remove(dir / "out/z.png");
    // Set back by an hour, so that rewriting x.tif would change the time by far more than the file
    // system's resolution. Equal bytes alone would not show whether the file was written again.
    const auto earlier = fs::last_write_time(dir / "out/x.tif") - std::chrono::hours(1);
    fs::last_write_time(dir / "out/x.tif", earlier);
    const ToolRun resumed = glim(run + at("out") + " --resume -v");
    ASSERT_EQ(resumed.status, 0) << resumed.output;
    EXPECT_NE(resumed.output.find(at("data/x.tif") + ": skipped, " + at("out/x.tif") +
                                  " exists (--resume)"),
              std::string::npos)
        << resumed.output;
    EXPECT_EQ(resumed.output.find("y.TIF: skipped"), std::string::npos) << resumed.output;
    EXPECT_EQ(fs::last_write_time(dir / "out/x.tif"), earlier);
    for (const std::string name : {"x.tif", "b/y.TIF", "z.png"})
        EXPECT_EQ(bytesOf(dir / "out" / name), bytesOf(dir / "full" / name)) << name;
}

// A folder of single-page files beside a stack and two that fail: `slices` of each size.
class ManyFiles : public Folders {
protected:
    // Ten files: f0, f3, f6 and f9 in deep, the others beside it. f4 and f7 are no images and f5
    // is a stack of three, so a run leaves eight outputs and two failures.
    void SetUp() override {
        Folders::SetUp();
        fs::create_directories(dir / "many/deep");
        for (int k = 0; k < 10; ++k) {
            const Scene s = scene(16, 14, 3000.0, 20u + unsigned(k)), t = scene(16, 14, 900.0, 40u);
            const fs::path file = dir / (k % 3 == 0 ? "many/deep" : "many") /
                                  std::string("f").append(std::to_string(k)).append(".tif");
            if (k == 4 || k == 7) {
                std::ofstream(file) << "not an image";
            } else {
                write(file, io::SampleType::uint16, 16, 14,
                      k == 5 ? std::vector{&s.striped, &t.striped, &s.clean}
                             : std::vector{&s.striped});
            }
        }
    }
};

// The lines of `text` but the estimates and the cores' split, which name the -j each run chose,
// and the lines of a stack's later slices, said as they finish.
std::string withoutEstimates(const std::string& text) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" of working memory estimated") == std::string::npos &&
            line.find(" at once, ") == std::string::npos &&
            (line.rfind("slice ", 0) != 0 || line.rfind("slice 1:", 0) == 0))
            kept += line + "\n";
    return kept;
}

// Files at once write what one at a time writes, byte for byte, and say it in the same order:
// each file's lines together (its solver's lines do not name it).
TEST_F(ManyFiles, AtOnceWriteTheBytesAndMessagesOfOneAtATime) {
    // -q keeps out the summaries, which would name the output folder and the time taken. The
    // folders differ between the runs, so the messages can only be compared without them.
    const std::string run = "denoise" + std::string(options) + "-v " + at("many") + " -o ";
    const ToolRun one = glim(run + at("one") + " -j 1"), four = glim(run + at("four") + " -j 4");
    EXPECT_EQ(one.status, 1) << one.output;
    EXPECT_EQ(four.status, 1) << four.output;
    EXPECT_NE(four.output.find("glim: 4 files at once: "), std::string::npos) << four.output;
    EXPECT_EQ(withoutEstimates(four.output), withoutEstimates(one.output));
    // The leading newline asks for the message at the start of a line, not joined to the text of
    // another file.
    EXPECT_NE(one.output.find("\nglim: " + at("many/f4.tif") + ": not a TIFF or PNG"),
              std::string::npos)
        << one.output;
    EXPECT_NE(one.output.find("\nglim: " + at("many/f7.tif") + ": not a TIFF or PNG"),
              std::string::npos)
        << one.output;
    EXPECT_NE(one.output.find("\nglim: 2 of 10 files failed\n"), std::string::npos) << one.output;
    // Fatal, because the loop below takes its names from one tree and would pass over files that
    // only the other holds.
    ASSERT_EQ(tree("four"), tree("one"));
    EXPECT_EQ(tree("one").size(), 8u);
    for (const std::string& name : tree("one"))
        EXPECT_EQ(bytesOf(dir / "four" / name), bytesOf(dir / "one" / name)) << name;
}

// Files of two sizes in turn, two of each size alike (under auto one model, its plan shared by
// the two at once): whatever the files at once, the threads of each and the order they are given
// in, each output has the bytes of its file restored alone, under a fixed filter set and under
// auto.
TEST_F(Folders, TheSplitOfTheCoresAndTheOrderChangeNoByte) {
    fs::create_directories(dir / "sizes");
    std::vector<std::string> names;
    for (int k = 0; k < 6; ++k) {
        const bool wide = k % 2 == 1;
        const Scene s = scene(wide ? 40 : 48, wide ? 56 : 40, 3000.0, 60u + unsigned(k % 4));
        names.push_back("s" + std::to_string(k) + ".tif");
        write(dir / "sizes" / names.back(), io::SampleType::uint16, s.M, s.N, {&s.striped});
    }
    std::string reversed;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        reversed += " " + at("sizes/" + *name);
    for (const std::string filters : {"-f default", "--filter auto"}) {
        const std::string denoise = "denoise -q --iterations 30 " + filters + " ";
        std::map<std::string, std::string> alone;
        for (const std::string& name : names) {
            const ToolRun run =
                glim(denoise + "-v " + at("sizes/" + name) + " -o " + at("alone.tif"));
            ASSERT_EQ(run.status, 0) << filters << " " << name << "\n" << run.output;
            EXPECT_EQ(run.output.find("model: none"), std::string::npos) << run.output;
            alone[name] = bytesOf(dir / "alone.tif");
        }
        for (const std::string split :
             {"-j 1", "-j 3", "-j 6", "-j 2 --threads 2", "--threads 3", "", "-j 4 --threads 1"}) {
            for (const std::string& inputs : {at("sizes"), reversed}) {
                const std::string what =
                    filters + " " + split + (inputs == reversed ? " reversed" : "");
                fs::remove_all(dir / "out");
                const ToolRun run = glim(denoise + split + " " + inputs + " -o " + at("out"));
                ASSERT_EQ(run.status, 0) << what << "\n" << run.output;
                ASSERT_EQ(tree("out").size(), names.size()) << what;
                for (const std::string& name : names)
                    EXPECT_EQ(bytesOf(dir / "out" / name), alone[name]) << what << ": " << name;
            }
        }
    }
}

// As many files at once as -j asks, fewer where the default meets --memory, and an explicit -j
// that --memory cannot hold refused: each file counted as a whole run of one slice but for the
// plan of its size, which the files of that size share: counted once for them all.
TEST_F(ManyFiles, AtOnceAsManyAsMemoryHolds) {
    const std::string run = "denoise" + std::string(options) + at("many") + " -v -o ";
    const auto estimate = [&](int jobs) -> std::uint64_t {
        fs::remove_all(dir / "out");
        const ToolRun r = glim(run + at("out") + " -j " + std::to_string(jobs));
        const std::string said =
            "glim: " + std::to_string(jobs) + (jobs == 1 ? " file" : " files") + " at once: ";
        const std::size_t at = r.output.find(said);
        EXPECT_NE(at, std::string::npos) << r.output;
        return at == std::string::npos ? 0 : std::stoull(r.output.substr(at + said.size()));
    };
    const std::uint64_t one = estimate(1), two = estimate(2), three = estimate(3);
    const std::uint64_t file = two - one; // each file more
    ASSERT_GT(file, 0u);
    EXPECT_EQ(three - two, file);
    ASSERT_LT(file, one);
    const std::uint64_t plan = one - file; // -f default: the set's plan and filter stack
    const std::string limit = std::to_string(two + file / 2);
    const int cores = host::availableCores();
    const struct {
        std::string options;
        int status;
        std::string says;
    } cases[] = {
        {" --memory " + limit, 1, // f4 and f7 fail
         "glim: " + std::to_string(std::min(cores, 2)) + " files at once: " +
             std::to_string(plan + std::uint64_t(std::min(cores, 2)) * file) + " bytes"},
        {" -j 3 --memory " + limit, 1,
         " of working memory; --memory " + limit + " holds 2 at once (-j 2)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "out");
        const ToolRun r = glim(run + at("out") + c.options);
        EXPECT_EQ(r.status, c.status) << c.options << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.options << "\n" << r.output;
    }
    EXPECT_EQ(glim(run + at("out") + " -j 3 --memory " + limit)
                  .output.rfind("glim: -j 3: 3 files at once need ", 0),
              0u);
}

// The default files and slices at once are the cores the tool may use, not the machine's: under
// `taskset -c 0-1` two single-page files at once, and the three-page stack two slices at once.
TEST_F(ManyFiles, AtOnceNoMoreThanTheAffinityAllows) {
    const std::string launcher = "taskset -c 0-1";
    if (std::system((launcher + " true > /dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "taskset cannot narrow the affinity to CPUs 0 and 1 here";
    }
    if (host::availableCores() < 3) {
        GTEST_SKIP() << "with fewer than three cores two at once is every core";
    }
    const ToolRun r =
        glim("denoise" + std::string(options) + at("many") + " -v -o " + at("out"), launcher);
    EXPECT_EQ(r.status, 1) << r.output; // f4 and f7 fail
    EXPECT_NE(r.output.find("glim: 2 files at once: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("glim: 2 files at once, 1 thread each, on 2 cores\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(at("many/f5.tif") + ": -j 2: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(at("many/f5.tif") + ": 2 slices at once, 1 thread each, on 2 cores\n"),
              std::string::npos)
        << r.output;
}

// Large images split the cores as small ones do: with files (or pages) enough, every core restores
// one of its own on one thread; only fewer than the cores - or fewer than memory holds - take
// threads within each. -v says it.
TEST_F(Tool, LargeImagesRunOneAtOnceForEveryCore) {
    if (host::availableCores() < 4 || std::system("taskset -c 0-3 true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "four cores to narrow the affinity to are needed";
    }
    const Scene s = scene(1024, 1024, 3000.0, 3u);
    fs::create_directories(dir / "three");
    fs::create_directories(dir / "one");
    for (const char* name : {"three/a.tif", "three/b.tif", "three/c.tif", "one/a.tif"})
        write(dir / name, io::SampleType::uint16, s.M, s.N, {&s.striped});
    write(dir / "stack.tif", io::SampleType::uint16, s.M, s.N, {&s.striped, &s.clean});
    const struct {
        std::string launcher, input, says;
    } cases[] = {
        {"taskset -c 0-1", "three", "glim: 2 files at once, 1 thread each, on 2 cores\n"},
        {"taskset -c 0-3", "three", "glim: 3 files at once, 1 thread each, on 4 cores\n"},
        {"taskset -c 0-3", "one", "glim: 1 file at once, 4 threads each, on 4 cores\n"},
        {"taskset -c 0-3", "stack.tif",
         at("stack.tif") + ": 2 slices at once, 2 threads each, on 4 cores\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "out");
        const std::string out = c.input == "stack.tif" ? at("out.tif") : at("out");
        const ToolRun run = glim(
            "denoise -f default --iterations 1 -q -v " + at(c.input) + " -o " + out, c.launcher);
        EXPECT_EQ(run.status, 0) << c.launcher << " " << c.input << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos)
            << c.launcher << " " << c.input << "\n"
            << run.output;
        fs::remove(dir / "out.tif");
    }
    // --memory that holds one at a time: that one takes every core.
    const struct {
        std::string input, estimate, says;
    } held[] = {
        {"three", "glim: 1 file at once: ", "glim: 1 file at once, 4 threads each, on 4 cores\n"},
        {"stack.tif", at("stack.tif") + ": -j 1: ",
         at("stack.tif") + ": 1 slice at once, 4 threads each, on 4 cores\n"},
    };
    for (const auto& c : held) {
        const std::string denoise = "denoise -f default --iterations 1 -q -v " + at(c.input) +
                                    " -o " + (c.input == "stack.tif" ? at("out.tif") : at("out"));
        fs::remove_all(dir / "out");
        const ToolRun alone = glim(denoise + " -j 1", "taskset -c 0-3");
        const std::size_t said = alone.output.find(c.estimate);
        ASSERT_NE(said, std::string::npos) << alone.output;
        const std::string bytes =
            std::to_string(std::stoull(alone.output.substr(said + c.estimate.size())));
        fs::remove_all(dir / "out");
        fs::remove(dir / "out.tif");
        const ToolRun run = glim(denoise + " --memory " + bytes, "taskset -c 0-3");
        EXPECT_EQ(run.status, 0) << c.input << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.input << "\n" << run.output;
        fs::remove(dir / "out.tif");
    }
}

// One progress display for the files at once: its slices are the folder's, not one file's.
TEST_F(ManyFiles, ProgressCountsTheSlicesOfEveryFileAtOnce) {
    // Leaves seven files of one slice each: without the two broken ones the run ends with 0, and
    // without the stack each summary says "1 slice".
    fs::remove(dir / "many/f4.tif");
    fs::remove(dir / "many/f7.tif");
    fs::remove(dir / "many/f5.tif");
    const ToolRun r = glim("denoise -f default --iterations 20 --progress-interval 0 -j 3 " +
                           at("many") + " -o " + at("out"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("glim: 7/7 slices"), std::string::npos) << r.output;
    // "/1 slice" would come from a counter kept for each file by itself.
    EXPECT_EQ(r.output.find("/1 slice"), std::string::npos) << r.output;
    // Whole lines: progress and each file's summary, none cut into by another.
    std::istringstream lines(r.output);
    int summaries = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line that another thread had cut into would begin in the middle of a message, without
        // this prefix.
        EXPECT_EQ(line.rfind("glim: ", 0), 0u) << line;
        summaries += line.find(": 1 slice in ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(summaries, 7) << r.output;
}

TEST_F(Folders, RefusesOutputsThatWouldLoseAFile) {
    std::ofstream(dir / "file.tif") << "kept";
    fs::create_directories(dir / "other");
    // A second x.tif in another folder: the two inputs would both be written to out/x.tif.
    const Scene s = scene(16, 16, 9.0, 1u);
    write(dir / "other/x.tif", io::SampleType::uint8, 16, 16, {&s.striped});
    const struct {
        std::string arguments, says;
    } cases[] = {
        {at("data") + " -o " + at("data/out"), at("data/out") + ": -o is inside the input folder " +
                                                   at("data") +
                                                   "; name an output folder outside it"},
        {at("data") + " -o " + at("file.tif"),
         at("file.tif") + ": -o is a file; with several inputs or a folder, -o names the output "
                          "folder"},
        {at("data/x.tif") + " " + at("data/z.png") + " -o " + at("data"),
         at("data/x.tif") + ": would overwrite the input " + at("data/x.tif") +
             "; name another output folder"},
        {at("data/x.tif") + " " + at("other/x.tif") + " -o " + at("out"),
         at("out/x.tif") + ": both " + at("data/x.tif") + " and " + at("other/x.tif") +
             " would be written there; restore them separately"},
        {at("data") + " --pattern '*.jpg' -o " + at("out"), at("data") + ": no file matches *.jpg"},
        {at("data") + " -o " + at("out") + " --record " + at("r.json"),
         "--record names one file; give it with a single input"},
    };
    const std::set<std::string> before = tree("data");
    for (const auto& c : cases) {
        const ToolRun run = glim("denoise" + std::string(options) + c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments << "\n" << run.output;
        // Compares the complete output: one line with the reason and the way out, and nothing from
        // files started before the check.
        EXPECT_EQ(run.output, "glim: " + c.says + "\n") << c.arguments;
        EXPECT_FALSE(fs::exists(dir / "out")) << c.arguments;
    }
    // The case with -o inside data would leave its files there, where the check for `out` does not
    // look; the tree and the kept text cover what the refused runs named as outputs.
    EXPECT_EQ(tree("data"), before);
    EXPECT_EQ(bytesOf(dir / "file.tif"), "kept");
}

// OME-Zarr stores are the Python package's: named, the tool says how to run it; in a folder,
// the walk passes them over whatever --pattern takes.
TEST_F(Folders, LeavesOmeZarrStoresToThePythonPackage) {
    const Scene s = scene(16, 16, 9.0, 1u);
    // Two marks of a store: the folder's ending, in any case of letters, and a .zgroup file in a
    // folder with an ordinary name. Each holds a w.tif that "*.tif" would take if the walk went
    // in.
    for (const std::string store : {"data/a.ZARR/0", "data/group"}) {
        fs::create_directories(dir / store);
        write(dir / store / "w.tif", io::SampleType::uint8, 16, 16, {&s.striped});
    }
    std::ofstream(dir / "data/group/.zgroup") << "{\"zarr_format\": 2}";
    const ToolRun walked =
        glim("denoise" + std::string(options) + at("data") + " --pattern '*.tif' -o " + at("out"));
    ASSERT_EQ(walked.status, 0) << walked.output;
    EXPECT_EQ(tree("out"), (std::set<std::string>{"x.tif", "b/y.TIF"}));

    // A store as input by its ending and by its .zgroup, and as output with and without a trailing
    // slash. The last one has a plain folder as input, so the name of the output alone is enough.
    for (const std::string& arguments : {"denoise " + at("data/a.ZARR") + " -o " + at("zout"),
                                         "denoise " + at("data/group") + "/ -o " + at("zout"),
                                         "denoise " + at("data/x.tif") + " -o " + at("zout.zarr/"),
                                         "denoise " + at("data") + " -o " + at("zout.zarr")}) {
        const ToolRun run = glim(arguments);
        EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
        EXPECT_EQ(run.output, "glim: OME-Zarr is read and written by the Python package: python3 "
                              "-m glim.dask in.zarr out.zarr (see README)\n")
            << arguments;
        EXPECT_FALSE(fs::exists(dir / "zout") || fs::exists(dir / "zout.zarr")) << arguments;
    }
}

// A run stopped as an interrupt stops it once `kept` pages of a stack are kept (the tool's test
// hook), -j 1 so that the pages before the stop are exactly those.
ToolRun glimStoppedAfter(int kept, const std::string& arguments) {
    ::setenv("GLIM_TEST_STOP_AFTER", std::to_string(kept).c_str(), 1);
    // The child inherits the variable through popen. It is unset straight afterwards, as it would
    // stop the later runs of this process too.
    ToolRun run = glim(arguments);
    ::unsetenv("GLIM_TEST_STOP_AFTER");
    return run;
}

// A folder stopped between two files (the hook stops it once two are done, as a signal there
// would: no run sees it) says it was interrupted and exits 130 - not 0 with files missing - and
// --resume writes the rest, ending as a run never stopped.
TEST_F(ManyFiles, AStopBetweenFilesIsAnInterruption) {
    // Picks f0, f1, f2, f3 and f6: five good files of one page. It leaves out the two broken ones,
    // whose failure would change the status, and the stack, which would bring in partial files.
    // The single quotes keep the brackets from the shell.
    const std::string run =
        "denoise" + std::string(options) + at("many") + " --pattern 'f[01236].tif' -j 1 -o ";
    ASSERT_EQ(glim(run + at("full")).status, 0);
    ::setenv("GLIM_TEST_STOP_AFTER_FILES", "2", 1);
    const ToolRun stopped = glim(run + at("out"));
    ::unsetenv("GLIM_TEST_STOP_AFTER_FILES");
    // 130 is 128 plus 2, the number of SIGINT: what a shell reports for a command ended by Ctrl-C.
    EXPECT_EQ(stopped.status, 130) << stopped.output;
    EXPECT_NE(stopped.output.find("glim: interrupted\n"), std::string::npos) << stopped.output;
    EXPECT_EQ(tree("out").size(), 2u);
    const ToolRun resumed = glim(run + at("out") + " --resume");
    EXPECT_EQ(resumed.status, 0) << resumed.output;
    ASSERT_EQ(tree("out"), tree("full"));
    EXPECT_EQ(tree("full").size(), 5u);
    for (const std::string& name : tree("full"))
        EXPECT_EQ(bytesOf(dir / "out" / name), bytesOf(dir / "full" / name)) << name;
}

// The slices whose solver lines -v printed: those solved by the run.
std::set<int> solvedSlices(const std::string& output) {
    // Works from lines such as "slice 3: ...": atoi starts after the six characters of "slice "
    // and stops at the colon. It needs a run with -v; without it the set is empty even though
    // slices were solved.
    std::set<int> slices;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("slice ", 0) == 0)
            slices.insert(std::atoi(line.c_str() + 6));
    return slices;
}

// Both ends are included: slicesFrom(3, 6) is {3, 4, 5, 6}. When first is greater than last the
// set is empty.
std::set<int> slicesFrom(int first, int last) {
    std::set<int> s;
    for (int k = first; k <= last; ++k)
        s.insert(k);
    return s;
}

// A record's slices without their times, which no two runs share.
nlohmann::json untimed(const fs::path& record) {
    // Removes "seconds" and keeps everything else, so comparing two records still covers each
    // evaluation, console text, scale and method.
    nlohmann::json j = nlohmann::json::parse(bytesOf(record));
    for (nlohmann::json& slice : j.at("slices"))
        slice.erase("seconds");
    return j;
}

// A stack of six different slices, stopped after two.
class StackResume : public Tool {
protected:
    void SetUp() override {
        Tool::SetUp();
        writeStripedStack(dir / "in.tif", io::SampleType::uint16, 24, 20, 3000.0, pages, 40u);
    }
    static constexpr int pages = 6, kept = 2;
    std::string run(const std::string& options, const std::string& out, int jobs = 1) const {
        return "denoise -q -j " + std::to_string(jobs) + " --iterations 40 " + options + " " +
               at("in.tif") + " -o " + at(out);
    }
    std::string stoppedMessage() const {
        return "glim: interrupted; " + std::to_string(kept) + " of " + std::to_string(pages) +
               " slices kept in " + at("out.tif.glim-partial") +
               "; run again with --resume to continue\n";
    }
    bool partialLeft() const {
        return fs::exists(dir / "out.tif.glim-partial") ||
               fs::exists(dir / "out.tif.glim-partial.jsonl");
    }
};

// Stopped after two of six slices, the kept pages wait beside the output; --resume solves only
// the other four and writes the bytes, record and picture of a run never stopped - fixed filters
// or each slice's model, the picture's slice among the kept or the solved ones, whatever -j.
TEST_F(StackResume, ResumedStackIsTheUninterruptedOne) {
    // The picture's slice is a kept one in the first two cases and a solved one in the third.
    // There, blocks of three also put the stop inside a block: pages 1 and 2 are kept, yet the
    // model of page 3 is pooled from pages 1 to 3.
    const struct {
        std::string options;
        int jobs; // of the run that resumes
    } cases[] = {{"-f default --picture-slice 1", 1},
                 {"--picture-slice 2", 3},
                 {"--picture-slice 5 --model-slices 3", 2}};
    for (const auto& [options, jobs] : cases) {
        const std::string extras =
            options + " --record " + at("rec.json") + " --picture " + at("pic.png");
        ASSERT_EQ(glim(run(extras, "ref.tif")).status, 0) << options;
        const nlohmann::json record = untimed(dir / "rec.json");
        const std::string picture = bytesOf(dir / "pic.png");
        // Clears the reference's record and picture, since the stopped run uses the same names and
        // must be seen not to write them.
        fs::remove(dir / "rec.json");
        fs::remove(dir / "pic.png");

        const ToolRun stopped = glimStoppedAfter(kept, run(extras, "out.tif"));
        EXPECT_EQ(stopped.status, 130) << options << "\n" << stopped.output;
        EXPECT_EQ(stopped.output, stoppedMessage()) << options;
        EXPECT_FALSE(fs::exists(dir / "out.tif")) << options;
        EXPECT_FALSE(fs::exists(dir / "rec.json") || fs::exists(dir / "pic.png")) << options;
        EXPECT_TRUE(fs::exists(dir / "out.tif.glim-partial") &&
                    fs::exists(dir / "out.tif.glim-partial.jsonl"))
            << options;

        const ToolRun resumed = glim(run(extras, "out.tif", jobs) + " --resume -v");
        ASSERT_EQ(resumed.status, 0) << options << "\n" << resumed.output;
        // Proves that the kept pages were really taken over: a resumed run that solved all six
        // would give the same bytes.
        EXPECT_EQ(solvedSlices(resumed.output), slicesFrom(kept + 1, pages)) << options;
        EXPECT_NE(resumed.output.find(at("out.tif") + ": 2 of 6 slices kept in " +
                                      at("out.tif.glim-partial") + " (--resume)\n"),
                  std::string::npos)
            << resumed.output;
        EXPECT_EQ(bytesOf(dir / "out.tif"), bytesOf(dir / "ref.tif")) << options;
        // The record must also hold the evaluations of slices 1 and 2, which this run did not
        // solve; they can only come from what the stopped run kept.
        EXPECT_EQ(untimed(dir / "rec.json"), record) << options;
        EXPECT_EQ(bytesOf(dir / "pic.png"), picture) << options;
        EXPECT_FALSE(partialLeft()) << options;
        for (const char* name : {"ref.tif", "out.tif", "rec.json", "pic.png"})
            fs::remove(dir / name);
    }
}

// The tool writes the samples the library restores, as a writer handed their values writes them:
// each sample type, a solve in the image alone and one on the fields, one job or three, a stack
// stopped and resumed from its kept pages. The expected file goes through the library page by
// page - restoreSlice's samples, their values, the writer's conversion of those - with the
// input's own description and tags.
TEST_F(Tool, WritesTheSamplesTheLibraryRestores) {
    const int M = 40, N = 36, pages = 3;
    const std::vector<std::string> methods[] = {
        {"line:angle=0,width=0.5,length=4,alpha=300", "dirac:alpha=100"},
        {"line:angle=0,width=0.5,length=23,alpha=900,penalty=1", "dirac:alpha=100"}};
    const struct {
        io::SampleType type;
        double range;
    } types[] = {{io::SampleType::uint8, 200.0},    {io::SampleType::int16, 3000.0},
                 {io::SampleType::uint16, 30000.0}, {io::SampleType::uint32, 3.0e9},
                 {io::SampleType::float32, 1.0},    {io::SampleType::float64, 5.0}};
    for (const auto& [type, range] : types) {
        writeStripedStack(dir / "in.tif", type, M, N, range, pages, 60u);
        for (const std::vector<std::string>& filters : methods) {
            const std::string name = std::string(io::name(type)) + " " + filters[0];
            restore::RestoreOptions options;
            options.estimated = false;
            options.filters.clear();
            options.iterations = 30;
            std::string arguments = " --iterations 30";
            for (const std::string& text : filters) {
                options.filters.push_back(restore::parseFilterSpec(text));
                arguments += " -f '" + text + "'";
            }
            const restore::FilterStack stack = restore::buildFilterStack(options.filters, M, N);
            auto reader = io::ImageReader::open((dir / "in.tif").string());
            io::ImageInfo info = reader->info();
            io::WriteOptions written;
            written.metadata = reader->metadata();
            auto writer = io::ImageWriter::create((dir / "expected.tif").string(), info, written);
            const std::size_t n = std::size_t(M) * N;
            std::vector<double> observed(n), values(n);
            std::vector<unsigned char> samples(n * io::sampleBytes(type));
            for (int p = 0; p < pages; ++p) {
                reader->readPage(p, observed.data());
                const std::string subject = "page " + std::to_string(p + 1);
                restore::restoreSlice({M, N, observed.data(), subject, nullptr, std::nullopt},
                                      options, stack.view(), type, samples.data());
                io::loadSamples(type, samples.data(), n, values.data());
                writer->writePage(values.data());
            }
            writer->commit();
            const std::string expected = bytesOf(dir / "expected.tif");
            ASSERT_FALSE(expected.empty()) << name;

            const std::string run = "denoise -q" + arguments + " " + at("in.tif") + " -o ";
            for (const char* jobs : {" -j 1", " -j 3"}) {
                const ToolRun solved = glim(run + at("out.tif") + jobs);
                ASSERT_EQ(solved.status, 0) << name << jobs << "\n" << solved.output;
                EXPECT_TRUE(bytesOf(dir / "out.tif") == expected) << name << jobs;
                fs::remove(dir / "out.tif");
            }
            const ToolRun stopped = glimStoppedAfter(2, run + at("out.tif") + " -j 1");
            ASSERT_EQ(stopped.status, 130) << name << "\n" << stopped.output;
            const ToolRun resumed = glim(run + at("out.tif") + " -j 1 --resume");
            ASSERT_EQ(resumed.status, 0) << name << "\n" << resumed.output;
            EXPECT_TRUE(bytesOf(dir / "out.tif") == expected) << name << " resumed";
            fs::remove(dir / "out.tif");
        }
    }
}

// What was kept is used only for the same input and settings, and only with --resume; a partial
// that cannot be read, or holds less than it says, counts for what it holds, or as none.
TEST_F(StackResume, PartialIsUsedOnlyWhenItMatches) {
    const std::string options = "-f default";
    ASSERT_EQ(glim(run(options, "ref.tif")).status, 0);
    ASSERT_EQ(glim(run("-f default --epsilon 0.02", "other.tif")).status, 0);
    ASSERT_EQ(glim(run("-f default --nodata 0", "nodata.tif")).status, 0);
    ASSERT_EQ(glim(run("-f default --keep-white-noise", "kept.tif")).status, 0);
    const std::string restart = "; restoring " + at("in.tif") + " from the start\n";
    const struct {
        const char* name;
        std::function<void()> change;
        std::string resumed; // the options of the run that resumes
        std::string message; // what it says, or "" for nothing at all
        int keptPages;       // pages it takes over
        const char* bytesOf; // the run it equals
    } cases[] = {
        {"matching", [] {}, options + " --resume", "2 of 6 slices kept", 2, "ref.tif"},
        {"without --resume", [] {}, options, "", 0, "ref.tif"},
        // The threads of a solve change none of its bytes.
        {"other threads", [] {}, options + " --threads 2 --resume", "2 of 6 slices kept", 2,
         "ref.tif"},
        {"other settings", [] {}, "-f default --epsilon 0.02 --resume",
         at("out.tif.glim-partial") + ": made for another input or other settings" + restart, 0,
         "other.tif"},
        {"a nodata value", [] {}, "-f default --nodata 0 --resume",
         "made for another input or other settings" + restart, 0, "nodata.tif"},
        {"the white noise kept", [] {}, "-f default --keep-white-noise --resume",
         "made for another input or other settings" + restart, 0, "kept.tif"},
        {"touched input",
         [&] {
             fs::last_write_time(dir / "in.tif",
                                 fs::last_write_time(dir / "in.tif") + std::chrono::seconds(5));
         },
         options + " --resume", "made for another input or other settings" + restart, 0, "ref.tif"},
        {"sidecar garbage",
         [&] { test::writeBytes(dir / "out.tif.glim-partial.jsonl", "{\"identity\":\n"); },
         options + " --resume", at("out.tif.glim-partial") + ": cannot be read" + restart, 0,
         "ref.tif"},
        {"pages cut short",
         [&] { fs::resize_file(dir / "out.tif.glim-partial", 24 * 20 * 2 * 3 / 2); },
         options + " --resume", "1 of 6 slices kept", 1, "ref.tif"},
        {"no sidecar", [&] { fs::remove(dir / "out.tif.glim-partial.jsonl"); },
         options + " --resume", at("out.tif.glim-partial") + ": cannot be read" + restart, 0,
         "ref.tif"},
    };
    for (const auto& c : cases) {
        const ToolRun stopped = glimStoppedAfter(kept, run(options, "out.tif"));
        ASSERT_EQ(stopped.status, 130) << c.name << "\n" << stopped.output;
        c.change();
        const ToolRun resumed = glim(run(c.resumed, "out.tif") + " -v");
        ASSERT_EQ(resumed.status, 0) << c.name << "\n" << resumed.output;
        EXPECT_EQ(solvedSlices(resumed.output), slicesFrom(c.keptPages + 1, pages)) << c.name;
        if (c.message.empty())
            EXPECT_EQ(resumed.output.find("glim-partial"), std::string::npos) << c.name << "\n"
                                                                              << resumed.output;
        else
            EXPECT_NE(resumed.output.find(c.message), std::string::npos) << c.name << "\n"
                                                                         << resumed.output;
        EXPECT_EQ(bytesOf(dir / "out.tif"), bytesOf(dir / c.bytesOf)) << c.name;
        EXPECT_FALSE(partialLeft()) << c.name;
        fs::remove(dir / "out.tif");
    }
}

// A new run without --resume replaces what an earlier one kept; a single page is never kept
// apart.
TEST_F(StackResume, ANewRunReplacesThePartial) {
    ASSERT_EQ(glimStoppedAfter(kept, run("-f default", "out.tif")).status, 130);
    // Stops after one page this time: "1 of 6" shows that the new run began again, since adding to
    // the two pages kept before would have given more.
    const ToolRun again = glimStoppedAfter(1, run("-f default", "out.tif"));
    EXPECT_NE(again.output.find("1 of 6 slices kept"), std::string::npos) << again.output;
    const ToolRun resumed = glim(run("-f default --resume -v", "out.tif"));
    ASSERT_EQ(resumed.status, 0) << resumed.output;
    // Slices 2 to 6: only the page of the second run is taken over, and nothing of the first.
    EXPECT_EQ(solvedSlices(resumed.output), slicesFrom(2, pages));

    const Scene s = scene(24, 20, 3000.0, 7u);
    write(dir / "one.tif", io::SampleType::uint16, 24, 20, {&s.striped});
    // The hook asks for a stop after one page, and yet the run ends with 0: a single page is the
    // whole output, so there is nothing to continue.
    const ToolRun single =
        glimStoppedAfter(1, "denoise -q -f default " + at("one.tif") + " -o " + at("one-out.tif"));
    EXPECT_EQ(single.status, 0) << single.output;
    EXPECT_FALSE(partialLeft() || fs::exists(dir / "one-out.tif.glim-partial"));
}

// A run that fails on its data (a slice holding infinity, which a resumed run would meet again)
// writes nothing: the pages it took over are dropped with the rest.
TEST_F(StackResume, AFailedRunDropsWhatItKept) {
    const Scene s = scene(24, 20, 1.0, 9u);
    std::vector<double> holed = s.striped;
    // The infinity is on the last page only. The first run is stopped after page 1 and never meets
    // it; the resumed run takes over page 1, solves page 2 and fails on page 3.
    holed[17] = std::numeric_limits<double>::infinity(); // NaN would be missing data
    write(dir / "holed.tif", io::SampleType::float32, 24, 20, {&s.striped, &s.striped, &holed});
    const std::string run =
        "denoise -q -j 1 -f default " + at("holed.tif") + " -o " + at("out.tif");
    ASSERT_EQ(glimStoppedAfter(1, run).status, 130);
    // Makes sure that there was a partial to drop; otherwise the last check would hold without
    // saying anything.
    ASSERT_TRUE(partialLeft());
    const ToolRun failed = glim(run + " --resume");
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("page 3"), std::string::npos) << failed.output;
    EXPECT_FALSE(partialLeft() || fs::exists(dir / "out.tif"));
}

// The files of a partial are the tool's own, used only when they are the regular files it made:
// a link planted at either name, a file with other names or another file put there is named in
// one line, nothing is written through it, and the stack is restored from the start.
TEST_F(StackResume, OnlyThePartialsOwnFilesAreTakenOver) {
    ASSERT_EQ(glim(run("-f default", "ref.tif")).status, 0);
    const std::string data = at("out.tif.glim-partial"), sidecar = data + ".jsonl";
    const std::string restart = "; restoring " + at("in.tif") + " from the start\n";
    const std::string notKept = ", not a file glim kept" + restart;
    const std::string input = bytesOf(dir / "in.tif"), other = "a file of the user's\n";
    // What is put at the name: a link, the sidecar's copy and a link to it, a hard link, or the
    // file's copy renamed onto it.
    enum class Planted { link, linkToCopy, hardLink, copy };
    const struct {
        const char* name;
        std::string path;
        Planted what;
        const char* target;
        std::string says;
    } cases[] = {
        {"the samples a link to the input", data, Planted::link, "in.tif",
         ": is a symbolic link" + notKept},
        {"the samples a link to another file", data, Planted::link, "other.txt",
         ": is a symbolic link" + notKept},
        {"the sidecar a link to a copy of itself", sidecar, Planted::linkToCopy, "other.txt",
         ": is a symbolic link" + notKept},
        {"the samples a hard link to another file", data, Planted::hardLink, "other.txt",
         ": has other names (hard links)" + notKept},
        {"the samples copied into a file of their own", data, Planted::copy, "copy",
         ": is not the file glim kept there" + restart},
    };
    for (const auto& c : cases) {
        if (bytesOf(dir / "in.tif") != input) // each case from the input whole
            test::writeBytes(dir / "in.tif", input);
        const ToolRun stopped = glimStoppedAfter(kept, run("-f default", "out.tif"));
        ASSERT_EQ(stopped.status, 130) << c.name << "\n" << stopped.output;
        test::writeBytes(dir / "other.txt", other);
        switch (c.what) {
        case Planted::linkToCopy:
            fs::copy_file(c.path, dir / c.target, fs::copy_options::overwrite_existing);
            [[fallthrough]];
        case Planted::link:
            fs::remove(c.path);
            fs::create_symlink(dir / c.target, c.path);
            break;
        case Planted::hardLink:
            fs::remove(c.path);
            fs::create_hard_link(dir / c.target, c.path);
            break;
        case Planted::copy:
            fs::copy_file(c.path, dir / c.target);
            fs::rename(dir / c.target, c.path);
            break;
        }
        const std::string planted = bytesOf(dir / "other.txt");
        const ToolRun resumed = glim(run("-f default --resume -v", "out.tif"));
        EXPECT_EQ(resumed.status, 0) << c.name << "\n" << resumed.output;
        EXPECT_NE(resumed.output.find("glim: " + c.path + c.says), std::string::npos)
            << c.name << "\n"
            << resumed.output;
        EXPECT_EQ(solvedSlices(resumed.output), slicesFrom(1, pages)) << c.name;
        EXPECT_TRUE(bytesOf(dir / "in.tif") == input) << c.name;
        EXPECT_TRUE(bytesOf(dir / "other.txt") == planted) << c.name;
        EXPECT_TRUE(bytesOf(dir / "out.tif") == bytesOf(dir / "ref.tif")) << c.name;
        EXPECT_FALSE(partialLeft()) << c.name;
        fs::remove(dir / "out.tif");
        fs::remove(dir / "other.txt");
    }
}

// What glim never makes under a partial's name - a directory, a FIFO (or a device or socket) -
// is not taken for a partial and is left as it is, named in one line. A stack, which would keep
// its pages there, is refused before any slice is solved, with or without --resume, the pages
// of the other file left as they were; a finished output with it beside is taken as finished
// under --resume, and a single page, which keeps nothing, is restored.
TEST_F(StackResume, WhatIsNotAFileGlimKeptIsLeftAsItIs) {
    ASSERT_EQ(glim(run("-f default", "ref.tif")).status, 0);
    const std::string data = at("out.tif.glim-partial"), sidecar = data + ".jsonl";
    const std::string directory = ": is a directory, not a file glim kept; left as it is";
    const std::string fifo = ": is not a regular file (a device, pipe or socket), not a file glim "
                             "kept; left as it is";
    const std::string refused =
        ", and a stack's finished pages are kept under that name: move it or give -o another "
        "name\n";
    const Scene one = scene(24, 20, 3000.0, 7u);
    write(dir / "one.tif", io::SampleType::uint16, 24, 20, {&one.striped});
    const std::string single = "denoise -q -f default --resume " + at("one.tif") + " -o ";
    const struct {
        const char* name;
        std::string path;
        bool isDirectory;      // else a FIFO
        bool stoppedFirst;     // a run stopped after two pages made the partial's other file
        std::string arguments; // of the run
        std::string says;      // all it says
        int status;
        std::string output; // what is under the output's name after it: a run's bytes, or ""
    } cases[] = {
        {"the samples a directory", data, true, false, run("-f default", "out.tif"),
         "glim: " + data + directory + refused, 1, ""},
        {"the samples a directory, --resume", data, true, false,
         run("-f default --resume", "out.tif"), "glim: " + data + directory + refused, 1, ""},
        {"the sidecar a directory beside kept pages", sidecar, true, true,
         run("-f default --resume", "out.tif"), "glim: " + sidecar + directory + refused, 1, ""},
        {"the samples a FIFO beside kept pages", data, false, true,
         run("-f default --resume", "out.tif"), "glim: " + data + fifo + refused, 1, ""},
        {"the sidecar a FIFO beside kept pages", sidecar, false, true,
         run("-f default --resume", "out.tif"), "glim: " + sidecar + fifo + refused, 1, ""},
        {"the samples a directory beside a finished output", data, true, false,
         run("-f default --resume", "out.tif"), "", 0, "ref.tif"},
        {"a single page's samples a directory", at("one-out.tif.glim-partial"), true, false,
         single + at("one-out.tif"), "glim: " + at("one-out.tif.glim-partial") + directory + "\n",
         0, "restored"},
    };
    for (const auto& c : cases) {
        if (c.stoppedFirst) {
            ASSERT_EQ(glimStoppedAfter(kept, run("-f default", "out.tif")).status, 130) << c.name;
            fs::remove(c.path);
        }
        if (c.output == "ref.tif")
            fs::copy_file(dir / "ref.tif", dir / "out.tif");
        if (c.isDirectory)
            fs::create_directory(c.path);
        else
            ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0) << c.name;
        const std::string other = c.path == data ? sidecar : data;
        const std::string otherBytes = fs::exists(other) ? bytesOf(other) : "";
        // A FIFO opened to be read or written would wait for good: the watchdog ends the run.
        const ToolRun ran = glim(c.arguments, "timeout -s KILL 120 ");
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.output;
        EXPECT_EQ(ran.output, c.says) << c.name;
        EXPECT_TRUE(c.isDirectory ? fs::is_directory(c.path) : fs::is_fifo(c.path)) << c.name;
        EXPECT_TRUE((fs::exists(other) ? bytesOf(other) : "") == otherBytes) << c.name;
        const std::string written = c.output == "restored" ? at("one-out.tif") : at("out.tif");
        if (c.output.empty())
            EXPECT_FALSE(fs::exists(written)) << c.name;
        else if (c.output == "ref.tif")
            EXPECT_TRUE(bytesOf(written) == bytesOf(dir / "ref.tif")) << c.name;
        else
            EXPECT_TRUE(fs::is_regular_file(written)) << c.name;
        EXPECT_EQ(std::count_if(fs::directory_iterator(dir), fs::directory_iterator(),
                                [](const fs::directory_entry& e) {
                                    return e.path().filename().string()[0] == '.';
                                }),
                  0)
            << c.name << ": a temporary file left";
        for (const std::string& name : {data, sidecar, at("out.tif"), at("one-out.tif")})
            fs::remove(name);
        fs::remove(c.path);
    }
}

// Each kept page is taken over only with the samples it was kept with: the first that differs
// is named, and it and the pages after it are solved again.
TEST_F(StackResume, KeptPagesMatchTheirChecksums) {
    ASSERT_EQ(glim(run("-f default", "ref.tif")).status, 0);
    writeStripedStack(dir / "in2.tif", io::SampleType::uint16, 24, 20, 3000.0, pages, 70u);
    ASSERT_EQ(glimStoppedAfter(kept, "denoise -q -j 1 --iterations 40 -f default " + at("in2.tif") +
                                         " -o " + at("out2.tif"))
                  .status,
              130);
    const std::string another = bytesOf(dir / "out2.tif.glim-partial");

    const std::size_t page = 24 * 20 * 2;
    const fs::path data = dir / "out.tif.glim-partial";
    const std::string from = "; restoring " + at("in.tif") + " from ";
    // The samples rewritten in place, in the file the run made.
    const auto change = [&](const std::function<void(std::string&)>& edit) {
        std::string samples = bytesOf(data);
        ASSERT_EQ(samples.size(), kept * page);
        edit(samples);
        test::writeBytes(data, samples);
    };
    const struct {
        const char* name;
        std::function<void(std::string&)> edit;
        int badPage; // the first page that does not match
    } cases[] = {
        {"a byte flipped", [&](std::string& s) { s[page + 100] ^= 0x10; }, 2},
        {"a page zeroed", [&](std::string& s) { std::fill_n(s.begin(), page, '\0'); }, 1},
        {"two pages swapped", [&](std::string& s) { s = s.substr(page, page) + s.substr(0, page); },
         1},
        {"another stack's pages", [&](std::string& s) { s = another; }, 1},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(glimStoppedAfter(kept, run("-f default", "out.tif")).status, 130) << c.name;
        change(c.edit);
        const ToolRun resumed = glim(run("-f default --resume -v", "out.tif"));
        EXPECT_EQ(resumed.status, 0) << c.name << "\n" << resumed.output;
        const std::string says =
            "glim: " + data.string() + ": page " + std::to_string(c.badPage) +
            " does not match its checksum" + from +
            (c.badPage == 1 ? "the start" : "page " + std::to_string(c.badPage)) + "\n";
        EXPECT_NE(resumed.output.find(says), std::string::npos) << c.name << "\n" << resumed.output;
        EXPECT_EQ(solvedSlices(resumed.output), slicesFrom(c.badPage, pages)) << c.name;
        EXPECT_TRUE(bytesOf(dir / "out.tif") == bytesOf(dir / "ref.tif")) << c.name;
        EXPECT_FALSE(partialLeft()) << c.name;
        fs::remove(dir / "out.tif");
    }
}

// A partial beside an output means that output is not the finished one: a stack restored in
// place (the output is the input until it is put there), an older output of other settings,
// a folder's output - --resume goes on from the partial and writes every output of the run.
TEST_F(StackResume, APartialBesideAnOutputIsResumed) {
    ASSERT_EQ(glim(run("-f default --record " + at("ref.json"), "ref.tif")).status, 0);
    ASSERT_EQ(glim(run("-f default --epsilon 0.02", "old.tif")).status, 0);
    const std::string common = "denoise -q -j 1 --iterations 40 -f default ";
    const struct {
        const char* name;
        std::string arguments;        // of both runs
        std::function<void()> before; // before the stopped run
        std::function<void()> after;  // after it
        std::string output, partial;
    } cases[] = {
        {"in place", common + at("place.tif") + " --overwrite-input -o " + at("place.tif"),
         [&] { fs::copy_file(dir / "in.tif", dir / "place.tif"); }, [] {}, "place.tif",
         "place.tif.glim-partial"},
        {"an older output of other settings",
         common + at("in.tif") + " -o " + at("out.tif") + " --record " + at("out.json"),
         [&] { fs::copy_file(dir / "old.tif", dir / "out.tif"); }, [] {}, "out.tif",
         "out.tif.glim-partial"},
        {"a folder's output", common + at("data") + " -o " + at("folder"),
         [&] {
             fs::create_directories(dir / "data");
             fs::copy_file(dir / "in.tif", dir / "data/in.tif");
         },
         [&] { fs::copy_file(dir / "old.tif", dir / "folder/in.tif"); }, "folder/in.tif",
         "folder/in.tif.glim-partial"},
    };
    for (const auto& c : cases) {
        c.before();
        const ToolRun stopped = glimStoppedAfter(kept, c.arguments);
        ASSERT_EQ(stopped.status, 130) << c.name << "\n" << stopped.output;
        EXPECT_NE(stopped.output.find("run again with --resume to continue"), std::string::npos)
            << c.name << "\n"
            << stopped.output;
        c.after();
        const ToolRun resumed = glim(c.arguments + " --resume -v");
        EXPECT_EQ(resumed.status, 0) << c.name << "\n" << resumed.output;
        EXPECT_NE(resumed.output.find(at(c.output) + ": 2 of 6 slices kept in " + at(c.partial) +
                                      " (--resume)\n"),
                  std::string::npos)
            << c.name << "\n"
            << resumed.output;
        EXPECT_EQ(solvedSlices(resumed.output), slicesFrom(kept + 1, pages)) << c.name;
        EXPECT_TRUE(bytesOf(dir / c.output) == bytesOf(dir / "ref.tif")) << c.name;
        EXPECT_FALSE(fs::exists(dir / c.partial) || fs::exists(dir / (c.partial + ".jsonl")))
            << c.name;
    }
    EXPECT_EQ(untimed(dir / "out.json"), untimed(dir / "ref.json"));

    // A partial beside a single page's output is another input's: said, removed, and the
    // output written again - after which --resume leaves it as it is.
    const Scene s = scene(24, 20, 3000.0, 7u);
    write(dir / "one.tif", io::SampleType::uint16, 24, 20, {&s.striped});
    const std::string single = "denoise -q -f default " + at("one.tif") + " -o " + at("out.tif");
    ASSERT_EQ(glim(single).status, 0);
    ASSERT_EQ(glimStoppedAfter(kept, run("-f default", "stack.tif")).status, 130);
    fs::rename(dir / "stack.tif.glim-partial", dir / "out.tif.glim-partial");
    fs::rename(dir / "stack.tif.glim-partial.jsonl", dir / "out.tif.glim-partial.jsonl");
    const ToolRun stale = glim(single + " --resume -v");
    ASSERT_EQ(stale.status, 0) << stale.output;
    EXPECT_NE(stale.output.find("glim: " + at("out.tif.glim-partial") +
                                ": made for another input or other settings; restoring " +
                                at("one.tif") + " from the start\n"),
              std::string::npos)
        << stale.output;
    EXPECT_FALSE(partialLeft());
    const ToolRun again = glim(single + " --resume -v");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("skipped, " + at("out.tif") + " exists (--resume)"),
              std::string::npos)
        << again.output;

    // In place with no partial - a run stopped before it kept a slice, or one that finished -
    // nothing tells whether the file is restored: it is left as it is, and that is said even
    // without -v.
    fs::remove(dir / "place.tif");
    fs::copy_file(dir / "in.tif", dir / "place.tif");
    const ToolRun unknown = glim("denoise -j 1 --iterations 40 -f default " + at("place.tif") +
                                 " --overwrite-input -o " + at("place.tif") + " --resume");
    EXPECT_EQ(unknown.status, 0) << unknown.output;
    EXPECT_NE(unknown.output.find(at("place.tif") + ": left as it is: restored in place, with no "
                                                    "partial of a stopped run beside it"),
              std::string::npos)
        << unknown.output;
    EXPECT_TRUE(bytesOf(dir / "place.tif") == bytesOf(dir / "in.tif"));
}

// A partial's name that is a file the run reads - an input named so, or a hard link to it - is
// never removed, cut or written: the run is refused and the file left as it is.
TEST_F(StackResume, APartialNeverNamesAFileTheRunReads) {
    fs::copy_file(dir / "in.tif", dir / "x.tif.glim-partial");
    fs::create_hard_link(dir / "in.tif", dir / "y.tif.glim-partial.jsonl");
    const std::string input = bytesOf(dir / "in.tif");
    const struct {
        std::string arguments, message;
        const char* named; // the input's name
    } cases[] = {
        {at("x.tif.glim-partial") + " -o " + at("x.tif"),
         at("x.tif.glim-partial") + ": the partial of -o names the input", "x.tif.glim-partial"},
        {at("in.tif") + " -o " + at("y.tif"),
         at("y.tif.glim-partial.jsonl") + ": the partial of -o names the input", "in.tif"},
    };
    for (const auto& c : cases)
        for (const char* resume : {"", " --resume"}) {
            const ToolRun refused = glim("denoise -q -f default " + c.arguments + resume);
            EXPECT_EQ(refused.status, 1) << c.arguments << resume << "\n" << refused.output;
            EXPECT_EQ(refused.output,
                      "glim: " + c.message + ", which the run reads; give -o another name\n")
                << c.arguments << resume;
            EXPECT_TRUE(bytesOf(dir / c.named) == input) << c.arguments << resume;
        }
    EXPECT_TRUE(bytesOf(dir / "y.tif.glim-partial.jsonl") == input);
    EXPECT_FALSE(fs::exists(dir / "x.tif") || fs::exists(dir / "y.tif"));
}

// A writer killed before it could remove its temporary file leaves it beside the output:
// --resume removes exactly those, saying so - whether the output is written again or, complete,
// left as it is - and never a file of another name, kind or owner, nor one a live writer holds.
TEST_F(StackResume, ResumeRemovesTheTemporaryFilesOfKilledWriters) {
    // The leftovers of killed writers: each made by the writers' own temporary file.
    const auto killedWriting = [&](const std::string& target) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            io::detail::TempFile temp(at(target));
            const std::string samples(370000, 'x');
            if (::write(temp.fd(), samples.data(), samples.size()) < 0)
                ::_exit(1);
            ::raise(SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    };
    const auto hidden = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string()[0] == '.')
                names.insert(e.path().filename().string());
        return names;
    };
    // What is not one: a user's names beside the output without the tool's mark (".out.tif."
    // and six letters among them), another length, a character mkstemp does not use, the link
    // that keeps a replaced file while it is replaced, a link, a folder, a FIFO, another
    // output's - and the mask the run reads, though named exactly as a temporary is.
    test::writeBytes(dir / "mine.txt", "the user's\n");
    const std::set<std::string> others = {
        ".out.tif.Ab12Cd",        ".out.tif.backup",      ".out.tif.glim-Ab12Cd3",
        ".out.tif.glim-Ab12C",    ".out.tif.glim-Ab-2Cd", ".out.tif.glim-old-Ab12Cd",
        ".out.tif.glim-Link00",   ".out.tif.glim-Dir000", ".out.tif.glim-Fifo00",
        ".other.tif.glim-Ab12Cd", ".out.tif.glim-Mask00"};
    for (const char* name :
         {".out.tif.Ab12Cd", ".out.tif.backup", ".out.tif.glim-Ab12Cd3", ".out.tif.glim-Ab12C",
          ".out.tif.glim-Ab-2Cd", ".out.tif.glim-old-Ab12Cd", ".other.tif.glim-Ab12Cd"})
        test::writeBytes(dir / name, "the user's\n");
    fs::create_symlink(dir / "mine.txt", dir / ".out.tif.glim-Link00");
    fs::create_directory(dir / ".out.tif.glim-Dir000");
    ASSERT_EQ(::mkfifo(at(".out.tif.glim-Fifo00").c_str(), 0600), 0);
    const std::vector<double> data(24 * 20, 1.0);
    write(dir / "mask.tif", io::SampleType::uint8, 24, 20, {&data});
    fs::rename(dir / "mask.tif", dir / ".out.tif.glim-Mask00");
    const std::string mask = bytesOf(dir / ".out.tif.glim-Mask00");

    const std::string stack =
        run("-f default --record " + at("rec.json") + " --mask " + at(".out.tif.glim-Mask00"),
            "out.tif");
    ASSERT_NO_FATAL_FAILURE(killedWriting("out.tif"));
    ASSERT_NO_FATAL_FAILURE(killedWriting("rec.json"));
    std::set<std::string> left;
    for (const std::string& name : hidden())
        if (!others.count(name))
            left.insert(name);
    ASSERT_EQ(left.size(), 2u);
    {
        // A writer still running: its file stays.
        io::detail::TempFile live(at("out.tif"));
        const ToolRun resumed = glim(stack + " --resume");
        ASSERT_EQ(resumed.status, 0) << resumed.output;
        std::string says;
        for (const std::string& name : left)
            says += at(name.rfind(".rec.json.", 0) == 0 ? "rec.json" : "out.tif") + ": removed " +
                    at(name) + ", left by an interrupted run (--resume)\n";
        EXPECT_EQ(resumed.output, says);
        // The others, and the live writer's file.
        std::set<std::string> now = hidden();
        for (const std::string& name : others)
            EXPECT_EQ(now.erase(name), 1u) << name;
        ASSERT_EQ(now.size(), 1u) << resumed.output;
        EXPECT_EQ(now.begin()->rfind(".out.tif.", 0), 0u) << *now.begin();
        EXPECT_FALSE(left.count(*now.begin())) << *now.begin();
    }
    EXPECT_EQ(hidden(), others);
    EXPECT_EQ(bytesOf(dir / "mine.txt"), "the user's\n");
    EXPECT_EQ(bytesOf(dir / ".out.tif.backup"), "the user's\n");
    EXPECT_TRUE(bytesOf(dir / ".out.tif.glim-Mask00") == mask);

    // The output complete and left as it is: what a killed writer left beside it goes too.
    ASSERT_NO_FATAL_FAILURE(killedWriting("out.tif"));
    const std::string before = bytesOf(dir / "out.tif");
    const ToolRun skipped = glim(stack + " --resume");
    ASSERT_EQ(skipped.status, 0) << skipped.output;
    EXPECT_NE(skipped.output.find(at("out.tif") + ": removed "), std::string::npos)
        << skipped.output;
    EXPECT_EQ(hidden(), others);
    EXPECT_TRUE(bytesOf(dir / "out.tif") == before);
}

// A run killed (the tool's test hook ends it at once) right after its output is put in place,
// before the partial is removed, or right before, its partial marked: once the rename happened
// --resume takes the output as finished and removes the partial - a stack restored in place is
// not restored twice - and before it, goes on from the partial. Either way the output holds
// the bytes of one run never stopped. A mark cut short, or a sidecar that is not the one the
// tool kept, says nothing: the partial is used, or not, as any other.
TEST_F(StackResume, AKillWhileTheOutputIsPutInPlace) {
    ASSERT_EQ(glim(run("-f default --record " + at("ref.json"), "ref.tif")).status, 0);
    const std::string original = bytesOf(dir / "in.tif");
    // A folder's files take no record.
    const std::string base = "denoise -q -j 1 --iterations 40 -f default ",
                      common = base + "--record " + at("rec.json") + " ";
    const std::string inPlace =
                          common + at("place.tif") + " --overwrite-input -o " + at("place.tif"),
                      other = common + at("in.tif") + " -o " + at("out.tif"),
                      linked = common + at("in.tif") + " -o " + at("link.tif"),
                      folder = base + at("data") + " -o " + at("folder");
    fs::create_directories(dir / "data");
    fs::copy_file(dir / "in.tif", dir / "data/in.tif");
    const auto none = [] {};
    const auto cutMark = [&] {
        fs::resize_file(dir / "out.tif.glim-partial.jsonl",
                        fs::file_size(dir / "out.tif.glim-partial.jsonl") - 1);
    };
    const auto sidecarLinked = [&] {
        fs::rename(dir / "out.tif.glim-partial.jsonl", dir / "copy.jsonl");
        fs::create_symlink(dir / "copy.jsonl", dir / "out.tif.glim-partial.jsonl");
    };
    enum class Then { skipped, fromPartial, fromStart };
    const struct {
        const char* name;
        const char* exitAt; // GLIM_TEST_EXIT_AT
        std::string arguments;
        const char* output;          // where the arguments write
        std::function<void()> after; // after the kill
        Then then;
    } cases[] = {
        {"in place, renamed", "committed", inPlace, "place.tif", none, Then::skipped},
        {"in place, marked", "marked", inPlace, "place.tif", none, Then::fromPartial},
        {"another file, renamed", "committed", other, "out.tif", none, Then::skipped},
        {"another file, marked", "marked", other, "out.tif", none, Then::fromPartial},
        {"a link's file, renamed", "committed", linked, "link.tif", none, Then::skipped},
        {"a folder's file, renamed", "committed", folder, "folder/in.tif", none, Then::skipped},
        {"the mark cut short", "committed", other, "out.tif", cutMark, Then::fromPartial},
        {"the sidecar a link", "committed", other, "out.tif", sidecarLinked, Then::fromStart},
    };
    for (const auto& c : cases) {
        for (const char* name :
             {"place.tif", "out.tif", "real.tif", "link.tif", "copy.jsonl", "rec.json"})
            fs::remove(dir / name);
        fs::remove_all(dir / "folder");
        fs::copy_file(dir / "in.tif", dir / "place.tif");
        fs::create_symlink(dir / "real.tif", dir / "link.tif");
        const std::string partial = c.output + std::string(".glim-partial");

        ::setenv("GLIM_TEST_EXIT_AT", c.exitAt, 1);
        const ToolRun killed = glim(c.arguments);
        ::unsetenv("GLIM_TEST_EXIT_AT");
        ASSERT_EQ(killed.status, 137) << c.name << "\n" << killed.output;
        ASSERT_TRUE(fs::exists(dir / partial) && fs::exists(dir / (partial + ".jsonl"))) << c.name;
        if (c.output == std::string("place.tif") && c.then == Then::fromPartial) {
            EXPECT_TRUE(bytesOf(dir / "place.tif") == original) << c.name;
        }
        c.after();

        const ToolRun resumed = glim(c.arguments + " --resume -v");
        ASSERT_EQ(resumed.status, 0) << c.name << "\n" << resumed.output;
        const bool skipped = resumed.output.find(": skipped, " + at(c.output) +
                                                 " exists (--resume)\n") != std::string::npos;
        const bool fromPartial =
            resumed.output.find(at(c.output) + ": 6 of 6 slices kept in " + at(partial) +
                                " (--resume)\n") != std::string::npos;
        EXPECT_EQ(skipped, c.then == Then::skipped) << c.name << "\n" << resumed.output;
        EXPECT_EQ(fromPartial, c.then == Then::fromPartial) << c.name << "\n" << resumed.output;
        EXPECT_EQ(solvedSlices(resumed.output),
                  c.then == Then::fromStart ? slicesFrom(1, pages) : std::set<int>())
            << c.name << "\n"
            << resumed.output;
        EXPECT_TRUE(bytesOf(dir / c.output) == bytesOf(dir / "ref.tif")) << c.name;
        if (c.arguments.find("--record") != std::string::npos) {
            EXPECT_EQ(untimed(dir / "rec.json"), untimed(dir / "ref.json")) << c.name;
        }
        EXPECT_FALSE(fs::exists(dir / partial) || fs::is_symlink(dir / (partial + ".jsonl")) ||
                     fs::exists(dir / (partial + ".jsonl")))
            << c.name;
    }
    // The link stayed a link, and the file the sidecar's link named is left as it was.
    EXPECT_TRUE(fs::is_symlink(dir / "link.tif"));
    EXPECT_TRUE(fs::exists(dir / "copy.jsonl"));
}

// A folder run stopped inside a stack goes on with that stack, the files before it skipped.
TEST_F(Folders, ResumeGoesOnInsideAStack) {
    // The stack's first and third pages are the same scene and the second is another.
    const Scene s = scene(16, 16, 200.0, 21u), t = scene(16, 16, 200.0, 22u);
    write(dir / "data/s.tif", io::SampleType::uint8, 16, 16, {&s.striped, &t.striped, &s.striped});
    // y.TIF, then the stack.
    const std::string run =
        "denoise -j 1 --pattern '[ys]*'" + std::string(options) + at("data") + " -o ";
    ASSERT_EQ(glim(run + at("full")).status, 0);
    // y.TIF has a single page and is not kept apart, so the stop after one page falls in the
    // stack: y.TIF is complete by then and s.tif has one of its three slices.
    const ToolRun stopped = glimStoppedAfter(1, run + at("out"));
    EXPECT_EQ(stopped.status, 130) << stopped.output;
    EXPECT_NE(stopped.output.find("1 of 3 slices kept in " + at("out/s.tif.glim-partial")),
              std::string::npos)
        << stopped.output;
    EXPECT_EQ(tree("out"),
              (std::set<std::string>{"b/y.TIF", "s.tif.glim-partial", "s.tif.glim-partial.jsonl"}));
    const ToolRun resumed = glim(run + at("out") + " --resume -v");
    ASSERT_EQ(resumed.status, 0) << resumed.output;
    // Only slices 2 and 3 are reported. A "slice 1" here would mean that y.TIF was solved again or
    // that the stack began from its start.
    EXPECT_EQ(solvedSlices(resumed.output), slicesFrom(2, 3)) << resumed.output;
    // Equal to the tree of the full run, which also means that both partial files are gone.
    EXPECT_EQ(tree("out"), tree("full"));
    for (const std::string& name : tree("full"))
        EXPECT_EQ(bytesOf(dir / "out" / name), bytesOf(dir / "full" / name)) << name;
}

// Where the estimate finds no stripe family, the slice is restored with the axis prior, and the
// run says so: in -v's model line, the record and the summary; dead columns filled are named.
TEST_F(Tool, SaysWhereTheAxisPriorWasUsedAndWhichLinesWereDead) {
    const int M = 96, N = 80;
    std::mt19937 rng(23);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> offsets(std::size_t(N) + 6), plain(std::size_t(M) * N);
    for (double& o : offsets)
        o = gauss(rng);
    for (int c = 0; c < N; ++c) {
        double offset = 0.0;
        for (std::size_t j = 0; j < 6; ++j)
            offset += 0.015 * offsets[std::size_t(c) + j];
        for (int r = 0; r < M; ++r)
            plain[r + std::size_t(M) * c] =
                4000.0 * (0.3 + 0.2 * r / M + 0.1 * c / N + offset + 0.004 * gauss(rng));
    }
    const Scene striped = scene(M, N, 4000.0, 9u);
    std::vector<double> dead = striped.striped;
    std::fill_n(dead.begin() + std::ptrdiff_t(M) * 40, M, 0.0);
    write(dir / "in.tif", io::SampleType::uint16, M, N, {&plain, &striped.striped, &dead});
    const ToolRun run = glim("denoise -v -j 1 " + at("in.tif") + " -o " + at("out.tif") +
                             " --record " + at("rec.json"));
    ASSERT_EQ(run.status, 0) << run.output;
    const nlohmann::json slices = nlohmann::json::parse(bytesOf(dir / "rec.json")).at("slices");
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_TRUE(slices[0].at("axisPrior").get<bool>()) << slices[0].at("model").dump();
    EXPECT_FALSE(slices[1].at("axisPrior").get<bool>()) << slices[1].at("model").dump();
    EXPECT_EQ(slices[1].at("deadColumns"), nlohmann::json::array());
    EXPECT_EQ(slices[2].at("deadColumns"), nlohmann::json::array({41}));
    EXPECT_NE(run.output.find(at("in.tif") + ": page 3: dead column 41 filled from their "
                                             "neighbours\n"),
              std::string::npos)
        << run.output;
    const std::string page1 = at("in.tif") + ": page 1: model: ";
    const std::size_t line = run.output.find(page1);
    ASSERT_NE(line, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" (no stripe family found: the axis prior)\n", line),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("glim: no stripe family found in 1 of 3 slices: the axis prior was "
                              "used\n"),
              std::string::npos)
        << run.output;
}

} // namespace
} // namespace glim
