#pragma once
// Raw deflate decompression over any byte source, with ISA-L, tracking the
// CRC-32 of the output as it flows.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/stream.hpp"

struct inflate_state;

namespace cratelens {

class InflateReader : public Reader {
public:
    explicit InflateReader(Reader& compressed);
    ~InflateReader() override;
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    // Decompressed bytes; 0 once the deflate stream's final block is done. A
    // source that ends before that is an error ("unexpected EOF"), and so is
    // invalid deflate data.
    Result<size_t> read(std::span<char> buf) override;

    // Starts the next deflate stream, read from the source from where the
    // caller has put it (after handing leftover() back to it). The state and
    // the buffer are reused, so a file of many tiny streams costs little.
    void restart();

    bool finished() const { return finished_; }
    // CRC-32 (gzip/ZIP polynomial) of everything decompressed so far.
    std::uint32_t crc32() const;
    std::uint64_t totalOut() const { return totalOut_; }
    // Bytes taken from the source but lying past the end of the deflate stream
    // (the start of a gzip trailer, for example). Valid once finished().
    std::span<const char> leftover() const;

private:
    Reader& source_;
    std::unique_ptr<inflate_state> state_;
    std::vector<char> in_;
    // Bytes asked of the source per refill: small at first and doubling, so a
    // stream of a few bytes does not take (and hand back) a large chunk.
    size_t chunk_;
    bool sourceEnded_ = false;
    bool finished_ = false;
    std::uint64_t totalOut_ = 0;
};

// Gives the bytes of `prefix` first, then those of `rest`.
class PrefixedReader : public Reader {
public:
    PrefixedReader(std::vector<char> prefix, Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
    Result<size_t> read(std::span<char> buf) override;

private:
    std::vector<char> prefix_;
    size_t pos_ = 0;
    Reader& rest_;
};

}  // namespace cratelens
