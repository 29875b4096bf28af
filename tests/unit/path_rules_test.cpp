/*
 * Pins down two path predicates by example: isSafePath, and isSafeArchiveFilePath for entries
 * inside an archive. A table gives the expected answer of both for each path, then paths stored in
 * fixture files are run through the entry check alone. In the table no path passes the entry check
 * without passing the general one.
 */
#include <gtest/gtest.h>

#include "api/path_rules.hpp"
#include "support/files.hpp"

using namespace cratelens;

TEST(PathRules, TableOfPaths) {
    struct Case {
        // A std::string rather than a C string, so that a row can hold a NUL byte: "a\0b.zip" is
        // built with its length, 7.
        std::string path;
        bool safe;
        bool safeEntry;
    };
    // Lengths on either side of two limits: 1024 bytes pass as a path and 1025 do not, 512 pass as
    // an entry and 513 do not.
    const std::string letters1024(1024, 'a'), letters1025(1025, 'a'), letters512(512, 'a'), letters513(513, 'a');
    const std::vector<Case> cases = {
        {"", false, false},
        // An entry path whose last element is "." or ".." names a folder, not a file.
        {".", true, false},
        {"Q/..", true, false},
        {"a/../", true, false},
        {"a/b/..", true, false},
        {"sub/.", true, false},
        {"./", true, false},
        {"a/.b", true, true},
        {"..a", false, false},
        {"/a.zip", false, false},
        {"a/../../b.zip", false, false},
        {"x/../a.zip", true, true},
        {"a..b.zip", false, false},
        {"...", false, false},
        {"a/./b.zip", true, true},
        {"a//b.zip", true, false},
        {"C:/x.txt", true, false},
        {"a\\b.zip", false, false},
        {"报告 2024.zip", true, true},
        {"a\tb\nc\rd.zip", true, true},
        {std::string("a\x01.zip"), false, false},
        {std::string("a\x1f.zip"), false, false},
        {std::string("a\x7f.zip"), true, true},
        {std::string("a\0b.zip", 7), false, false},
        {"a&b.zip", false, false},
        {"a;b.zip", false, false},
        {"it's.zip", false, false},
        {"a(1).zip", false, false},
        {"a$b.zip", false, false},
        {"a|b", false, false},
        {"a`b", false, false},
        {"a<b>", false, false},
        {"a\"b", false, false},
        {"docs/CON", true, false},
        {"docs/con", true, false},
        {"docs/Con/", true, false},
        {"a/nul", true, false},
        {"dir/LPT9/", true, false},
        {"docs/CON.md", true, true},
        {"COM10", true, true},
        {"COM0", true, true},
        {"xNUL", true, true},
        {letters1024, true, false},
        {letters1025, false, false},
        {letters512, true, true},
        {letters513, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafePath(c.path), c.safe) << "isSafePath(" << c.path << ")";
        EXPECT_EQ(isSafeArchiveFilePath(c.path), c.safeEntry) << "isSafeArchiveFilePath(" << c.path << ")";
    }
}

// Entry paths that fuzzing found accepted although they name the archive's folder.
TEST(PathRules, HostileEntryPathsAreRefused) {
    for (const char* name : {"path-dot-entry.txt", "path-dotdot-entry.txt", "path-dotdot-entry-fuzzer-found.txt"}) {
        const std::string path = cratelens::testing::readFileText(std::string(CRATELENS_FIXTURES_DIR) + "/hostile/" + name);
        // An empty path is refused anyway, so an empty fixture would let the next check pass
        // without testing its path.
        ASSERT_FALSE(path.empty()) << name;
        EXPECT_FALSE(isSafeArchiveFilePath(path)) << name << ": " << path;
    }
}
