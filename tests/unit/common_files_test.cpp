// The shared file helpers: files put in place whole, fresh names, the
// free-space floor, ASCII case and extension tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/free_space.hpp"
#include "common/fresh_name.hpp"
#include "common/path.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"

using namespace cratelens;
using cratelens::testing::readFileText;
namespace fs = std::filesystem;

namespace {

// Each test gets an empty folder that holds both the targets and their scratch files, so entries()
// shows a scratch file left behind.
class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cratelens-atomic-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    AtomicFilePlace place(std::string name, bool reused = false) {
        AtomicFilePlace p;
        p.dir = std::move(openFolder(dir_.string())).value();
        p.dirPath = dir_.string();
        p.name = name;
        p.scratchDirPath = dir_.string();
        // n picks the scratch file: for rec, 0 gives .rec.0. The name is captured by copy because
        // the function outlives this call inside p.
        p.scratchName = [name](unsigned n) { return "." + name + "." + std::to_string(n); };
        p.scratchReused = reused;
        return p;
    }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    mode_t modeOf(const std::string& name) const {
        // Zeroed, so that a failed stat yields mode 0 and the comparison fails instead of reading
        // garbage.
        struct stat st {};
        ::stat((dir_ / name).c_str(), &st);
        return st.st_mode & 07777;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(AtomicFileTest, ReplacesWholeKeepsTheModeWhenAskedAndLeavesNoScratch) {
    std::ofstream(dir_ / "rec") << "old";
    // Differs from the 0644 passed below, so the result shows that the old file's mode won.
    fs::permissions(dir_ / "rec", fs::perms(0640));
    ASSERT_OK(replaceFileContent(place("rec"), "new", 0644, true));
    EXPECT_EQ(readFileText(dir_ / "rec"), "new");
    EXPECT_EQ(modeOf("rec"), 0640u);
    ASSERT_OK(replaceFileContent(place("fresh"), "x", 0604));
    EXPECT_EQ(modeOf("fresh"), 0604u);
    // A leftover under a reused scratch name is taken over, not in the way.
    std::ofstream(dir_ / ".rec.0") << "leftover";
    // The leftover sits at the name given for n = 0; the two entries counted below are rec and
    // fresh, so it must be gone too.
    ASSERT_OK(replaceFileContent(place("rec", true), "newer"));
    EXPECT_EQ(readFileText(dir_ / "rec"), "newer");
    EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFileTest, WithoutReplaceAnExistingNameFailsAndNothingUnfinishedShows) {
    std::ofstream(dir_ / "t") << "keep";
    {
        // The inner scope destroys the object before the entries are counted: its scratch file
        // must be gone by then, after a refused commit as after none.
        auto f = AtomicFile::create(place("t"));
        ASSERT_OK(f);
        ASSERT_OK(f->file().writeAll(std::string_view("data")));
        auto err = f->commit(false);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->errnum(), EEXIST);
    }
    {
        auto f = AtomicFile::create(place("u"));
        ASSERT_OK(f);
        ASSERT_OK(f->file().writeAll(std::string_view("half")));
        EXPECT_FALSE(fs::exists(dir_ / "u"));  // dropped before its commit
    }
    EXPECT_EQ(readFileText(dir_ / "t"), "keep");
    EXPECT_EQ(entries(), 1u);
}

TEST(FreshName, TriesTheSeriesWhileNamesExistAndStopsOnOtherErrors) {
    std::set<std::string> taken = {"a0", "a1"};
    // Returns 0 or an errno, and a success also takes the name: with a0 and a1 taken, the first
    // call makes a2, which is why three tries then find nothing free.
    auto make = [&](const std::string& name) { return taken.insert(name).second ? 0 : EEXIST; };
    auto nameFor = [](unsigned n) { return "a" + std::to_string(n); };
    FreshName made = makeUnderFreshName(5, nameFor, make);
    EXPECT_TRUE(made.ok());
    EXPECT_EQ(made.name, "a2");
    EXPECT_EQ(makeUnderFreshName(3, nameFor, make).errnum, EEXIST);  // a0..a2 all taken now
    EXPECT_EQ(makeUnderFreshName(9, nameFor, [](const std::string&) { return EACCES; }).errnum, EACCES);
}

TEST(FreeSpaceFloor, TheLowerOfBytesAndPercent) {
    const std::uint64_t GiB = std::uint64_t{1} << 30;
    // By default 5% of 100 GiB is 5 GiB, so the 1 GiB bound is the lower one.
    EXPECT_EQ(FreeSpaceFloor{}.forSize(100 * GiB), GiB);
    EXPECT_EQ(FreeSpaceFloor{}.forSize(1999), 99u);  // 5%, rounded down
    EXPECT_EQ((FreeSpaceFloor{7, 100}.forSize(1000)), 7u);
    // Size times 100 would overflow 64 bits here; the full size must still come out.
    EXPECT_EQ((FreeSpaceFloor{~std::uint64_t{0}, 100}.forSize(~std::uint64_t{0})), ~std::uint64_t{0});
}

TEST(Ascii, CaseOfAsciiLettersOnly) {
    EXPECT_EQ(toLowerAscii("ÀB.Rar"), "Àb.rar");
    EXPECT_EQ(toUpperAscii("lpt1é"), "LPT1é");
    EXPECT_TRUE(equalsIgnoreCaseAscii("Content-TYPE", "content-type"));
    // Bytes outside ASCII compare as they are, so the two UTF-8 letters stay different.
    EXPECT_FALSE(equalsIgnoreCaseAscii("É", "é"));
    EXPECT_TRUE(endsWithIgnoreCaseAscii("film.PART1.RAR", ".rar"));
    EXPECT_FALSE(endsWithIgnoreCaseAscii("ar", ".rar"));
}

TEST(Path, ExtensionTablesMatchWhateverTheCase) {
    // The empty key matches a name without an extension and is no fallback: x.jpeg finds nothing
    // below. The dot in dir.d belongs to the folder and does not count.
    constexpr std::array<std::pair<std::string_view, int>, 2> table{{{".jpg", 1}, {"", 2}}};
    ASSERT_NE(findExtension(table, "a/B.JPG"), nullptr);
    EXPECT_EQ(findExtension(table, "a/B.JPG")->second, 1);
    EXPECT_EQ(findExtension(table, "dir.d/README")->second, 2);  // no extension
    EXPECT_EQ(findExtension(table, "x.jpeg"), nullptr);
    constexpr std::array<std::string_view, 1> set{".sh"};
    EXPECT_NE(findExtension(set, "RUN.SH"), nullptr);
}
