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

// A fixture whose tests each get an empty folder of their own, <temp>/glim-<suite>-<pid>-<test>,
// removed afterwards (with the owner's rights on it put back first, for tests that take them).
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() /
              ("glim-" + std::string(test->test_suite_name()) + "-" + std::to_string(::getpid()) +
               "-" + test->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};

} // namespace glim::test
