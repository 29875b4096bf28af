/*
 * Exercises error records from hashing through saving, loading, sweeping, redirect and lookup. The
 * in-memory errorStore map and the files under ./error_store hold the same records, so the tests
 * prepare one or both and then examine the result. The map is a global and the directory depends
 * on the working directory, so the fixture resets both around its tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "errors/error_redirect.hpp"
#include "errors/error_store.hpp"
#include "support/recording_channel.hpp"

using namespace cratelens;
using cratelens::testing::readFileText;
using cratelens::testing::wallTime;
using cratelens::testing::TestRequest;
namespace fs = std::filesystem;

namespace {

// Each test runs in a fresh working directory, since the store lives in
// ./error_store.
class ErrorStoreTest : public ::testing::Test {
protected:
    // The process id keeps parallel test processes apart, but tests in one process reuse the same
    // path, so leftovers are removed first. The map outlives a test as well and has to be emptied
    // by hand.
    void SetUp() override {
        old = fs::current_path();
        dir = fs::temp_directory_path() / ("cratelens-es-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        std::unique_lock lock(errorMutex);
        errorStore.clear();
    }
    // Leaves the directory before deleting it, so the process does not stay in a working directory
    // that no longer exists.
    void TearDown() override {
        fs::current_path(old);
        fs::remove_all(dir);
    }
    // Plants raw bytes without going through saveErrorToFile, which lets a test supply malformed
    // JSON, missing fields and unusual file names.
    void writeRecord(const std::string& name, const std::string& content) {
        fs::create_directories("error_store");
        std::ofstream("error_store/" + name) << content;
    }
    fs::path old, dir;
};

TEST(ErrorHash, FirstEightBytesOfSha256InLowerHex) {
    EXPECT_EQ(generateErrorHash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(generateErrorHash(""), "e3b0c44298fc1c14");
}

TEST_F(ErrorStoreTest, RecordFileIsCompactEscapedJson) {
    // 5000 nanoseconds print as .000005, with trailing zeros dropped, and the offset of 8 * 3600
    // seconds turns 22:13:20 UTC into 06:13:20+08:00 on the next day.
    ErrorMessage m{"错误 <a>", "Error & more", "line one\nline two", wallTime(1700000000, 5000, 8 * 3600),
                   wallTime(1700086400, 5000, 8 * 3600)};
    saveErrorToFile("0123456789abcdef", m);
    EXPECT_EQ(readFileText("error_store/0123456789abcdef"),
              "{\"zh_cn\":\"错误 \\u003ca\\u003e\",\"en\":\"Error \\u0026 more\",\"details\":\"line one\\nline "
              "two\",\"created\":\"2023-11-15T06:13:20.000005+08:00\",\"expire\":\"2023-11-16T06:13:20.000005+08:00\"}");
    struct stat st {};
    ASSERT_EQ(::stat("error_store/0123456789abcdef", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // An existing record file keeps its mode when it is rewritten.
    ::chmod("error_store/0123456789abcdef", 0600);
    m.En = "again";
    saveErrorToFile("0123456789abcdef", m);
    ASSERT_EQ(::stat("error_store/0123456789abcdef", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Shows that the second save really wrote the file; otherwise the unchanged mode would prove
    // nothing.
    EXPECT_NE(readFileText("error_store/0123456789abcdef").find("\"en\":\"again\""), std::string::npos);
}

TEST_F(ErrorStoreTest, LoadKeepsOnlyWhatExpiresStrictlyLater) {
    // This is 22:13:20.0000005Z. The record "later" expires one nanosecond after it and is kept;
    // "equal" expires at that very instant and is dropped.
    WallTime now = wallTime(1700000000, 500);
    writeRecord("later", R"({"zh_cn":"z","en":"e","details":"d","created":"2023-11-13T22:13:20Z","expire":"2023-11-14T22:13:20.000000501Z"})");
    writeRecord("equal", R"({"expire":"2023-11-14T22:13:20.0000005Z"})");
    writeRecord("no-expire", R"({"zh_cn":"z"})");
    writeRecord("garbage", "not json");
    writeRecord("name.with.ext", R"({"en":"kept","expire":"2030-01-01T00:00:00+01:00","extra":1})");
    fs::create_directories("error_store/subdir");
    // A scratch file of a write that never finished is cleared away.
    fs::create_directories("error_store/.partial");
    std::ofstream("error_store/.partial/abc.1.0") << "{\"zh";

    loadErrorStore(now);
    std::shared_lock lock(errorMutex);
    EXPECT_EQ(errorStore.size(), 2u);
    EXPECT_EQ(errorStore.count("later"), 1u);
    EXPECT_EQ(errorStore.at("name.with.ext").En, "kept");
    EXPECT_EQ(errorStore.at("later").Created, wallTime(1699913600));
    EXPECT_FALSE(fs::exists("error_store/equal"));
    EXPECT_FALSE(fs::exists("error_store/no-expire"));
    EXPECT_TRUE(fs::exists("error_store/garbage"));  // undecodable files stay
    EXPECT_TRUE(fs::exists("error_store/subdir"));
    EXPECT_FALSE(fs::exists("error_store/.partial/abc.1.0"));
}

TEST_F(ErrorStoreTest, SweepRemovesWhatExpiredBeforeNow) {
    // The first record expires one nanosecond before now and goes, the second at now itself and
    // stays. Loading differs: there a record that expires exactly at now is dropped.
    WallTime now = wallTime(1700000000, 10);
    {
        std::unique_lock lock(errorMutex);
        errorStore["aaaaaaaaaaaaaaaa"] = ErrorMessage{"z", "e", "", wallTime(0), wallTime(1700000000, 9)};
        errorStore["bbbbbbbbbbbbbbbb"] = ErrorMessage{"z", "e", "", wallTime(0), now};
    }
    saveErrorToFile("aaaaaaaaaaaaaaaa", errorStore["aaaaaaaaaaaaaaaa"]);
    sweepExpiredErrors(now);
    std::shared_lock lock(errorMutex);
    EXPECT_EQ(errorStore.count("aaaaaaaaaaaaaaaa"), 0u);
    EXPECT_EQ(errorStore.count("bbbbbbbbbbbbbbbb"), 1u);
    EXPECT_FALSE(fs::exists("error_store/aaaaaaaaaaaaaaaa"));
}

TEST_F(ErrorStoreTest, RedirectStoresTheRecordAndLookupServesIt) {
    TestRequest req("/api/fast-err-test");
    RedirectWithError(req.context, "中文", "English", "details");
    ASSERT_EQ(req.channel.status, 302);
    EXPECT_EQ(req.channel.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    std::string location = req.channel.headers.get("Location").value_or("");
    ASSERT_EQ(location.size(), 6u + 16u);
    ASSERT_EQ(location.rfind("/?err=", 0), 0u);
    std::string hash = location.substr(6);
    for (char ch : hash) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << hash;

    ErrorMessage stored;
    {
        std::shared_lock lock(errorMutex);
        stored = errorStore.at(hash);
    }
    // The hash covers both messages and the creation time but not the details, so the same error
    // raised at another instant gets another hash.
    EXPECT_EQ(hash, generateErrorHash("中文English" + formatRFC3339Nano(stored.Created)));
    EXPECT_EQ(stored.Expire.since(stored.Created), std::chrono::hours(24));
    EXPECT_EQ(readFileText("error_store/" + hash), encodeJson(toJson(stored)));

    struct Case {
        std::string hash;
        int status;
    };
    std::string upper = hash;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Lookup wants the exact key: upper case, fifteen digits and seventeen digits are not found.
    for (const Case& c : {Case{hash, 200}, Case{upper, 404}, Case{hash.substr(1), 404}, Case{hash + "0", 404}}) {
        TestRequest lookup("/api/error/" + c.hash);
        // The handler is called directly, with no routing, so the path parameter is set by hand.
        lookup.context.setParam("hash", c.hash);
        handleError(lookup.context);
        (void)lookup.context.finish();
        EXPECT_EQ(lookup.channel.status, c.status) << c.hash;
        if (c.status == 200) {
            EXPECT_EQ(lookup.channel.body, encodeJson(toJson(stored)));
        } else {
            EXPECT_EQ(lookup.channel.body, R"({"error":"error not found or expired"})");
        }
    }
}

}  // namespace
