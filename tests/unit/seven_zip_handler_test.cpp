/*
 * Exercises listing, previewing and extracting 7z archives, from the handler down to the reader
 * and the header parser. The fixture has the 7zz program build five archives from one small tree,
 * once for the whole suite; each fixture test then reads them and puts its own files into a fresh
 * out_ directory. Requests go to the handler with a recording channel, whose status, body and head
 * flag show what a client would have received. Later tests call SevenZipReader directly or feed
 * parseHeader bytes assembled by hand. Development mode, the time zone and the decoder memory
 * limit are process-wide, so tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>

#include "support/expect_ok.hpp"
#include "support/drain.hpp"
#include "support/files.hpp"
#include "archive/formats.hpp"
#include "delivery/archive_handler.hpp"
#include "archive/sevenzip/seven_zip_coders.hpp"
#include "archive/sevenzip/seven_zip_reader.hpp"
#include "common/run_mode.hpp"
#include "support/recording_channel.hpp"

using namespace cratelens;
using cratelens::testing::readFileText;
using cratelens::testing::TestRequest;
namespace fs = std::filesystem;

namespace {

// Creates the parent directories first, because an ofstream does not. The temporary stream closes
// at the end of its statement, so the file is complete on return.
void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The same size and seed give the same bytes on every call, so a test can rebuild the expected
// content of big.bin instead of keeping it.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(gen());
    return s;
}

// Sets access and modification time to a whole second. It must run after the file is written,
// since writing would move the time again.
void setMtime(const fs::path& p, std::int64_t unixSeconds) {
    struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// 2024-03-01 08:30:00 UTC
constexpr std::int64_t kMarch2024 = 1709281800;

// Archives made by 7zz from one small tree: a text file with a known time, a
// non-ASCII name, an empty file, an empty directory and a larger random file
// that sits after the others in a solid block.
class SevenZip : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The process id in the directory name keeps
    // test processes running side by side apart, and remove_all clears what an earlier process
    // with the same id may have left.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("cratelens-7z-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::path src = dir_ / "src";
        writeFile(src / "docs/a.txt", "hello\n");
        writeFile(src / "docs/naïve ü.txt", "ünï");
        writeFile(src / "docs/big.bin", randomBytes(300000, 1));
        writeFile(src / "empty.bin", "");
        fs::create_directories(src / "emptydir");
        setMtime(src / "docs/a.txt", kMarch2024);
        // Running inside src makes the stored names relative, such as "docs/a.txt"; the archive
        // goes one level up so that it stays out of the tree being packed.
        run("cd '" + src.string() + "' && 7zz a -bso0 -bsp0 ../solid.7z docs empty.bin emptydir");
        // With -ms=off each file is compressed by itself, so reading big.bin does not involve the
        // files before it.
        run("cd '" + src.string() + "' && 7zz a -bso0 -bsp0 -ms=off ../nonsolid.7z docs empty.bin emptydir");
        // A password alone encrypts the data but leaves names and sizes readable; -mhe=on in the
        // next command encrypts the header as well.
        run("cd '" + src.string() + "' && 7zz a -bso0 -bsp0 -pSECRET ../locked-entries.7z docs");
        run("cd '" + src.string() + "' && 7zz a -bso0 -bsp0 -pSECRET -mhe=on ../locked-header.7z docs");
        // Stored without compression, one solid block: the data lies in the file as is.
        run("cd '" + src.string() + "' && 7zz a -bso0 -bsp0 -mx0 ../stored.7z docs/a.txt docs/big.bin");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // A failing command is a fatal failure, but ASSERT_EQ returns from run() alone: the caller
    // goes on with its next line.
    static void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

    void SetUp() override {
        // Development mode changes which error a failed open reports, so each test starts with it
        // off and TearDown restores the earlier value.
        savedDev_ = IsDev;
        SetDevMode(false);
        // The counter is static because gtest builds a new fixture object for each test; the
        // directories become out-0, out-1 and so on.
        out_ = dir_ / ("out-" + std::to_string(counter_++));
        fs::create_directories(out_);
    }
    void TearDown() override {
        SetDevMode(savedDev_);
        fs::remove_all(out_);
    }

    static std::string path(const std::string& name) { return (dir_ / name).string(); }
    // A copy of an archive in this test's own directory, so extractions land there.
    std::string copyToOut(const std::string& name) {
        // copy_file refuses an existing target, so an archive can be copied once per test.
        fs::copy_file(dir_ / name, out_ / name);
        return (out_ / name).string();
    }

    // Static, since SetUpTestSuite runs before any fixture object exists; all tests share these
    // archives and must leave them unchanged.
    static inline fs::path dir_;
    static inline int counter_ = 0;
    fs::path out_;
    bool savedDev_ = false;
};

// Indexes a listing by name. A repeated name keeps its first entry, so the map's size counts
// distinct names.
std::map<std::string, FileInfo> byName(const Listing& files) {
    std::map<std::string, FileInfo> m;
    for (const auto& f : files) m.emplace(f.Name, f);
    return m;
}

TEST_F(SevenZip, ListsSolidAndNonSolidAlike) {
    for (const char* archive : {"solid.7z", "nonsolid.7z"}) {
        SCOPED_TRACE(archive);
        auto listed = sevenZipHandler().ListFiles(path(archive));
        ASSERT_OK(listed);
        // There are two layers: the result says whether the archive could be read, the optional
        // inside it whether there is anything to list. Hence the double dereference below.
        ASSERT_TRUE(listed->has_value());
        auto files = byName(**listed);
        // Two directories, empty.bin and the three files in docs.
        ASSERT_EQ(files.size(), 6u);
        for (const auto& [name, f] : files) EXPECT_EQ(f.Path, name);

        // Directories as stored: no "/" added.
        for (const char* d : {"docs", "emptydir"}) {
            // Checked before indexing, because operator[] on a map would quietly insert a default
            // entry for a missing name.
            ASSERT_TRUE(files.count(d)) << d;
            EXPECT_TRUE(files[d].IsDir);
            EXPECT_EQ(files[d].Size, 0);
        }
        EXPECT_FALSE(files["empty.bin"].IsDir);
        EXPECT_EQ(files["empty.bin"].Size, 0);
        EXPECT_EQ(files["docs/big.bin"].Size, 300000);
        // Sizes are in bytes: "ü" and "ï" take two each in UTF-8 and "n" one.
        EXPECT_EQ(files["docs/naïve ü.txt"].Size, 5);
        EXPECT_EQ(files["docs/a.txt"].ModTime, "2024-03-01 08:30:00");
    }
}

// Shanghai is eight hours ahead of UTC, so a conversion to local time would list 16:30:00 instead
// of 08:30:00.
TEST_F(SevenZip, TimesAreUtcWhateverTheZone) {
    const char* old = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    auto listed = sevenZipHandler().ListFiles(path("solid.7z"));
    // The zone is restored before the assertions, which would otherwise leave the test early with
    // the changed zone still set.
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    ASSERT_OK(listed);
    EXPECT_EQ(byName(**listed)["docs/a.txt"].ModTime, "2024-03-01 08:30:00");
}

TEST_F(SevenZip, PreviewDeliversEachEntryWhole) {
    // Directories are looked up like files and deliver an empty body with status 200.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"docs/big.bin", randomBytes(300000, 1)},
        {"docs/a.txt", "hello\n"},
        {"docs/naïve ü.txt", "ünï"},
        {"empty.bin", ""},
        {"docs", ""},
        {"emptydir", ""},
    };
    for (const char* archive : {"solid.7z", "nonsolid.7z"}) {
        for (const auto& [name, data] : cases) {
            SCOPED_TRACE(std::string(archive) + " " + name);
            TestRequest req("/api/extract");
            auto err = sevenZipHandler().ExtractFile(path(archive), name, req.context, "preview", false);
            ASSERT_OK(err);
            (void)req.context.finish();  // the recorded reply is what is checked
            EXPECT_EQ(req.channel.status, 200);
            // Compared inside EXPECT_TRUE so that a mismatch prints the length and not 300,000
            // random bytes.
            EXPECT_TRUE(req.channel.body == data) << req.channel.body.size() << " bytes";
        }
    }
}

TEST_F(SevenZip, LookupIsExactBytes) {
    // Each name misses in its own way: letter case, a trailing "/", a leading "/", a missing last
    // letter, and no name at all.
    for (const char* name : {"DOCS/A.TXT", "docs/", "/docs/a.txt", "docs/a.tx", ""}) {
        TestRequest req("/api/extract");
        auto err = sevenZipHandler().ExtractFile(path("solid.7z"), name, req.context, "preview", false);
        // ExtractFile returns a status that is true when it holds an error, the reverse of the
        // result from ListFiles, which is true on success.
        ASSERT_TRUE(err) << name;
        EXPECT_EQ(err->message(), "http: no such file") << name;
        EXPECT_FALSE(req.channel.headSent);
    }
}

TEST_F(SevenZip, ExtractWritesBesideTheArchiveUnderTheLastName) {
    std::string archive = copyToOut("nonsolid.7z");
    {
        TestRequest req("/api/extract");
        ASSERT_OK(sevenZipHandler().ExtractFile(archive, "docs/big.bin", req.context, "extract", false));
        EXPECT_EQ(req.channel.status, 200);
        // The directory part of the entry name is dropped: "docs/big.bin" lands as big.bin next to
        // the archive.
        EXPECT_TRUE(readFileText(out_ / "big.bin") == randomBytes(300000, 1));
    }
    {
        // A directory entry becomes an empty file named after it.
        TestRequest req("/api/extract");
        ASSERT_OK(sevenZipHandler().ExtractFile(archive, "docs", req.context, "extract", false));
        EXPECT_TRUE(fs::is_regular_file(out_ / "docs"));
        EXPECT_EQ(fs::file_size(out_ / "docs"), 0u);
    }
    {
        // An existing file is kept unless overwriting is asked for.
        TestRequest req("/api/extract");
        writeFile(out_ / "a.txt", "old");
        auto err = sevenZipHandler().ExtractFile(archive, "docs/a.txt", req.context, "extract", false);
        ASSERT_TRUE(err);
        // The refusal has its own kind of error, so a caller can tell an existing file from other
        // failures and try again with overwriting on, as the second request does.
        EXPECT_TRUE(err->isExistsPathError());
        EXPECT_EQ(readFileText(out_ / "a.txt"), "old");
        TestRequest again("/api/extract");
        ASSERT_OK(sevenZipHandler().ExtractFile(archive, "docs/a.txt", again.context, "extract", true));
        EXPECT_EQ(readFileText(out_ / "a.txt"), "hello\n");
        // Default permissions: the archive's own attributes are not used.
        EXPECT_EQ(fs::status(out_ / "a.txt").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    {
        // Only the exact word extracts; anything else previews.
        TestRequest req("/api/extract");
        ASSERT_OK(sevenZipHandler().ExtractFile(archive, "empty.bin", req.context, "Extract", false));
        (void)req.context.finish();  // the recorded reply is what is checked
        // The capital "E" makes this a preview, so nothing may appear on disk.
        EXPECT_FALSE(fs::exists(out_ / "empty.bin"));
        EXPECT_EQ(req.channel.status, 200);
    }
}

TEST_F(SevenZip, AnEmptyArchiveListsAsAbsent) {
    // 7zz refuses to write an archive without entries; the smallest valid one is
    // the signature header with an empty next header.
    std::string bytes = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    // The CRC precedes the bytes it covers. The whole file is 8 + 4 + 20 = 32 bytes, and the zeros
    // stand for the next header's offset, size and CRC.
    bytes += std::string("\x8D\x9B\xD5\x0F", 4);  // CRC-32 of the 20 zero bytes that follow
    bytes += std::string(20, '\0');
    writeFile(out_ / "empty.7z", bytes);
    auto listed = sevenZipHandler().ListFiles((out_ / "empty.7z").string());
    ASSERT_OK(listed);
    // Having no entries is a success without a listing, which keeps it distinct from an archive
    // that cannot be read.
    EXPECT_FALSE(listed->has_value());
}

TEST_F(SevenZip, BadArchivesFailWithTheReadersError) {
    std::string whole = readFileText(dir_ / "solid.7z");
    std::string damagedHeader = whole;
    // 7zz puts the header at the end of the file, so a changed byte ten from the end hits the
    // header and not the packed data.
    damagedHeader[damagedHeader.size() - 10] ^= 0x55;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text.7z", "this is not an archive\n"},
        {"zero.7z", ""},
        {"truncated.7z", whole.substr(0, whole.size() / 2)},
        {"signature-only.7z", whole.substr(0, 32)},
        {"damaged-header.7z", damagedHeader},
    };
    for (const auto& [name, data] : cases) {
        writeFile(out_ / name, data);
        auto listed = sevenZipHandler().ListFiles((out_ / name).string());
        ASSERT_FALSE(listed) << name;
        // The wording may differ from case to case; what counts is that opening fails and says
        // something.
        EXPECT_FALSE(listed.error().message().empty()) << name;
        TestRequest req("/api/extract");
        auto err = sevenZipHandler().ExtractFile((out_ / name).string(), "docs/a.txt", req.context, "preview", false);
        ASSERT_TRUE(err) << name;
        // An unreadable archive must not be mistaken for a readable one that lacks the entry.
        EXPECT_NE(err->message(), "http: no such file") << name;
        EXPECT_FALSE(req.channel.headSent) << name;
    }

    // A directory or a named pipe with an archive's name, and a missing archive.
    fs::create_directories(out_ / "dir.7z");
    EXPECT_FALSE(sevenZipHandler().ListFiles((out_ / "dir.7z").string()));
    ASSERT_EQ(::mkfifo((out_ / "pipe.7z").c_str(), 0600), 0);
    // A plain blocking open of a pipe without a writer would wait forever, so this call also has
    // to return.
    EXPECT_FALSE(sevenZipHandler().ListFiles((out_ / "pipe.7z").string()));
    auto missing = sevenZipHandler().ListFiles((out_ / "missing.7z").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound());
    EXPECT_EQ(missing.error().message(), "open " + (out_ / "missing.7z").string() + ": No such file or directory");
}

TEST_F(SevenZip, EncryptedHeaderFailsToOpenEncryptedEntriesList) {
    // With the header encrypted, not even the names can be read without the password, so listing
    // already fails.
    auto locked = sevenZipHandler().ListFiles(path("locked-header.7z"));
    ASSERT_FALSE(locked);
    EXPECT_FALSE(locked.error().message().empty());

    auto listed = sevenZipHandler().ListFiles(path("locked-entries.7z"));
    ASSERT_OK(listed);
    // Names and sizes lie in the unencrypted header: "hello\n" has six bytes. Failure comes only
    // when the data itself is wanted.
    EXPECT_EQ(byName(**listed)["docs/a.txt"].Size, 6);

    TestRequest req("/api/extract");
    auto err = sevenZipHandler().ExtractFile(path("locked-entries.7z"), "docs/a.txt", req.context, "preview", false);
    ASSERT_TRUE(err);
    EXPECT_EQ(req.channel.body, "");
    std::string archive = copyToOut("locked-entries.7z");
    TestRequest ext("/api/extract");
    ASSERT_TRUE(sevenZipHandler().ExtractFile(archive, "docs/big.bin", ext.context, "extract", false));
    // A failed extraction must leave no file behind under the entry's name.
    EXPECT_FALSE(fs::exists(out_ / "big.bin"));
}

TEST_F(SevenZip, DamagedDataFailsTheReadAndLaterDamageIsNotReached) {
    std::string bytes = readFileText(dir_ / "stored.7z");
    // Stored data: a.txt's six bytes, then big.bin. Damage big.bin's tail.
    ASSERT_EQ(bytes.substr(32, 6), "hello\n");
    std::string damaged = bytes;
    // Flips one bit in the tenth byte from the end of big.bin: the file's data starts at 32 + 6 =
    // 38, and 299,990 of its 300,000 bytes come before the damage. The length stays right, so the
    // CRC is what reveals it.
    damaged[32 + 6 + 299990] ^= 0x01;
    writeFile(out_ / "damaged.7z", damaged);
    std::string archive = (out_ / "damaged.7z").string();

    TestRequest first("/api/extract");
    auto err = sevenZipHandler().ExtractFile(archive, "docs/a.txt", first.context, "preview", false);
    ASSERT_OK(err);
    // a.txt lies in the same block but ahead of the damage, so it still arrives whole.
    EXPECT_EQ(first.channel.body, "hello\n");

    TestRequest second("/api/extract");
    err = sevenZipHandler().ExtractFile(archive, "docs/big.bin", second.context, "extract", false);
    ASSERT_TRUE(err);
    // The CRC covers the entire entry, so the error can come only after its last byte has been
    // read.
    EXPECT_NE(err->message().find("CRC"), std::string::npos) << err->message();
    EXPECT_FALSE(fs::exists(out_ / "big.bin"));
}

// A stored entry is taken up at any offset straight from the file; the whole
// entry, read from its start, still has its CRC checked.
TEST_F(SevenZip, StoredEntryRestartsAtAnyByte) {
    const std::string big = readFileText(dir_ / "src/docs/big.bin");
    // Ten bytes before the end, near the start, and exactly at the end, where nothing is left to
    // read.
    for (std::uint64_t at : {std::uint64_t{299990}, std::uint64_t{7}, std::uint64_t{300000}}) {
        auto found = sevenZipFormat().findEntry(LocatedArchive::atDiskPath(path("stored.7z")), "docs/big.bin");
        ASSERT_OK(found);
        auto data = (*found)->open();
        ASSERT_OK(data);
        // A stream that cannot be taken up elsewhere returns null here, as the compressed archive
        // does at the end of this test.
        Restartable* r = (*data)->restartable();
        ASSERT_NE(r, nullptr);
        auto got = r->restartNear(at);
        ASSERT_OK(got);
        // restartNear() reports the position it reached, which for stored data must be the one
        // asked for.
        EXPECT_EQ(*got, at);
        auto [out, err] = cratelens::testing::drain(**data, 4000);
        // The tail alone cannot be checked against the CRC of the whole entry, so reading it must
        // end without a CRC error.
        EXPECT_FALSE(err);
        EXPECT_EQ(out == big.substr(at), true) << at;
    }
    auto found = sevenZipFormat().findEntry(LocatedArchive::atDiskPath(path("solid.7z")), "docs/big.bin");
    ASSERT_OK(found);
    auto data = (*found)->open();
    ASSERT_OK(data);
    EXPECT_EQ((*data)->restartable(), nullptr);
}

TEST_F(SevenZip, DecoderMemoryIsCapped) {
    // big.bin needs a dictionary of its own size (300,000 bytes, however large
    // the archive declares it): within a 1 MiB cap, past a 64 KiB one.
    auto saved = sevenzip::decoderMemoryLimit();
    for (std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{64} << 10}) {
        sevenzip::setDecoderMemoryLimit(limit);
        TestRequest req("/api/extract");
        // The non-solid archive is used because big.bin then has a block and a dictionary of its
        // own.
        auto err = sevenZipHandler().ExtractFile(path("nonsolid.7z"), "docs/big.bin", req.context, "preview", false);
        if (limit > (64 << 10)) {
            EXPECT_OK(err);
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err->message().find("more than the limit"), std::string::npos) << err->message();
            // The refusal comes before any output, so no reply has begun.
            EXPECT_FALSE(req.channel.headSent);
        }
    }
    sevenzip::setDecoderMemoryLimit(saved);
}

TEST_F(SevenZip, DevelopmentRetriesTheBareNameAfterAnyFailure) {
    SetDevMode(true);
    // The full path exists but holds no archive. The retry looks for "bad-name-xyz.7z" in the
    // working directory, where it is absent, and it is this second error that the caller receives.
    writeFile(out_ / "sub" / "bad-name-xyz.7z", "not an archive");
    auto listed = sevenZipHandler().ListFiles((out_ / "sub" / "bad-name-xyz.7z").string());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "open bad-name-xyz.7z: No such file or directory");
}

}  // namespace

namespace {

// Text over 64 symbols carries about six bits per byte, so it shrinks to roughly three quarters
// and is really compressed, which random bytes would not be. Each 77th character is a newline, the
// first at index 76.
std::string base64Text(size_t n, unsigned seed) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (i % 77 == 76) ? '\n' : kAlphabet[gen() % 64];
    return s;
}

}  // namespace

TEST_F(SevenZip, DamageInOneLzma2BlockFailsOnlyTheEntriesThatReachIt) {
    // Two entries in one solid LZMA2 stream cut into 1 MiB blocks (decoded on
    // worker threads, and the second entry started at its own block).
    fs::path src = out_ / "src";
    writeFile(src / "a.bin", base64Text(1'300'000, 3));
    writeFile(src / "b.bin", base64Text(1'300'000, 4));
    // Together the entries hold 2,600,000 bytes, more than two blocks of 1 MiB (2,097,152).
    run("cd '" + src.string() + "' && 7zz a -bso0 -bsp0 -mx=1 -mmt=2 ../blocks.7z a.bin b.bin");
    std::string whole = readFileText(out_ / "blocks.7z");

    // Writes the bytes to a file, opens it anew and walks the entries until the name fits; entries
    // passed over are never opened. An error from opening, walking or copying is returned alike,
    // and reaching the end without a match gives "missing".
    auto read = [&](const std::string& bytes, const std::string& entry) -> Result<std::string> {
        writeFile(out_ / "t.7z", bytes);
        auto reader = SevenZipReader::open((out_ / "t.7z").string());
        if (!reader) return reader.takeError();
        for (;;) {
            auto e = reader->next();
            if (!e) return e.takeError();
            if (!*e) return Error("missing");
            if ((*e)->name != entry) continue;
            auto stream = reader->openEntry(**e);
            if (!stream) return stream.takeError();
            std::string out;
            auto n = copyStream(**stream, [&](std::span<const char> d) {
                out.append(d.data(), d.size());
                return Status{};
            });
            if (!n) return n.takeError();
            return out;
        }
    };
    auto a = read(whole, "a.bin");
    ASSERT_OK(a);
    EXPECT_TRUE(*a == base64Text(1'300'000, 3));
    auto b = read(whole, "b.bin");
    ASSERT_OK(b);
    EXPECT_TRUE(*b == base64Text(1'300'000, 4));

    // Damage late in the packed data (inside b.bin's blocks), and a chunk header
    // made invalid at the start of the stream.
    std::string lateDamage = whole;
    // Both entries have the same size and alphabet, so a.bin ends about halfway through the packed
    // data and a point nine tenths in lies well inside b.bin.
    lateDamage[32 + (whole.size() - 32) * 9 / 10] ^= 0x5A;
    EXPECT_OK(read(lateDamage, "a.bin"));
    EXPECT_FALSE(read(lateDamage, "b.bin"));
    std::string badHeader = whole;
    // Byte 32 is the first LZMA2 control byte, and 3 is not a valid value for one. The chunk's
    // length is lost with it, so b.bin further along fails as well.
    badHeader[32] = 0x03;
    EXPECT_FALSE(read(badHeader, "a.bin"));
    EXPECT_FALSE(read(badHeader, "b.bin"));
}

namespace {

// A header of files without data: names (UTF-16LE, each ended by a zero unit)
// and the empty-stream bits, written field by field.
std::string headerOfEmptyFiles(const std::vector<std::u16string>& names) {
    // Writes a number in the 7z manner, where the top bits of the first byte tell how many bytes
    // follow: 5 stays one byte, 300 becomes 0x81 0x2C.
    auto num = [](std::uint64_t n) {
        // Enough for these tests: one byte below 0x80, else 0x80 + two bytes... up to 14 bits.
        if (n < 0x80) return std::string(1, static_cast<char>(n));
        return std::string{static_cast<char>(0x80 | (n >> 8)), static_cast<char>(n & 0xFF)};
    };
    std::string bits((names.size() + 7) / 8, '\0');
    // One bit per file, from the highest down: five names give the single byte 0xF8.
    for (size_t i = 0; i < names.size(); ++i) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    // The names field opens with a zero byte saying that the names follow in place; it counts
    // towards the field's length.
    std::string utf16(1, '\0');
    for (const auto& name : names) {
        // Low byte first. Units are copied without checking, so an unpaired surrogate reaches the
        // parser as it is.
        for (char16_t u : name) utf16 += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        utf16 += std::string(2, '\0');
    }
    return "\x01\x05" + num(names.size()) + "\x0e" + num(bits.size()) + bits + "\x11" + num(utf16.size()) + utf16 +
           std::string(2, '\0');
}

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SevenZipDatabase, NamesLieInOneBufferAndEntriesPastTheLimitAreRefused) {
    // Covers an empty name, letters beyond ASCII, a character that needs a surrogate pair, and a
    // lone surrogate, which is expected to come out as U+FFFD.
    const std::vector<std::u16string> names = {u"a.txt", u"", u"dir/na\u00efve \u00fc", u"\U0001F600", u"\xD800x"};
    const std::string header = headerOfEmptyFiles(names);
    auto parsed = sevenzip::parseHeader(bytesOf(header), 1 << 20);
    ASSERT_OK(parsed);
    ASSERT_TRUE(parsed->database);
    const sevenzip::Database& db = *parsed->database;
    ASSERT_EQ(db.files.size(), 5u);
    const std::vector<std::string> expected = {"a.txt", "", "dir/na\u00efve \u00fc", "\U0001F600", "\uFFFDx"};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(db.name(i), expected[i]) << i;
        // None of these files has data, so no stream belongs to them.
        EXPECT_EQ(db.stream(i), nullptr) << i;
    }

    // Exactly at the limit is fine; one past it is refused with the count.
    EXPECT_TRUE(sevenzip::parseHeader(bytesOf(header), 1 << 20, 5));
    auto refused = sevenzip::parseHeader(bytesOf(header), 1 << 20, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "7z: too many entries (5, the limit is 4)");

    // Streams inside a folder count too: one folder of ten stored bytes that claims 300 of them.
    const std::string streams = std::string("\x01\x04", 2) + "\x06" + std::string(1, '\0') + "\x01\x09\x0a" +
                                std::string(1, '\0') + "\x07\x0b\x01" + std::string(1, '\0') + "\x01\x01" +
                                std::string(1, '\0') + "\x0c\x0a" + std::string(1, '\0') + "\x08\x0d\x81\x2c" +
                                std::string(300, '\x01');
    // The stream count is stored as 0x81 0x2C, that is 1 * 256 + 44 = 300. This header has no file
    // list at all, so the count of streams alone leads to the refusal.
    refused = sevenzip::parseHeader(bytesOf(streams), 1 << 20, 299);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "7z: too many entries (300, the limit is 299)");

    // And through the reader, on a whole archive.
    const fs::path file = fs::temp_directory_path() / ("cratelens-7z-limit-" + std::to_string(::getpid()) + ".7z");
    std::string archive = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    // The start header is 20 bytes: offset of the next header at 0, its size at 8 and its CRC at
    // 16. put() writes each field low byte first.
    std::string start(20, '\0');
    auto put = [&](size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) start[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(8, header.size(), 8);
    put(16, crc32_gzip_refl(0, bytesOf(header).data(), header.size()), 4);
    put(0, 0, 8);
    // Taken after all three fields are filled in, because it covers them; it is stored ahead of
    // them in the file.
    const std::uint32_t startCrc = crc32_gzip_refl(0, bytesOf(start).data(), start.size());
    for (int i = 0; i < 4; ++i) archive += static_cast<char>(startCrc >> (8 * i));
    writeFile(file, archive + start + header);
    auto reader = SevenZipReader::open(file.string(), 4);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), "7z: too many entries (5, the limit is 4)");
    // The same file opens under the default limit, which shows that the refusal above came from
    // the limit and not from the bytes.
    reader = SevenZipReader::open(file.string());
    ASSERT_OK(reader);
    for (const auto& name : expected) {
        auto entry = reader->next();
        ASSERT_OK(entry);
        ASSERT_TRUE(*entry);
        EXPECT_EQ((*entry)->name, name);
        EXPECT_EQ((*entry)->size, 0);
    }
    // This test has no fixture, so nothing else would remove the file.
    fs::remove(file);
}

}  // namespace
