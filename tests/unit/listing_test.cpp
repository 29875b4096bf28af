#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/listing.hpp"

using namespace cratelens;

namespace {

std::vector<std::string> paths(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& f : l) out.push_back(f.Path);
    return out;
}

}  // namespace

// Entries read back as they went in; the sort puts directories first, then
// byte order of the name, and entries alike in both keep their archive order.
TEST(Listing, KeepsEntriesAndSortsDirectoriesFirst) {
    const std::string longName(400 * 1024, 'n');  // larger than a quarter block: a block of its own
    Listing l(std::vector<FileInfo>{
        {"b.txt", "x/b.txt", 3, false, "2024-01-02 03:04:05"},
        {"a", "a", 0, true, "0001-01-01 00:00:00"},
        {"B.txt", "B.txt", -1, false, ""},
        {longName, longName, 7, false, "2024-01-02 03:04:05"},
        {"b.txt", "y/b.txt", 4, false, "2024-01-02 03:04:06"},
        {"", "", 0, true, ""},
    });
    ASSERT_EQ(l.size(), 6u);
    const FileInfo first = l[0];
    EXPECT_EQ(first.Name, "b.txt");
    EXPECT_EQ(first.Path, "x/b.txt");
    EXPECT_EQ(first.Size, 3);
    EXPECT_FALSE(first.IsDir);
    EXPECT_EQ(first.ModTime, "2024-01-02 03:04:05");
    EXPECT_EQ(l[3].Name, longName);
    EXPECT_EQ(l[2].Size, -1);

    l.sortDirectoriesFirst();
    EXPECT_EQ(paths(l), (std::vector<std::string>{"", "a", "B.txt", "x/b.txt", "y/b.txt", longName}));
    l.sortDirectoriesFirst();  // sorting again changes nothing
    EXPECT_EQ(paths(l), (std::vector<std::string>{"", "a", "B.txt", "x/b.txt", "y/b.txt", longName}));
}

// What a listing holds costs little more than its texts: a name that is also
// the path is kept once.
TEST(Listing, CostsLittleMoreThanItsTexts) {
    Listing l;
    const size_t n = 20000;
    size_t texts = 0;
    for (size_t i = 0; i < n; ++i) {
        FileInfo f{std::string(200, 'a') + std::to_string(i), "", 1, false, "2024-01-02 03:04:05"};
        f.Path = f.Name;
        texts += f.Name.size() + f.ModTime.size();
        l.add(f);
    }
    EXPECT_EQ(l[n - 1].Path, l[n - 1].Name);
    EXPECT_LT(l.memoryBytes(), texts + n * 64 + (2u << 20));
}
