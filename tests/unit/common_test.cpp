/*
 * Checks the shared helpers: JSON text, lexical paths, query decoding, calendar rendering, the
 * archive listing writer and the slot queue. Cases mostly compare a result with a literal, so the
 * expected strings are the contract that callers get. The listing test instead sets two encoders
 * against each other, so a change to one has to be made in both. The slot test runs real threads,
 * and its main thread waits until one has queued before it starts the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "api/listing_json.hpp"
#include "common/fifo_slots.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/time.hpp"
#include "http/query.hpp"
#include "support/expect_ok.hpp"

using namespace cratelens;

TEST(Json, CompactFormWithHtmlEscapesAndReplacedInvalidUtf8) {
    Json j = Json::object();
    j["details"] = "a<b>&c\n\"q\"";
    j["enError"] = std::string("line\xE2\x80\xA8sep\xE2\x80\xA9par");
    // 0xFF cannot occur in UTF-8; the byte becomes U+FFFD (EF BF BD) and the rest of the string is
    // kept, so a bad file name does not make the encoding fail.
    j["error"] = std::string("bad\xFFutf8 中文");
    EXPECT_EQ(encodeJson(j),
              "{\"details\":\"a\\u003cb\\u003e\\u0026c\\n\\\"q\\\"\",\"enError\":\"line\\u2028sep\\u2029par\","
              "\"error\":\"bad\xEF\xBF\xBDutf8 中文\"}");
    Json files = Json::object();
    files["files"] = nullptr;
    EXPECT_EQ(encodeJson(files), "{\"files\":null}");
}

TEST(Json, IndentedForm) {
    Json outer = Json::object();
    Json rec = Json::object();
    rec["path"] = "t/a<1>.tmp";
    rec["size"] = 5;
    outer["t/a<1>.tmp"] = rec;
    EXPECT_EQ(encodeJsonIndented(outer),
              "{\n  \"t/a\\u003c1\\u003e.tmp\": {\n    \"path\": \"t/a\\u003c1\\u003e.tmp\",\n    \"size\": 5\n  }\n}");
    EXPECT_EQ(encodeJsonIndented(Json::object()), "{}");
}

TEST(Path, LexicalCleaning) {
    // A ".." removes the name before it. In "a/../../b" the first one takes "a" and the second
    // finds nothing to take, so it stays: "../b". A rooted path has nothing above it, so there the
    // surplus is dropped and "/../..//x" gives "/x".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},          {"a//b/./c/", "a/b/c"}, {"a/../../b", "../b"}, {"/../..//x", "/x"},
        {"./content/", "content"}, {"x/..", "."},   {"/", "/"},            {"a/b/../c", "a/c"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
    EXPECT_EQ(joinPath("./content/", "x/../a.zip"), "content/a.zip");
    EXPECT_EQ(baseName("docs/"), "docs");
    EXPECT_EQ(baseName(""), ".");
    EXPECT_EQ(dirName("content/a/b.zip"), "content/a");
    EXPECT_EQ(dirName("b.zip"), ".");
    EXPECT_EQ(extensionOf("docs/a.tar.gz"), ".gz");
    EXPECT_EQ(extensionOf("dir.old/README"), "");
    // A name that is nothing but a leading dot and letters counts as an extension, unlike in
    // std::filesystem, where ".json" has none.
    EXPECT_EQ(extensionOf(".json"), ".json");
    EXPECT_EQ(extensionOf("notes."), ".");
}

TEST(Query, FormDecodingFirstValueWins) {
    // The keys show how a pair is kept or lost: the second "file" does not replace the first, and
    // "flag" without "=" is present with an empty value, not absent.
    auto q = http::parseQuery("file=a+b%2Fc.zip&file=second&bad=%zz&x=1;y=2&empty=&flag");
    EXPECT_EQ(q.find("file")->second, "a b/c.zip");
    EXPECT_EQ(q.count("bad"), 0u);  // malformed escape: pair dropped
    EXPECT_EQ(q.count("x"), 0u);    // raw semicolon: pair dropped
    EXPECT_EQ(q.find("empty")->second, "");
    EXPECT_EQ(q.find("flag")->second, "");
    EXPECT_EQ(http::queryEscape("docs/报告 1.zip"), "docs%2F%E6%8A%A5%E5%91%8A+1.zip");
    EXPECT_EQ(http::queryEscape("a+b.zip"), "a%2Bb.zip");
    EXPECT_EQ(http::queryEscape("x/../y.zip"), "x%2F..%2Fy.zip");
    EXPECT_FALSE(http::decodePath("/a%2").has_value());
    // In a path "+" is a plain plus, not a space as in a query. The decoded ".." is left in place,
    // so decoding does not clean the path.
    EXPECT_EQ(*http::decodePath("/%2e%2e/a+b"), "/../a+b");
}

TEST(Time, CivilRenderingCarriesOutOfRangeFields) {
    // Month 0 is the December before and day 0 the last day of the month before: 1980-00-00
    // becomes 1979-12-00 and then 1979-11-30.
    EXPECT_EQ(formatCivil(1980, 0, 0, 0, 0, 0), "1979-11-30 00:00:00");  // the all-zero DOS date
    EXPECT_EQ(formatCivil(2023, 13, 1, 0, 0, 0), "2024-01-01 00:00:00");
    EXPECT_EQ(formatCivil(2024, 2, 30, 0, 0, 0), "2024-03-01 00:00:00");
    // The carry runs upwards: 62 s is 1 min 2 s, 64 min is 1 h 4 min, and 32 h is one day and 8 h,
    // which passes the year's end.
    EXPECT_EQ(formatCivil(2024, 12, 31, 31, 63, 62), "2025-01-01 08:04:02");
    EXPECT_EQ(formatUtc(0), "1970-01-01 00:00:00");
    EXPECT_EQ(formatUtc(WallTime::kZeroSeconds), "0001-01-01 00:00:00");
}

TEST(Time, Rfc3339RoundTripKeepsOffsetAndDropsTrailingZeros) {
    for (std::string s : {"2026-12-15T16:51:11.1234+08:00", "2026-12-15T16:51:11Z", "2026-01-02T03:04:05.000000001-05:30",
                          "0001-01-01T00:00:00Z"}) {
        auto t = parseRFC3339(s);
        ASSERT_TRUE(t) << s;
        EXPECT_EQ(formatRFC3339Nano(*t), s);
    }
    EXPECT_EQ(formatRFC3339Nano(*parseRFC3339("2026-12-15T16:51:11.500000000Z")), "2026-12-15T16:51:11.5Z");
    EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
    for (std::string bad : {"2026-12-15 16:51:11Z", "2026-13-01T00:00:00Z", "2026-12-15T16:51:11", "x"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
    auto a = *parseRFC3339("2026-12-15T00:00:00Z");
    // 08:00 at +08:00 is midnight UTC, so the gap is 24 hours; comparing the written clock times
    // would give 32.
    auto b = *parseRFC3339("2026-12-16T08:00:00+08:00");
    EXPECT_EQ(b.since(a), std::chrono::hours(24));
    EXPECT_TRUE(a.before(a.plus(std::chrono::nanoseconds(1))));
}

// The listing is written without a JSON tree; it must read byte for byte as
// the tree's encoding would.
TEST(ListingJson, DirectTextMatchesTheTreeEncoding) {
    // The rows hold what two encoders could treat differently: HTML characters, quotes and a
    // backslash, control characters, line separators, invalid UTF-8, a lead byte cut off at the
    // end (\xC3) and a negative size.
    std::vector<FileInfo> files = {
        {"plain.txt", "a/plain.txt", 12, false, "2024-01-02 03:04:05"},
        {"dir", "dir/", 0, true, "1979-11-30 00:00:00"},
        {"<b>&\"q\"\\.txt", "x\ty\n\x01.txt", -1, false, "0001-01-01 00:00:00"},
        {"中文\xE2\x80\xA8\xE2\x80\xA9", "bad\xFF\xFEutf8\xC3", 1, false, ""},
    };
    Json tree = Json::object();
    tree["files"] = Json::array();
    for (const auto& f : files) tree["files"].push_back(toJson(f));
    EXPECT_EQ(encodeArchiveContent(files), encodeJson(tree));
    EXPECT_EQ(encodeArchiveContent(std::nullopt), R"({"files":null})");
    EXPECT_EQ(encodeArchiveContent(std::vector<FileInfo>{}), R"({"files":[]})");

    // In pieces: the same text, never much more than a piece held at once, and
    // the first failure of the sink ends the writing.
    std::vector<FileInfo> many(50, files[0]);
    std::string joined;
    size_t pieces = 0;
    ASSERT_OK(writeArchiveContent(many, [&](std::string_view piece) -> Status {
        EXPECT_LT(piece.size(), 200u + 100u);
        joined += piece;
        ++pieces;
        return Ok;
    }, 200));
    EXPECT_EQ(joined, encodeArchiveContent(many));
    EXPECT_GT(pieces, 10u);
    size_t calls = 0;
    // A Status tests true when it holds an error. The sink fails on its second call, and a count
    // still at 2 shows that no further piece was offered.
    auto err = writeArchiveContent(many, [&](std::string_view) -> Status { return ++calls == 2 ? Status(Error("gone")) : Ok; }, 200);
    ASSERT_TRUE(err);
    EXPECT_EQ(calls, 2u);
}

TEST(Times, ExtremeInstantsRenderWithoutOverflow) {
    // INT64_MAX seconds is about 292 billion years, more than a 32-bit year can hold, so the carry
    // has to be done in wider numbers.
    for (std::int64_t s : {INT64_MIN, INT64_MIN + 1, INT64_MAX, std::int64_t{-62135596800}}) {
        EXPECT_FALSE(formatUtc(s).empty()) << s;
        EXPECT_FALSE(formatLocal(s).empty()) << s;
    }
    EXPECT_EQ(formatUtc(-62135596800), "0001-01-01 00:00:00");
}

// Waiting requests get their slots in the order they asked, however the
// threads are woken.
TEST(FifoSlots, ServesWaitersInTheOrderTheyCame) {
    FifoSlots slots(1);
    slots.acquire();
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    // The next thread starts once waiting() has counted this one, so the queue's order is the
    // order of i; otherwise the scheduler would decide it. i is captured by value because the loop
    // goes on changing it.
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            slots.acquire();
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            slots.release();
        });
        while (slots.waiting() != static_cast<std::uint64_t>(i + 1)) std::this_thread::yield();
    }
    // Giving back the one slot starts a chain: a waiter notes its number while it holds the slot,
    // then releases it to the next.
    slots.release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(slots.waiting(), 0u);
    // Two slots are held at once.
    FifoSlots two(2);
    two.acquire();
    two.acquire();
    std::thread third([&] { two.acquire(); });
    while (two.waiting() != 1) std::this_thread::yield();
    two.release();
    third.join();
    EXPECT_EQ(two.waiting(), 0u);
}
