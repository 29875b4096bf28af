#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>

#include "common/run_mode.hpp"
#include "delivery/content_type.hpp"
#include "delivery/extraction.hpp"
#include "delivery/preview.hpp"
#include "support/files.hpp"
#include "support/recording_channel.hpp"

using namespace cratelens;
using cratelens::testing::TestRequest;
namespace fs = std::filesystem;

namespace {

class StringReader : public Reader {
public:
    explicit StringReader(std::string data, std::optional<size_t> failAt = std::nullopt)
        : data_(std::move(data)), failAt_(failAt) {}
    Result<size_t> read(std::span<char> buf) override {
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

std::string digits(size_t n) {
    std::string s(n, '0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
    return s;
}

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
    ASSERT_FALSE(previewFile(data, "docs/notes.txt", req.context));
    req.context.finish();
    EXPECT_EQ(req.channel.status, 200);
    EXPECT_EQ(req.channel.body, digits(300 * 1024).substr(0, 102400));
    EXPECT_EQ(req.channel.headers.get("Content-Type"), "text/plain");
    EXPECT_EQ(req.channel.headers.get("Content-Disposition"), "inline; filename=\"notes.txt\"");
    EXPECT_FALSE(req.channel.headers.has("Accept-Ranges"));
}

TEST(RangeGrammar, TableOfHeaders) {
    struct Case {
        std::string spec;
        bool satisfiable;
        std::int64_t start, end;
    };
    const std::vector<Case> cases = {
        {"0-", true, 0, 999},        {"100-199", true, 100, 199}, {"500-2000", false, 500, 2000},
        {"-100", true, 0, 100},      {"0-99,200-299", true, 0, 0}, {"100", true, 0, 0},
        {"abc-def", true, 0, 0},     {"+5-+9", true, 5, 9},       {"200-100", false, 200, 100},
        {"999-999", true, 999, 999}, {"1000-", false, 1000, 999},
        {"99999999999999999999-", false, INT64_MAX, 999},
    };
    for (const auto& c : cases) {
        ByteRange r = parseRangeSpec(c.spec, 1000);
        EXPECT_EQ(r.satisfiable(1000), c.satisfiable) << c.spec;
        EXPECT_EQ(r.start, c.start) << c.spec;
        EXPECT_EQ(r.end, c.end) << c.spec;
    }
    EXPECT_FALSE(parseRangeSpec("0-", 0).satisfiable(0));
}

TEST(RangePreview, ServesTheRangeFromTheCopyOr416) {
    TempDir dir;
    std::string path = (dir.path / "copy").string();
    std::ofstream(path) << digits(5000);
    auto file = File::open(path, O_RDONLY);
    ASSERT_TRUE(file);
    {
        TestRequest req("/x");
        ASSERT_FALSE(serveRangeFromCopy(*file, "4999-4999", "video/mp4", "inline; filename=\"a.mp4\"", req.context));
        req.context.finish();
        EXPECT_EQ(req.channel.status, 206);
        EXPECT_EQ(req.channel.body, "9");
        EXPECT_EQ(req.channel.headers.get("Content-Range"), "bytes 4999-4999/5000");
        EXPECT_EQ(req.channel.headers.get("Content-Length"), "1");
        EXPECT_EQ(req.channel.headers.get("Accept-Ranges"), "bytes");
    }
    {
        TestRequest req("/x");
        ASSERT_FALSE(serveRangeFromCopy(*file, "5000-", "video/mp4", "inline", req.context));
        req.context.finish();
        EXPECT_EQ(req.channel.status, 416);
        EXPECT_EQ(req.channel.headers.get("Content-Range"), "bytes */5000");
        EXPECT_FALSE(req.channel.headers.has("Content-Type"));
        EXPECT_EQ(req.channel.body, "");
    }
}

TEST(RangePreview, WithoutRangeStreamsWholeEntry) {
    for (auto [range, accept] : std::vector<std::pair<std::string, std::string>>{
             {"", "bytes"}, {"Bytes=0-99", "none"}, {"items=0-99", "none"}}) {
        http::Headers h;
        if (!range.empty()) h.set("Range", range);
        TestRequest req("/x", h);
        StringReader data(digits(5000));
        ASSERT_FALSE(previewFileWithRange(data, "dir/clip.mp4", req.context));
        req.context.finish();
        EXPECT_EQ(req.channel.status, 200) << range;
        EXPECT_EQ(req.channel.body.size(), 5000u) << range;
        EXPECT_EQ(req.channel.headers.get("Accept-Ranges"), accept) << range;
        EXPECT_EQ(req.channel.headers.get("Content-Disposition"), "inline; filename=\"clip.mp4\"");
        EXPECT_FALSE(req.channel.headers.has("Content-Length"));
    }
}

TEST(Permissions, ExtensionRuleOrStoredBits) {
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> cases = {
        {"run.sh", 0, 0755},     {"README", 0, 0755},      {"Photo.JPG", 0, 0644}, {"INSTALL.SH", 0, 0755},
        {"notes.txt", 0600, 0644}, {"run.sh", 0700, 0755}, {"notes.txt", 0777, 0777}, {"a.txt", 04755, 0755},
    };
    for (const auto& [name, stored, mode] : cases) EXPECT_EQ(extractedFileMode(name, stored), mode) << name;
}

TEST(Extraction, WritesRepliesAndRefusesToReplaceWithoutOverwrite) {
    TempDir dir;
    SetDevMode(true);
    std::string out = (dir.path / "run.sh").string();
    {
        TestRequest req("/x");
        StringReader data("echo hi\n");
        ASSERT_FALSE(writeExtractedFile(data, out, req.context, false));
        EXPECT_EQ(req.channel.status, 200);
        auto j = nlohmann::json::parse(req.channel.body);
        EXPECT_EQ(j["path"], "run.sh");
        EXPECT_EQ(j["debugPath"], out);
        EXPECT_EQ(j["message"], "文件已解压到 " + out);
        EXPECT_EQ(req.channel.body.substr(0, 13), "{\"debugPath\":");
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    {
        TestRequest req("/x");
        StringReader data("other");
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
    StringReader data(digits(1 << 20), 4096);
    auto err = writeExtractedFile(data, out, req.context, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "flate: corrupt input");
    std::ifstream in(out);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(Extraction, ReplacesASymlinkInsteadOfWritingThroughIt) {
    TempDir dir;
    std::string victim = (dir.path / "victim.txt").string();
    std::ofstream(victim) << "keep";
    std::string out = (dir.path / "link.txt").string();
    fs::create_symlink(victim, out);
    TestRequest req("/x");
    StringReader data("new");
    ASSERT_FALSE(writeExtractedFile(data, out, req.context, true));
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
            if (pos > 0 && seen.empty()) seen = namesIn(dir.path), seen.push_back("(looked)");
        };
        TestRequest req("/x");
        ASSERT_FALSE(writeExtractedFile(data, out, req.context, false));
        if (!c.data.empty()) {
            EXPECT_EQ(seen, std::vector<std::string>{"(looked)"}) << "visible during the copy";
        }
        EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"entry.bin"});
        std::ifstream in(out, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(content == c.data) << "content differs, size " << content.size();
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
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
        if (pos == 50000) std::ofstream(out) << "theirs";
    };
    TestRequest req("/x");
    auto err = writeExtractedFile(data, out, req.context, false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isExistsPathError());
    EXPECT_EQ(err->path(), out);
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
        StringReader data(std::string(1 << 20, '\0'));
        TestRequest req("/x");
        EXPECT_FALSE(writeExtractedFile(data, out, req.context, true));
        EXPECT_EQ(fs::file_size(out), 1u << 20);
    }
    setExtractionFreeSpaceFloor({});
    StringReader data("some data");
    TestRequest req("/x");
    EXPECT_FALSE(writeExtractedFile(data, out, req.context, true));
}
