/*
 * Runs TempFileManager on a real folder, through the life of a temporary copy: made from a reader,
 * recorded in a table, saved to metadata.json, then deleted, swept when old, or removed by the
 * next start. The fixture gives each test its own base folder and a clock the test sets by hand,
 * which drives timestamps and expiry. Save delays run in real time instead, so tests about saving
 * sleep or poll. A second manager started on the same folder, after the first is gone, plays the
 * part of a restarted service.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "support/expect_ok.hpp"
#include "support/files.hpp"
#include "common/file.hpp"
#include "tempfiles/temp_file_manager.hpp"

using namespace cratelens;
using cratelens::testing::readFileText;
using cratelens::testing::wallTime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives `data`, then fails with "boom" if failAfter is set; can be held at its
// first read until released.
class ScriptedReader : public Reader {
public:
    // With fail set, the error comes only after all the data has been handed out, so a copy is
    // well under way when it fails.
    explicit ScriptedReader(std::string data, bool fail = false) : data_(std::move(data)), fail_(fail) {}
    std::promise<void> release;
    // Set this before another thread starts reading; it is a plain bool and is not guarded. It
    // works once per reader, since each promise can be fulfilled, and its future taken, only once.
    bool holdFirstRead = false;
    std::promise<void> started;

    // On a held first read, tells the test that the copy has reached its source, then blocks until
    // the test fulfils release. Later reads run straight through.
    Result<size_t> read(std::span<char> buf) override {
        if (holdFirstRead) {
            holdFirstRead = false;
            started.set_value();
            release.get_future().wait();
        }
        if (pos_ == data_.size()) {
            if (fail_) return Error("boom");
            return size_t{0};
        }
        size_t n = std::min(buf.size(), data_.size() - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    bool fail_;
    size_t pos_ = 0;
};

// Tests keep their managers in local variables, so these are gone before TearDown() deletes the
// folder and before the clock they call is destroyed.
class TempFileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running side by side apart. A folder left by an
        // earlier process with the same id is cleared first.
        base = fs::temp_directory_path() / ("cratelens-tfm-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        clockNow.store(1'700'000'000);
    }
    void TearDown() override { fs::remove_all(base); }

    // The default delay of 5 s keeps metadata.json from appearing in tests that are not about
    // saving.
    TempFileManager::Timing timing(std::chrono::nanoseconds saveDelay = 5s) {
        TempFileManager::Timing t;
        t.saveDelay = saveDelay;
        // Reads the fixture's clock on each call, so a test moves time by storing new values. The
        // last argument is a zone offset in seconds, here one hour.
        t.clock = [this] { return wallTime(clockNow.load(), clockNanos.load(), 3600); };
        return t;
    }
    std::unique_ptr<TempFileManager> start(std::chrono::nanoseconds saveDelay = 5s) {
        auto m = TempFileManager::start(base.string(), timing(saveDelay));
        EXPECT_OK(m);
        return std::move(*m);
    }
    fs::path dir() const { return base / "temp_files"; }
    fs::path metadataFile() const { return dir() / "metadata.json"; }

    fs::path base;
    // Atomic because some tests call the manager from other threads while the clock is shared.
    std::atomic<std::int64_t> clockNow{0};
    std::atomic<std::int32_t> clockNanos{0};
};

TEST_F(TempFileManagerTest, CopyIsPrivateSeekableAndRecorded) {
    auto m = start();
    ScriptedReader reader("hello world");
    auto file = m->CreateTempFile(reader, "preview-range");
    ASSERT_OK(file);

    std::string name = fs::path(file->path()).filename().string();
    // The number varies from copy to copy, so only its form is checked: decimal digits without
    // leading zeros.
    EXPECT_TRUE(std::regex_match(name, std::regex("preview-range-(0|[1-9][0-9]*)\\.tmp"))) << name;
    EXPECT_EQ(fs::path(file->path()).parent_path(), dir());
    struct stat st {};
    ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    char buf[32] = {};
    auto n = file->read(buf);  // positioned at the start
    ASSERT_OK(n);
    EXPECT_EQ(std::string(buf, *n), "hello world");

    // Kept in a local variable because record below refers into it. The table is keyed by the full
    // path of the copy.
    auto table = m->snapshot();
    ASSERT_EQ(table.size(), 1u);
    const auto& record = *table.at(file->path());
    EXPECT_EQ(record.Path, file->path());
    EXPECT_EQ(record.Size, 11);
    // The test clock stands still, so both times come out equal.
    EXPECT_EQ(record.CreatedAt, record.LastUsed);

    ScriptedReader empty("");
    auto second = m->CreateTempFile(empty, "rar-preview");
    ASSERT_OK(second);
    EXPECT_EQ(m->snapshot().at(second->path())->Size, 0);
}

// The reader delivers 300000 bytes before it fails, so part of the file may already be written.
// The caller gets the reader's own message behind a fixed prefix, and neither record nor file may
// remain.
TEST_F(TempFileManagerTest, StreamFailingHalfwayLeavesNothing) {
    auto m = start();
    ScriptedReader reader(std::string(300000, 'x'), /*fail=*/true);
    auto file = m->CreateTempFile(reader, "preview-range");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "写入临时文件失败: boom");
    EXPECT_TRUE(m->snapshot().empty());
    // Any file counts, metadata.json included, so this also relies on the test ending before the 5
    // s save delay does.
    for (const auto& e : fs::directory_iterator(dir())) ADD_FAILURE() << "left behind: " << e.path();
}

// Deleting succeeds in three situations: a recorded copy, one that is already gone, and a file in
// the folder that was never recorded.
TEST_F(TempFileManagerTest, DeleteForgetsAndRemoves) {
    auto m = start();
    ScriptedReader reader("data");
    auto file = m->CreateTempFile(reader, "preview-range");
    ASSERT_OK(file);
    // Removed while the caller still holds it open.
    EXPECT_OK(m->DeleteTempFile(file->path()));
    EXPECT_FALSE(fs::exists(file->path()));
    EXPECT_TRUE(m->snapshot().empty());
    // Already gone: still success.
    EXPECT_OK(m->DeleteTempFile(file->path()));

    // A path without a record is removed all the same.
    std::ofstream(dir() / "stray.tmp") << "x";
    EXPECT_OK(m->DeleteTempFile((dir() / "stray.tmp").string()));
    EXPECT_FALSE(fs::exists(dir() / "stray.tmp"));
}

TEST_F(TempFileManagerTest, SweepRemovesOnlyWhatIsStrictlyOlderThanADay) {
    auto m = start();
    ScriptedReader a("a"), b("b");
    auto older = m->CreateTempFile(a, "preview-range");
    // The second copy is one nanosecond younger, the smallest step the clock has, so the two
    // sweeps below can tell "exactly a day" from "more than a day".
    clockNanos.store(1);
    auto newer = m->CreateTempFile(b, "preview-range");
    ASSERT_TRUE(older && newer);

    // Exactly 24 hours after the older one: both stay.
    clockNow.store(clockNow.load() + 24 * 3600);
    clockNanos.store(0);
    m->cleanupExpiredFiles();
    EXPECT_EQ(m->snapshot().size(), 2u);

    // One nanosecond more: the older one goes, file and record.
    clockNanos.store(1);
    m->cleanupExpiredFiles();
    auto table = m->snapshot();
    EXPECT_EQ(table.size(), 1u);
    // This copy is now exactly 24 hours old and stays, which shows that the limit itself does not
    // count as expired.
    EXPECT_TRUE(table.count(newer->path()));
    EXPECT_FALSE(fs::exists(older->path()));
    EXPECT_TRUE(fs::exists(newer->path()));
}

TEST_F(TempFileManagerTest, MetadataFileForm) {
    TempFileTable table;
    auto r = std::make_shared<TempFileMetadata>();
    r->Path = "temp/temp_files/preview-range-42.tmp";
    r->CreatedAt = wallTime(1700000000, 120000000, 8 * 3600);
    r->LastUsed = r->CreatedAt;
    r->Size = 11;
    table[r->Path] = r;
    auto s = std::make_shared<TempFileMetadata>();
    s->Path = "temp/temp_files/a<b>&.tmp";
    s->CreatedAt = wallTime(1700000000);
    s->LastUsed = s->CreatedAt;
    table[s->Path] = s;

    EXPECT_EQ(encodeTempFileTable(table),
              "{\n"
              "  \"temp/temp_files/a\\u003cb\\u003e\\u0026.tmp\": {\n"
              "    \"path\": \"temp/temp_files/a\\u003cb\\u003e\\u0026.tmp\",\n"
              "    \"created_at\": \"2023-11-14T22:13:20Z\",\n"
              "    \"last_used\": \"2023-11-14T22:13:20Z\",\n"
              "    \"size\": 0\n"
              "  },\n"
              "  \"temp/temp_files/preview-range-42.tmp\": {\n"
              "    \"path\": \"temp/temp_files/preview-range-42.tmp\",\n"
              "    \"created_at\": \"2023-11-15T06:13:20.12+08:00\",\n"
              "    \"last_used\": \"2023-11-15T06:13:20.12+08:00\",\n"
              "    \"size\": 11\n"
              "  }\n"
              "}");
    // Tests that wait for an emptied table to be saved compare the file with exactly this text.
    EXPECT_EQ(encodeTempFileTable({}), "{}");

    auto back = decodeTempFileTable(encodeTempFileTable(table));
    ASSERT_OK(back);
    EXPECT_EQ(back->at(r->Path)->CreatedAt, r->CreatedAt);
    EXPECT_EQ(back->at(r->Path)->Size, 11);
}

TEST_F(TempFileManagerTest, MetadataDecodingTolerance) {
    struct Case {
        const char* text;
        bool ok;
        size_t records;
    };
    // A null document is an empty table, a null record is dropped, and null or unknown members are
    // tolerated. A value of the wrong type or an unreadable time fails the whole decoding, not
    // just its record. The count is checked only where decoding succeeds.
    const Case cases[] = {
        {"null", true, 0},
        {"{}", true, 0},
        {R"({"a": null, "b": {"path": null, "size": 3, "extra": [1]}})", true, 1},
        {R"({"b": {"created_at": "2024-01-02T03:04:05+01:00"}})", true, 1},
        {R"({"b": {"created_at": "yesterday"}})", false, 0},
        {R"({"b": {"size": "3"}})", false, 0},
        {"[]", false, 0},
        {"{\"b\": ", false, 0},
    };
    for (const auto& c : cases) {
        auto t = decodeTempFileTable(c.text);
        EXPECT_EQ(bool(t), c.ok) << c.text;
        if (t) {
            EXPECT_EQ(t->size(), c.records) << c.text;
        }
    }
    auto t = decodeTempFileTable(R"({"b": {"size": 3}})");
    ASSERT_OK(t);
    // Members absent from the text keep their defaults; in particular the path is not filled in
    // from the key.
    EXPECT_TRUE(t->at("b")->CreatedAt.isZero());
    EXPECT_EQ(t->at("b")->Path, "");
}

TEST_F(TempFileManagerTest, RestartRemovesEveryCopyOfTheEarlierRun) {
    // No request runs at start-up, so nothing the earlier run left is in use:
    // the copies its saved table lists go, and the emptied table is saved.
    std::string listed, gone;
    {
        // The inner scope ends this manager before the next one starts on the same folder.
        auto m = start();
        ScriptedReader a("aaa"), b("bb");
        auto fa = m->CreateTempFile(a, "preview-range");
        auto fb = m->CreateTempFile(b, "rar-preview");
        ASSERT_TRUE(fa && fb);
        listed = fa->path();
        gone = fb->path();
        m->Shutdown();  // saves at once
    }
    ASSERT_NE(readFileText(metadataFile()).find(listed), std::string::npos);
    // One listed copy is already missing at the restart, which must not disturb the removal of the
    // other or the emptying of the table.
    fs::remove(gone);

    auto m = start(100ms);
    EXPECT_TRUE(m->snapshot().empty());
    EXPECT_FALSE(fs::exists(listed));
    // Polls for up to 5 s, far longer than the 100 ms delay, so a slow machine does not fail the
    // test. The check after the loop reports the case where the text never came.
    for (int i = 0; i < 100 && readFileText(metadataFile()) != "{}"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readFileText(metadataFile()), "{}");
}

TEST_F(TempFileManagerTest, StartUpSweepsOldRecordsAndSavesTheTable) {
    fs::create_directories(dir());
    std::string old = (dir() / "preview-range-1.tmp").string();
    std::ofstream(old) << "x";
    // A hand-written table whose key is the copy's real path while its path member says "x". Its
    // times lie more than ten months before the test clock, well past the one-day limit.
    std::ofstream(metadataFile()) << R"({")" << old
                                  << R"(": {"path": "x", "created_at": "2023-01-01T00:00:00Z", "last_used": "2023-01-01T00:00:00Z", "size": 1}})";
    auto m = start(100ms);
    EXPECT_TRUE(m->snapshot().empty());
    EXPECT_FALSE(fs::exists(old));
    for (int i = 0; i < 100 && readFileText(metadataFile()) != "{}"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readFileText(metadataFile()), "{}");
}

TEST_F(TempFileManagerTest, CorruptMetadataStartsEmptyAndIsLeftUntilTheNextSave) {
    fs::create_directories(dir());
    std::ofstream(metadataFile()) << "{not json";
    // A table that cannot be decoded does not stop the start; the manager begins with no records.
    // The file is read back at once, without waiting for a save, to show that starting up alone
    // does not overwrite it.
    auto m = start(100ms);
    EXPECT_TRUE(m->snapshot().empty());
    EXPECT_EQ(readFileText(metadataFile()), "{not json");
}

// The last change is about 200 ms old at the first check, well within the 1 s delay, so no file
// may exist yet.
TEST_F(TempFileManagerTest, SavesComeAfterAQuietDelay) {
    auto m = start(1s);
    std::vector<File> files;
    for (int i = 0; i < 3; ++i) {
        ScriptedReader r("x");
        auto f = m->CreateTempFile(r, "preview-range");
        ASSERT_OK(f);
        files.push_back(std::move(*f));
        std::this_thread::sleep_for(200ms);
    }
    // Each change restarted the delay, so nothing is saved yet.
    EXPECT_FALSE(fs::exists(metadataFile()));
    for (int i = 0; i < 100 && !fs::exists(metadataFile()); ++i) std::this_thread::sleep_for(50ms);
    // Read as soon as the file is seen, so it has to appear with its full content. The clock has
    // not moved, and the table encodes to the same text now as when it was saved.
    EXPECT_EQ(readFileText(metadataFile()), encodeTempFileTable(m->snapshot()));
    EXPECT_FALSE(fs::exists(metadataFile().string() + ".tmp"));
}

TEST_F(TempFileManagerTest, ACopyInProgressHoldsUpNoOne) {
    auto m = start();
    // Destroying a future from std::async waits for its task, so the slow copy has to be released
    // before the test can end.
    ScriptedReader slow("slow");
    slow.holdFirstRead = true;
    auto started = slow.started.get_future();
    // The async policy forces a thread of its own. A deferred task would not begin until get(),
    // and the wait for started would never finish.
    auto copy = std::async(std::launch::async, [&] { return m->CreateTempFile(slow, "preview-range"); });
    started.wait();

    // Other copies, deletions and sweeps go ahead while the first copy waits for its data.
    ScriptedReader quick("quick");
    auto other = std::async(std::launch::async, [&] { return m->CreateTempFile(quick, "preview-range"); });
    auto del = std::async(std::launch::async, [&] { return m->DeleteTempFile((dir() / "none.tmp").string()); });
    auto sweep = std::async(std::launch::async, [&] { m->cleanupExpiredFiles(); });
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(del.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sweep.wait_for(5s), std::future_status::ready);
    // The first copy is still blocked at this point, which proves that the other three calls
    // finished during it and not after it.
    EXPECT_EQ(copy.wait_for(0s), std::future_status::timeout);
    // The copy in progress is recorded already, so a crash now would leave nothing unknown.
    EXPECT_EQ(m->snapshot().size(), 2u);
    slow.release.set_value();
    auto slowFile = copy.get();
    ASSERT_OK(slowFile);
    // The record existed from the start of the copy; its size is right once the copy is complete.
    EXPECT_EQ(m->snapshot().at(slowFile->path())->Size, 4);
    EXPECT_OK(other.get());
    EXPECT_OK(del.get());
}

// The floor is the free space a write must leave. Raising it to 2^62 bytes imitates a full disk
// without filling one.
TEST_F(TempFileManagerTest, CopiesStopAtTheFreeSpaceFloor) {
    auto m = start();
    // A floor above any free space there is: the first write fails, as a full disk would.
    m->setFreeSpaceFloor(std::uint64_t{1} << 62);
    ScriptedReader reader(std::string(1000, 'x'));
    auto file = m->CreateTempFile(reader, "preview-range");
    ASSERT_FALSE(file);
    // rfind(text, 0) == 0 tests for a prefix. The number in the file name cannot be foreseen, so
    // the match stops before it and the system's reason is looked for separately.
    EXPECT_EQ(file.error().message().rfind("写入临时文件失败: write " + dir().string() + "/preview-range-", 0), 0u)
        << file.error().message();
    EXPECT_NE(file.error().message().find("No space left on device"), std::string::npos);
    EXPECT_TRUE(m->snapshot().empty());
    for (const auto& e : fs::directory_iterator(dir())) ADD_FAILURE() << "left behind: " << e.path();

    // An empty entry writes nothing, so it still makes its (empty) copy; a floor of 0 lets everything through.
    ScriptedReader empty("");
    EXPECT_OK(m->CreateTempFile(empty, "preview-range"));
    m->setFreeSpaceFloor(0);
    ScriptedReader again(std::string(1000, 'x'));
    EXPECT_OK(m->CreateTempFile(again, "preview-range"));
}

TEST_F(TempFileManagerTest, SteadyChangesAreStillSavedWithinTheBound) {
    TempFileManager::Timing t = timing(1s);
    // The longest a change may wait for its save however many others follow, as opposed to the 1 s
    // that must pass without any change.
    t.maxSaveDelay = 2s;
    auto m = TempFileManager::start(base.string(), t);
    ASSERT_OK(m);
    // A change every 300 ms: the quiet delay alone would never come.
    std::vector<File> files;
    bool savedWhileBusy = false;
    // Up to 14 changes take about 4.2 s, twice the bound. The gaps of 300 ms never reach the quiet
    // delay, so a file seen inside the loop can only come from the bound.
    for (int i = 0; i < 14 && !savedWhileBusy; ++i) {
        ScriptedReader r("x");
        auto f = (*m)->CreateTempFile(r, "preview-range");
        ASSERT_OK(f);
        files.push_back(std::move(*f));
        std::this_thread::sleep_for(300ms);
        savedWhileBusy = fs::exists(metadataFile());
    }
    EXPECT_TRUE(savedWhileBusy);
}

TEST_F(TempFileManagerTest, NameRule) {
    // A name is a prefix without dots or slashes, a hyphen, a number and ".tmp". The longest
    // number here, 4294967295, has 10 digits; the one refused below for its length has 11. The
    // empty prefix and the empty number are refused as well.
    for (const char* good : {"preview-range-0.tmp", "rar-preview-4294967295.tmp", "a_b-1.tmp"})
        EXPECT_TRUE(isTempFileName(good)) << good;
    for (const char* bad : {"metadata.json", "metadata.json.tmp", "-1.tmp", "preview-range-.tmp", "preview-range-1.tmpx",
                            "preview-range-12345678901.tmp", "pre.view-1.tmp", "victim.txt", "../preview-range-1.tmp"})
        EXPECT_FALSE(isTempFileName(bad)) << bad;
}

// The metadata file may have been written by whoever made the folder first:
// its keys must never name what the start-up sweep deletes.
TEST_F(TempFileManagerTest, ForeignMetadataKeysAreIgnoredNeverDeleted) {
    fs::create_directories(dir());
    fs::create_directories(dir() / "sub");
    const std::string old = R"({"created_at": "2000-01-01T00:00:00Z", "last_used": "2000-01-01T00:00:00Z", "size": 1})";
    const fs::path outside = base / "victim.txt";
    // Each breaks one condition for being a copy: the first lies outside the folder, the second
    // has the wrong kind of name, and the third has a proper name but sits in a subfolder.
    const std::vector<fs::path> victims = {outside, dir() / "notes.txt", dir() / "sub" / "preview-range-1.tmp"};
    for (const auto& v : victims) std::ofstream(v) << "keep";
    const fs::path ours = dir() / "preview-range-7.tmp";
    std::ofstream(ours) << "old copy";
    // Starts with the right folder but leaves it through "..", so comparing the beginning of the
    // path would not be enough to refuse it.
    const std::string relativeOutside = (dir() / ".." / "victim.txt").string();
    std::ofstream(metadataFile()) << "{\"" << outside.string() << "\": " << old << ", \"" << relativeOutside << "\": " << old
                                  << ", \"" << victims[1].string() << "\": " << old << ", \"" << victims[2].string()
                                  << "\": " << old << ", \"" << ours.string() << "\": " << old << "}";
    auto m = start(100ms);
    EXPECT_TRUE(m->snapshot().empty());
    for (const auto& v : victims) EXPECT_EQ(readFileText(v), "keep") << v;
    EXPECT_FALSE(fs::exists(ours));  // our own expired copy is swept as before
    // Ends the first manager before its metadata file is replaced, so that two managers never work
    // on the folder at once.
    m.reset();

    // The hostile sample itself loads as an empty table.
    fs::copy_file(fs::path(CRATELENS_FIXTURES_DIR) / "hostile" / "metadata-deletes-named-paths.json", metadataFile(),
                  fs::copy_options::overwrite_existing);
    m = start();
    EXPECT_TRUE(m->snapshot().empty());
}

// Start-up goes by the names it finds in the folder and not only by the saved table: unlisted
// copies go as well, while files with other names stay, even ones ending in ".tmp".
TEST_F(TempFileManagerTest, StartUpRemovesEveryCopyAndNothingElse) {
    std::string listed;
    {
        auto m = start();
        ScriptedReader r("listed");
        auto f = m->CreateTempFile(r, "preview-range");
        ASSERT_OK(f);
        listed = f->path();
        m->Shutdown();
    }
    // Copies of a run killed before its save, and files that are not copies.
    for (const char* name : {"preview-range-123.tmp", "rar-preview-9.tmp", "notes.txt", "metadata.json.tmp"})
        std::ofstream(dir() / name) << "x";
    // A directory whose name fits the rule for copies; only files are removed, so it must survive.
    fs::create_directory(dir() / "preview-range-5.tmp");
    auto m = start();
    EXPECT_FALSE(fs::exists(listed));
    EXPECT_FALSE(fs::exists(dir() / "preview-range-123.tmp"));
    EXPECT_FALSE(fs::exists(dir() / "rar-preview-9.tmp"));
    EXPECT_TRUE(fs::exists(dir() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir() / "metadata.json.tmp"));
    EXPECT_TRUE(fs::is_directory(dir() / "preview-range-5.tmp"));
}

TEST_F(TempFileManagerTest, DirectoryIsPrivateAndMustBeOurs) {
    {
        auto m = start();
        // SetUp() removed the base folder, so the manager creates both levels, and both must be
        // closed to other users.
        for (const fs::path& d : {base, dir()}) {
            struct stat st {};
            ASSERT_EQ(::stat(d.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
        }
    }
    // Left open by an earlier version: made private again.
    fs::permissions(dir(), fs::perms(0755));
    {
        auto m = start();
        EXPECT_EQ(fs::status(dir()).permissions(), fs::perms(0700));
    }
    // A link put where the folder goes is refused, not followed.
    fs::remove_all(base);
    fs::create_directories(base / "elsewhere");
    // The link leads to a usable directory, so following it would work; the refusal is due to the
    // link alone.
    fs::create_directory_symlink(base / "elsewhere", dir());
    auto linked = TempFileManager::start(base.string(), timing());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "创建临时文件目录失败: temporary directory " + dir().string() +
                                            " is a symbolic link");
    // Past this point the effective user is root, which is why the expected message below can name
    // uid 0.
    if (::geteuid() != 0) return;  // handing the folder to another user needs root
    // Removes the link itself and leaves the directory it points to.
    fs::remove(dir());
    fs::create_directories(dir());
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    auto foreign = TempFileManager::start(base.string(), timing());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "创建临时文件目录失败: temporary directory " + dir().string() +
                                             " is owned by uid 65534, not by this service's user (uid 0)");
}

TEST_F(TempFileManagerTest, UncreatableDirectoryFailsTheStart) {
    fs::create_directories(base);
    std::ofstream(base / "temp_files") << "a file where the directory goes";
    auto m = TempFileManager::start(base.string(), timing());
    ASSERT_FALSE(m);
    // Only the fixed prefix is compared, as the rest is the detail of the failure.
    EXPECT_EQ(m.error().message().rfind("创建临时文件目录失败: ", 0), 0u) << m.error().message();
}

}  // namespace
