#pragma once
// A decoder read on a thread of its own, a few chunks ahead of the caller, so
// that decoding overlaps what the caller does with the data (a tar walk, its
// CRCs): a listing then takes as long as the slower of the two, not their sum.
// The thread starts at the first read, so the decoder can be set up before;
// once a read has given 0 or an error, the thread is done with the decoder
// and the caller may ask it what it noted.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/stream.hpp"

namespace cratelens {

class DecodeAheadReader final : public Reader {
public:
    explicit DecodeAheadReader(std::unique_ptr<Reader> decoder, size_t chunk = 512 * 1024, size_t chunks = 4);
    ~DecodeAheadReader() override;
    DecodeAheadReader(const DecodeAheadReader&) = delete;
    DecodeAheadReader& operator=(const DecodeAheadReader&) = delete;

    Result<size_t> read(std::span<char> buf) override;

private:
    struct Chunk {
        std::vector<char> data;
        size_t size = 0;
    };
    void work();

    std::unique_ptr<Reader> decoder_;
    std::vector<Chunk> chunks_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<size_t> free_, ready_;  // chunks by index
    bool ended_ = false;               // the decoder gave its last byte (or failed_)
    std::optional<Error> failed_;
    bool stop_ = false;
    // The caller's chunk being read from.
    std::optional<size_t> current_;
    size_t pos_ = 0;
    std::thread thread_;
};

}  // namespace cratelens
