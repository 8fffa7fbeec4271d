// Saving the result: where a name leads, and what a replacement keeps.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support.hpp"
#include "tests/whole_picture.hpp"
#include "tool/replace_file.hpp"

namespace bandfocus {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Names resolve component by component, links from their own folder, as
// the kernel walks them; what is missing stays as it is named.
TEST(ResolveOutput, FollowsLinksWhereverTheyStand) {
    TempDir dir;
    const fs::path& root = dir.path();
    fs::create_directories(root / "a/b");
    fs::create_symlink("a/b", root / "to-b");                // relative, to a folder
    fs::create_symlink("../x.jpg", root / "a/b/up");         // relative, upwards
    fs::create_symlink(root / "a/b/up", root / "absolute");  // absolute, to a link
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("a/missing/y.jpg", root / "dangling");
    const std::string r = root.string();
    const std::pair<std::string, std::string> cases[] = {
        {r + "/plain.jpg", r + "/plain.jpg"},
        {r + "/./a//b/../b/z.jpg", r + "/a/b/z.jpg"},
        {r + "/to-b/z.jpg", r + "/a/b/z.jpg"},
        {r + "/to-b/up", r + "/a/x.jpg"},
        {r + "/absolute", r + "/a/x.jpg"},
        {r + "/to-b/../../plain.jpg", r + "/plain.jpg"},  // .. of the folder the link led to
        {r + "/dangling", r + "/a/missing/y.jpg"},
        {r + "/loop", ""},
        {r + "/to-b/../../loop", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(resolveOutput(path), expected) << path;
    }
}

TEST(ResolveOutput, KeepsRelativeNamesRelative) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink("../out.jpg", dir.path() / "sub/link");
    const fs::path was = fs::current_path();
    fs::current_path(dir.path() / "sub");
    EXPECT_EQ(resolveOutput("link"), "../out.jpg");
    EXPECT_EQ(resolveOutput("x.jpg"), "x.jpg");
    EXPECT_EQ(resolveOutput("../../x.jpg"), "../../x.jpg");
    EXPECT_EQ(resolveOutput("./link"), "../out.jpg");
    fs::current_path(was);
}

TEST(ReplaceFile, NewFileGetsPlainCreatePermissions) {
    const std::vector<unsigned char> bytes(100000, 0x5A);
    for (const mode_t mask : {022, 077}) {
        TempDir dir;
        const std::string path = dir / "out.jpg";
        const mode_t was = ::umask(mask);
        EXPECT_TRUE(replaceFile(path, bytes));
        ::umask(was);
        EXPECT_EQ(testing::readBytes(path), bytes);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
        EXPECT_EQ(testing::listFolder(dir.path()), std::vector<std::string>{"out.jpg"});
    }
}

TEST(ReplaceFile, FailureLeavesExistingFileAndNoLeftovers) {
    TempDir dir;
    // A folder where the file should go, and a link to one.
    fs::create_directory(dir.path() / "out.jpg");
    fs::create_symlink("out.jpg", dir.path() / "link.jpg");
    EXPECT_FALSE(replaceFile(dir / "out.jpg", {1, 2, 3}));
    EXPECT_FALSE(replaceFile(dir / "link.jpg", {1, 2, 3}));
    EXPECT_TRUE(fs::is_directory(dir.path() / "out.jpg"));
    EXPECT_EQ(testing::listFolder(dir.path()), (std::vector<std::string>{"link.jpg", "out.jpg"}));
    // A folder that does not exist.
    EXPECT_FALSE(replaceFile(dir / "nowhere/out.jpg", {1, 2, 3}));
}

// Written as a stream, the new bytes replace the old file only at commit:
// until then the name holds the old file and no other name shows in the
// folder; a file dropped before commit leaves the old one as it was.
TEST(ReplacementFile, OldFileStaysUntilCommitAndWhenDropped) {
    TempDir dir;
    const std::string path = dir / "out.jpg";
    const std::vector<unsigned char> old{'o', 'l', 'd'};
    const std::vector<unsigned char> part(70000, 0x11);
    for (const bool commit : {false, true}) {
        testing::writeBytes(path, old);
        {
            ReplacementFile file;
            ASSERT_TRUE(file.open(path));
            ASSERT_TRUE(file.write(part.data(), part.size()));
            ASSERT_TRUE(file.write(part.data(), part.size()));
            EXPECT_EQ(testing::readBytes(path), old);
            EXPECT_EQ(testing::listFolder(dir.path()), std::vector<std::string>{"out.jpg"});
            if (commit) {
                EXPECT_TRUE(file.commit());
            }
        }
        EXPECT_EQ(testing::readBytes(path).size(), commit ? 2 * part.size() : old.size());
        EXPECT_EQ(testing::listFolder(dir.path()), std::vector<std::string>{"out.jpg"});
    }
}

}  // namespace
}  // namespace bandfocus
