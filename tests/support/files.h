#pragma once
// Files for the tests: a fresh folder per test, whole files read and written, a folder's files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace glim::test {

inline std::string bytesOf(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The regular files of `folder`, hidden ones left out; none if it cannot be read.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') {
            files.push_back(e.path());
        }
    }
    return files;
}

// The inputs kept for the fuzz target `target` under `fuzzFolder`: its seed corpus and its
// regressions. Fails the test when either folder holds none, since a missing folder would let
// every case it should hold pass unseen.
inline std::vector<std::filesystem::path> fuzzCases(const std::filesystem::path& fuzzFolder,
                                                    const std::string& target) {
    std::vector<std::filesystem::path> cases;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path folder = fuzzFolder / kind / target;
        const std::vector<std::filesystem::path> files = filesIn(folder);
        EXPECT_FALSE(files.empty()) << folder << " holds no input";
        cases.insert(cases.end(), files.begin(), files.end());
    }
    return cases;
}

// A fresh, empty folder `name` in the temporary folder, as `dir`. Fails fatally unless it is
// absolute and exists (a relative TMPDIR would put it wherever the tests run), leaving `dir` empty.
inline void makeFreshFolder(const std::string& name, std::filesystem::path& dir) {
    dir.clear();
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
    ASSERT_TRUE(folder.is_absolute()) << "the test folder " << folder << " is not absolute";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(std::filesystem::is_directory(folder))
        << "the test folder " << folder << " does not exist";
    dir = folder;
}

// A fixture whose tests each get an empty folder of their own, <temp>/glim-<suite>-<pid>-<test>,
// removed afterwards (with the owner's rights on it put back first, for tests that take them).
// The test runs in it, so that a relative name cannot land in the folder the tests were run from.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_NO_FATAL_FAILURE(makeFreshFolder("glim-" + std::string(test->test_suite_name()) +
                                                    "-" + std::to_string(::getpid()) + "-" +
                                                    test->name(),
                                                dir));
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!previous_.empty()) {
            std::filesystem::current_path(previous_, ec);
        }
        if (dir.empty()) {
            return;
        }
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;

private:
    std::filesystem::path previous_;
};

} // namespace glim::test
