#include "archive/codecs/decode_ahead.hpp"

#include <gtest/gtest.h>

#include "support/chunk_reader.hpp"
#include "support/drain.hpp"

using namespace cratelens;
using cratelens::testing::ChunkReader;
using cratelens::testing::drain;

namespace {

// A decoder that gives `data` in small reads, then fails (when `failure` is set).
class FailingAfter : public Reader {
public:
    FailingAfter(std::string data, std::optional<Error> failure) : data_(std::move(data), 777), failure_(std::move(failure)) {}
    Result<size_t> read(std::span<char> buf) override {
        auto n = data_.read(buf);
        if (n && *n == 0 && failure_) return *failure_;
        return n;
    }

private:
    ChunkReader data_;
    std::optional<Error> failure_;
};

std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 1000);
    return s;
}

}  // namespace

// The data come in order across chunk boundaries, then the decoder's end or
// its error (after every byte it gave before it); nothing, for a decoder that
// gives nothing.
TEST(DecodeAhead, GivesTheDecodersDataThenItsEndOrError) {
    const struct {
        const char* name;
        size_t size;
        bool fails;
    } cases[] = {
        {"empty", 0, false},
        {"less than a chunk", 1000, false},
        {"many chunks", 100000, false},
        {"fails at once", 0, true},
        {"fails after many chunks", 100000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = bytes(c.size);
        std::optional<Error> failure;
        if (c.fails) failure = Error("zstd: damaged compressed data");
        DecodeAheadReader reader(std::make_unique<FailingAfter>(data, failure), 4096, 3);
        auto [out, err] = drain(reader, 1500);
        EXPECT_EQ(out == data, true);
        EXPECT_EQ(err.has_value(), c.fails);
        if (err) {
            EXPECT_EQ(err->message(), "zstd: damaged compressed data");
        }
    }
}

// A reader left before the end (an entry found, a client gone) stops its
// thread; one never read starts none.
TEST(DecodeAhead, LeftEarlyStopsItsThread) {
    {
        DecodeAheadReader reader(std::make_unique<ChunkReader>(bytes(1 << 20), 100), 4096, 2);
        char buf[10];
        ASSERT_TRUE(reader.read(buf));
    }
    DecodeAheadReader unread(std::make_unique<ChunkReader>(bytes(100), 10));
}
