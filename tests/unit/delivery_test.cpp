/*
 * Checks how an archive entry is delivered, as a preview over a recorded channel or as a file on
 * disk. Fake readers count what is decoded, fail at a chosen place and call back into the test in
 * mid-copy, so the order of reading and sending can be checked too. Range previews make copies
 * through a temp file manager that the fixture installs in a global, and their tests check that no
 * copy stays behind. The extraction floor and the placement journal outlive a single call, so a
 * test that sets them puts them back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/run_mode.hpp"
#include "delivery/byte_range.hpp"
#include "delivery/content_type.hpp"
#include "delivery/deliver_entry.hpp"
#include "delivery/extraction.hpp"
#include "delivery/placement_journal.hpp"
#include "delivery/preview.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"
#include "support/recording_channel.hpp"
#include "tempfiles/temp_file_manager.hpp"

using namespace cratelens;
using cratelens::testing::TestRequest;
namespace fs = std::filesystem;

namespace {

// Serves a string, or its first failAt bytes and then an error, so the code under test has already
// taken data when the failure comes. failAt must not exceed the string's length.
class StringReader : public Reader {
public:
    explicit StringReader(std::string data, std::optional<size_t> failAt = std::nullopt)
        : data_(std::move(data)), failAt_(failAt) {}
    Result<size_t> read(std::span<char> buf) override {
        // Once failAt is reached, further reads give the error again, not an end of data that
        // could pass for success.
        if (failAt_ && pos_ >= *failAt_) return Error("flate: corrupt input");
        size_t limit = failAt_ ? *failAt_ : data_.size();
        size_t n = std::min(buf.size(), limit - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::optional<size_t> failAt_;
    size_t pos_ = 0;
};

// Byte i is the last digit of i, so a piece that is lost or shifted shows in a comparison unless
// the shift is a multiple of ten.
std::string digits(size_t n) {
    std::string s(n, '0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
    return s;
}

// The process id keeps test processes running side by side apart, and the counter does so for
// directories within one process. The destructor removes the whole tree, so files made inside need
// no cleanup of their own.
struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("cratelens-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))) {
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

}  // namespace

TEST(ContentTypes, ByExtensionOnly) {
    // The two answers are independent: "clip.ts" has no known type yet counts as text, and
    // "logo.svg" has a type yet does not. Just the last extension of the base name matters, in any
    // letter case, so "backup.tar.gz" goes by ".gz" and the dot in "dir.old" is not looked at.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"Video.MP4", "video/mp4", false},
        {"NOTES.TXT", "text/plain", true},
        {"README", "application/octet-stream", false},
        {"backup.tar.gz", "application/octet-stream", false},
        {"dir.old/Makefile", "application/octet-stream", false},
        {".json", "application/json", true},
        {"clip.ts", "application/octet-stream", true},
        {"logo.svg", "image/svg+xml", false},
        {"config.yml", "application/octet-stream", true},
        {"notes.", "application/octet-stream", false},
        {"a/page.HTM", "text/html", true},
        {"film.mov", "video/quicktime", false},
    };
    for (const auto& [name, type, text] : cases) {
        EXPECT_EQ(getContentType(name), type) << name;
        EXPECT_EQ(isTextFile(name), text) << name;
    }
}

TEST(TextPreview, CutsAtTheLimitAndIgnoresRanges) {
    http::Headers h;
    h.set("Range", "bytes=0-9");
    TestRequest req("/api/extract", h);
    StringReader data(digits(300 * 1024));
    ASSERT_OK(previewFile(data, "docs/notes.txt", req.context));
    (void)req.context.finish();  // the recorded reply is what is checked
    EXPECT_EQ(req.channel.status, 200);
    // 102400 is 100 KiB. A cut preview is still a plain 200, and neither the cut nor the ignored
    // Range shows in the status.
    EXPECT_EQ(req.channel.body, digits(300 * 1024).substr(0, 102400));
    EXPECT_EQ(req.channel.headers.get("Content-Type"), "text/plain");
    EXPECT_EQ(req.channel.headers.get("Content-Disposition"), "inline; filename=\"notes.txt\"");
    EXPECT_FALSE(req.channel.headers.has("Accept-Ranges"));
}

TEST(RangeGrammar, SingleRangesAgainstASize) {
    struct Case {
        std::string set;
        std::int64_t size;
        // -1: unsatisfiable (416); otherwise the bytes served.
        std::int64_t start, end;
    };
    // Reading a range takes two steps: parseRangeSet judges the syntax and resolveRange applies
    // the size. Numbers too big for 64 bits still parse, so a huge end is clamped to 999 and a
    // huge start is unsatisfiable, the same as for smaller numbers past the size. A suffix longer
    // than the entry, "-5000" of 1000, starts at 0.
    const std::vector<Case> cases = {
        {"0-", 1000, 0, 999},
        {"100-199", 1000, 100, 199},
        {"999-999", 1000, 999, 999},
        {"500-2000", 1000, 500, 999},  // an end past the size is clamped
        {"0-99999999999999999999", 1000, 0, 999},
        {"-100", 1000, 900, 999},  // a suffix: the last bytes
        {"-5000", 1000, 0, 999},
        {"-1", 1, 0, 0},
        {"-0", 1000, -1, -1},
        {"1000-", 1000, -1, -1},
        {"99999999999999999999-", 1000, -1, -1},
        {"0-", 0, -1, -1},
        {"-5", 0, -1, -1},
        {" 5-9 ", 1000, 5, 9},  // whitespace and empty elements of the list
        {",5-9,", 1000, 5, 9},
    };
    for (const auto& c : cases) {
        auto asked = parseRangeSet(c.set);
        ASSERT_TRUE(asked) << c.set;
        auto r = resolveRange(*asked, c.size);
        // The set parsed, so a failure here is a 416. A set that does not parse is ignored
        // instead, and the whole entry is sent.
        if (c.start < 0) {
            EXPECT_FALSE(r) << c.set;
            continue;
        }
        ASSERT_TRUE(r) << c.set;
        EXPECT_EQ(r->start, c.start) << c.set;
        EXPECT_EQ(r->end, c.end) << c.set;
    }
}

TEST(RangeGrammar, InvalidSyntaxAndSeveralRangesAreIgnored) {
    // "200-100" belongs here because a reversed range is a syntax error, not an unsatisfiable one.
    // "0-99,200-299" is well formed, but several ranges are not served. Signs, inner spaces and
    // hex, which looser number parsers accept, must not get through.
    for (const char* set : {"", "abc-def", "100", "+5-+9", "200-100", "-", "--5", "1-2-3", "0x10-20", "5 -9",
                            "5-9x", "-+5", "0-99,200-299", "0-0,-1", ","}) {
        EXPECT_FALSE(parseRangeSet(set)) << set;
    }
}

namespace {

// An entry of `size` bytes (byte i is i % 251) given in chunks of `chunk`,
// counting what was read; can fail at its end, as a CRC mismatch does, or call
// `onRead` before each read.
class EntryReader : public Reader {
public:
    EntryReader(std::uint64_t size, size_t chunk = 64 * 1024) : size_(size), chunk_(chunk) {}
    Result<size_t> read(std::span<char> buf) override {
        ++reads;
        // Runs after the count goes up and before any byte is given, so the first call gets 1 and
        // pos still shows what earlier reads gave.
        if (onRead) onRead(reads);
        size_t n = static_cast<size_t>(std::min<std::uint64_t>({buf.size(), chunk_, size_ - pos}));
        // The error takes the place of the end of data. The whole content has been handed out by
        // then, so a consumer learns of it only by reading once more after the last byte.
        if (n == 0 && failAtEnd) return Error("zip: checksum error");
        // 251 is prime, so the pattern does not line up with power-of-two chunks: byte 65536 is
        // 25, not 0, and a chunk placed at the wrong offset changes the content.
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos + i) % 251);
        pos += n;
        return n;
    }
    // Gives the expected content of the half-open range [from, to), by the same formula as read().
    static std::string bytes(std::uint64_t from, std::uint64_t to) {
        std::string s;
        for (std::uint64_t i = from; i < to; ++i) s.push_back(static_cast<char>(i % 251));
        return s;
    }
    // Bytes handed out so far; tests read it to learn how much of the entry was decoded.
    std::uint64_t pos = 0;
    int reads = 0;
    bool failAtEnd = false;
    std::function<void(int)> onRead;

private:
    std::uint64_t size_;
    size_t chunk_;
};

// A temporary file manager installed as the service's for one test.
class RangePreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = TempFileManager::start(dir.path.string(), TempFileManager::Timing{});
        ASSERT_OK(m);
        manager = std::move(*m);
        // The preview code finds the manager through this global, which does not own it; the
        // fixture does.
        tempManager = manager.get();
    }
    // Runs before the fixture's members are destroyed, so the global does not point at a manager
    // that is gone.
    void TearDown() override { tempManager = nullptr; }
    // Counts just the .tmp files, so other files the manager may keep beside them do not matter.
    size_t copiesLeft() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir.path / "temp_files"))
            n += e.path().extension() == ".tmp";
        return n;
    }
    // Declared before the manager and so destroyed after it: the directory is still there while
    // the manager shuts down.
    TempDir dir;
    std::unique_ptr<TempFileManager> manager;
};

TestRequest rangeRequest(const std::string& range) {
    http::Headers h;
    h.set("Range", range);
    return TestRequest("/api/extract", h);
}

}  // namespace

TEST_F(RangePreviewTest, KnownSizeCopiesOnlyUpToTheRangesEnd) {
    // 8388608 bytes, or 128 reads of 64 KiB.
    const std::uint64_t size = 8 << 20;
    struct Case {
        std::string range;
        int status;
        std::uint64_t from, to;  // bytes served
        std::uint64_t readAtMost;
    };
    // The read limits follow from the 64 KiB chunks: a range ending at byte 70000 needs 70001
    // bytes, which is two chunks. This entry can neither skip nor restart, so the last 100 bytes
    // cost a read of all that comes before them.
    const std::vector<Case> cases = {
        {"bytes=0-0", 206, 0, 1, 64 * 1024},
        {"bytes=1000-70000", 206, 1000, 70001, 128 * 1024},
        {"bytes=-100", 206, size - 100, size, size},
        {"bytes=8388600-99999999", 206, size - 8, size, size},
        {"bytes=8388608-", 416, 0, 0, 0},  // no copy, nothing read
        {"bytes=-0", 416, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto req = rangeRequest(c.range);
        EntryReader entry(size);
        ASSERT_OK(previewFileWithRange(entry, "media/clip.mp4", req.context, static_cast<std::int64_t>(size)))
            << c.range;
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, c.status) << c.range;
        EXPECT_LE(entry.pos, c.readAtMost) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(req.channel.body, EntryReader::bytes(c.from, c.to)) << c.range;
            EXPECT_EQ(req.channel.headers.get("Content-Range"), "bytes " + std::to_string(c.from) + "-" +
                                                                     std::to_string(c.to - 1) + "/" +
                                                                     std::to_string(size));
        } else {
            EXPECT_EQ(req.channel.headers.get("Content-Range"), "bytes */" + std::to_string(size));
            EXPECT_EQ(req.channel.body, "");
        }
    }
    EXPECT_EQ(copiesLeft(), 0u);
}

TEST_F(RangePreviewTest, ReplyBeginsWhileTheCopyGoesOn) {
    auto req = rangeRequest("bytes=100000-");
    EntryReader entry(1 << 20);
    std::vector<size_t> sentBeforeRead;
    // Notes how much of the reply had gone out before each read. Two reads reach byte 131072,
    // which is past the range's start at 100000, so at index 2 up to 31072 requested bytes can
    // already be sent.
    entry.onRead = [&](int) { sentBeforeRead.push_back(req.channel.body.size()); };
    ASSERT_OK(previewFileWithRange(entry, "a.bin", req.context, 1 << 20));
    EXPECT_EQ(req.channel.body, EntryReader::bytes(100000, 1 << 20));
    // By the third read the first requested bytes had gone out.
    ASSERT_GT(sentBeforeRead.size(), 3u);
    EXPECT_GT(sentBeforeRead[2], 0u);
    EXPECT_EQ(copiesLeft(), 0u);
}

TEST_F(RangePreviewTest, TheLastByteWaitsForTheEntrysOwnChecks) {
    // The range reaches the entry's end, whose read fails (a CRC mismatch):
    // the reply must not look complete.
    auto req = rangeRequest("bytes=0-");
    // Five reads give the 300000 bytes and the sixth fails. The sender therefore has to ask for
    // the end of the entry before it lets go of the last byte.
    EntryReader entry(300000);
    entry.failAtEnd = true;
    auto err = previewFileWithRange(entry, "a.bin", req.context, 300000);
    ASSERT_TRUE(err);
    // The entry's own message comes last, behind the prefix that the copying step puts before it.
    EXPECT_EQ(err->message(), "写入临时文件失败: zip: checksum error");
    EXPECT_LT(req.channel.body.size(), 300000u);
    EXPECT_EQ(copiesLeft(), 0u);
}

TEST_F(RangePreviewTest, CopyStopsWhenTheClientGoesAway) {
    // The first range sends data while it copies, so a failed send could reveal that the client
    // has left. The second has nothing to send until about the 107th read, so the copy itself has
    // to ask the channel.
    for (std::string range : {"bytes=0-", "bytes=7000000-7000001"}) {
        auto req = rangeRequest(range);
        EntryReader entry(8 << 20);
        entry.onRead = [&](int reads) { req.channel.gone = reads >= 3; };
        auto err = previewFileWithRange(entry, "a.bin", req.context, 8 << 20);
        ASSERT_TRUE(err) << range;
        EXPECT_EQ(err->message(), "the client went away");
        // The client leaves during the third read, and no fourth follows; the whole entry would
        // take 128.
        EXPECT_EQ(entry.reads, 3) << range;
    }
    EXPECT_EQ(copiesLeft(), 0u);
}

TEST_F(RangePreviewTest, UnknownSizeIsLearntByReadingToTheEnd) {
    struct Case {
        std::string range;
        int status;
        std::uint64_t from, to;
    };
    // For a suffix the start is known only at the end of the entry: the last 1234 of 5000 bytes
    // begin at 3766. Until then the latest bytes have to be kept, whichever they turn out to be.
    const std::vector<Case> cases = {
        {"bytes=-10", 206, 4990, 5000},
        {"bytes=-1234", 206, 3766, 5000},  // its ring wraps several times, in mid-chunk
        {"bytes=-9999", 206, 0, 5000},
        {"bytes=100-199", 206, 100, 200},
        {"bytes=4000-9999", 206, 4000, 5000},
        {"bytes=5000-", 416, 0, 0},
    };
    for (const auto& c : cases) {
        auto req = rangeRequest(c.range);
        // Chunks of 700 divide neither 5000 nor the ranges' limits, so those limits fall inside a
        // chunk.
        EntryReader entry(5000, 700);
        ASSERT_OK(previewFileWithRange(entry, "v.bin", req.context)) << c.range;
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, c.status) << c.range;
        EXPECT_EQ(req.channel.body, EntryReader::bytes(c.from, c.to)) << c.range;
        if (c.status == 416) {
            // The total is known here only because the entry was read to its end before the reply
            // was made.
            EXPECT_EQ(req.channel.headers.get("Content-Range"), "bytes */5000");
        }
    }
    EXPECT_EQ(copiesLeft(), 0u);
}

namespace {

// An entry that can start again at every multiple of `spacing`, as a gzip
// stream at its resume points; counts the bytes read since it last started.
class RestartableEntry final : public EntryReader, public Restartable {
public:
    RestartableEntry(std::uint64_t size, std::uint64_t spacing) : EntryReader(size), spacing_(spacing) {}
    Result<size_t> read(std::span<char> buf) override {
        auto n = EntryReader::read(buf);
        // Failed reads add nothing, so the count is of bytes really decoded since the last start.
        if (n) readSinceStart += *n;
        return n;
    }
    Restartable* restartable() override { return this; }
    // Returns the place from which reading goes on, at or before offset; the caller has to discard
    // the bytes between. For offset 5000000 with a spacing of 1048576 the point is 4194304, which
    // leaves 805696 bytes to discard.
    Result<std::uint64_t> restartNear(std::uint64_t offset) override {
        const std::uint64_t point = offset / spacing_ * spacing_;
        // If the present place already lies between the point and the offset, going on from it
        // costs less than a restart, so nothing is reset and no restart is counted.
        if (pos <= offset && point <= pos) return pos;
        pos = point;
        readSinceStart = 0;
        ++restarts;
        return pos;
    }
    std::uint64_t readSinceStart = 0;
    int restarts = 0;

private:
    std::uint64_t spacing_;
};

// The sizes of the copies the manager logged, in order.
std::vector<std::uint64_t> copySizes(const std::string& log) {
    std::vector<std::uint64_t> sizes;
    // The copies are gone when the test looks, so their sizes are taken from the manager's log.
    // This text must match its wording, or no copies are found. stoull stops at the first
    // character that is not a digit.
    const std::string mark = "(大小: ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        sizes.push_back(std::stoull(log.substr(at + mark.size())));
    return sizes;
}

}  // namespace

// An entry of unknown size that can start again is read to its end once,
// copying nothing, then decoded again only from its last place before the
// range: the copy holds the range and nothing else. With the size known (as
// remembered from such a read) the first read is spared too.
TEST_F(RangePreviewTest, AnEntryThatCanRestartIsCopiedOnlyOverItsRange) {
    const std::uint64_t size = 8 << 20, spacing = 1 << 20;
    struct Case {
        std::string range;
        int status;
        std::uint64_t from, to;  // bytes served
    };
    const std::vector<Case> cases = {
        {"bytes=-100", 206, size - 100, size},
        {"bytes=0-99", 206, 0, 100},
        {"bytes=5000000-5000099", 206, 5000000, 5000100},
        {"bytes=7000000-", 206, 7000000, size},
        {"bytes=8388600-99999999", 206, size - 8, size},
        {"bytes=8388608-", 416, 0, 0},
    };
    // With the size unknown, -1 is passed and the entry is first read to its end; with it known,
    // that read must not happen. The replies have to be the same in both passes.
    for (bool sizeKnown : {false, true}) {
        for (const auto& c : cases) {
            const std::string label = c.range + (sizeKnown ? " (size known)" : "");
            auto req = rangeRequest(c.range);
            RestartableEntry entry(size, spacing);
            ::testing::internal::CaptureStderr();
            auto err = previewFileWithRange(entry, "a.bin", req.context, sizeKnown ? static_cast<std::int64_t>(size) : -1);
            (void)req.context.finish();  // the recorded reply is what is checked
            // Fetched before the first ASSERT: a failing one leaves the test, and a capture still
            // running would abort the next attempt to capture.
            const std::string log = ::testing::internal::GetCapturedStderr();
            ASSERT_FALSE(err) << label << ": " << err->message();
            EXPECT_EQ(req.channel.status, c.status) << label;
            if (c.status == 416) {
                EXPECT_EQ(req.channel.headers.get("Content-Range"), "bytes */" + std::to_string(size)) << label;
                EXPECT_EQ(req.channel.body, "") << label;
                EXPECT_EQ(copySizes(log), std::vector<std::uint64_t>{}) << label;
                continue;
            }
            EXPECT_EQ(req.channel.headers.get("Content-Range"),
                      "bytes " + std::to_string(c.from) + "-" + std::to_string(c.to - 1) + "/" + std::to_string(size))
                << label;
            EXPECT_EQ(req.channel.headers.get("Content-Length"), std::to_string(c.to - c.from)) << label;
            EXPECT_TRUE(req.channel.body == EntryReader::bytes(c.from, c.to)) << label;
            // Exactly one copy, as long as the range itself: neither the bytes discarded after the
            // restart nor those of the first read to the end are stored.
            EXPECT_EQ(copySizes(log), std::vector<std::uint64_t>{c.to - c.from}) << label;
            // Decoded since the last start: from the point before the range to its end.
            EXPECT_LE(entry.readSinceStart, c.to - c.from + spacing) << label;
            // With the size known, "bytes=0-99" starts where the entry already stands and needs no
            // restart. With it unknown, the first read has left the entry at its end, beyond the
            // start of these ranges, so it goes back exactly once.
            if (sizeKnown) EXPECT_LE(entry.restarts, 1) << label;
            else EXPECT_EQ(entry.restarts, 1) << label;
        }
    }
    EXPECT_EQ(copiesLeft(), 0u);
}

TEST_F(RangePreviewTest, IgnoredRangesSendTheWholeEntryWithoutACopy) {
    // These use the right unit but hold no single valid range, so the header is ignored: the reply
    // is a plain 200 that still offers ranges.
    for (std::string range : {"bytes=", "bytes=abc-def", "bytes=0-9,20-29", "bytes=9-5"}) {
        auto req = rangeRequest(range);
        EntryReader entry(5000);
        ASSERT_OK(previewFileWithRange(entry, "a.mp4", req.context, 5000));
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, 200) << range;
        EXPECT_EQ(req.channel.body.size(), 5000u) << range;
        EXPECT_EQ(req.channel.headers.get("Accept-Ranges"), "bytes") << range;
        EXPECT_FALSE(req.channel.headers.has("Content-Range")) << range;
    }
    // Looks at the manager's own list, so it shows that no copy is registered, beyond the files
    // being gone.
    EXPECT_TRUE(manager->snapshot().empty());
}

// A preview that always goes through a copy, worded as RAR's.
static RangePreview alwaysCopying(std::string_view contentType, std::string_view disposition) {
    RangePreview how;
    how.contentType = contentType;
    how.disposition = disposition;
    how.copyPrefix = "rar-preview";
    how.alwaysCopies = true;
    // Put before an error that stops the copy, so the reply to a failure names the step in this
    // format's words.
    how.copyFailed = "创建临时文件失败: ";
    return how;
}

TEST_F(RangePreviewTest, AlwaysCopyingPreviewStreamsTheWholeEntryAsItIsCopied) {
    const RangePreview how = alwaysCopying("application/pdf", "inline; filename=\"docs/a.pdf\"");
    // Runs with the size unknown and then known; the client must get the same bytes and status
    // either way.
    for (std::int64_t size : {std::int64_t{-1}, std::int64_t{600000}}) {
        TestRequest req("/api/extract");
        EntryReader entry(600000);
        std::vector<size_t> sentBeforeRead;
        entry.onRead = [&](int) { sentBeforeRead.push_back(req.channel.body.size()); };
        ASSERT_OK(previewWithRanges(entry, size, how, req.context));
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, 200);
        EXPECT_EQ(req.channel.body, EntryReader::bytes(0, 600000));
        EXPECT_EQ(req.channel.headers.get("Accept-Ranges"), "bytes");
        // The entry takes ten reads, so bytes already sent at the fourth show that the reply does
        // not wait for the finished copy. at() throws if there were fewer reads.
        EXPECT_GT(sentBeforeRead.at(3), 0u);
    }
    // A failing entry before anything was sent carries the format's wording.
    TestRequest req("/api/extract");
    // An entry of no bytes that fails at its end gives the error on its very first read, before
    // there is anything to send.
    EntryReader broken(0);
    broken.failAtEnd = true;
    auto err = previewWithRanges(broken, -1, how, req.context);
    ASSERT_TRUE(err);
    // Two prefixes stack up: the format's own, then that of the copying step, then the reader's
    // message.
    EXPECT_EQ(err->message(), "创建临时文件失败: 写入临时文件失败: zip: checksum error");
    // As no head has gone out, the caller can still answer with an error status.
    EXPECT_FALSE(req.channel.headSent);
    EXPECT_EQ(copiesLeft(), 0u);
}

// An entry that writes itself into the file it is given, a chunk per wait,
// as a helper program decoding it would; read() is used only when it was not
// asked to fill.
class FillingEntry : public EntryReader, public FileFiller {
public:
    using EntryReader::EntryReader;
    FileFiller* filler() override { return this; }
    // Keeps the descriptor without owning it, so the file must stay open until the filling is
    // over. The fd also shows the test that filling was asked for.
    Status startFilling(const File& file) override {
        fd = file.fd();
        return Ok;
    }
    // have is the number of bytes already in the file and so the offset for the next chunk. The
    // answer is the new total and whether the entry is done.
    Result<Progress> awaitFilled(std::uint64_t have) override {
        ++waits;
        // Called here and again inside read(), so one wait gives two calls; the fourth call, index
        // 3, falls in the second wait.
        if (onRead) onRead(waits);
        char buf[64 * 1024];
        auto n = read(buf);
        if (!n) return n.takeError();
        // The end is reported by a wait of its own, after the last bytes were written, so a
        // failure at the end comes when the file already holds the full content.
        if (*n == 0) return Progress{have, true};
        // pwrite leaves the file's own position alone, so a reader sharing the descriptor is not
        // disturbed.
        EXPECT_EQ(::pwrite(fd, buf, *n, static_cast<off_t>(have)), static_cast<ssize_t>(*n));
        return Progress{have + *n, false};
    }
    int fd = -1;
    int waits = 0;
};

TEST_F(RangePreviewTest, AnEntryThatFillsItsCopyItselfIsSentAsItGoes) {
    const RangePreview how = alwaysCopying("video/mp4", "inline; filename=\"v.mp4\"");
    const std::uint64_t size = 600000;
    struct Case {
        std::string range;  // none: the whole entry
        std::int64_t knownSize;
        bool fills;  // only a copy of the whole entry, of known size
        std::uint64_t from, to;
    };
    // "bytes=0-" covers the whole entry, so it fills as a request without a range does. Without a
    // known size, or for part of the entry, the copy is made through read() instead.
    const std::vector<Case> cases = {
        {"", 600000, true, 0, size},
        {"bytes=0-", 600000, true, 0, size},
        {"", -1, false, 0, size},
        {"bytes=0-99", 600000, false, 0, 100},
        {"bytes=1000-", 600000, false, 1000, size},
    };
    for (const auto& c : cases) {
        auto req = c.range.empty() ? TestRequest("/api/extract") : rangeRequest(c.range);
        FillingEntry entry(size);
        std::vector<size_t> sentBeforeWait;
        entry.onRead = [&](int) { sentBeforeWait.push_back(req.channel.body.size()); };
        ASSERT_OK(previewWithRanges(entry, c.knownSize, how, req.context)) << c.range;
        (void)req.context.finish();  // the recorded reply is what is checked
        // fd stays -1 unless startFilling was called, so it tells which of the two ways the copy
        // was made.
        EXPECT_EQ(entry.fd >= 0, c.fills) << c.range;
        EXPECT_EQ(req.channel.body, EntryReader::bytes(c.from, c.to)) << c.range;
        if (c.fills) {
            // Index 3 is noted in the second wait, when the first chunk is in the file; by then
            // part of it must have been sent.
            EXPECT_GT(sentBeforeWait.at(3), 0u) << c.range;
        }
    }
    // A failure at the end holds the last byte back; the copy goes either way.
    TestRequest req("/api/extract");
    FillingEntry broken(size);
    broken.failAtEnd = true;
    auto err = previewWithRanges(broken, static_cast<std::int64_t>(size), how, req.context);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "创建临时文件失败: 写入临时文件失败: zip: checksum error");
    // Just one byte is missing: the rest went out while the file filled, and the last was held
    // until the entry had confirmed its end.
    EXPECT_EQ(req.channel.body.size(), size - 1);
    EXPECT_EQ(copiesLeft(), 0u);
    // Room for the whole entry is claimed before it starts writing: short of
    // it, the entry is never started and nothing is sent.
    manager->setFreeSpaceFloor(std::uint64_t{1} << 62);
    TestRequest full("/api/extract");
    FillingEntry unwritten(size);
    err = previewWithRanges(unwritten, static_cast<std::int64_t>(size), how, full.context);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("No space left on device"), std::string::npos) << err->message();
    EXPECT_EQ(unwritten.fd, -1);
    EXPECT_FALSE(full.channel.headSent);
    EXPECT_EQ(copiesLeft(), 0u);
}

TEST(RangePreview, WithoutRangeStreamsWholeEntry) {
    // The unit has to be exactly "bytes": "Bytes" and "items" get the whole entry with ranges
    // declared as "none", while a request without a range is told that they are available.
    for (auto [range, accept] : std::vector<std::pair<std::string, std::string>>{
             {"", "bytes"}, {"Bytes=0-99", "none"}, {"items=0-99", "none"}}) {
        http::Headers h;
        if (!range.empty()) h.set("Range", range);
        TestRequest req("/x", h);
        StringReader data(digits(5000));
        ASSERT_OK(previewFileWithRange(data, "dir/clip.mp4", req.context));
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, 200) << range;
        EXPECT_EQ(req.channel.body.size(), 5000u) << range;
        EXPECT_EQ(req.channel.headers.get("Accept-Ranges"), accept) << range;
        EXPECT_EQ(req.channel.headers.get("Content-Disposition"), "inline; filename=\"clip.mp4\"");
        // No size was passed in, so there is no length to announce before the entry has been read.
        EXPECT_FALSE(req.channel.headers.has("Content-Length"));
    }
}

TEST(Permissions, ExtensionRuleOrStoredBits) {
    // The results fit the extension's mode joined with the stored permission bits: 0644 with 0600
    // stays 0644, and with 0777 becomes 0777. Stored bits can add permissions but not take them
    // away, and the setuid bit of 04755 is dropped.
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> cases = {
        {"run.sh", 0, 0755},     {"README", 0, 0755},      {"Photo.JPG", 0, 0644}, {"INSTALL.SH", 0, 0755},
        {"notes.txt", 0600, 0644}, {"run.sh", 0700, 0755}, {"notes.txt", 0777, 0777}, {"a.txt", 04755, 0755},
    };
    for (const auto& [name, stored, mode] : cases) EXPECT_EQ(extractedFileMode(name, stored), mode) << name;
}

TEST(Extraction, WritesRepliesAndRefusesToReplaceWithoutOverwrite) {
    TempDir dir;
    // The reply checked below carries debugPath and the full path in its message, which is what
    // dev mode is switched on for.
    SetDevMode(true);
    std::string out = (dir.path / "run.sh").string();
    {
        TestRequest req("/x");
        StringReader data("echo hi\n");
        ASSERT_OK(writeExtractedFile(data, out, req.context, false));
        EXPECT_EQ(req.channel.status, 200);
        auto j = nlohmann::json::parse(req.channel.body);
        EXPECT_EQ(j["path"], "run.sh");
        EXPECT_EQ(j["debugPath"], out);
        EXPECT_EQ(j["message"], "文件已解压到 " + out);
        // The keys come in alphabetical order, so debugPath leads; these 13 characters pin that
        // order in the raw text, which parsing would hide.
        EXPECT_EQ(req.channel.body.substr(0, 13), "{\"debugPath\":");
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    {
        TestRequest req("/x");
        StringReader data("other");
        // The same target again without overwrite. The error carries the path as well as the
        // message, so a caller can word its own reply.
        auto err = writeExtractedFile(data, out, req.context, false);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->isExistsPathError());
        EXPECT_EQ(err->path(), out);
        EXPECT_EQ(err->message(), "extract " + out + ": file already exists");
        EXPECT_FALSE(req.channel.headSent);
    }
}

TEST(Extraction, FailedCopyLeavesExistingFileUntouchedAndNoPartialFile) {
    TempDir dir;
    std::string out = (dir.path / "data.bin").string();
    std::ofstream(out) << "precious";
    TestRequest req("/x");
    // Fails after 4096 bytes of 1 MiB. Overwriting is allowed here, so it is the failure alone
    // that must keep the old file in place.
    StringReader data(digits(1 << 20), 4096);
    auto err = writeExtractedFile(data, out, req.context, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "flate: corrupt input");
    std::ifstream in(out);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "precious");
    // One entry in the directory means that no partial copy was left beside the old file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(Extraction, ReplacesASymlinkInsteadOfWritingThroughIt) {
    TempDir dir;
    std::string victim = (dir.path / "victim.txt").string();
    std::ofstream(victim) << "keep";
    std::string out = (dir.path / "link.txt").string();
    // Opening the link for writing would follow it and empty the victim. Replacing the name itself
    // leaves the victim alone and turns the link into a regular file.
    fs::create_symlink(victim, out);
    TestRequest req("/x");
    StringReader data("new");
    ASSERT_OK(writeExtractedFile(data, out, req.context, true));
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "keep");
    EXPECT_FALSE(fs::is_symlink(out));
}

namespace {

// Gives data in chunks of `chunk` bytes and calls onRead before each read.
class ChunkedReader : public Reader {
public:
    ChunkedReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    // Gets the bytes given before this read, so a test can act at a chosen point of the copy.
    std::function<void(size_t pos)> onRead;
    Result<size_t> read(std::span<char> buf) override {
        if (onRead) onRead(pos_);
        size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};

// Directory order is unspecified, so the result can be compared with a list of at most one name.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

// Nothing is visible under any name until the copy is complete, so a crash
// leaves nothing; runs of zeros become holes, wherever the chunks fall.
TEST(Extraction, InvisibleUntilCompleteAndZerosStayHoles) {
    struct Case {
        std::string data;
        size_t chunk;
    };
    const std::string zeros8m(8 << 20, '\0');
    // Chunks of 1000 and 777 bytes do not fall on disk blocks, so runs of zeros begin and end in
    // mid-chunk. The third case ends in zeros: a hole there needs the file's length set
    // explicitly, since no write follows it.
    const Case cases[] = {
        {zeros8m + "tail", 256 * 1024},
        {"head" + std::string(1 << 20, '\0') + "tail", 1000},
        {"abc" + std::string(10000, '\0') + "def" + std::string(5000, '\0'), 777},
        {"", 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string out = (dir.path / "entry.bin").string();
        ChunkedReader data(c.data, c.chunk);
        std::vector<std::string> seen;
        data.onRead = [&](size_t pos) {
            // Looks once, at the first read after some data was taken. The marker tells a
            // directory found empty from one that was not looked at.
            if (pos > 0 && seen.empty()) seen = namesIn(dir.path), seen.push_back("(looked)");
        };
        TestRequest req("/x");
        ASSERT_OK(writeExtractedFile(data, out, req.context, false));
        // An empty entry has pos 0 at its one read, so the look does not happen.
        if (!c.data.empty()) {
            EXPECT_EQ(seen, std::vector<std::string>{"(looked)"}) << "visible during the copy";
        }
        EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"entry.bin"});
        std::ifstream in(out, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of zeros.
        EXPECT_TRUE(content == c.data) << "content differs, size " << content.size();
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size. The 8 MiB of
        // zeros stored as data would take 16384 of them; 64 KiB leaves room for the blocks around
        // the real data.
        EXPECT_LE(st.st_blocks * 512, 64 * 1024) << "zeros written as data, size " << c.data.size();
    }
}

// Without overwrite, a name that appears while the entry is copied is kept:
// the check and the placing are one step.
TEST(Extraction, NameAppearingDuringTheCopyIsNotReplaced) {
    TempDir dir;
    const std::string out = (dir.path / "a.txt").string();
    ChunkedReader data(digits(100000), 1000);
    data.onRead = [&](size_t pos) {
        // Chunks of 1000 pass through exactly 50000, halfway, so the other file appears after any
        // check made before the copy and before the placing.
        if (pos == 50000) std::ofstream(out) << "theirs";
    };
    TestRequest req("/x");
    auto err = writeExtractedFile(data, out, req.context, false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isExistsPathError());
    EXPECT_EQ(err->path(), out);
    EXPECT_EQ(cratelens::testing::readFileText(out), "theirs");
    // Also shows that the finished but refused copy was removed.
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(req.channel.headSent);
}

// The same for a format that checks the target before reading and words the
// refusal itself: the early check does not stand in for the atomic placing.
TEST(Extraction, WordedExtractionKeepsANameThatAppearsDuringTheCopy) {
    struct Entry final : FoundEntry {
        std::function<void(size_t)> onRead;
        Result<std::unique_ptr<FileReader>> open() override {
            struct Stream final : FileReader {
                ChunkedReader data{digits(100000), 1000};
                Result<size_t> read(std::span<char> buf) override { return data.read(buf); }
                Status close() override { return Ok; }
            };
            auto s = std::make_unique<Stream>();
            // The stream takes its own copy of the callback, so onRead has to be set on the entry
            // before open() is called.
            s->data.onRead = onRead;
            return std::unique_ptr<FileReader>(std::move(s));
        }
    };
    TempDir dir;
    // The archive's path serves just to place the target: "dir/a.txt" goes to a.txt beside the
    // archive. No x.rar is made, as the entry supplies its own data.
    const std::string archive = (dir.path / "x.rar").string(), out = (dir.path / "a.txt").string();
    Entry entry;
    entry.onRead = [&](size_t pos) {
        if (pos == 50000) std::ofstream(out) << "theirs";
    };
    DeliveryPolicy policy;
    policy.wording.targetExists = "exists: ";
    const std::string file = "dir/a.txt", action = "extract";
    TestRequest req("/x");
    auto err = deliverEntry(entry, {archive, file, action, Action::Extract, false}, policy, req.context);
    ASSERT_TRUE(err);
    // The format's prefix and the path replace the usual wording, though the refusal comes from
    // the placing step and not from an early check.
    EXPECT_EQ(err->message(), "exists: " + out);
    EXPECT_EQ(cratelens::testing::readFileText(out), "theirs");
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(req.channel.headSent);
}

TEST(Extraction, FreeSpaceFloorStopsDataButNotHoles) {
    TempDir dir;
    // A floor as large as the file system: no byte of data may be written.
    setExtractionFreeSpaceFloor({~std::uint64_t{0}, 100});
    const std::string out = (dir.path / "a.txt").string();
    {
        StringReader data("some data");
        TestRequest req("/x");
        auto err = writeExtractedFile(data, out, req.context, true);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "write " + out + ": No space left on device");
        EXPECT_TRUE(namesIn(dir.path).empty());
    }
    {
        // A full MiB of zeros passes the same floor that stopped nine bytes of data, because holes
        // take no space.
        StringReader data(std::string(1 << 20, '\0'));
        TestRequest req("/x");
        EXPECT_OK(writeExtractedFile(data, out, req.context, true));
        EXPECT_EQ(fs::file_size(out), 1u << 20);
    }
    // The floor applies to later extractions too, so it is put back. The write that follows shows
    // that data passes again, here replacing the file of holes.
    setExtractionFreeSpaceFloor({});
    StringReader data("some data");
    TestRequest req("/x");
    EXPECT_OK(writeExtractedFile(data, out, req.context, true));
}

// A replacing extraction records its hidden name while it exists; what a
// killed run's records still list is removed at the next start, but only a
// regular file of the hidden form beneath the archives root.
TEST(Extraction, HiddenNamesOfAKilledRunAreRemovedAtTheNextStart) {
    // One directory for the records, one as the archives root and one beyond it, where nothing may
    // be removed.
    TempDir journal, root, outside;
    fs::create_directories(root.path / "sub");
    auto make = [](const fs::path& p) { std::ofstream(p) << "left"; };
    const fs::path left = root.path / "sub" / ".a.txt.123.part";
    const fs::path notHidden = root.path / "sub" / "c.txt";
    const fs::path elsewhere = outside.path / ".d.txt.7.part";
    // The folder and the link have names of the hidden form but are not regular files, so they
    // must stay.
    const fs::path folder = root.path / "sub" / ".b.txt.5.part";
    const fs::path link = root.path / "sub" / ".f.txt.9.part";
    make(left);
    make(notHidden);
    make(elsewhere);
    fs::create_directory(folder);
    fs::create_symlink(elsewhere, link);
    // The fourth path begins with the root's own text but climbs out through "..", so comparing
    // prefixes is not enough. The last names a file that is already gone, which must not stop the
    // cleaning.
    const std::string listed[] = {
        left.string(),
        notHidden.string(),
        elsewhere.string(),
        (root.path / "sub" / ".." / ".." / outside.path.filename() / ".d.txt.7.part").string(),
        folder.string(),
        link.string(),
        (root.path / "sub" / ".gone.txt.1.part").string(),
    };
    int n = 0;
    // A record is a small file of its own whose content is the path of one hidden name.
    for (const auto& path : listed) std::ofstream(journal.path / ("placing-" + std::to_string(n++) + ".note")) << path;

    startPlacementJournal(journal.path.string(), root.path.string());
    EXPECT_FALSE(fs::exists(left));
    // symlink_status looks at the link itself; exists() on the link would follow it and report on
    // its target.
    for (const auto& kept : {notHidden, elsewhere, folder, link}) EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    // A record goes even when the file it names is kept, so it is not tried again at a later
    // start.
    EXPECT_TRUE(namesIn(journal.path).empty());

    // A replacing extraction leaves no record behind once it is in place.
    const std::string out = (root.path / "sub" / "c.txt").string();
    StringReader data("new content");
    TestRequest req("/x");
    EXPECT_FALSE(writeExtractedFile(data, out, req.context, true));
    EXPECT_EQ(cratelens::testing::readFileText(out), "new content");
    EXPECT_TRUE(namesIn(journal.path).empty());
    {
        // The record lasts as long as this object: it is there after note() and gone at the end of
        // the block, whether or not the hidden file was ever made.
        PendingHiddenName pending;
        pending.note(root.path.string(), ".x.bin.4.part");
        ASSERT_EQ(namesIn(journal.path).size(), 1u);
    }
    EXPECT_TRUE(namesIn(journal.path).empty());
    startPlacementJournal("", "");  // no records from here on
}

namespace {

// "abc", a hole of kHole bytes, "xyz": reading the hole gives zeros (counted),
// and the hole can be passed over.
class SparseEntry : public Reader {
public:
    // 1 TiB: read as zeros it would take far too long, so code that fails to skip the hole shows
    // at once.
    static constexpr std::uint64_t kHole = std::uint64_t{1} << 40;
    static constexpr std::uint64_t kSize = kHole + 6;
    Result<size_t> read(std::span<char> buf) override {
        if (pos == kSize || buf.empty()) return size_t{0};
        // The hole covers offsets 3 up to 3 + kHole. Reads stop at its edges, so one read does not
        // mix zeros with letters.
        if (pos >= 3 && pos < 3 + kHole) {
            const size_t n = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), 3 + kHole - pos));
            std::memset(buf.data(), 0, n);
            zerosRead += n;
            pos += n;
            return n;
        }
        const char* data = pos < 3 ? "abc" + pos : "xyz" + (pos - 3 - kHole);
        const size_t n = std::min<size_t>(buf.size(), pos < 3 ? 3 - pos : kSize - pos);
        std::memcpy(buf.data(), data, n);
        pos += n;
        return n;
    }
    // Passes over at most max bytes and returns how many; outside the hole it returns 0, which
    // tells the caller to use read().
    std::uint64_t skipHole(std::uint64_t max) override {
        if (pos < 3 || pos >= 3 + kHole) return 0;
        const std::uint64_t n = std::min(max, 3 + kHole - pos);
        pos += n;
        return n;
    }
    std::uint64_t pos = 0;
    std::uint64_t zerosRead = 0;
};

}  // namespace

// A terabyte hole is passed over, never read as zeros, by a range copy and by
// an extraction; the extracted file keeps it as a hole, which the free-space
// floor does not count.
TEST_F(RangePreviewTest, HolesArePassedOverNotRead) {
    // The hole ends at offset h + 3, so h + 1 to h + 4 gives two zeros and then "xy". That body is
    // built with a length because it contains NUL bytes.
    constexpr std::uint64_t h = SparseEntry::kHole;
    const std::string zeros(1000, '\0');
    struct Case {
        std::string range;
        std::string body;
    };
    const Case cases[] = {
        {"bytes=0-0", "a"},
        {"bytes=1000-1999", zeros},
        {"bytes=" + std::to_string(h + 1) + "-" + std::to_string(h + 4), std::string("\0\0xy", 4)},
        {"bytes=-2", "yz"},
    };
    for (const auto& c : cases) {
        auto req = rangeRequest(c.range);
        SparseEntry entry;
        ASSERT_OK(previewFileWithRange(entry, "disk.img", req.context, SparseEntry::kSize)) << c.range;
        (void)req.context.finish();  // the recorded reply is what is checked
        EXPECT_EQ(req.channel.status, 206) << c.range;
        EXPECT_TRUE(req.channel.body == c.body) << c.range;
        // Holds even for the range that lies wholly inside the hole: the zeros sent did not come
        // from the entry's read().
        EXPECT_EQ(entry.zerosRead, 0u) << c.range;
    }
    EXPECT_EQ(copiesLeft(), 0u);

    // A floor as large as the file system: only holes may be written.
    setExtractionFreeSpaceFloor({~std::uint64_t{0}, 100});
    const std::string out = (dir.path / "disk.img").string();
    {
        SparseEntry entry;
        // Starting at 3 and limited to h bytes, the entry is nothing but hole, so it can be
        // extracted under a floor that allows no data. The limiting reader has to pass skipping
        // through for this to end in reasonable time.
        entry.pos = 3;
        LimitedReader holeOnly(entry, h);
        TestRequest req("/x");
        EXPECT_FALSE(writeExtractedFile(holeOnly, out, req.context, true));
        EXPECT_EQ(fs::file_size(out), h);
    }
    setExtractionFreeSpaceFloor({});
    SparseEntry entry;
    TestRequest req("/x");
    // Replaces the file of holes from above, now with the three letters on either side, which need
    // the floor lifted.
    ASSERT_FALSE(writeExtractedFile(entry, out, req.context, true));
    EXPECT_EQ(entry.zerosRead, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), SparseEntry::kSize);
    // A file a terabyte long by its size takes at most 64 KiB of disk.
    EXPECT_LE(st.st_blocks * 512, 64 * 1024);
    auto f = File::open(out, O_RDONLY);
    ASSERT_TRUE(f);
    char buf[8];
    // Both reads cross an edge of the hole: "abc" and two zeros at the start, then from h + 1 two
    // zeros and "xyz", which shows that the tail landed at the right offset.
    ASSERT_EQ(f->pread({buf, 5}, 0).value(), 5u);
    EXPECT_EQ(std::string(buf, 5), std::string("abc\0\0", 5));
    ASSERT_EQ(f->pread({buf, 5}, h + 1).value(), 5u);
    EXPECT_EQ(std::string(buf, 5), std::string("\0\0xyz", 5));
}
