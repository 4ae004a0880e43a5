// The glim tool on inputs and outputs it cannot use: each ends with one clear line on standard
// error and a non-zero exit, leaves no file under the output's name (nor any temporary file),
// and never changes the input. The image readers also pass the fuzz cases kept in fuzz/.

#include "cli/memory_limit.h"
#include "host/available_cores.h"
#include "image_input.h"
#include "io/image_io.h"
#include "support/files.h"
#include "support/image_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef GLIM_EXECUTABLE
#error "GLIM_EXECUTABLE must name the glim binary"
#endif
#ifndef GLIM_FUZZ_DIR
#error "GLIM_FUZZ_DIR must name the fuzz folder"
#endif

namespace glim {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::writeBytes;

struct ToolRun {
    int status = -1; // exit status, or -1 when killed by a signal
    int signal = 0;
    std::string output;     // standard error and standard output
    long maxResidentKb = 0; // the tool's peak resident memory
};

// How the tool is run. Every signal starts with its default action, as from a shell prompt.
struct Limits {
    long fileSizeBytes = 0;           // RLIMIT_FSIZE: the kernel sends SIGXFSZ past it
    long dataBytes = 0;               // RLIMIT_DATA: a machine with this much memory left
    bool closedStandardError = false; // standard error a pipe nobody reads
    std::string folder = {};          // the working folder, if not the test's own
    // RLIMIT_NPROC, the tool run as a user of its own (uid `processUser`), which then has no other
    // process: the threads the tool may have besides its main one. Needs root; -1: no limit.
    long processes = -1;
    uid_t processUser = 0;
    // The tool run as this user without a process limit, where root would read and write
    // whatever the permissions say. Needs root; 0: as the test runs.
    uid_t user = 0;
    // Called on a thread of its own with the tool's process id while it runs; the run is
    // reaped only after it returns.
    std::function<void(pid_t)> whileRunning = {};
};

// A tool built with AddressSanitizer maps terabytes of shadow memory at its start, which no data
// limit leaves room for.
#if defined(__SANITIZE_ADDRESS__)
#define GLIM_SKIP_UNDER_DATA_LIMITS()                                                              \
    GTEST_SKIP() << "AddressSanitizer cannot start under a data limit"
#else
#define GLIM_SKIP_UNDER_DATA_LIMITS()
#endif

// Runs the tool without a shell. A run that hangs is ended after a minute by SIGALRM.
ToolRun runTool(const std::vector<std::string>& arguments, const Limits& limits = {}) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        int unread[2];
        if (limits.closedStandardError && ::pipe(unread) == 0) {
            ::dup2(unread[1], STDERR_FILENO);
            ::close(unread[0]);
            ::close(unread[1]);
        }
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGXCPU}) {
            std::signal(signal, SIG_DFL);
        }
        const rlimit noCore{0, 0}; // a signal that dumps core leaves no core file
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (limits.fileSizeBytes > 0) {
            const rlimit r{rlim_t(limits.fileSizeBytes), rlim_t(limits.fileSizeBytes)};
            ::setrlimit(RLIMIT_FSIZE, &r);
        }
        if (limits.dataBytes > 0) {
            const rlimit r{rlim_t(limits.dataBytes), rlim_t(limits.dataBytes)};
            ::setrlimit(RLIMIT_DATA, &r);
        }
        if (limits.processes >= 0) {
            const rlimit r{rlim_t(limits.processes + 1), rlim_t(limits.processes + 1)};
            if (::setrlimit(RLIMIT_NPROC, &r) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setgid(limits.processUser) != 0 || ::setuid(limits.processUser) != 0) {
                ::_exit(126);
            }
        }
        if (limits.processes < 0 && limits.user != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(limits.user) != 0 ||
             ::setuid(limits.user) != 0)) {
            ::_exit(126);
        }
        if (!limits.folder.empty() && ::chdir(limits.folder.c_str()) != 0) {
            ::_exit(127);
        }
        ::alarm(60);
        std::vector<char*> argv{const_cast<char*>(GLIM_EXECUTABLE)};
        for (const std::string& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(GLIM_EXECUTABLE, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::thread watcher;
    if (limits.whileRunning) {
        watcher = std::thread(limits.whileRunning, child);
    }
    ToolRun run;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, std::size_t(got));
    }
    ::close(pipeFds[0]);
    if (watcher.joinable()) {
        watcher.join(); // before the wait, so the process id still names the run
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    run.maxResidentKb = usage.ru_maxrss;
    return run;
}

// A page of smooth values with vertical stripes, in 0 ... range.
std::vector<double> stripedPage(int M, int N, double range, int seed) {
    std::vector<double> v(std::size_t(M) * N);
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
            v[r + std::size_t(M) * c] = range * (0.3 + 0.2 * r / M + 0.1 * std::sin(c + seed) +
                                                 0.05 * ((c * 7 + seed) % 5));
        }
    }
    return v;
}

void writeImage(const fs::path& path, io::SampleType type, int M, int N, int pages,
                io::Compression compression = io::Compression::none) {
    io::WriteOptions options;
    options.compression = compression;
    test::writePages(
        path, type, M, N, pages,
        [&](int p) { return stripedPage(M, N, type == io::SampleType::uint8 ? 200 : 4000, p); },
        options);
}

// A little-endian classic TIFF of one 8-bit grey page whose header claims `rows` x `columns`
// pixels in one strip, stored in `stored` bytes, with the given compression.
std::string claimingTiff(std::uint32_t rows, std::uint32_t columns, std::uint32_t stored,
                         std::uint16_t compression = 1) {
    std::string t("II*\0", 4);
    const auto u16 = [&](std::uint16_t v) { t.append(reinterpret_cast<const char*>(&v), 2); };
    const auto u32 = [&](std::uint32_t v) { t.append(reinterpret_cast<const char*>(&v), 4); };
    const std::uint32_t ifd = 8 + ((stored + 1) & ~1u);
    u32(ifd);
    t.append(stored, '\x5a');
    t.resize(ifd, '\0');
    const std::uint16_t entries = 9;
    u16(entries);
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(1);
        if (type == 3) {
            u16(std::uint16_t(value));
            u16(0);
        } else {
            u32(value);
        }
    };
    entry(256, 4, columns);
    entry(257, 4, rows);
    entry(258, 3, 8);
    entry(259, 3, compression);
    entry(262, 3, 1);
    entry(273, 4, 8);
    entry(277, 3, 1);
    entry(278, 4, rows);
    entry(279, 4, stored);
    u32(0);
    return t;
}

// A PNG whose header claims `rows` x `columns` 8-bit grey pixels, followed by a few bytes of
// image data.
std::string claimingPng(std::uint32_t rows, std::uint32_t columns) {
    std::string p("\x89PNG\r\n\x1a\n", 8);
    const auto be32 = [](std::string& to, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) {
            to.push_back(char((v >> s) & 0xff));
        }
    };
    const auto chunk = [&](const std::string& typeAndData) {
        be32(p, std::uint32_t(typeAndData.size() - 4));
        p += typeAndData;
        std::uint32_t crc = 0xffffffffu; // CRC-32 of the type and the data
        for (unsigned char ch : typeAndData) {
            crc ^= ch;
            for (int k = 0; k < 8; ++k) {
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
            }
        }
        be32(p, ~crc);
    };
    std::string ihdr = "IHDR";
    be32(ihdr, columns);
    be32(ihdr, rows);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    chunk(ihdr);
    chunk(std::string("IDAT\x78\x9c\x01\x02\x03\x04\x05\x06", 12));
    chunk("IEND");
    return p;
}

class ToolFailures : public test::FolderTest {
protected:
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            names.insert(fs::relative(e.path(), dir).string());
        }
        return names;
    }

    // The run failed with `status`, one line "glim: ..." that contains `says`, and left the
    // folder as it was.
    void expectRefused(const ToolRun& run, int status, const std::string& says,
                       const std::set<std::string>& before, const std::string& label) {
        EXPECT_EQ(run.signal, 0) << label << ": killed by signal " << run.signal;
        EXPECT_EQ(run.status, status) << label << ": " << run.output;
        EXPECT_NE(run.output.find(says), std::string::npos) << label << ": " << run.output;
        if (status == 1) {
            EXPECT_EQ(run.output.rfind("glim: ", 0), 0u) << label << ": " << run.output;
            EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1)
                << label << ": " << run.output;
        }
        EXPECT_EQ(entries(), before) << label << ": files added or removed";
    }

    // How the tool is run where the permissions must count: as it is, or - root reading and
    // writing whatever they say - as nobody, the folder opened to be searched and listed;
    // nothing where nobody cannot reach the tool (a build under a private folder).
    std::optional<Limits> asUnprivileged() const {
        Limits limits;
        if (::geteuid() != 0) {
            return limits;
        }
        fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        limits.user = 65534;
        const pid_t child = ::fork();
        if (child == 0) {
            const bool reaches = ::setgroups(0, nullptr) == 0 && ::setgid(limits.user) == 0 &&
                                 ::setuid(limits.user) == 0 &&
                                 ::access(GLIM_EXECUTABLE, X_OK) == 0 &&
                                 ::access(dir.c_str(), X_OK) == 0;
            ::_exit(reaches ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "note: nobody cannot reach %s; its permission cases left out\n",
                         GLIM_EXECUTABLE);
            return std::nullopt;
        }
        return limits;
    }
};

// Inputs the tool cannot read: missing, not a file, empty, unreadable, not an image, truncated,
// corrupt, or a header claiming more pixels than the file holds. Each is refused; a header's
// claim before anything is allocated for it (the tool's peak memory stays small).
TEST_F(ToolFailures, RefusesInputsItCannotRead) {
    writeImage(dir / "stack.tif", io::SampleType::uint16, 32, 24, 3);
    writeImage(dir / "deflate.tif", io::SampleType::uint16, 64, 48, 1, io::Compression::deflate);
    writeImage(dir / "grey.png", io::SampleType::uint8, 30, 20, 1);
    const std::string stack = bytesOf(dir / "stack.tif"), png = bytesOf(dir / "grey.png");
    std::string deflate = bytesOf(dir / "deflate.tif");
    fs::remove(dir / "deflate.tif");
    // Garbage over the start of the compressed strip data (the page's directory comes after).
    std::memset(deflate.data() + 8, 0xa5, 200);
    writeBytes(dir / "truncated.tif", stack.substr(0, stack.size() / 2));
    writeBytes(dir / "truncated.png", png.substr(0, png.size() * 2 / 3));
    writeBytes(dir / "corrupt.tif", deflate);
    std::string badPng = png;
    badPng[png.size() / 2] ^= 0x55; // inside IDAT: its CRC no longer matches
    writeBytes(dir / "corrupt.png", badPng);
    writeBytes(dir / "empty.tif", "");
    writeBytes(dir / "text.tif", "not an image at all\n");
    writeBytes(dir / "claims-huge.tif", claimingTiff(100000, 100000, 4));
    writeBytes(dir / "claims-30000.tif", claimingTiff(30000, 30000, 4));
    writeBytes(dir / "claims-30000-deflate.tif", claimingTiff(30000, 30000, 64, 8));
    writeBytes(dir / "claims-30000.png", claimingPng(30000, 30000));
    ASSERT_EQ(::mkfifo(at("fifo.tif").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.tif");

    struct Case {
        std::string input;
        int status;
        std::string says;
    } cases[] = {
        {at("missing.tif"), 2, "missing.tif"},
        {at("folder.tif"), 1, at("folder.tif") + ": no file matches *.tif, *.tiff or *.png"},
        {at("empty.tif"), 1, "it is empty"},
        {at("text.tif"), 1, "not a TIFF or PNG file"},
        {at("fifo.tif"), 1, "not a regular file"},
        {"/proc/self/mem", 1, "/proc/self/mem: cannot read"},
        {at("truncated.tif"), 1, "truncated.tif"},
        {at("truncated.png"), 1, "truncated.png"},
        {at("corrupt.tif"), 1, "corrupt.tif"},
        {at("corrupt.png"), 1, "corrupt.png"},
        {at("claims-huge.tif"), 1, "too large"},
        {at("claims-30000.tif"), 1, "is truncated: its header describes 900000000 bytes"},
        {at("claims-30000-deflate.tif"), 1, "is corrupt"},
        {at("claims-30000.png"), 1, "truncated or corrupt"},
    };
    const std::set<std::string> before = entries();
    for (const Case& c : cases) {
        const ToolRun run =
            runTool({"denoise", "-f", "default", "-q", c.input, "-o", at("out.tif")});
        expectRefused(run, c.status, c.says, before, c.input);
        // The claims would need gigabytes; the tool must stop long before.
        EXPECT_LT(run.maxResidentKb, 300 * 1024) << c.input;
    }
    // Root reads whatever the permissions say: as root, the tool runs as nobody, in a folder
    // nobody may write.
    if (const std::optional<Limits> unprivileged = asUnprivileged()) {
        fs::permissions(dir / "stack.tif", fs::perms::none);
        const ToolRun run =
            runTool({"denoise", "-f", "default", "-q", at("stack.tif"), "-o", at("out.tif")},
                    *unprivileged);
        fs::permissions(dir / "stack.tif", fs::perms::owner_read | fs::perms::owner_write);
        expectRefused(run, 1, "Permission denied", before, "unreadable");
    }
    EXPECT_EQ(bytesOf(dir / "stack.tif"), stack);
    EXPECT_EQ(bytesOf(dir / "grey.png"), png);
}

// Outputs the tool cannot write, and outputs that are the input under another name.
TEST_F(ToolFailures, RefusesOutputsItCannotWriteAndNeverTouchesTheInput) {
    writeImage(dir / "in.tif", io::SampleType::uint16, 24, 20, 2);
    const std::string original = bytesOf(dir / "in.tif");
    writeBytes(dir / "plain.txt", "a file, not a folder\n");
    ASSERT_EQ(::mkfifo(at("fifo.tif").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.tif");
    fs::create_symlink(dir / "in.tif", dir / "link.tif");
    fs::create_hard_link(dir / "in.tif", dir / "hard.tif");
    const std::string in = at("in.tif");
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"-o", at("no/such/dir/out.tif")}, "does not exist"},
        {{"-o", at("plain.txt/out.tif")}, "plain.txt/out.tif"},
        {{"-o", at("folder.tif")}, "is a directory"},
        {{"-o", at("fifo.tif")}, "not a regular file"},
        {{"-o", at("out.bmp")}, "unknown image file extension"},
        {{"-o", in}, "--overwrite-input"},
        {{"-o", (dir / "." / "in.tif").string()}, "--overwrite-input"},
        {{"-o", at("link.tif")}, "--overwrite-input"},
        {{"-o", at("hard.tif")}, "--overwrite-input"},
    };
    const std::set<std::string> before = entries();
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"denoise", "-f", "default", "-q", in};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        expectRefused(runTool(arguments), 1, c.says, before, c.arguments[1]);
        EXPECT_EQ(bytesOf(dir / "in.tif"), original) << c.arguments[1];
    }
    // A record or picture path that is a FIFO is refused, and stays a FIFO.
    for (const char* option : {"--record", "--picture"}) {
        const std::string fifo = at(std::string("fifo") + (option[2] == 'r' ? ".json" : ".png"));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const ToolRun run =
            runTool({"denoise", "-f", "default", "-q", in, "-o", at("out.tif"), option, fifo});
        EXPECT_EQ(run.status, 1) << option << ": " << run.output;
        EXPECT_NE(run.output.find("not a regular file"), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_fifo(fifo)) << option;
        fs::remove(dir / "out.tif");
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.tif"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.tif"));
    if (const std::optional<Limits> unprivileged = asUnprivileged()) {
        fs::create_directories(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        const ToolRun run = runTool(
            {"denoise", "-f", "default", "-q", in, "-o", at("locked/out.tif")}, *unprivileged);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("locked/out.tif"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(dir / "locked" / "out.tif"));
    }
}

// A write that fails part of the way - the disk full, here the file size limit (its SIGXFSZ
// must not kill the tool: the write fails with EFBIG) - in the middle of a stack, with one
// worker and with several: a clear message, exit 1, nothing under the output's name and no
// temporary file left; an older file under that name stays as it was. The slices finished are
// good, and kept: the message says so, and --resume goes on from them to the bytes of a run
// never stopped.
TEST_F(ToolFailures, AWriteFailureMidStackKeepsTheFinishedSlices) {
    writeImage(dir / "stack.tif", io::SampleType::uint16, 64, 64, 6);
    writeImage(dir / "one.png", io::SampleType::uint8, 64, 64, 1);
    const std::string stack = bytesOf(dir / "stack.tif");
    const std::string older = "an older result\n";
    writeBytes(dir / "previous.tif", older);
    const std::vector<std::string> denoise{"denoise", "-f", "default", "-q", "--iterations", "20"};
    const auto withArguments = [&](const std::vector<std::string>& more) {
        std::vector<std::string> all = denoise;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Within the limit the same run writes its file.
    const long enough = long(stack.size()) * 4;
    const ToolRun ok =
        runTool(withArguments({at("stack.tif"), "-o", at("ref.tif")}), Limits{enough});
    ASSERT_EQ(ok.status, 0) << ok.output;
    struct Case {
        std::vector<std::string> arguments;
        long limit;
    } cases[] = {
        {{at("stack.tif"), "-o", at("out.tif"), "-j", "1"}, 20000},
        {{at("stack.tif"), "-o", at("out.tif"), "-j", "3"}, 20000},
        {{at("stack.tif"), "-o", at("previous.tif")}, 30000},
        // A page per worker: others finish while the failed write is being reported.
        {{at("stack.tif"), "-o", at("previous.tif"), "-j", "6"}, 30000},
        {{at("one.png"), "-o", at("out.png")}, 300},
    };
    const std::set<std::string> before = entries();
    for (const Case& c : cases) {
        const std::string& out = c.arguments[2];
        const ToolRun run = runTool(withArguments(c.arguments), Limits{c.limit});
        if (c.arguments[0] != at("stack.tif")) {
            expectRefused(run, 1, "File too large", before, out);
            continue;
        }
        std::set<std::string> kept = before;
        const std::string data = fs::path(out).filename().string() + ".glim-partial";
        kept.insert({data, data + ".jsonl"});
        EXPECT_EQ(run.signal, 0) << out << ": killed by signal " << run.signal;
        EXPECT_EQ(run.status, 1) << out << ": " << run.output;
        EXPECT_EQ(run.output.rfind("glim: ", 0), 0u) << out << ": " << run.output;
        EXPECT_NE(run.output.find("File too large; "), std::string::npos)
            << out << ": " << run.output;
        EXPECT_NE(run.output.find(" of 6 slices kept in " + out +
                                  ".glim-partial; run again with --resume to continue\n"),
                  std::string::npos)
            << out << ": " << run.output;
        EXPECT_EQ(entries(), kept) << out << ": files added or removed";
        if (out == at("previous.tif")) {
            EXPECT_EQ(bytesOf(dir / "previous.tif"), older);
        }
        std::vector<std::string> resume = c.arguments;
        resume.push_back("--resume");
        const ToolRun resumed = runTool(withArguments(resume), Limits{enough});
        EXPECT_EQ(resumed.status, 0) << out << ": " << resumed.output;
        EXPECT_EQ(bytesOf(out), bytesOf(dir / "ref.tif")) << out;
        if (out == at("previous.tif")) {
            writeBytes(dir / "previous.tif", older);
        } else {
            fs::remove(out);
        }
        EXPECT_EQ(entries(), before) << out << ": the partial left after --resume";
    }
    EXPECT_EQ(bytesOf(dir / "stack.tif"), stack);
}

// Every file a run writes against what it reads and against each other: the same file by inode,
// or by where its name lands when it does not exist yet. --overwrite-input lets only -o be the
// input. Each is refused before anything is written, and the input stays as it was.
TEST_F(ToolFailures, RefusesOutputsThatAreAnInputOrEachOther) {
    writeImage(dir / "in.png", io::SampleType::uint8, 24, 20, 1);
    writeImage(dir / "pat.tif", io::SampleType::uint8, 5, 5, 1);
    fs::copy_file(dir / "in.png", dir / "data.json"); // a PNG, whatever its name says
    fs::copy_file(dir / "pat.tif", dir / "pat.png");
    fs::create_directories(dir / "sub");
    fs::create_symlink("x.png", dir / "dangling.png");
    const std::string in = at("in.png");
    const std::vector<std::string> denoise{"denoise", "-f", "default", "-q", "--iterations", "20"};
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
        std::string folder = {}; // the working folder, for relative names
    } cases[] = {
        {{in, "-o", at("out.png"), "--picture", in}, "--picture names the input"},
        {{"--overwrite-input", in, "-o", in, "--picture", in}, "--picture names the input"},
        {{at("data.json"), "-o", at("out.png"), "--record", at("data.json")},
         "--record names the input"},
        {{in, "-o", at("same.png"), "--picture", at("same.png")},
         "--picture names the same file as -o"},
        {{in, "-o", at("x.png"), "--picture", at("sub/../x.png")},
         "--picture names the same file as -o"},
        {{in, "-o", at("x.png"), "--picture", at("dangling.png")},
         "--picture names the same file as -o"},
        {{in, "-o", "x.png", "--picture", "sub/../x.png"},
         "--picture names the same file as -o",
         dir.string()},
        {{in, "-o", at("pat.png"), "--filter", "file:path=" + at("pat.png")},
         "-o names the pattern of --filter"},
        {{in, "-o", at("out.png"), "--picture", at("pat.png"), "--filter",
          "file:path=" + at("pat.png")},
         "--picture names the pattern of --filter"},
        {{"filter", "file:path=" + at("pat.tif"), "--size", "8x8", "-o", at("pat.tif")},
         "-o names the pattern of file:path="},
    };
    const std::set<std::string> before = entries();
    const std::string original = bytesOf(dir / "in.png"), pattern = bytesOf(dir / "pat.tif");
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments[0] == "filter" ? c.arguments : denoise;
        if (c.arguments[0] != "filter") {
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        }
        std::string label;
        for (const std::string& a : c.arguments) {
            label += a + " ";
        }
        expectRefused(runTool(arguments, Limits{0, 0, false, c.folder, {}}), 1, c.says, before,
                      label);
        EXPECT_EQ(bytesOf(dir / "in.png"), original) << label;
        EXPECT_EQ(bytesOf(dir / "data.json"), original) << label;
        EXPECT_EQ(bytesOf(dir / "pat.tif"), pattern) << label;
    }
}

// The outputs are put in place together, after all are written: a run that fails writing the
// last one (the picture, past a file-size limit that the image and the record are within)
// leaves the older image, record and picture as they were, and adds nothing.
TEST_F(ToolFailures, AFailedRunLeavesEveryOutputAsItWas) {
    writeImage(dir / "in.png", io::SampleType::uint8, 24, 20, 1);
    const std::vector<std::string> arguments{
        "denoise",      "-f",         "default",    "-q",          "--iterations",
        "20",           at("in.png"), "-o",         at("out.png"), "--record",
        at("rec.json"), "--picture",  at("pic.png")};
    // The sizes of the three files, from a run that writes them.
    const ToolRun sizing = runTool(arguments);
    ASSERT_EQ(sizing.status, 0) << sizing.output;
    const auto size = [&](const char* name) { return long(fs::file_size(dir / name)); };
    const long within = std::max(size("out.png"), size("rec.json"));
    ASSERT_GT(size("pic.png"), within) << "the picture must be the largest file";
    for (const char* name : {"out.png", "rec.json", "pic.png"}) {
        fs::remove(dir / name);
    }

    for (const bool older : {false, true}) {
        if (older) {
            writeBytes(dir / "out.png", "an older image\n");
            writeBytes(dir / "rec.json", "an older record\n");
            writeBytes(dir / "pic.png", "an older picture\n");
        }
        const std::set<std::string> before = entries();
        const ToolRun run = runTool(arguments, Limits{within});
        expectRefused(run, 1, "File too large", before, older ? "over older files" : "new files");
        if (older) {
            EXPECT_EQ(bytesOf(dir / "out.png"), "an older image\n");
            EXPECT_EQ(bytesOf(dir / "rec.json"), "an older record\n");
            EXPECT_EQ(bytesOf(dir / "pic.png"), "an older picture\n");
        }
    }
}

// Whether a hidden (temporary) file is in `folder`.
bool holdsHiddenFile(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string()[0] == '.') {
            return true;
        }
    }
    return false;
}

// What a run's whileRunning does to signal it once `ready()` holds, looking every millisecond for
// up to 50 s; `sent` says whether it did. Nothing is sent to a run that ended by itself.
std::function<void(pid_t)> signalWhen(int signal, std::function<bool()> ready, bool& sent) {
    return [signal, ready = std::move(ready), &sent](pid_t tool) {
        for (int k = 0; k < 50000 && !sent; ++k) {
            siginfo_t info{};
            if (::waitid(P_PID, id_t(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == tool) {
                return;
            }
            if (ready()) {
                sent = ::kill(tool, signal) == 0;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
}

// A hang-up (terminal or ssh session closed), quit, interrupt, termination or CPU-time limit
// during a run: it stops, removes its temporary file and exits as interrupted. A stack stopped
// before any page is kept says so as a single image does, and leaves no partial pages - those an
// earlier run kept included, since a run without --resume starts over.
TEST_F(ToolFailures, SignalsStopTheRunAndLeaveNoTemporaryFile) {
    writeImage(dir / "in.tif", io::SampleType::uint16, 96, 96, 1);
    writeImage(dir / "stack.tif", io::SampleType::uint16, 96, 96, 2);
    const std::set<std::string> before = entries();
    for (const char* input : {"in.tif", "stack.tif"}) {
        for (const int signal : {SIGHUP, SIGQUIT, SIGINT, SIGTERM, SIGXCPU}) {
            const std::string label = input + std::string(": ") + ::strsignal(signal);
            if (std::string(input) == "stack.tif") {
                // An earlier run stopped after one page (the tool's test hook).
                ::setenv("GLIM_TEST_STOP_AFTER", "1", 1);
                const ToolRun earlier = runTool(
                    {"denoise", "-f", "default", "-q", "-j", "1", at(input), "-o", at("out.tif")});
                ::unsetenv("GLIM_TEST_STOP_AFTER");
                ASSERT_EQ(earlier.status, 130) << earlier.output;
                ASSERT_TRUE(fs::exists(dir / "out.tif.glim-partial")) << earlier.output;
            }
            bool sent = false;
            Limits limits;
            // Sent once the output's temporary file exists: the run is then solving, with a
            // budget it cannot finish (the precision 0 never stops it) before the signal comes.
            limits.whileRunning = signalWhen(
                signal, [&] { return holdsHiddenFile(dir); }, sent);
            const ToolRun run =
                runTool({"denoise", "-f", "default", "-q", "-j", "1", "--iterations", "1000000",
                         "--precision", "0", at(input), "-o", at("out.tif")},
                        limits);
            ASSERT_TRUE(sent) << label << ": " << run.output;
            EXPECT_EQ(run.signal, 0) << label;
            EXPECT_EQ(run.status, 130) << label << ": " << run.output;
            EXPECT_EQ(run.output, "glim: interrupted; nothing written\n") << label;
            EXPECT_EQ(entries(), before) << label;
        }
    }
}

// Worker threads that cannot be started (the tool's user may have two threads besides the main
// one, -j 3 asks for three; or none, when the progress display goes without its own): the run
// fails naming what could not start and the system's reason, the threads that did start are
// joined, and the tool exits as failed instead of being aborted; a stack's output is not written.
TEST_F(ToolFailures, AWorkerThreadThatCannotStartFailsTheRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a process limit of a user of its own needs root";
    }
    writeImage(dir / "stack.tif", io::SampleType::uint16, 40, 48, 3);
    fs::create_directories(dir / "folder");
    for (const char* name : {"a.tif", "b.tif", "c.tif"}) {
        writeImage(dir / "folder" / name, io::SampleType::uint16, 40, 48, 1);
    }
    fs::permissions(dir, fs::perms::all);
    fs::create_directories(dir / "out");
    fs::permissions(dir / "out", fs::perms::all);
    const std::string says =
        "cannot start a worker thread: " + std::system_category().message(EAGAIN);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        long threads; // besides the main one
    } cases[] = {
        {"a stack's slices", {"-q", at("stack.tif"), "-o", at("out/stack.tif")}, 2},
        {"a folder's files", {"-q", at("folder"), "-o", at("out/folder")}, 2},
        {"a stack's slices, its progress shown", {at("stack.tif"), "-o", at("out/stack.tif")}, 0},
    };
    for (const auto& c : cases) {
        Limits limits;
        limits.processes = c.threads;
        limits.processUser = uid_t(100000 + ::getpid() % 100000); // no other process has it
        std::vector<std::string> arguments{"denoise", "-j",           "3", "-f",
                                           "default", "--iterations", "5"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run = runTool(arguments, limits);
        EXPECT_EQ(run.signal, 0) << c.name << ": killed by signal " << run.signal;
        EXPECT_EQ(run.status, 1) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(says), std::string::npos) << c.name << ": " << run.output;
        EXPECT_FALSE(fs::exists(dir / "out/stack.tif")) << c.name;
    }
}

// A run that fails for want of the machine when a stopped stack is resumed - a worker thread
// that cannot start, a kept file it has no permission to open - leaves the slices kept as they
// are and says so, and a run with --resume that can go on from them writes the bytes of a run
// never stopped.
TEST_F(ToolFailures, AMachineFailureKeepsTheFinishedSlicesOfAStack) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a process limit of a user of its own needs root";
    }
    constexpr int pages = 6, stoppedAfter = 2;
    writeImage(dir / "stack.tif", io::SampleType::uint16, 40, 48, pages);
    fs::permissions(dir, fs::perms::all);
    const std::vector<std::string> denoise{"denoise", "-q", "-f", "default", "--iterations", "20"};
    const auto arguments = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> all = denoise;
        all.insert(all.end(), more.begin(), more.end());
        for (const std::string& a : {at("stack.tif"), std::string("-o"), at(out)}) {
            all.push_back(a);
        }
        return all;
    };
    ASSERT_EQ(runTool(arguments("ref.tif", {})).status, 0);
    Limits root, user;
    user.processes = 64;
    user.processUser = uid_t(100000 + ::getpid() % 100000); // no other process has it
    Limits twoThreads = user;
    twoThreads.processes = 2;
    const std::string data = at("out.tif.glim-partial"), sidecar = data + ".jsonl";
    const std::string kept = " of " + std::to_string(pages) + " slices kept in " + data +
                             "; run again with --resume to continue\n";
    const struct {
        const char* name;
        const Limits& stopped; // whose the partial's files are
        const Limits& failed;
        std::string says; // before the kept slices' count, or all it says
        bool counts;      // whether it says how many slices are kept
    } cases[] = {
        {"a worker thread that cannot start", user, twoThreads,
         "glim: cannot start a worker thread: " + std::system_category().message(EAGAIN) + "; ",
         true},
        {"a partial of another user's", root, user,
         "glim: " + sidecar + ": " + std::system_category().message(EACCES) +
             "; the partial is left as it is, for a run that can read it\n",
         false},
    };
    for (const auto& c : cases) {
        ::setenv("GLIM_TEST_STOP_AFTER", std::to_string(stoppedAfter).c_str(), 1);
        const ToolRun stopped = runTool(arguments("out.tif", {"-j", "1"}), c.stopped);
        ::unsetenv("GLIM_TEST_STOP_AFTER");
        ASSERT_EQ(stopped.status, 130) << c.name << ": " << stopped.output;
        const std::string keptData = bytesOf(data), keptSidecar = bytesOf(sidecar);

        const ToolRun failed = runTool(arguments("out.tif", {"-j", "3", "--resume"}), c.failed);
        EXPECT_EQ(failed.signal, 0) << c.name << ": killed by signal " << failed.signal;
        EXPECT_EQ(failed.status, 1) << c.name << ": " << failed.output;
        // The two workers that started may keep a slice or two before the failure stops them.
        const std::string lines = bytesOf(sidecar);
        const long count = long(std::count(lines.begin(), lines.end(), '\n')) - 1;
        EXPECT_GE(count, stoppedAfter) << c.name << ": " << lines;
        if (c.counts) {
            EXPECT_EQ(failed.output, c.says + std::to_string(count) + kept) << c.name;
        } else {
            EXPECT_EQ(failed.output, c.says) << c.name;
            EXPECT_TRUE(bytesOf(data) == keptData && lines == keptSidecar) << c.name;
        }
        EXPECT_FALSE(fs::exists(dir / "out.tif")) << c.name;

        const ToolRun resumed = runTool(arguments("out.tif", {"-j", "3", "--resume"}));
        EXPECT_EQ(resumed.status, 0) << c.name << ": " << resumed.output;
        EXPECT_TRUE(bytesOf(dir / "out.tif") == bytesOf(dir / "ref.tif")) << c.name;
        EXPECT_EQ(entries(), (std::set<std::string>{"stack.tif", "ref.tif", "out.tif"})) << c.name;
        fs::remove(dir / "out.tif");
    }
}

// Ctrl-C once the first slice of a stack is kept (a flat slice: under auto no noise is found in
// it and it is written as read; the second, striped, runs a budget it cannot finish): the run
// says what it kept, and the kept page and its record wait beside the output.
TEST_F(ToolFailures, AnInterruptKeepsTheFinishedSlicesOfAStack) {
    const std::vector<double> flat(std::size_t(96) * 96, 1000.0);
    const std::vector<double> striped = stripedPage(96, 96, 4000, 1);
    io::ImageInfo info{96, 96, 2, 1, io::SampleType::uint16};
    auto w = io::ImageWriter::create(at("in.tif"), info);
    w->writePage(flat.data());
    w->writePage(striped.data());
    w->commit();
    const fs::path sidecar = dir / "out.tif.glim-partial.jsonl";
    bool sent = false;
    Limits limits;
    limits.whileRunning = signalWhen(
        SIGINT,
        [&] { // the head, then a line a page
            const std::string lines = test::bytesOf(sidecar);
            return std::count(lines.begin(), lines.end(), '\n') == 2;
        },
        sent);
    const ToolRun run = runTool({"denoise", "-q", "-j", "1", "--iterations", "1000000",
                                 "--precision", "0", at("in.tif"), "-o", at("out.tif")},
                                limits);
    ASSERT_TRUE(sent) << run.output;
    EXPECT_EQ(run.status, 130) << run.output;
    EXPECT_EQ(run.output, "glim: interrupted; 1 of 2 slices kept in " + at("out.tif.glim-partial") +
                              "; run again with --resume to continue\n");
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
    EXPECT_EQ(fs::file_size(dir / "out.tif.glim-partial"), flat.size() * 2);
    EXPECT_NE(test::bytesOf(sidecar).find("\"method\":\"none\""), std::string::npos);
}

// A run whose standard error nobody reads any more (a closed pipe) has put its output in place:
// the summary it cannot write does not kill it (SIGPIPE) nor fail it.
TEST_F(ToolFailures, AClosedStandardErrorDoesNotFailADoneRun) {
    writeImage(dir / "in.png", io::SampleType::uint8, 24, 20, 1);
    Limits limits;
    limits.closedStandardError = true;
    const ToolRun run = runTool(
        {"denoise", "-f", "default", "--iterations", "20", at("in.png"), "-o", at("out.png")},
        limits);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(entries(), (std::set<std::string>{"in.png", "out.png"}));
}

// Output names as long as a file name may be: each written, with no temporary file left.
TEST_F(ToolFailures, WritesOutputsWithTheLongestFileNames) {
    writeImage(dir / "in.png", io::SampleType::uint8, 24, 20, 1);
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 16);
    for (const long length : {longest - 7, longest}) {
        const auto name = [&](char letter, const std::string& extension) {
            return std::string(std::size_t(length) - extension.size(), letter) + extension;
        };
        const std::string out = name('o', ".png"), record = name('r', ".json"),
                          picture = name('p', ".png");
        const ToolRun run =
            runTool({"denoise", "-f", "default", "-q", "--iterations", "20", at("in.png"), "-o",
                     at(out), "--record", at(record), "--picture", at(picture)});
        EXPECT_EQ(run.status, 0) << length << ": " << run.output;
        EXPECT_EQ(entries(), (std::set<std::string>{"in.png", out, record, picture})) << length;
        for (const std::string& file : {out, record, picture}) {
            fs::remove(dir / file);
        }
    }
}

// A filter description of any finite number runs or is refused with a message, in the tool as
// in its library: a profile at 6e307 degrees (infinite in radians) once crashed it, and a pattern
// file larger than the image was read whole before it was refused, so a small compressed file
// could make the tool take gigabytes. The peak memory is compared with that of the runs that
// build small filters, since a run starts with the pages this test process holds (the written
// pattern's, which a sanitizer's allocator keeps).
TEST_F(ToolFailures, FilterDescriptionsRunOrAreRefusedWithoutCrashOrHugeReads) {
    writeImage(dir / "pattern.tif", io::SampleType::uint8, 3000, 4000, 1, io::Compression::deflate);
    writeImage(dir / "image.tif", io::SampleType::uint8, 16, 16, 1);
    long smallRunKb = 0;
    for (const char* kind : {"profile", "line", "gabor"}) {
        for (const char* angle : {"6e307", "-1.7976931348623157e308"}) {
            const std::string text = std::string(kind) + ":angle=" + angle;
            const ToolRun run = runTool({"filter", text, "--size", "16x16", "-o", at("f.tif")});
            EXPECT_EQ(run.signal, 0) << text;
            EXPECT_EQ(run.status, 0) << text << ": " << run.output;
            smallRunKb = std::max(smallRunKb, run.maxResidentKb);
        }
    }
    fs::remove(dir / "f.tif");
    const std::set<std::string> before = entries();
    const std::string pattern = "file:path=" + at("pattern.tif");
    const std::string says = "the pattern (3000 x 4000) is larger than the image (16 x 16)";
    // Read whole, the pattern alone would take 96 MB of doubles.
    const long allowanceKb = 32 * 1024;
    ToolRun run = runTool({"filter", pattern, "--size", "16x16", "-o", at("f.tif")});
    expectRefused(run, 2, says, before, "glim filter");
    EXPECT_LT(run.maxResidentKb, smallRunKb + allowanceKb) << "read the pattern before refusing it";
    run = runTool({"denoise", "-q", "-f", pattern, at("image.tif"), "-o", at("out.tif")});
    expectRefused(run, 1, says, before, "glim denoise");
    EXPECT_LT(run.maxResidentKb, smallRunKb + allowanceKb) << "read the pattern before refusing it";
}

// Memory: a job is refused from the image's header when memory cannot hold it, with how much it
// needs and how much there is; an explicit -j is refused with how many slices at once fit, and
// that many then run; the iteration budget costs nothing. Each run has 512 MB of data to take.
TEST_F(ToolFailures, RefusesAtOnceWhatMemoryCannotHold) {
    GLIM_SKIP_UNDER_DATA_LIMITS();
    const long limit = 512L << 20;
    writeImage(dir / "large.png", io::SampleType::uint8, 2000, 2000, 1);
    writeImage(dir / "stack.tif", io::SampleType::uint8, 1000, 1000, 8);
    const std::set<std::string> before = entries();

    // 2000 x 2000 pixels with the four default filters need about 1 GB.
    ToolRun run = runTool({"denoise", "-f", "default", "-q", at("large.png"), "-o", at("out.png")},
                          {0, limit});
    expectRefused(run, 1, "needs", before, "large.png");
    EXPECT_NE(run.output.find("of memory; "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" are available"), std::string::npos) << run.output;
    EXPECT_LT(run.maxResidentKb, 100 * 1024) << "allocated before refusing";

    // glim filter builds one filter at a time: 20000 x 20000 doubles and their page, 6.4 GB.
    run = runTool({"filter", "line", "--size", "20000x20000", "-o", at("f.tif")}, {0, limit});
    expectRefused(run, 1, "--size 20000x20000: each filter needs 6.4 GB of memory", before,
                  "glim filter");
    EXPECT_LT(run.maxResidentKb, 100 * 1024) << "allocated before refusing";

    run = runTool({"denoise", "-f", "default", "-q", at("stack.tif"), "-o", at("out.tif"), "-j",
                   "8", "--iterations", "2"},
                  {0, limit});
    expectRefused(run, 1, "-j 8: 8 slices at once need", before, "-j 8");
    const std::size_t says = run.output.find("enough for ");
    ASSERT_NE(says, std::string::npos) << run.output;
    const int fit = std::atoi(run.output.c_str() + says + 11);
    EXPECT_GE(fit, 1) << run.output;
    EXPECT_LT(fit, 8) << run.output;
    EXPECT_LT(run.maxResidentKb, 100 * 1024) << "allocated before refusing";

    for (const std::vector<std::string>& jobs :
         {std::vector<std::string>{"-j", std::to_string(fit)}, std::vector<std::string>{}}) {
        std::vector<std::string> arguments{
            "denoise", "-f",          "default",      "-q", at("stack.tif"),
            "-o",      at("out.tif"), "--iterations", "2"};
        arguments.insert(arguments.end(), jobs.begin(), jobs.end());
        run = runTool(arguments, {0, limit});
        EXPECT_EQ(run.status, 0) << run.output;
        fs::remove(dir / "out.tif");
    }
}

// --memory: the limit as bytes (-v says what it read), or refused as a bad command line.
TEST_F(ToolFailures, ReadsTheMemoryLimitOrRefusesIt) {
    writeImage(dir / "in.tif", io::SampleType::uint8, 8, 8, 1);
    const std::set<std::string> before = entries();
    const struct {
        const char* text;
        std::uint64_t bytes;
    } read[] = {
        {"1073741824", 1073741824}, {"64M", 64ull << 20},   {"64m", 64ull << 20},
        {"1.5G", 3ull << 29},       {"0.5g", 1ull << 29},   {"8G", 8ull << 30},
        {"2T", 2ull << 40},         {"65536.5K", 67109376}, {"18446744073709551615", ~0ull}};
    for (const auto& c : read) {
        const ToolRun run = runTool({"denoise", "-f", "default", "-v", "--iterations", "1",
                                     "--memory", c.text, at("in.tif"), "-o", at("out.tif")});
        EXPECT_EQ(run.status, 0) << c.text << ": " << run.output;
        EXPECT_NE(run.output.find("; --memory " + std::string(c.text) + ": " +
                                  std::to_string(c.bytes) + " bytes\n"),
                  std::string::npos)
            << c.text << ": " << run.output;
        fs::remove(dir / "out.tif");
    }
    for (const char* text :
         {"G", "8X", "8GB", "8 G", "-1G", "+1G", "1e9", "0x100", "1.5", "0", "0.1", "1..5G", "nan",
          "inf", ".", "16777216T", "18446744073709551616"}) {
        expectRefused(runTool({"denoise", "-f", "default", "--memory", text, at("in.tif"), "-o",
                               at("out.tif")}),
                      2,
                      "glim: --memory '" + std::string(text) +
                          "': expected bytes, or a number with K, M, G or T (powers of 1024)",
                      before, text);
    }
}

// Option values a run must not take: an empty one (a shell variable not set) is not the option
// left out, 0 is not the scale's auto, a count beyond its integer does not wrap, a duration
// beyond what a wait can count is refused. Each is a bad command line (exit 2) with the option's
// message, and nothing is written.
TEST_F(ToolFailures, RefusesBadOptionValuesWithTheOptionsMessage) {
    writeImage(dir / "in.tif", io::SampleType::uint8, 8, 8, 1);
    const std::set<std::string> before = entries();
    const std::string in = at("in.tif"), out = at("out.tif");
    const auto denoise = [&](std::vector<std::string> options) {
        std::vector<std::string> arguments{"denoise", "-f", "default", in};
        if (std::find(options.begin(), options.end(), "-o") == options.end()) {
            options.insert(options.end(), {"-o", out});
        }
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
    };
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {denoise({"--scale", "0"}), "--scale must be a finite number > 0 or auto; it is 0"},
        {denoise({"--scale", "-0"}), "--scale must be a finite number > 0 or auto; it is -0"},
        {denoise({"--scale", "0.0"}), "--scale must be a finite number > 0 or auto; it is 0"},
        {denoise({"--scale", ""}), "--scale must be a finite number > 0 or auto; it is ''"},
        {denoise({"--nodata", ""}), "--nodata: must be a number; it is empty"},
        {denoise({"--memory", ""}),
         "glim: --memory '': expected bytes, or a number with K, M, G or T (powers of 1024)"},
        {denoise({"--record", ""}), "--record: must be a file name; it is empty"},
        {denoise({"--picture", ""}), "--picture: must be a file name; it is empty"},
        {denoise({"--pattern", ""}), "--pattern: must be a glob such as *.tif; it is empty"},
        {denoise({"-o", ""}), "--output: must be a file or folder name; it is empty"},
        {denoise({"--progress-interval", "1e10"}),
         "--progress-interval: must be at most 86400 seconds (a day); it is 1e10"},
        {denoise({"--progress-interval", "86400.5"}),
         "--progress-interval: must be at most 86400 seconds (a day); it is 86400.5"},
        {denoise({"--progress-interval", ""}),
         "--progress-interval: must be a finite number of seconds, 0 or more"},
        {denoise({"--progress-interval", "5x"}),
         "--progress-interval: must be a finite number of seconds, 0 or more"},
        {denoise({"--progress-interval", "nan"}),
         "--progress-interval: must be a finite number of seconds, 0 or more"},
        {denoise({"--progress-interval", "-1"}),
         "--progress-interval: must be a finite number of seconds, 0 or more"},
        {denoise({"--threads", ""}), "--threads must be an integer from 1 to 4096; it is ''"},
        {denoise({"--threads", "0"}), "--threads must be an integer from 1 to 4096; it is 0"},
        {denoise({"--threads", "4294967297"}),
         "--threads must be an integer from 1 to 4096; it is 4294967297"},
        {denoise({"-j", "4294967297"}), "--jobs: Value 4294967297 not in range 1 to 4096"},
        {denoise({"-j", "0"}), "--jobs: Value 0 not in range 1 to 4096"},
        {denoise({"-j", ""}), "--jobs: Value  not in range 1 to 4096"},
        {denoise({"--iterations", "4294967297"}),
         "--iterations must be an integer from 1 to 2147483647; it is 4294967297"},
        {denoise({"--model-slices", "-1"}),
         "--model-slices must be an integer from 1 to 2147483647; it is -1"},
        {denoise({"--channel", "4294967296"}),
         "--channel: Value 4294967296 not in range 0 to 65535"},
        {denoise({"--channel", ""}), "--channel: Value  not in range 0 to 65535"},
        {denoise({"--picture-slice", "0"}), "--picture-slice: Value 0 not in range 1 to"},
        {denoise({"--epsilon", "inf"}), "--epsilon must be a finite number >= 0; it is inf"},
        {denoise({"--bound", "0"}), "--bound must be a finite number > 0; it is 0"},
        {{"filter", "line", "--size", "4294967297x5", "-o", at("f.tif")},
         "glim: --size '4294967297x5': ROWS and COLUMNS must be at most 2147483647"},
        {{"filter", "line", "--size", "-5x5", "-o", at("f.tif")},
         "glim: --size '-5x5': expected ROWSxCOLUMNS, e.g. 512x512"},
        {{"filter", "line", "--size", "5x+5", "-o", at("f.tif")},
         "glim: --size '5x+5': expected ROWSxCOLUMNS, e.g. 512x512"},
        {{"filter", "line", "--size", " 5x5", "-o", at("f.tif")},
         "glim: --size ' 5x5': expected ROWSxCOLUMNS, e.g. 512x512"},
        {{"filter", "line", "--size", "5x5", "-o", ""},
         "--output: must be a file name; it is empty"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.arguments) {
            label += (label.empty() ? "" : " ") + (a.empty() ? std::string("''") : a);
        }
        expectRefused(runTool(c.arguments), 2, c.says, before, label);
        // What a case took wrongly goes, so that the next is judged alone.
        fs::remove(dir / "out.tif");
        fs::remove(dir / "f.tif");
    }
}

// The longest progress interval, a day, which the run's progress thread waits on: the run ends
// with its slices all the same, its output in place. A stop once the last slice is kept - the
// run then waits for its workers, that thread and its outputs - ends it as interrupted, its pages
// kept for --resume and no temporary file left; the stop is the tool's test hook, which stops as
// the signal handler does, at the event itself.
TEST_F(ToolFailures, TheLongestProgressIntervalEndsWithTheRunAndAStopInItsFinalWait) {
    writeImage(dir / "in.tif", io::SampleType::uint8, 24, 20, 3);
    const auto run = [&](const char* jobs) {
        return runTool({"denoise", "-f", "default", "--iterations", "5", "--progress-interval",
                        "86400", "-j", jobs, at("in.tif"), "-o", at("out.tif")});
    };
    const ToolRun done = run("2");
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_NE(done.output.find("glim: 3/3 slices"), std::string::npos) << done.output;
    EXPECT_EQ(entries(), (std::set<std::string>{"in.tif", "out.tif"}));
    fs::remove(dir / "out.tif");

    ::setenv("GLIM_TEST_STOP_AFTER", "3", 1);
    const ToolRun stopped = run("1");
    ::unsetenv("GLIM_TEST_STOP_AFTER");
    EXPECT_EQ(stopped.signal, 0);
    EXPECT_EQ(stopped.status, 130) << stopped.output;
    EXPECT_NE(stopped.output.find("glim: interrupted; 3 of 3 slices kept in " +
                                  at("out.tif.glim-partial")),
              std::string::npos)
        << stopped.output;
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
    EXPECT_FALSE(holdsHiddenFile(dir));
}

// Under --memory the slices at once are as many as the estimate fits in it; an explicit -j it
// cannot hold is refused with the -j it holds, and a limit below one slice with that slice's
// need. The estimates come from -v of runs without a limit.
TEST_F(ToolFailures, ChoosesTheSlicesAtOnceFromTheMemoryLimit) {
    if (host::availableCores() < 3) {
        GTEST_SKIP() << "three slices at once need three cores";
    }
    writeImage(dir / "stack.tif", io::SampleType::uint8, 64, 48, 6);
    const auto run = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> arguments{"denoise",      "-f", "default",       "-v",
                                           "--iterations", "1",  at("stack.tif"), "-o",
                                           at("out.tif")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ToolRun r = runTool(arguments);
        fs::remove(dir / "out.tif");
        return r;
    };
    const auto estimate = [&](int jobs) -> std::uint64_t {
        const ToolRun r = run({"-j", std::to_string(jobs)});
        const std::string says = at("stack.tif") + ": -j " + std::to_string(jobs) + ": ";
        const std::size_t at = r.output.find(says);
        EXPECT_NE(at, std::string::npos) << r.output;
        return at == std::string::npos ? 0 : std::stoull(r.output.substr(at + says.size()));
    };
    const std::uint64_t one = estimate(1), two = estimate(2), three = estimate(3);
    ASSERT_GT(one, 0u);
    ASSERT_LT(one, two);
    ASSERT_LT(two, three);
    const std::set<std::string> before = entries();

    const struct {
        std::uint64_t limit;
        int jobs;
    } fits[] = {{three, 3}, {three - 1, 2}, {two, 2}, {two - 1, 1}, {one, 1}};
    for (const auto& c : fits) {
        const ToolRun r = run({"--memory", std::to_string(c.limit)});
        EXPECT_EQ(r.status, 0) << c.limit << ": " << r.output;
        EXPECT_NE(r.output.find(at("stack.tif") + ": -j " + std::to_string(c.jobs) + ": "),
                  std::string::npos)
            << c.limit << ": " << r.output;
    }

    const std::string below = std::to_string(three - 1);
    ToolRun r = run({"-j", "3", "--memory", below});
    expectRefused(r, 1,
                  "glim: -j 3: 3 slices at once need " + glim::cli::describeMemory(three) +
                      " of working memory; --memory " + below + " holds 2 at once (-j 2)\n",
                  before, "-j 3");
    const std::string tiny = std::to_string(one - 1);
    r = run({"--memory", tiny});
    expectRefused(r, 1,
                  "glim: " + at("stack.tif") + ": one slice of 64 x 48 needs " +
                      glim::cli::describeMemory(one) + " of working memory; --memory " + tiny +
                      " is below it\n",
                  before, "below one slice");
}

// An allocation that fails anyway says what one slice needs and, with several at once, that a
// lower -j or --memory would fit.
TEST(OutOfMemoryAdvice, SaysTheNeedAndWhatWouldFit) {
    const struct {
        int workers;
        const char* says;
    } cases[] = {
        {1, "one slice of 2048 x 1024 needs 1.5 GiB of working memory"},
        {8, "one slice of 2048 x 1024 needs 1.5 GiB of working memory, 8 at once (-j 8) 11.5 GiB; "
            "a lower -j or --memory would fit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glim::cli::outOfMemoryAdvice(2048, 1024, 3ull << 29, c.workers,
                                               std::uint64_t(11.5 * double(1ull << 30))),
                  c.says);
    }
}

// Only the evaluations a run records are kept: with a budget of 10^8 or 2^31 - 1 (the largest)
// iterations that stops at iteration 10, two workers need no more than they need for a budget of
// 11 - not the gigabytes per slice of three histories of the budget.
TEST_F(ToolFailures, ABudgetFarBeyondTheIterationsRunCostsNoMemory) {
    GLIM_SKIP_UNDER_DATA_LIMITS();
    writeImage(dir / "stack.tif", io::SampleType::uint8, 8, 8, 8);
    for (const char* budget : {"11", "100000000", "2147483647"}) {
        const ToolRun run =
            runTool({"denoise", "-f", "default", "-q", at("stack.tif"), "-o", at("out.tif"), "-j",
                     "2", "--iterations", budget, "--precision", "0.9", "--record", at("r.csv")},
                    {0, 256L << 20});
        ASSERT_EQ(run.status, 0) << budget << ": " << run.output;
        EXPECT_LT(run.maxResidentKb, 64 * 1024) << budget;
        // Every slice (from 1) stopped at 10 and recorded iterations 0 and 10.
        const std::string record = bytesOf(dir / "r.csv");
        for (int slice = 1; slice <= 8; ++slice) {
            for (const char* k : {",0,", ",10,"}) {
                std::string row = "\n";
                row += std::to_string(slice);
                row += k;
                EXPECT_NE(record.find(row), std::string::npos)
                    << budget << ": slice " << slice << " iteration" << k << "\n"
                    << record;
            }
        }
        EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1 + 8 * 2) << record;
    }
}

// The seed corpus of the image reader fuzzer and every regression case kept.
TEST(ImageReaderFuzzCases, SeedsAndRegressionsPass) {
    for (const fs::path& file : test::fuzzCases(GLIM_FUZZ_DIR, "image_readers")) {
        const std::string bytes = bytesOf(file);
        EXPECT_EQ(
            fuzz::runImageInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            "")
            << file;
    }
}

} // namespace
} // namespace glim
