#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/expect_ok.hpp"
#include "support/files.hpp"
#include "delivery/archive_handler.hpp"
#include "archive/formats.hpp"
#include "archive/rar/child_process.hpp"
#include "archive/rar/rar_reader.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "archive/rar/volume_links.hpp"
#include "common/run_mode.hpp"
#include "support/lsar_reference.hpp"
#include "support/rar4_writer.hpp"
#include "support/rar5_writer.hpp"
#include "support/recording_channel.hpp"

using namespace cratelens;
using cratelens::testing::Rar5Entry;
using cratelens::testing::rar5Archive;
using cratelens::testing::TestRequest;
namespace fs = std::filesystem;

namespace {

const std::string kSamples = std::string(CRATELENS_FIXTURES_DIR) + "/rar/";

class RarTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("rar-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Every archive a test made here that our reader lists, lsar lists the same.
    void TearDown() override {
        cratelens::testing::expectListingsUnderMatchLsar(dir_);
        fs::remove_all(dir_);
    }

    std::string write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::string read(const std::string& path) {
        return cratelens::testing::readFileText(path);
    }
    std::string sample(const std::string& name) {
        fs::copy_file(kSamples + name, dir_ / name);
        fs::permissions(dir_ / name, fs::perms::owner_read | fs::perms::owner_write);
        return (dir_ / name).string();
    }
    static Status extract(const std::string& archive, const std::string& entry, bool overwrite = false,
                          std::string action = "extract") {
        TestRequest req("/api/extract");
        return rarHandler().ExtractFile(archive, entry, req.context, action, overwrite);
    }
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    fs::path dir_;
};

// No child process of ours is left unreaped, and the descriptor count is back
// where it was.
struct NoLeaks {
    int fds = countFds();
    static int countFds() {
        int n = 0;
        for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
        return n;
    }
    void check() const {
        EXPECT_EQ(countFds(), fds);
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
};

// The entry's data as a preview's copy gets them: written into the file by
// the reader's helper program. Gives the file's bytes, checking that the
// progress reported only grows and ends at the file's length.
Result<std::string> fillCopy(FileReader& data, const std::string& path) {
    FileFiller* filler = data.filler();
    if (!filler) return Error("the data cannot fill a file");
    auto file = File::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!file) return file.takeError();
    if (auto err = filler->startFilling(*file)) return *err;
    std::uint64_t have = 0;
    for (;;) {
        auto progress = filler->awaitFilled(have);
        if (!progress) return progress.takeError();
        EXPECT_GE(progress->bytes, have);
        have = progress->bytes;
        if (progress->ended) break;
    }
    EXPECT_EQ(fs::file_size(path), have);
    (void)data.close();  // read-only: nothing to lose
    (void)file->close();  // the bytes are read back by path
    return cratelens::testing::readFileText(path);
}

TEST_F(RarTest, ListsEntriesWithNameAsLastElementDirectoriesFirstByName) {
    std::string a = write("a.rar", rar5Archive({
                                       {.name = "b.txt", .data = "bbb"},
                                       {.name = "docs", .isDir = true, .attributes = 040755},
                                       {.name = "docs/a.txt", .data = "hello"},
                                       {.name = "x/a.txt", .data = "x"},
                                   }));
    auto listed = rarHandler().ListFiles(a);
    ASSERT_OK(listed);
    ASSERT_TRUE(listed->has_value());
    const auto& files = **listed;
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].Name, "docs");
    EXPECT_EQ(files[0].Path, "docs");
    EXPECT_TRUE(files[0].IsDir);
    EXPECT_EQ(files[0].Size, 0);
    // a.txt before b.txt: the order goes by the last element, not by the path.
    EXPECT_EQ(files[1].Name, "a.txt");
    EXPECT_EQ(files[2].Name, "a.txt");
    EXPECT_EQ(files[3].Path, "b.txt");
    for (int i : {1, 2}) {
        EXPECT_EQ(files[i].Size, files[i].Path == "docs/a.txt" ? 5 : 1);
        EXPECT_FALSE(files[i].IsDir);
    }
}

TEST_F(RarTest, LongListingIsSortedWithEveryEntryOnce) {
    // Names in a scrambled order, so that putting them in order moves records
    // along many cycles of different lengths.
    std::vector<Rar5Entry> entries;
    std::multiset<std::string> paths;
    for (int i = 0; i < 400; ++i) {
        const int k = (i * 263) % 400;
        Rar5Entry e;
        e.name = "f" + std::to_string(k % 7) + "/n" + std::to_string(k);
        e.isDir = k % 11 == 0;
        if (e.isDir) e.attributes = 040755;
        else e.data = std::to_string(k);
        paths.insert(e.name);
        entries.push_back(std::move(e));
    }
    auto listed = rarHandler().ListFiles(write("many.rar", rar5Archive(entries)));
    ASSERT_OK(listed);
    const auto& files = **listed;
    EXPECT_EQ(std::multiset<std::string>(paths), [&] {
        std::multiset<std::string> got;
        for (const auto& f : files) got.insert(f.Path);
        return got;
    }());
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
        if (a.IsDir != b.IsDir) return a.IsDir;
        return a.Name < b.Name;
    }));
}

TEST_F(RarTest, ArchiveWithoutEntriesListsNothing) {
    auto listed = rarHandler().ListFiles(write("e.rar", rar5Archive({})));
    ASSERT_OK(listed);
    EXPECT_FALSE(listed->has_value());
}

TEST_F(RarTest, SetupAndHeaderFailuresCarryTheirMessages) {
    std::vector<Rar5Entry> entries = {{.name = "1.txt", .data = "one"},
                                      {.name = "2.txt", .data = "two"},
                                      {.name = "3.txt", .data = "three"}};
    // The archive ends inside the third file header.
    std::string damaged = rar5Archive(entries).substr(0, cratelens::testing::rar5BlockOffsets(entries)[3] + 8);

    // The third file header's name altered after the fact: its CRC no longer holds.
    std::string badCrc = rar5Archive(entries);
    badCrc[badCrc.find("3.txt") + 4] = 'T';
    std::string badCrc4 = read(kSamples + "rar.rar");
    badCrc4[badCrc4.rfind("test.txt")] = 'T';

    std::string junk(3000, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) % 251);

    struct Case {
        std::string archive;
        std::string prefix;
    } cases[] = {
        {write("damaged.rar", damaged), "读取 RAR 条目失败: "},
        {write("badcrc.rar", badCrc), "读取 RAR 条目失败: "},
        {write("badcrc4.rar", badCrc4), "读取 RAR 条目失败: "},
        {write("truncated.rar", read(kSamples + "rar_compress_normal.rar").substr(0, 7400)), "读取 RAR 条目失败: "},
        {write("junk.rar", junk), "无法创建 RAR 解压器: not a RAR archive"},
        {write("empty.rar", ""), "无法创建 RAR 解压器: not a RAR archive"},
        {sample("rar_encryption_header.rar"), "无法创建 RAR 解压器: "},
        {(dir_ / "missing" / "none.rar").string(), "无法打开 RAR 文件: "},
    };
    NoLeaks leaks;
    for (const auto& c : cases) {
        auto listed = rarHandler().ListFiles(c.archive);
        ASSERT_FALSE(listed) << c.archive;
        EXPECT_TRUE(listed.error().message().starts_with(c.prefix)) << listed.error().message();
        Status err = extract(c.archive, "3.txt");
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->message().starts_with(c.prefix)) << err->message();
    }
    // Entries before the damaged header are still found.
    EXPECT_OK(extract(dir_ / "badcrc.rar", "2.txt"));
    EXPECT_EQ(read((dir_ / "2.txt").string()), "two");
    leaks.check();
}

TEST_F(RarTest, ModificationTimes) {
    // RAR 5 stores an instant, shown in the local zone; RAR 4 a wall-clock
    // time, shown as stored whatever the zone. lsar takes its zone from the
    // system (GNUSTEP_TZ here), not from TZ, and prints times in it.
    std::string rar5 = write("t.rar", rar5Archive({{.name = "t.txt", .data = "t", .mtime = 1700000000}}));
    std::string rar4 = sample("rar_windows.rar");
    // A RAR 4 time in the hour that daylight saving skips in New York.
    std::string gapBytes = read(kSamples + "rar.rar");
    {
        const size_t file = 7 + static_cast<unsigned char>(gapBytes[7 + 5]);  // after the main header
        const size_t size = static_cast<unsigned char>(gapBytes[file + 5]);
        const std::uint32_t dos = (31u << 25) | (3u << 21) | (13u << 16) | (2u << 11) | (30u << 5);
        for (int i = 0; i < 4; ++i) gapBytes[file + 20 + i] = static_cast<char>(dos >> (8 * i));
        const std::uint32_t crc = cratelens::testing::crc32Of(std::string_view(gapBytes).substr(file + 2, size - 2));
        gapBytes[file] = static_cast<char>(crc & 0xff);
        gapBytes[file + 1] = static_cast<char>((crc >> 8) & 0xff);
    }
    std::string gap = write("gap.rar", gapBytes);
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        const char* rar5Time;
    } cases[] = {{"UTC", "2023-11-14 22:13:20"}, {"Asia/Shanghai", "2023-11-15 06:13:20"},
                 {"America/New_York", "2023-11-14 17:13:20"}};
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::setenv("GNUSTEP_TZ", c.tz, 1);
        ::tzset();
        auto a = rarHandler().ListFiles(rar5);
        ASSERT_OK(a);
        EXPECT_EQ((**a)[0].ModTime, c.rar5Time) << c.tz;
        auto b = rarHandler().ListFiles(rar4);
        ASSERT_OK(b);
        for (const auto& f : **b)
            if (f.Path == "testdir/test.txt") {
                EXPECT_EQ(f.ModTime, "2011-08-18 12:11:24") << c.tz;
            }
        auto g = rarHandler().ListFiles(gap);
        ASSERT_OK(g);
        for (const auto& f : **g)
            if (f.Path == "test.txt") {
                EXPECT_EQ(f.ModTime, "2011-03-13 02:30:00") << c.tz;
            }
    }
    ::unsetenv("GNUSTEP_TZ");
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(RarTest, ActionsDirectoryReplyAndExactNames) {
    std::string a = write("a.rar", rar5Archive({{.name = "docs", .isDir = true, .attributes = 040755},
                                                {.name = "docs/a.txt", .data = "hello"}}));
    {
        TestRequest req("/api/extract");
        EXPECT_OK(rarHandler().ExtractFile(a, "docs", req.context, "delete", false));
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, 200);
        EXPECT_EQ(req.channel.body, R"({"message":"目录信息已获取","success":true})");
    }
    struct Case {
        const char* entry;
        const char* action;
        const char* message;
    } cases[] = {
        {"docs/a.txt", "delete", "无效的操作类型: delete"},
        {"docs/a.txt", "", "无效的操作类型: "},
        {"docs/a.txt", "Extract", "无效的操作类型: Extract"},
        {"Docs/A.txt", "extract", "文件未找到: Docs/A.txt"},
        {"docs/", "preview", "文件未找到: docs/"},
    };
    for (const auto& c : cases) {
        TestRequest req("/api/extract");
        Status err = rarHandler().ExtractFile(a, c.entry, req.context, c.action, false);
        ASSERT_TRUE(err) << c.entry;
        EXPECT_EQ(err->message(), c.message);
        EXPECT_FALSE(req.channel.headSent);
    }
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
}

TEST_F(RarTest, ExtractionModesFollowHostSystemAndAttributes) {
    struct Case {
        std::string name;
        std::uint64_t host;
        std::uint64_t attributes;
        unsigned mode;
    } cases[] = {
        {"notes.txt", 1, 0100600, 0644},  {"run.sh", 1, 0100700, 0755},   {"wide.txt", 1, 0100777, 0777},
        {"nobits.txt", 1, 0100000, 0644}, {"nobits", 1, 0100000, 0755},   {"readme.txt", 0, 0x20, 0666},
        {"setup.exe", 0, 0x20, 0777},     {"ro.txt", 0, 0x21, 0644},      {"ro.exe", 0, 0x21, 0755},
        {"hidden.txt", 0, 0x22, 0666},    {"rosys.bin", 0, 0x25, 0755},
    };
    std::vector<Rar5Entry> entries;
    for (const auto& c : cases)
        entries.push_back({.name = "in/" + c.name, .data = c.name, .hostOs = c.host, .attributes = c.attributes});
    std::string a = write("modes.rar", rar5Archive(entries));
    for (const auto& c : cases) {
        TestRequest req("/api/extract");
        Status err = rarHandler().ExtractFile(a, "in/" + c.name, req.context, "extract", false);
        ASSERT_OK(err);
        const std::string out = (dir_ / c.name).string();
        EXPECT_EQ(read(out), c.name);
        EXPECT_EQ(modeOf(out), c.mode) << c.name;
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, 200);
        auto reply = nlohmann::json::parse(req.channel.body);
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(reply["debugPath"], out);
    }
    // The same rule on RAR 4 samples: Windows-made and Unix-made.
    EXPECT_OK(extract(sample("rar_windows.rar"), "testdir/test.txt"));
    EXPECT_EQ(modeOf((dir_ / "test.txt").string()), 0666u);
    EXPECT_OK(extract(sample("rar_unicode.rar"), "abcdefghijklmnopqrsテスト.txt"));
    EXPECT_EQ(modeOf((dir_ / "abcdefghijklmnopqrsテスト.txt").string()), 0664u);
}

TEST(RarEntryModeTest, HostKinds) {
    EXPECT_EQ(rarEntryMode(false, 0, 0x21), 0444u);  // MS-DOS
    EXPECT_EQ(rarEntryMode(false, 1, 0x20), 0666u);  // OS/2
    EXPECT_EQ(rarEntryMode(false, 2, 0x01), 0444u);  // Win32
    EXPECT_EQ(rarEntryMode(false, 3, 0100751), 0751u);
    EXPECT_EQ(rarEntryMode(true, 0, 0x21), 0444u);
    EXPECT_EQ(rarEntryMode(true, 1, 0104755), 0755u);  // set-user bit dropped
    EXPECT_EQ(rarEntryMode(true, 1, 0x21), 041u);      // on Unix the bits are taken as they are
}

TEST_F(RarTest, ExistingTargetKeptUnlessOverwriteAndNeverDamaged) {
    std::vector<Rar5Entry> entries = {{.name = "x/run.sh", .data = "new contents"},
                                      {.name = "x/bad.sh", .data = "damaged data", .storedCrc = 0x12345678}};
    std::string a = write("a/b.rar", rar5Archive(entries));
    const std::string target = (dir_ / "a" / "run.sh").string();
    write("a/run.sh", "old");

    Status err = extract(a, "x/run.sh");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "解压文件失败: 文件已存在: " + target);
    EXPECT_FALSE(err->isExistsPathError());  // answered 500, not 409
    EXPECT_EQ(read(target), "old");

    ASSERT_OK(extract(a, "x/run.sh", true));
    EXPECT_EQ(read(target), "new contents");
    EXPECT_EQ(modeOf(target), 0755u);

    // Data that fail their check leave the earlier file as it was and nothing partial.
    write("a/bad.sh", "previous");
    err = extract(a, "x/bad.sh", true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("解压文件失败: 写入文件失败: ")) << err->message();
    EXPECT_NE(err->message().find("CRC"), std::string::npos) << err->message();
    EXPECT_EQ(read((dir_ / "a" / "bad.sh").string()), "previous");
    err = extract(a, "x/bad.sh", false);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("文件已存在"), std::string::npos);
    fs::remove(dir_ / "a" / "bad.sh");
    ASSERT_TRUE(extract(a, "x/bad.sh", false));
    EXPECT_FALSE(fs::exists(dir_ / "a" / "bad.sh"));
    for (auto& e : fs::directory_iterator(dir_ / "a"))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

TEST_F(RarTest, MissingArchiveDirectoryIsCreated) {
    // In development a missing archive is taken from the working directory;
    // the output still goes beside the requested path, whose folder is made.
    const bool wasDev = IsDev;
    SetDevMode(true);
    write("w/found.rar", rar5Archive({{.name = "f.txt", .data = "found"}}));
    auto cwd = fs::current_path();
    fs::current_path(dir_ / "w");
    Status err = extract("gone/deeper/found.rar", "f.txt");
    fs::current_path(cwd);
    SetDevMode(wasDev);
    ASSERT_OK(err);
    EXPECT_EQ(read((dir_ / "w/gone/deeper/f.txt").string()), "found");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(modeOf((dir_ / "w/gone/deeper").string()), 0755u & ~mask);
}

TEST_F(RarTest, SamplesDeliverBytesMatchingTheirCrc) {
    // Every file entry of every readable sample, rar5_solid.rar included (which
    // unar cannot unpack; libarchive reads it): the stream checks size and CRC.
    NoLeaks leaks;
    for (const char* name : {"rar.rar", "rar_windows.rar", "rar_unicode.rar", "rar_compress_normal.rar",
                             "rar_filter.rar", "rar_subblock.rar", "rar5_compressed.rar", "rar5_multiple_files.rar",
                             "rar5_solid.rar", "rar5_owner.rar", "rar5_fileattr.rar"}) {
        auto file = safeOpenFile(kSamples + name);
        ASSERT_OK(file);
        RarVolumeSet volumes(std::move(file).value());
        auto reader = openRarReader(volumes);
        ASSERT_OK(reader) << name;
        int files = 0;
        for (;;) {
            auto next = (*reader)->next();
            ASSERT_OK(next) << name;
            if (!*next) break;
            if ((*next)->isDir) continue;
            auto data = (*reader)->openData();
            ASSERT_OK(data);
            char buf[8192];
            std::string bytes;
            for (;;) {
                auto n = (*data)->read(buf);
                ASSERT_OK(n) << name << " " << (*next)->name;
                if (*n == 0) break;
                bytes.append(buf, *n);
            }
            EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), (*next)->size);
            // The same bytes when unar (or libarchive after it) fills a file
            // itself; a stored entry is read from the archive instead.
            auto filling = (*reader)->openData();
            ASSERT_OK(filling);
            if (!(*filling)->filler()) {
                EXPECT_NE((*filling)->restartable(), nullptr) << name << " " << (*next)->name;
                ++files;
                continue;
            }
            auto filled = fillCopy(**filling, (dir_ / "copy").string());
            ASSERT_OK(filled) << name << " " << (*next)->name;
            EXPECT_TRUE(*filled == bytes) << name << " " << (*next)->name;
            ++files;
        }
        EXPECT_GT(files, 0) << name;
    }
    leaks.check();
}

TEST_F(RarTest, EncryptedEntriesAreNeverRead) {
    std::string rar4 = sample("rar_encryption_data.rar");
    std::string rar5 = sample("rar5_encrypted.rar");
    Status err = extract(rar4, "foo.txt");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("解压文件失败: 写入文件失败: ")) << err->message();
    EXPECT_NE(err->message().find("encrypted"), std::string::npos);
    err = extract(rar5, "b.txt");
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("encrypted"), std::string::npos) << err->message();
    EXPECT_FALSE(fs::exists(dir_ / "foo.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
    // The unencrypted neighbours still come out.
    ASSERT_OK(extract(rar5, "c.txt"));
    EXPECT_EQ(read((dir_ / "c.txt").string()), "This is from c.txt");
}

// Each file entry's data, read through a walk, keyed by path. With `wanted`,
// the walk is told which entries will be read and only those are; the entry
// named `dropped` is read for a few bytes only and its stream dropped.
std::map<std::string, std::string> readThroughWalk(const std::string& archive,
                                                   std::function<bool(const WalkEntry&)> wanted = nullptr,
                                                   const std::string& dropped = "") {
    std::map<std::string, std::string> out;
    auto walk = rarFormat().walk(LocatedArchive::atDiskPath(archive));
    EXPECT_OK(walk);
    if (!walk) return out;
    if (wanted) (*walk)->planDataReads(wanted);
    for (;;) {
        auto next = (*walk)->next();
        EXPECT_OK(next) << archive;
        if (!next || !*next) break;
        const WalkEntry& e = ***next;
        if (e.info.IsDir || (wanted && !wanted(e))) continue;
        auto data = (*walk)->openData();
        EXPECT_OK(data) << archive << " " << e.info.Path;
        if (!data) continue;
        std::string bytes;
        char buf[3000];
        for (;;) {
            auto n = (*data)->read(buf);
            EXPECT_OK(n) << archive << " " << e.info.Path;
            if (!n || *n == 0) break;
            bytes.append(buf, *n);
            if (e.info.Path == dropped) break;
        }
        (void)(*data)->close();  // read-only: nothing to lose
        out[e.info.Path] = std::move(bytes);
    }
    return out;
}

TEST_F(RarTest, PlannedReadsGiveTheSameBytesAsReadsOneByOne) {
    NoLeaks leaks;
    std::vector<Rar5Entry> many;
    for (int i = 0; i < 40; ++i)
        many.push_back({.name = fmt::format("d{}/f{:02}.txt", i % 3, i), .data = std::string(i * 997 % 7000, 'a' + i % 26)});
    many.push_back({.name = "d0/empty.txt", .data = ""});
    using cratelens::testing::Rar4Entry;
    auto set = cratelens::testing::rar4Volumes({{.name = "v/part.bin", .data = std::string(5000, 'm') + "end"},
                                                {.name = "v/notes.txt", .data = "notes"},
                                                {.name = "v/last.txt", .data = std::string(2500, 'l')}},
                                               2000);
    for (size_t i = 0; i < set.size(); ++i) write("set/film.part" + std::to_string(i + 1) + ".rar", set[i]);
    std::vector<std::string> archives = {write("many.rar", rar5Archive(many)), (dir_ / "set/film.part1.rar").string()};
    // rar5_solid.rar is one unar cannot unpack: its entries come from libarchive one by one.
    for (const char* name : {"rar_compress_normal.rar", "rar5_multiple_files.rar", "rar5_solid.rar", "rar.rar"})
        archives.push_back(sample(name));
    for (const auto& archive : archives) {
        const auto alone = readThroughWalk(archive);
        ASSERT_FALSE(alone.empty()) << archive;
        EXPECT_EQ(readThroughWalk(archive, [](const WalkEntry&) { return true; }), alone) << archive;
        // Every other entry planned and read; one of them dropped after its first bytes.
        int n = 0;
        std::set<std::string> picked;
        for (const auto& [path, _] : alone)
            if (n++ % 2 == 0) picked.insert(path);
        const std::string dropped = *picked.begin();
        auto some = readThroughWalk(archive, [&](const WalkEntry& e) { return picked.count(e.info.Path) > 0; }, dropped);
        ASSERT_EQ(some.size(), picked.size()) << archive;
        for (const auto& [path, bytes] : some)
            EXPECT_EQ(bytes, path == dropped ? alone.at(path).substr(0, std::min<size_t>(3000, bytes.size())) : alone.at(path))
                << archive << " " << path;
    }
    leaks.check();
}

// Stand-ins for lsar and unar that misbehave, first on PATH. Their entries
// claim compression (the writer stores them as they are), so that their data
// are unar's to give.
constexpr std::uint64_t kClaimsCompression = 3 << 7;

class FakeToolsTest : public RarTest {
protected:
    void install(const std::string& tool, const std::string& script) {
        fs::create_directories(dir_ / "bin");
        std::string p = write("bin/" + tool, "#!/bin/sh\n" + script + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    void SetUp() override {
        RarTest::SetUp();
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        RarTest::TearDown();
    }
    std::string savedPath_;
};

TEST_F(FakeToolsTest, ChildFailuresBecomeErrorsWithoutLeaks) {
    std::string a = write("a.rar", rar5Archive({{.name = "f.txt", .data = "some data here", .compression = kClaimsCompression}}));
    NoLeaks leaks;

    // Listing runs no tool at all.
    install("lsar", "exit 3");
    install("unar", "exit 3");
    auto listed = rarHandler().ListFiles(a);
    ASSERT_OK(listed);

    // Some bytes, then the unpacker dies: the failure is reported, not a short file.
    install("unar", "printf 'some'; kill -9 $$");
    Status err = extract(a, "f.txt");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "解压文件失败: 写入文件失败: unar: killed by signal 9");
    // More bytes than the header says: stopped at once.
    install("unar", "yes garbage");
    err = extract(a, "f.txt");
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("longer than its header says"), std::string::npos) << err->message();
    EXPECT_FALSE(fs::exists(dir_ / "f.txt"));

    // The archive reaches the child as descriptor 3, stdin is /dev/null, and a
    // descriptor this process holds without close-on-exec stays out.
    File devNull = std::move(File::open("/dev/null", O_RDONLY)).value();
    int inherited = ::fcntl(devNull.fd(), F_DUPFD, 20);
    ASSERT_GE(inherited, 20);
    const std::string fd = std::to_string(inherited);
    install("unar", "cat /dev/fd/3 > '" + (dir_ / "seen").string() + "'; cat; [ -e /proc/$$/fd/" + fd +
                        " ] && echo " + fd + " > '" + (dir_ / "leaked").string() + "'; printf 'some data here'");
    Status ok = extract(a, "f.txt");
    ::close(inherited);
    (void)devNull.close();  // read-only: nothing to lose
    ASSERT_OK(ok);
    EXPECT_EQ(read((dir_ / "seen").string()), read(a));
    EXPECT_FALSE(fs::exists(dir_ / "leaked"));
    leaks.check();
}

TEST_F(FakeToolsTest, PlannedReadsRunUnarOnceAndCheckEachEntry) {
    std::vector<Rar5Entry> entries;
    for (int i = 0; i < 30; ++i)
        entries.push_back({.name = fmt::format("f{:02}.txt", i), .data = fmt::format("data {}", i), .compression = kClaimsCompression});
    std::string a = write("a.rar", rar5Archive(entries));
    const std::string runs = (dir_ / "runs").string();
    // Entry N's data are "data N": what this unar gives for the numbers it is asked for.
    const std::string give = "for a in \"$@\"; do case $a in [0-9]*) printf 'data %s' \"$a\";; esac; done";
    install("unar", "echo run >> '" + runs + "'; " + give);
    NoLeaks leaks;
    auto all = readThroughWalk(a, [](const WalkEntry&) { return true; });
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all["f29.txt"], "data 29");
    EXPECT_EQ(read(runs), "run\n");
    // A run that gives damaged data: the entry it hits fails its check, and the
    // rest are read one by one.
    fs::remove(runs);
    install("unar", "echo run >> '" + runs + "'; if [ $# -gt 8 ]; then { " + give + "; } | tr 9 8; else " + give + "; fi");
    auto walk = rarFormat().walk(LocatedArchive::atDiskPath(a));
    ASSERT_OK(walk);
    (*walk)->planDataReads([](const WalkEntry&) { return true; });
    std::vector<std::string> failed;
    for (;;) {
        auto next = (*walk)->next();
        ASSERT_OK(next);
        if (!*next) break;
        auto data = (*walk)->openData();
        ASSERT_OK(data);
        std::string bytes;
        char buf[64];
        for (;;) {
            auto n = (*data)->read(buf);
            if (!n) {
                failed.push_back((**next)->info.Path);
                break;
            }
            if (*n == 0) break;
            bytes.append(buf, *n);
        }
        if (failed.empty() || failed.back() != (**next)->info.Path) {
            EXPECT_EQ(bytes, all[(**next)->info.Path]);
        }
    }
    EXPECT_EQ(failed, std::vector<std::string>{"f09.txt"});
    walk->reset();
    leaks.check();
}

TEST_F(FakeToolsTest, FillingACopyChecksWhatUnarWrites) {
    std::string a = write("a.rar", rar5Archive({{.name = "f.txt", .data = "some data here", .compression = kClaimsCompression}}));
    NoLeaks leaks;
    struct Case {
        std::string script;
        std::string error;  // empty: the copy holds the entry
    };
    const std::vector<Case> cases = {
        {"printf 'some data here'", ""},
        {"printf 'some'; sleep 0.2; printf ' data here'", ""},
        {"printf 'some'; kill -9 $$", "unar: killed by signal 9"},
        {"printf 'some'", "unar: the entry's data ended after 4 of 14 bytes"},
        {"printf 'some data herX'", "unar: the entry's data fail their CRC-32 check"},
        {"yes garbage", "unar: the entry's data are longer than its header says"},
    };
    // The first entry of `archive` filled into the copy named `copy`.
    auto fillFirst = [&](const std::string& archive, const std::string& copy) -> Result<std::string> {
        auto file = safeOpenFile(archive);
        if (!file) return file.takeError();
        RarVolumeSet volumes(std::move(file).value());
        auto reader = openRarReader(volumes);
        if (!reader) return reader.takeError();
        if (auto next = (*reader)->next(); !next) return next.takeError();
        auto data = (*reader)->openData();
        if (!data) return data.takeError();
        return fillCopy(**data, (dir_ / copy).string());
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        install("unar", c.script);
        auto filled = fillFirst(a, "copy" + std::to_string(i));
        if (c.error.empty()) {
            ASSERT_OK(filled) << c.script;
            EXPECT_EQ(*filled, "some data here");
        } else {
            ASSERT_FALSE(filled.ok()) << c.script;
            EXPECT_EQ(filled.error().message(), c.error) << c.script;
        }
    }
    // Nothing from unar for a single RAR 5 archive: libarchive's reader fills the file.
    install("unar", "echo broken >&2; exit 2");
    {
        auto filled = fillFirst(sample("rar5_compressed.rar"), "copy-libarchive");
        ASSERT_OK(filled);
        EXPECT_EQ(filled->size(), 1200u);
        EXPECT_EQ(cratelens::testing::crc32Of(*filled), 0x7cca70cdu);  // the bytes unar gives
    }
    // The shell's own child (yes) went with it: the file it wrote into stays as it is.
    const fs::path endless = dir_ / "copy5";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto size = fs::file_size(endless);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fs::file_size(endless), size);
    leaks.check();
}

// Entries stored without compression are read from the archive's own bytes
// (unar, standing in here, fails if asked), across volumes too; a range at
// any offset starts there; the CRC-32 is checked with the last byte held
// back. Encrypted or compression-claiming entries are still unar's.
TEST_F(FakeToolsTest, StoredEntriesAreReadStraightFromTheArchive) {
    using cratelens::testing::Rar4Entry;
    const fs::path ran = dir_ / "unar-ran";
    install("unar", "touch '" + ran.string() + "'; exit 3");
    std::string big;
    for (int i = 0; big.size() < 9000; ++i) big += fmt::format("{} ", i * 7919 % 10007);
    const std::string tail = big.substr(big.size() - 10);
    struct Case {
        std::string name;
        std::vector<std::string> volumes;
    };
    // The same volumes with the last but one byte of big.bin changed.
    auto flip = [](std::vector<std::string> v, const std::string& last) {
        std::string& bytes = v.back();
        const size_t at = bytes.rfind(last);
        EXPECT_NE(at, std::string::npos);
        bytes[at + last.size() - 2] ^= 1;
        return v;
    };
    auto rar4 = [&](size_t perVolume, bool encrypted) {
        std::vector<Rar4Entry> e = {{.name = "empty.txt", .data = ""},
                                    {.name = "big.bin", .data = big, .encrypted = encrypted},
                                    {.name = "packed.txt", .data = "not really packed", .method = 0x33}};
        return perVolume ? cratelens::testing::rar4Volumes(e, perVolume) : std::vector<std::string>{cratelens::testing::rar4Archive(e)};
    };
    auto rar5 = [&](size_t perVolume, bool encrypted) {
        std::vector<Rar5Entry> e = {{.name = "empty.txt", .data = ""},
                                    {.name = "big.bin", .data = big, .encrypted = encrypted},
                                    {.name = "packed.txt", .data = "not really packed", .compression = kClaimsCompression}};
        return perVolume ? cratelens::testing::rar5Volumes(e, perVolume) : std::vector<std::string>{rar5Archive(e)};
    };
    const std::vector<Case> cases = {
        {"rar4", rar4(0, false)},
        {"rar4set", rar4(4000, false)},
        {"rar5", rar5(0, false)},
        {"rar5set", rar5(4000, false)},
    };
    NoLeaks leaks;
    auto open = [&](const std::string& name, const std::vector<std::string>& volumes) {
        for (size_t i = 0; i < volumes.size(); ++i)
            write(fmt::format("{}/a.part{}.rar", name, i + 1), volumes[i]);
        return (dir_ / name / "a.part1.rar").string();
    };
    // Reads the entry `name` with reads of `chunk` bytes from `offset` on;
    // gives what came and the error that ended it.
    auto readEntry = [&](const std::string& archive, const std::string& name, std::uint64_t offset,
                         size_t chunk) -> std::pair<std::string, std::string> {
        auto file = safeOpenFile(archive);
        EXPECT_OK(file);
        RarVolumeSet volumes(std::move(file).value());
        auto reader = openRarReader(volumes);
        EXPECT_OK(reader);
        for (;;) {
            auto next = (*reader)->next();
            EXPECT_OK(next);
            if (!next || !*next) return {"", "not found"};
            if ((*next)->name != name) continue;
            auto data = (*reader)->openData();
            EXPECT_OK(data);
            if (offset > 0) {
                Restartable* r = (*data)->restartable();
                EXPECT_NE(r, nullptr);
                if (!r) return {"", "not restartable"};
                auto at = r->restartNear(offset);
                EXPECT_OK(at);
                EXPECT_EQ(*at, offset);
            }
            std::string bytes;
            std::vector<char> buf(chunk);
            for (;;) {
                auto n = (*data)->read(buf);
                if (!n) return {bytes, n.error().message()};
                if (*n == 0) return {bytes, ""};
                bytes.append(buf.data(), *n);
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name.ends_with("set")) {
            ASSERT_GE(c.volumes.size(), 3u);
        }
        const std::string archive = open(c.name, c.volumes);
        EXPECT_EQ(readEntry(archive, "big.bin", 0, 4096), std::make_pair(big, std::string()));
        EXPECT_EQ(readEntry(archive, "empty.txt", 0, 4096), std::make_pair(std::string(), std::string()));
        // The last bytes alone, and a read that starts inside the second volume.
        EXPECT_EQ(readEntry(archive, "big.bin", big.size() - 10, 4096), std::make_pair(tail, std::string()));
        EXPECT_EQ(readEntry(archive, "big.bin", 4100, 3), std::make_pair(big.substr(4100), std::string()));
        EXPECT_FALSE(fs::exists(ran));
        // A claim of compression sends the entry to unar.
        EXPECT_NE(readEntry(archive, "packed.txt", 0, 4096).second, "");
        EXPECT_TRUE(fs::exists(ran));
        fs::remove(ran);

        // One byte flipped near the end: a CRC error, and never the wrong last
        // byte, whatever the reads' size.
        const std::string damaged = open(c.name + "-flipped", flip(c.volumes, tail));
        for (size_t chunk : {size_t{1}, size_t{4096}, big.size() + 1}) {
            auto [bytes, error] = readEntry(damaged, "big.bin", 0, chunk);
            EXPECT_EQ(error, "rar: the entry's data fail their CRC-32 check") << chunk;
            EXPECT_EQ(bytes.size(), big.size() - 1) << chunk;
        }
        // Read from elsewhere than the start, the bytes are the archive's own.
        auto [bytes, error] = readEntry(damaged, "big.bin", big.size() - 10, 4096);
        EXPECT_EQ(error, "");
        EXPECT_NE(bytes, tail);
    }
    // An encrypted entry is never given its stored bytes.
    for (const auto& [name, volumes] : {std::pair{"rar4enc", rar4(0, true)}, std::pair{"rar5enc", rar5(4000, true)}}) {
        auto [bytes, error] = readEntry(open(name, volumes), "big.bin", 0, 4096);
        EXPECT_EQ(bytes, "") << name;
        EXPECT_NE(error.find("encrypted"), std::string::npos) << name << ": " << error;
    }
    EXPECT_FALSE(fs::exists(ran));
    leaks.check();
}

TEST(ChildProcessTest, StandardErrorKeepsOnlyItsLastPart) {
    // 8 MiB of standard error between a first and a last line: the child is not
    // held up by it, and only the end is kept.
    auto child = ChildProcess::spawn(
        {"sh", "-c", "echo first >&2; head -c 8388608 /dev/zero | tr '\\0' x >&2; echo the end >&2; echo out"});
    ASSERT_OK(child);
    const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(30);
    auto out = child->readAll(1024, deadline);
    ASSERT_OK(out);
    EXPECT_EQ(*out, "out\n");
    auto status = child->wait(deadline);
    ASSERT_OK(status);
    EXPECT_EQ(describeWaitStatus(*status), "exit status 0");
    EXPECT_EQ(child->errorTail().size(), ChildProcess::kErrorTail);
    EXPECT_TRUE(child->errorTail().ends_with("xxthe end\n"));
    EXPECT_EQ(child->errorText(8), "xxxxxxxx");
}

TEST(ChildProcessTest, DeadlineKillsAndReaps) {
    NoLeaks leaks;
    pid_t pid;
    {
        auto child = ChildProcess::spawn({"sleep", "30"});
        ASSERT_OK(child);
        pid = child->pid();
        char buf[16];
        auto start = ChildProcess::Clock::now();
        auto n = child->read(buf, start + std::chrono::milliseconds(100));
        EXPECT_FALSE(n);
        EXPECT_LT(ChildProcess::Clock::now() - start, std::chrono::seconds(5));
        auto status = child->wait(ChildProcess::Clock::now() + std::chrono::milliseconds(50));
        ASSERT_OK(status);
        EXPECT_EQ(describeWaitStatus(*status), "killed by signal 9");
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    {
        // Dropped while running: killed and reaped by the destructor.
        auto child = ChildProcess::spawn({"sleep", "30"});
        ASSERT_OK(child);
    }
    auto missing = ChildProcess::spawn({"no-such-program-here"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);
    leaks.check();
}

}  // namespace

namespace {

TEST_F(RarTest, VolumeSetsThroughTheHandler) {
    using cratelens::testing::Rar4Entry;
    std::vector<Rar4Entry> entries = {{.name = "movie/part.bin", .data = std::string(5000, 'm') + "end"},
                                      {.name = "movie/notes.txt", .data = "notes"}};
    auto volumes = cratelens::testing::rar4Volumes(entries, 2000);
    ASSERT_EQ(volumes.size(), 3u);
    for (size_t i = 0; i < volumes.size(); ++i) write("set/film.part" + std::to_string(i + 1) + ".rar", volumes[i]);
    const std::string first = (dir_ / "set/film.part1.rar").string();

    auto listed = rarHandler().ListFiles(first);
    ASSERT_OK(listed);
    ASSERT_TRUE(listed->has_value());
    ASSERT_EQ((*listed)->size(), 2u);
    EXPECT_EQ((**listed)[1].Path, "movie/part.bin");
    EXPECT_EQ((**listed)[1].Size, 5003);

    // The entry that spans all three volumes, and the one after it.
    Status err = extract(first, "movie/part.bin");
    ASSERT_OK(err);
    EXPECT_EQ(read((dir_ / "set/part.bin").string()), entries[0].data);
    ASSERT_OK(extract(first, "movie/notes.txt"));
    EXPECT_EQ(read((dir_ / "set/notes.txt").string()), "notes");

    // The third volume alone lists what starts in it: notes.txt, not the end of part.bin.
    auto third = rarHandler().ListFiles((dir_ / "set/film.part3.rar").string());
    ASSERT_OK(third);
    ASSERT_TRUE(third->has_value());
    ASSERT_EQ((*third)->size(), 1u);
    EXPECT_EQ((**third)[0].Path, "movie/notes.txt");

    // A missing volume is named.
    fs::remove(dir_ / "set/film.part2.rar");
    listed = rarHandler().ListFiles(first);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("读取 RAR 条目失败: missing volume film.part2.rar: "))
        << listed.error().message();
    err = extract(first, "movie/part.bin", true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("读取 RAR 条目失败: missing volume film.part2.rar")) << err->message();
}

}  // namespace

namespace {

// A long set costs the service a few descriptors, not one per volume: while
// the headers are walked, while unar takes the volumes over, and while it
// sends the entry. A volume replaced after the walk is refused, not read.
TEST_F(RarTest, LongVolumeSetsHoldFewDescriptors) {
    constexpr size_t kVolumes = 150;
    const std::string data = [] {
        std::string d;
        for (size_t i = 0; d.size() < kVolumes * 100 - 200; ++i) d += std::to_string(i) + ",";
        return d;
    }();
    struct Set {
        const char* name;
        std::vector<std::string> volumes;
    };
    using cratelens::testing::Rar4Entry;
    for (const Set& set : {Set{"rar4", cratelens::testing::rar4Volumes({{.name = "long.txt", .data = data},
                                                                         {.name = "after.txt", .data = "after"}},
                                                                        100)},
                           // Without a CRC-32 the entry is unar's to give: both ways are looked at.
                           Set{"rar5", cratelens::testing::rar5Volumes({{.name = "long.txt", .data = data, .hasCrc = false},
                                                                         {.name = "after.txt", .data = "after", .hasCrc = false}},
                                                                        100)}}) {
        SCOPED_TRACE(set.name);
        ASSERT_GE(set.volumes.size(), kVolumes - 5);
        auto volumeName = [&](size_t i) {
            return (dir_ / set.name / fmt::format("long.part{:03d}.rar", i + 1)).string();
        };
        for (size_t i = 0; i < set.volumes.size(); ++i) write(fs::path(volumeName(i)).lexically_relative(dir_).string(), set.volumes[i]);

        NoLeaks leaks;
        // The most descriptors this process held whenever a volume was opened.
        int most = 0;
        auto opener = [&](const std::string& path) {
            most = std::max(most, NoLeaks::countFds());
            return safeOpenFile(path);
        };
        {
            auto first = safeOpenFile(volumeName(0));
            ASSERT_OK(first);
            RarVolumeSet volumes(std::move(first).value(), opener);
            auto reader = openRarReader(volumes);
            ASSERT_OK(reader);
            auto entry = (*reader)->next();
            ASSERT_OK(entry);
            ASSERT_TRUE(*entry);
            EXPECT_EQ((*entry)->name, "long.txt");
            // The walk has crossed every volume to reach the next entry.
            auto after = (*reader)->next();
            ASSERT_OK(after);
            ASSERT_TRUE(*after);
            EXPECT_EQ((*after)->name, "after.txt");
            EXPECT_EQ(volumes.count(), set.volumes.size());
            EXPECT_LE(volumes.keptOpen(), RarVolumeSet::kKeptOpen);
            EXPECT_LE(NoLeaks::countFds() - leaks.fds, 1 + static_cast<int>(RarVolumeSet::kKeptOpen));
            auto end = (*reader)->next();
            ASSERT_OK(end);
            EXPECT_FALSE(*end);
        }
        EXPECT_LE(most - leaks.fds, 1 + static_cast<int>(RarVolumeSet::kKeptOpen));

        // The entry that runs through the whole set, read from unar's output
        // and written by unar into a copy; stored with its CRC-32 (rar4), it
        // is read from the volumes themselves, which fill no copy.
        for (bool filling : {false, true}) {
            most = 0;
            auto first = safeOpenFile(volumeName(0));
            ASSERT_OK(first);
            RarVolumeSet volumes(std::move(first).value(), opener);
            auto reader = openRarReader(volumes);
            ASSERT_OK(reader);
            auto entry = (*reader)->next();
            ASSERT_OK(entry);
            auto stream = (*reader)->openData();
            ASSERT_OK(stream);
            if (filling && std::string_view(set.name) == "rar4") {
                EXPECT_EQ((*stream)->filler(), nullptr);
                continue;
            }
            std::string got;
            if (filling) {
                auto filled = fillCopy(**stream, (dir_ / "copy").string());
                ASSERT_OK(filled);
                got = *filled;
            } else {
                char buf[4096];
                for (;;) {
                    auto n = (*stream)->read(buf);
                    ASSERT_OK(n);
                    if (*n == 0) break;
                    // While unar sends the entry, this process holds its pipes, not the set.
                    EXPECT_LE(NoLeaks::countFds() - leaks.fds, 12 + static_cast<int>(RarVolumeSet::kKeptOpen));
                    got.append(buf, *n);
                }
            }
            EXPECT_TRUE(got == data) << got.size() << " bytes";
            EXPECT_LE(most - leaks.fds, 12 + static_cast<int>(RarVolumeSet::kKeptOpen));
        }
        fs::remove(dir_ / "copy");

        {
            auto first = safeOpenFile(volumeName(0));
            ASSERT_OK(first);
            RarVolumeSet volumes(std::move(first).value(), opener);
            auto reader = openRarReader(volumes);
            ASSERT_OK(reader);
            // The walk has read them all to give long.txt (read from the
            // volumes themselves) or after.txt (in the last volume, from unar).
            ASSERT_OK((*reader)->next());
            if (std::string_view(set.name) == "rar5") {
                ASSERT_OK((*reader)->next());
            }
            // The same bytes under the same name, but another file than the walk read.
            const std::string replaced = volumeName(7);
            fs::copy_file(replaced, replaced + ".new");
            fs::rename(replaced + ".new", replaced);
            auto stream = (*reader)->openData();
            ASSERT_OK(stream);
            char buf[4096];
            Result<size_t> n = size_t{0};
            do n = (*stream)->read(buf);
            while (n && *n > 0);
            ASSERT_FALSE(n);
            EXPECT_NE(n.error().message().find("long.part008.rar was replaced while the set was read"), std::string::npos)
                << n.error().message();
        }
        leaks.check();
        // lsar need not list every volume of the set again.
        fs::remove_all(dir_ / set.name);
    }
}

}  // namespace

// A link folder is removed with its maker; one whose maker died (killed before
// it could remove it) goes the next time a set is linked, and nothing else does.
TEST(RarVolumeLinks, FoldersOfDeadMakersAreRemovedAndNothingElse) {
    char tmpl[] = "/tmp/cratelens-links-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path parent = tmpl;
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    auto folder = [&](const std::string& name, bool withFile) {
        fs::create_directory(parent / name);
        fs::create_symlink("/dev/fd/3", parent / name / "set.part1.rar");
        if (withFile) std::ofstream(parent / name / "kept.txt") << "not ours";
        return parent / name;
    };
    const auto orphan = folder(fmt::format("cratelens-rar-{}-aaaaaa", dead), false);
    const auto live = folder(fmt::format("cratelens-rar-{}-bbbbbb", ::getpid()), false);
    const auto noPid = folder("cratelens-rar-cccccc", false);
    const auto notOnlyLinks = folder(fmt::format("cratelens-rar-{}-dddddd", dead), true);
    const auto other = folder(fmt::format("other-{}-eeeeee", dead), false);

    EXPECT_EQ(removeOrphanedVolumeLinks(parent), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(orphan)));
    for (const auto& kept : {live, noPid, notOnlyLinks, other}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(notOnlyLinks / "kept.txt"));
    fs::remove_all(parent);
}
