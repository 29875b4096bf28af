#pragma once
// Raw deflate decompression over any byte source, with ISA-L, tracking the
// CRC-32 of the output as it flows. It can also report where a block begins
// (a place to take the stream up again later) and start at such a place.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/stream.hpp"

struct inflate_state;

namespace cratelens {

// The history a deflate stream may refer back to.
inline constexpr size_t kDeflateWindow = 32 * 1024;

// A deflate block boundary met while decoding.
struct BlockBoundary {
    std::uint64_t bit = 0;       // bits of the source before the block
    std::uint64_t out = 0;       // bytes of output before the block
    std::uint32_t crc = 0;       // CRC-32 of that output
    std::vector<char> window;    // its last (up to) 32 KiB
};

// What it takes to start decoding at a block boundary: the source then begins
// with the byte that holds the block's first bit.
struct InflateResume {
    unsigned skipBits = 0;             // bits of the first byte before the block (0-7)
    std::uint64_t out = 0;             // output before the block (counted on from here)
    std::uint32_t crc = 0;             // CRC-32 of that output (continued from here)
    std::span<const char> window;      // the output's last (up to) 32 KiB
};

class InflateReader : public Reader {
public:
    explicit InflateReader(Reader& compressed);
    // Starts at a block boundary recorded earlier over the same data.
    InflateReader(Reader& compressed, const InflateResume& resume);
    ~InflateReader() override;
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    // Decompressed bytes; 0 once the deflate stream's final block is done. A
    // source that ends before that is an error ("unexpected EOF"), and so is
    // invalid deflate data.
    Result<size_t> read(std::span<char> buf) override;


    bool finished() const { return finished_; }
    // CRC-32 (gzip/ZIP polynomial) of everything decompressed so far.
    std::uint32_t crc32() const;
    std::uint64_t totalOut() const { return totalOut_; }
    // Bytes taken from the source but lying past the end of the deflate stream
    // (the start of a gzip trailer, for example). Valid once finished().
    std::span<const char> leftover() const;

    // Asks for the first block boundary at or after `out` bytes of output; once
    // met it is kept for takeBoundary(). Finding one costs a little speed: from
    // `out` on, the input is fed in small steps until a block begins. Where none
    // is found soon, the search starts again `retry` bytes of output later.
    void findBoundaryFrom(std::uint64_t out, std::uint64_t retry);
    std::optional<BlockBoundary> takeBoundary();

private:
    // Sets the decoder up for a deflate stream read from the source's position.
    void restart();
    Status refill();
    void keepHistory(std::span<const char> produced);
    bool noteBoundary();
    std::uint32_t seekStep() const;

    Reader& source_;
    std::unique_ptr<inflate_state> state_;
    std::vector<char> in_;
    // Where the bytes of the last refill end in in_.
    size_t inEnd_ = 0;
    bool sourceEnded_ = false;
    bool finished_ = false;
    std::uint64_t totalOut_ = 0;
    std::uint64_t sourceTaken_ = 0;  // bytes read from the source so far
    unsigned skipBits_ = 0;          // bits to drop from the first byte read

    static constexpr std::uint64_t kNotSeeking = UINT64_MAX;
    std::uint64_t seekFrom_ = kNotSeeking;
    std::uint64_t seekRetry_ = 0;
    std::uint64_t seekStepped_ = 0;  // input fed in small steps since the search began
    std::vector<char> history_;  // the last output, while a boundary is wanted
    size_t historyLen_ = 0;
    std::optional<BlockBoundary> boundary_;
};

}  // namespace cratelens
