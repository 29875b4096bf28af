// Split ZIP sets as `zip -s` writes them (x.z01, x.z02, ..., x.zip): listed
// from the last part, entries read across the parts (stored ones from any
// byte), few parts held open, and a missing or foreign part named.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "archive/zip/zip_parts.hpp"
#include "archive/zip/zip_reader.hpp"
#include "support/drain.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace cratelens;
using cratelens::testing::drain;
using cratelens::testing::readFileText;
using cratelens::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string text(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a text that deflates well\n";
    s.resize(n);
    return s;
}

// Three entries in parts of 64 KiB: a deflated text, a stored file of noise
// that runs through many parts, and a small text at the end.
class ZipSplit : public ::testing::Test {
protected:
    void SetUp() override { make(""); }

    // `flags`: more options for zip ("-fz": ZIP64 records, the end record's
    // part count then in the ZIP64 locator).
    void make(const std::string& flags) {
        files_ = {{"a.txt", text(150'000)}, {"noise.bin", noise(700'000, 3)}, {"z.txt", "the last one\n"}};
        fs::path src = dir_.path / "src";
        fs::create_directories(src);
        for (const auto& [name, data] : files_) dir_.write("src/" + name, data);
        set_ = dir_.path / "set";
        fs::remove_all(set_);
        fs::create_directories(set_);
        std::string cmd = "cd '" + src.string() + "' && zip -q -s 64k -n .bin " + flags + " '" + (set_ / "x.zip").string() +
                          "' a.txt noise.bin z.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ASSERT_TRUE(fs::exists(set_ / "x.z10"));
    }

    Result<std::unique_ptr<ZipReader>> open() const { return ZipReader::open((set_ / "x.zip").string()); }

    TempDir dir_;
    fs::path set_;
    std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(ZipSplit, ListsTheSetAndReadsEveryEntryAcrossItsParts) {
    for (const char* flags : {"", "-fz"}) {
        SCOPED_TRACE(flags);
        make(flags);
        auto reader = open();
        ASSERT_OK(reader);
        ASSERT_EQ((*reader)->entries().size(), files_.size());
        EXPECT_GE((*reader)->parts().count(), 11u);
        for (size_t i = 0; i < files_.size(); ++i) {
            const ZipEntry& e = (*reader)->entries()[i];
            EXPECT_EQ(e.name, files_[i].first);
            auto stream = (*reader)->openEntry(e);
            ASSERT_OK(stream);
            auto [data, err] = drain(**stream, 10'007);
            EXPECT_FALSE(err) << e.name;
            EXPECT_TRUE(data == files_[i].second) << e.name;
            EXPECT_LE((*reader)->parts().keptOpen(), ZipParts::kKeptOpen);
        }
        // The stored entry from a byte in a later part, and back near its start.
        const ZipEntry& stored = (*reader)->entries()[1];
        auto stream = (*reader)->openEntry(stored);
        ASSERT_OK(stream);
        Restartable* restart = (*stream)->restartable();
        ASSERT_NE(restart, nullptr);
        for (std::uint64_t at : {std::uint64_t{654'321}, std::uint64_t{3}}) {
            auto moved = restart->restartNear(at);
            ASSERT_OK(moved);
            EXPECT_EQ(*moved, at);
            std::string buf(40'000, '\0');
            auto n = (*stream)->read(buf);
            ASSERT_OK(n);
            EXPECT_TRUE(buf.substr(0, *n) == files_[1].second.substr(at, *n)) << at;
        }
    }
}

TEST_F(ZipSplit, AMissingForeignOrChangedPartIsNamed) {
    struct Case {
        const char* what;
        void (*spoil)(const fs::path& set);
        const char* message;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& s) { fs::remove(s / "x.z04"); }, "zip: missing part x.z04 of the split archive"},
        {"foreign first part", [](const fs::path& s) { fs::resize_file(s / "x.z01", 0); },
         "zip: x.z01 does not begin a split archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make("");
        c.spoil(set_);
        auto reader = open();
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().message(), c.message);
    }
    // A part replaced after the listing: reading into it fails, naming it.
    make("");
    auto reader = open();
    ASSERT_OK(reader);
    const fs::path part = set_ / "x.z07";
    dir_.write("set/x.z07.new", readFileText(part));
    fs::rename(set_ / "x.z07.new", part);
    auto stream = (*reader)->openEntry((*reader)->entries()[1]);
    ASSERT_OK(stream);
    auto [data, err] = drain(**stream);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "zip: part x.z07 of the split archive changed while it was read");
}

TEST(ZipPartName, CountsUpInTheLastPartsCase) {
    EXPECT_EQ(zipPartName("x.zip", 1), "x.z01");
    EXPECT_EQ(zipPartName("Backup 2024.ZIP", 12), "Backup 2024.Z12");
    EXPECT_EQ(zipPartName("a.b.zip", 100), "a.b.z100");
    EXPECT_EQ(zipPartName("noext", 2), "noext.z02");
}

}  // namespace
