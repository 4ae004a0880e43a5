// The tests' own helpers: a test's folder is absolute and its own, whatever the environment and
// the folder the tests were started from.

#include "support/files.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace glim {
namespace {

namespace fs = std::filesystem;

// TMPDIR set to `value` for the scope, then put back as it was.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const std::string& value) {
        if (const char* old = std::getenv("TMPDIR")) {
            old_ = old;
        }
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TemporaryFolderSetting() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
    TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

private:
    std::optional<std::string> old_;
};

// EXPECT_FATAL_FAILURE's statement can reach only static storage.
fs::path made;
std::string name;

// A relative TMPDIR (here ".", the folder the tests run from) gives a relative folder: refused
// before anything is created there.
TEST(FreshFolder, RefusesARelativeTemporaryFolder) {
    name = "glim-FreshFolder-relative-" + std::to_string(::getpid());
    {
        const TemporaryFolderSetting relative(".");
        EXPECT_FATAL_FAILURE(test::makeFreshFolder(name, made), "is not absolute");
    }
    EXPECT_TRUE(made.empty()) << made;
    EXPECT_FALSE(fs::exists(name)) << "created in " << fs::current_path();
    fs::remove_all(name); // should it have been made after all
}

TEST(FreshFolder, IsAbsoluteEmptyAndNew) {
    name = "glim-FreshFolder-new-" + std::to_string(::getpid());
    test::makeFreshFolder(name, made);
    ASSERT_TRUE(made.is_absolute()) << made;
    test::writeBytes(made / "left.txt", "from before");
    test::makeFreshFolder(name, made); // a folder left from an earlier run is emptied
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
    fs::remove_all(made);
}

class InItsFolder : public test::FolderTest {};

// A name without a folder lands in the test's folder, and goes with it: never in the folder the
// test binary was started from.
TEST_F(InItsFolder, RelativeNamesLandInTheTestsFolder) {
    test::writeBytes("relative.txt", "written by a test");
    const bool inItsFolder = fs::exists(dir / "relative.txt");
    if (!inItsFolder) {
        fs::remove("relative.txt"); // leave the starting folder clean all the same
    }
    EXPECT_TRUE(inItsFolder) << "written to " << fs::absolute("relative.txt");
    EXPECT_TRUE(dir.is_absolute()) << dir;
}

} // namespace
} // namespace glim
