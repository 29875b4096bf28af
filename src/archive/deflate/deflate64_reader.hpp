#pragma once
// Deflate64 ("enhanced deflate", ZIP method 9 and 7z's 040109) decoded by us:
// no library at hand reads it. It is deflate with a 64 KiB window, length code
// 285 meaning 3 plus 16 extra bits, and distance codes 30 and 31 (32769 and
// 49153, 14 extra bits each). Table-driven: a 64-bit bit buffer refilled eight
// bytes at a time and two-level code tables, decoding into a window buffer that
// read() hands out from.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/stream.hpp"

namespace cratelens {

class Deflate64Reader final : public Reader {
public:
    explicit Deflate64Reader(Reader& compressed);
    ~Deflate64Reader() override;
    Deflate64Reader(const Deflate64Reader&) = delete;
    Deflate64Reader& operator=(const Deflate64Reader&) = delete;

    // Decompressed bytes; 0 once the final block is done. Damaged data and a
    // source that ends before the final block are errors, and every later
    // read repeats the error.
    Result<size_t> read(std::span<char> buf) override;

    bool finished() const { return finished_ && readPos_ == pos_; }

    // What the decoder holds (window, input and tables), for memory caps.
    static std::uint64_t memoryUse();

    struct Tables;

private:
    Status fillInput(size_t ahead);
    Status decode(size_t stopAt);
    void slide();
    Status readBlockHeader();
    Status readDynamicTables();
    Status decodeSymbols(size_t stopAt);
    Status copyStored(size_t stopAt);
    bool overran() const;

    Reader& source_;
    std::vector<char> in_;
    size_t inPos_ = 0;  // next byte to load into the bit buffer
    size_t inEnd_ = 0;  // end of the bytes read; zeros follow
    bool sourceEnded_ = false;
    std::uint64_t bits_ = 0;
    unsigned bitCount_ = 0;

    std::vector<char> out_;  // the window, then what is decoded and not yet read
    size_t pos_ = 0;         // decoded up to here
    size_t readPos_ = 0;     // handed out up to here

    enum class State { Header, Stored, Huffman, Done };
    State state_ = State::Header;
    bool lastBlock_ = false;
    bool fixedLoaded_ = false;  // the tables hold the fixed codes
    std::uint32_t storedLeft_ = 0;
    std::unique_ptr<Tables> tables_;
    bool finished_ = false;
    std::optional<Error> failed_;
};

}  // namespace cratelens
