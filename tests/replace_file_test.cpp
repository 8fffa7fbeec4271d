// Saving the result: where a name leads, and what a replacement keeps.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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

constexpr uid_t kNobody = 65534;
constexpr int kRuns = 8;

// Runs kRuns processes at once, the k-th putting results[k] at names[k]
// (as the unprivileged user where the tests run as root, whom no folder's
// mode stops); true when every one says it saved.
bool saveAllAtOnce(const std::vector<std::string>& names,
                   const std::vector<std::vector<unsigned char>>& results) {
    // The runs start together when this pipe closes.
    int start[2];
    if (::pipe(start) != 0) {
        return false;
    }
    std::vector<pid_t> children;
    for (int k = 0; k < kRuns; ++k) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(start[1]);
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                                     ::setuid(kNobody) != 0)) {
                ::_exit(126);
            }
            char byte = 0;
            const bool go = ::read(start[0], &byte, 1) == 0;
            ::_exit(go && replaceFile(names[k], results[k]) ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    bool saved = true;
    for (const pid_t child : children) {
        int status = 0;
        saved = ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0 && saved;
    }
    return saved;
}

// Hands `path` to the unprivileged user the runs drop to as root (they run
// as the test's own user otherwise) and gives it `mode`.
void forTheRuns(const fs::path& path, mode_t mode) {
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct SharedFileCase {
    const char* what;
    // Each run's name for closed/out.jpg, made in `open` or `closed` (a
    // folder closed to new files by the runs, so that they write in place).
    std::function<std::vector<std::string>(const fs::path& open, const fs::path& closed)> names;
};

// Runs writing one file in place take turns: whichever is last leaves its
// own whole result, never a cut one or one with another's tail. The
// results differ in length, so that a run's truncation that cut another's
// bytes, or a longer run's tail left behind, shows.
TEST(ReplacementFile, RunsWritingOneFileInPlaceLeaveOneWholeResult) {
    const SharedFileCase cases[] = {
        {"one name in a closed folder",
         [](const fs::path&, const fs::path& closed) {
             return std::vector<std::string>(kRuns, closed / "out.jpg");
         }},
        {"hard links in a closed folder",
         [](const fs::path&, const fs::path& closed) {
             std::vector<std::string> names;
             for (int k = 0; k < kRuns; ++k) {
                 names.push_back(closed / ("link" + std::to_string(k) + ".jpg"));
                 fs::create_hard_link(closed / "out.jpg", names.back());
             }
             return names;
         }},
        {"symbolic links into a closed folder",
         [](const fs::path& open, const fs::path& closed) {
             std::vector<std::string> names;
             for (int k = 0; k < kRuns; ++k) {
                 names.push_back(open / ("link" + std::to_string(k) + ".jpg"));
                 fs::create_symlink(closed / "out.jpg", names.back());
             }
             return names;
         }},
    };
    std::vector<std::vector<unsigned char>> results;
    results.reserve(kRuns);
    for (int k = 0; k < kRuns; ++k) {
        results.emplace_back(1000000 + 300000 * static_cast<std::size_t>(k),
                             static_cast<unsigned char>('a' + k));
    }
    constexpr int kRounds = 12;
    for (const SharedFileCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        fs::permissions(top.path(), fs::perms(0755));
        const fs::path open = top.path() / "open";
        const fs::path closed = top.path() / "closed";
        fs::create_directory(open);
        fs::create_directory(closed);
        testing::writeBytes(closed / "out.jpg", {'o', 'l', 'd'});
        const std::vector<std::string> names = c.names(open, closed);
        forTheRuns(closed / "out.jpg", 0644);
        forTheRuns(open, 0755);
        ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
        const std::vector<std::string> before = testing::listFolder(closed);
        int mixed = 0;
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_TRUE(saveAllAtOnce(names, results)) << "round " << round;
            const std::vector<unsigned char> left = testing::readBytes(closed / "out.jpg");
            mixed += std::find(results.begin(), results.end(), left) == results.end() ? 1 : 0;
        }
        EXPECT_EQ(mixed, 0) << "of " << kRounds << " rounds";
        // Written in place: no new file, every link still to the one file.
        EXPECT_EQ(testing::listFolder(closed), before);
        for (const std::string& name : names) {
            EXPECT_TRUE(fs::equivalent(name, closed / "out.jpg")) << name;
        }
    }
}

}  // namespace
}  // namespace bandfocus
