/*
 * Checks how a path is split into a root and a rest below it, and what opening or stat'ing through
 * that pair does with symbolic links. The first test is a plain table of strings; the others run
 * on a real folder tree that the fixture builds anew for each test. There, rootedUnder's result
 * goes into the open and stat calls. The fixture also switches a setting that outlives it, so
 * TearDown puts that back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/beneath.hpp"
#include "support/expect_ok.hpp"

using namespace cratelens;
namespace fs = std::filesystem;

namespace {

TEST(RootedUnder, SplitsUnderTheRootOrConfinesToTheOwnFolder) {
    struct Case {
        const char* root;
        const char* path;
        const char* wantRoot;
        const char* wantRel;
    };
    // A root covers whole path components, not a text prefix: /tevlix/run/mnt/homely begins with
    // the text of the root but is not below it, so the file's own folder becomes the root.
    const Case cases[] = {
        {"./content/", "content/a/b.zip", "content", "a/b.zip"},
        {"./content/", "content", "content", "."},
        {"/tevlix/run/mnt/home", "/tevlix/run/mnt/home/x.zip", "/tevlix/run/mnt/home", "x.zip"},
        {"/tevlix/run/mnt/home", "/tevlix/run/mnt/homely/x.zip", "/tevlix/run/mnt/homely", "x.zip"},
        {".", "a/b.zip", ".", "a/b.zip"},
        {".", "../a.zip", "..", "a.zip"},
        {"/", "/etc/x", "/", "etc/x"},
        {"content", "/tmp/t/out.txt", "/tmp/t", "out.txt"},
    };
    for (const auto& c : cases) {
        RootedPath p = rootedUnder(c.root, c.path);
        EXPECT_EQ(p.root, c.wantRoot) << c.path;
        EXPECT_EQ(p.rel, c.wantRel) << c.path;
        EXPECT_EQ(p.shown, c.path);
    }
}

// root/ holds files, links that stay inside (relative and absolute) and links
// that leave it; outside/ holds the secret. Each case runs with openat2 and
// with the real-path check alone (kernels without openat2).
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        setRealPathCheckOnly(GetParam());
        base = fs::temp_directory_path() / ("cratelens-beneath-" + std::to_string(::getpid()));
        // Both tests and both parameters share one path within a process, and creating a link
        // throws when its name exists, so leftovers must go first.
        fs::remove_all(base);
        root = base / "root";
        fs::create_directories(root / "sub");
        fs::create_directories(base / "outside");
        std::ofstream(root / "a.txt") << "a";
        std::ofstream(root / "sub" / "b.txt") << "b";
        std::ofstream(base / "outside" / "secret.txt") << "secret";
        // A relative target is resolved from the folder holding the link, here root, so ../outside
        // below means base/outside.
        fs::create_directory_symlink("sub", root / "in");
        fs::create_directory_symlink(root / "sub", root / "inabs");
        fs::create_directory_symlink("../outside", root / "out");
        fs::create_directory_symlink(base / "outside", root / "outabs");
        fs::create_directory_symlink("..", root / "up");
        fs::create_symlink("a.txt", root / "alink.txt");
        fs::create_symlink("../outside/secret.txt", root / "secretlink.txt");
    }
    void TearDown() override {
        setRealPathCheckOnly(false);
        fs::remove_all(base);
    }
    RootedPath at(const std::string& rel) { return rootedUnder(root.string(), (root / rel).string()); }

    fs::path base, root;
};

TEST_P(Beneath, LinksWorkWhileTheyStayInsideAndLeavingReadsAsNotFound) {
    struct Case {
        const char* rel;
        bool found;
    };
    // up leads to base, above the root: up/root/a.txt comes back in and is found,
    // up/outside/secret.txt does not.
    const Case cases[] = {
        {"a.txt", true},          {"sub/b.txt", true},           {"in/b.txt", true},
        {"inabs/b.txt", true},    {"alink.txt", true},           {"up/root/a.txt", true},
        {"up/outside/secret.txt", false},
        {"out/secret.txt", false}, {"outabs/secret.txt", false}, {"secretlink.txt", false},
    };
    for (const auto& c : cases) {
        auto f = openBeneath(at(c.rel), O_RDONLY);
        EXPECT_EQ(bool(f), c.found) << c.rel;
        if (!f) {
            EXPECT_TRUE(f.error().isNotFound()) << c.rel << ": " << f.error().message();
            // The text is that of a missing file, with the path as asked for, so nothing tells
            // where the link led.
            EXPECT_EQ(f.error().message(), "open " + (root / c.rel).string() + ": No such file or directory");
        }
        auto st = statBeneath(at(c.rel));
        EXPECT_EQ(bool(st), c.found) << c.rel;
    }
    EXPECT_OK(statBeneath(at("in")));
    EXPECT_FALSE(statBeneath(at("out")));
}

// in/b.txt passes through a link to a folder and opens; alink.txt is itself a link and is refused
// although its target lies inside.
TEST_P(Beneath, GuardedOpenRefusesFinalLinksAndIrregularFiles) {
    auto ok = safeOpenFileBeneath(at("in/b.txt"));
    ASSERT_OK(ok);
    char buf[4];
    auto n = ok->read(buf);
    ASSERT_OK(n);
    EXPECT_EQ(*n, 1u);

    const std::string link = (root / "alink.txt").string();
    EXPECT_EQ(safeOpenFileBeneath(at("alink.txt")).error().message(), "符号链接不允许: " + link);
    EXPECT_EQ(safeOpenFileBeneath(at("sub")).error().message(), "不是普通文件: " + (root / "sub").string());
    auto out = safeOpenFileBeneath(at("out/secret.txt"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "lstat " + (root / "out/secret.txt").string() + ": No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndRealPathCheck, Beneath, ::testing::Values(false, true));

}  // namespace
