// The rules of writing an archive's entries as a tree: names, links, modes,
// duplicates, declared sizes; the new folder's names; the selection's parent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/remove_tree.hpp"
#include "delivery/placement_journal.hpp"
#include "delivery/tree_writer.hpp"
#include "jobs/extraction_folder.hpp"
#include "jobs/extraction_job.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"

namespace cratelens {
namespace {

namespace fs = std::filesystem;

// Hands out its own copy of the string, so a caller may pass a temporary. Because `at` stops at
// `data.size()`, the subtraction can't wrap, and reads past the end return 0, which tells the
// consumer the data is over.
struct StringReader final : Reader {
    explicit StringReader(std::string s) : data(std::move(s)) {}
    Result<size_t> read(std::span<char> buf) override {
        const size_t n = std::min(buf.size(), data.size() - at);
        std::copy_n(data.data() + at, n, buf.data());
        at += n;
        return n;
    }
    std::string data;
    size_t at = 0;
};

TEST(TreePath, HostileNamesAreRefusedWithTheirReason) {
    using namespace skip_reason;
    const struct {
        const char* name;
        std::string_view path;
        std::string_view reason;
    } cases[] = {
        {"a/b.txt", "a/b.txt", {}},
        {"./a//b/./c/", "a/b/c", {}},
        {"./", "", {}},
        {"../x", {}, kParent},
        {"a/../../x", {}, kParent},
        {"a/..", {}, kParent},
        {"/etc/x", {}, kAbsolute},
        {"C:\\x", {}, kBackslash},
        {"C:/x", {}, kDriveLetter},
        {"c:x", {}, kDriveLetter},
        {"a\\b", {}, kBackslash},
        {"", {}, kBadName},
    };
    // Path and reason are checked together because an empty path alone doesn't mean refusal: "./"
    // is accepted and names the root itself. Where a name breaks two rules the table also fixes
    // which reason wins: "C:\x" reports the backslash, not the drive letter.
    for (const auto& c : cases) {
        const TreePath p = treePathOf(c.name);
        EXPECT_EQ(p.path, c.path) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
    }
    EXPECT_EQ(treePathOf(std::string(300, 'a')).reason, kTooLong);
    std::string deep;
    // Gives 300 one-letter folders, so with the final "f" the path has 301 short parts and is
    // refused for depth rather than for a long name.
    for (int i = 0; i < 300; ++i) deep += "d/";
    EXPECT_EQ(treePathOf(deep + "f").reason, kTooDeep);
}

TEST(TreePath, LinksStayInsideOnlyByLeadingClimbsWithinTheirDepth) {
    const struct {
        const char* link;
        const char* target;
        bool inside;
    } cases[] = {
        {"a/l", "b.txt", true},         {"a/l", "../top", true},     {"a/b/l", "../../x", true},
        {"l", "..", false},             {"a/l", "../..", false},     {"l", "/", false},
        {"l", "/etc/passwd", false},    {"a/l", "x/../../..", false}, {"l", "s/..", false},
        {"l", "", false},               {"l", "a\\b", false},        {"l", ".", true},
    };
    // What counts is how deep the link's own folder lies: "a/b/l" is two folders down, so
    // "../../x" still lands in the root, while "a/l" with "../.." climbs one too many. "s/.." is
    // refused although it looks harmless as text, since `s` may itself be a link and ".." would
    // then start from its target.
    for (const auto& c : cases) EXPECT_EQ(linkStaysInside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}

class TreeWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tree-writer-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left, as old entries
        // would change the results.
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        int fd = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        writer = std::make_unique<TreeWriter>(File(fd, dir / "root"), (dir / "root").string(), FreeSpaceFloor{0, 0});
    }
    // The writer still holds its descriptor here, as members are destroyed after TearDown; POSIX
    // allows removing an open folder.
    void TearDown() override { fs::remove_all(dir); }

    // The result has two layers: an error means the write failed, while success carries a skip
    // reason that is empty when the entry was written. Tests therefore check for success before
    // comparing the reason. A declared size of -1 leaves the length unchecked.
    Result<std::string_view> file(const std::string& path, std::string data, std::uint32_t mode = 0644,
                                  std::int64_t declared = -1) {
        StringReader r(std::move(data));
        return writer->file(path, r, declared, mode, 1'000'000'000, nullptr);
    }

    fs::path dir;
    std::unique_ptr<TreeWriter> writer;
};

TEST_F(TreeWriterTest, NothingIsWrittenThroughALinkAndLinksLeavingAreSkipped) {
    // A link out of the tree is refused; a file "through" a name that is a
    // link (made by hand here, as a race might) is skipped, never followed.
    auto up = writer->symlink("up", "..");
    ASSERT_OK(up);
    EXPECT_EQ(*up, skip_reason::kLinkOutside);
    // The link points at the parent of the root, so following it would create `dir/escaped`, the
    // path checked below.
    fs::create_directory_symlink(dir, dir / "root" / "sneaky");
    auto through = file("sneaky/escaped", "x");
    ASSERT_OK(through);
    EXPECT_EQ(*through, skip_reason::kBlocked);
    EXPECT_FALSE(fs::exists(dir / "escaped"));

    // Nothing has created "a" yet, so the writer must make the parent folder itself. The target
    // "../t" does not exist either: a dangling link is fine as long as it stays inside, and its
    // text is stored unchanged.
    auto inside = writer->symlink("a/l", "../t");
    ASSERT_OK(inside);
    EXPECT_TRUE(inside->empty());
    EXPECT_EQ(fs::read_symlink(dir / "root" / "a" / "l"), "../t");
}

TEST_F(TreeWriterTest, ModesTimesDuplicatesAndHardLinkCopies) {
    ASSERT_OK(file("bin/run", "#!", 04755));
    ASSERT_OK(file("doc.txt", "one", 0600));
    ASSERT_OK(file("doc.txt", "two", 0644));  // the later replaces the earlier
    struct stat st {};
    ASSERT_EQ(::stat((dir / "root" / "bin" / "run").c_str(), &st), 0);
    // The entry asked for 04755; the set-user-ID bit is dropped and the ordinary permissions are
    // kept.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    ASSERT_EQ(::stat((dir / "root" / "doc.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testing::readFileText(dir / "root" / "doc.txt"), "two");

    auto copy = writer->hardlink("copy.txt", "doc.txt", std::nullopt, nullptr);
    ASSERT_OK(copy);
    EXPECT_TRUE(copy->empty());
    ASSERT_EQ(::stat((dir / "root" / "copy.txt").c_str(), &st), 0);
    // A link count of 1 shows that the hard link became a separate file with the same contents, so
    // changing one leaves the other alone.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(testing::readFileText(dir / "root" / "copy.txt"), "two");
    auto missing = writer->hardlink("m", "nope", std::nullopt, nullptr);
    ASSERT_OK(missing);
    EXPECT_EQ(*missing, skip_reason::kLinkMissing);

    ASSERT_OK(writer->directory("bin", 123));
    auto onFolder = file("bin", "x");
    ASSERT_OK(onFolder);
    EXPECT_EQ(*onFolder, skip_reason::kFolderInPlace);
    ASSERT_OK(writer->finish());
    ASSERT_EQ(::stat((dir / "root" / "bin").c_str(), &st), 0);
    // Checked only after `finish()`, because creating entries in a folder updates its modification
    // time and could overwrite one set earlier.
    EXPECT_EQ(st.st_mtime, 123);
}

TEST_F(TreeWriterTest, DeclaredSizesAreEnforcedBothWays) {
    EXPECT_OK(file("exact", "abc", 0644, 3));
    auto more = file("more", "abcd", 0644, 3);
    ASSERT_FALSE(more.ok());
    EXPECT_NE(more.error().message().find("more data than its declared 3 bytes"), std::string::npos);
    EXPECT_FALSE(file("fewer", "ab", 0644, 3).ok());
}

TEST_F(TreeWriterTest, StopsAtTheFreeSpaceFloorAndWhenTheCallerSaysSo) {
    int fd = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The floor is the largest 64-bit value, more than any disk has free, so the write stops
    // however empty the disk is.
    TreeWriter full(File(fd, dir / "root"), (dir / "root").string(), FreeSpaceFloor{~std::uint64_t{0}, 100});
    StringReader data("abc");
    auto r = full.file("x", data, 3, 0644, std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().errnum(), ENOSPC);

    StringReader more("abc");
    // Three bytes match the declared size, which leaves the callback's error as the cause of the
    // stop; its errno must reach the caller unchanged.
    auto stopped = writer->file("y", more, 3, 0644, std::nullopt,
                                [](std::uint64_t) -> Status { return Error::fromErrno("extract", "", ECANCELED); });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().errnum(), ECANCELED);
}

TEST(ExtractionFolder, NamesWithoutTheArchiveEnding) {
    const std::pair<const char*, const char*> cases[] = {
        {"photos.tar.gz", "photos"}, {"Photos.TGZ", "Photos"}, {"a.b.zip", "a.b"},   {"x.7z", "x"},
        {"x.tar.zst", "x"},          {"x.cbz", "x"},           {"notes.txt.gz", "notes.txt"},
        {"x.tar", "x"},              {".zip", ".zip (extracted)"}, {"noending", "noending"},
    };
    // Endings match in any letter case, but the rest keeps its own. A compound ending such as
    // ".tar.gz" goes as a whole, and ".zip" alone would leave an empty name, so it gets a suffix
    // instead.
    for (const auto& [in, out] : cases) EXPECT_EQ(extractionFolderName(in), out) << in;
    EXPECT_EQ(numberedFolderName("photos", 0), "photos");
    // The index counts from zero but the label from one: 0 adds nothing and 1 gives "(2)".
    EXPECT_EQ(numberedFolderName("photos", 1), "photos (2)");
    EXPECT_TRUE(isStagingFolderName(stagingFolderName()));
    EXPECT_FALSE(isStagingFolderName(".cratelens-staging-XYZ"));
}

TEST(ExtractionSelection, CommonParentAndMembership) {
    EXPECT_EQ(commonParentPrefix({}), "");
    EXPECT_EQ(commonParentPrefix({"a/b"}), "a/");
    EXPECT_EQ(commonParentPrefix({"a/b/c.txt", "a/b/d"}), "a/b/");
    // The prefix ends at a whole folder: the paths share the characters "a/b", but that is cut
    // back to "a/".
    EXPECT_EQ(commonParentPrefix({"a/b/c.txt", "a/bc/d"}), "a/");
    EXPECT_EQ(commonParentPrefix({"a/b", "top"}), "");
    EXPECT_TRUE(isSelected("a/b/c", {"a/b"}));
    EXPECT_TRUE(isSelected("a/b/", {"a/b"}));
    // A selected path covers itself and what lies below it, so the match must end at a slash or at
    // the end of the name. An empty selection takes everything.
    EXPECT_FALSE(isSelected("a/bc", {"a/b"}));
    EXPECT_TRUE(isSelected("anything", {}));
}

TEST(RemoveTree, RemovesAFolderWithoutFollowingLinksInside) {
    const fs::path dir = fs::temp_directory_path() / ("remove-tree-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "keep") << "keep";
    fs::create_directories(dir / "t" / "a" / "b");
    std::ofstream(dir / "t" / "a" / "b" / "f") << "f";
    fs::create_directory_symlink(dir / "outside", dir / "t" / "a" / "link");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name is resolved relative to the open parent folder. Were the inner link followed,
    // "keep" would be deleted too.
    EXPECT_OK(removeTreeAt(fd, "t"));
    ::close(fd);
    EXPECT_FALSE(fs::exists(dir / "t"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace cratelens
